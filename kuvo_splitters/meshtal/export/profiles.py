"""Line pictures of a tally where a map makes no sense: a profile along one
axis of the mesh (a radial profile of a cylinder of one z and theta bin, say)
and the spectrum of one voxel over its energy (or time) bins.

Both draw the result as a step line over the bins' bounds, with error bars
of one standard deviation (result times the relative error) at the bins'
centres; a list axis of a derived code (nuclides, ...) is drawn by label
with markers. On a log scale, bins whose result is zero or negative have no
place: they are counted in the legend. Bins are counted from 1 in titles.
"""
from __future__ import absolute_import, division

from . import bins as _bins
from . import picture as _picture
from . import slices as _slices


def _other_bins(tally, letters, axis, at, index):
    """{letter: bin index} of the axes other than `axis` (`at` coordinates
    snapped, `index` bins from 0, else the middle bin)."""
    at, index = dict(at or {}), dict(index or {})
    for d, what in ((at, "at"), (index, "index")):
        for c in d:
            if c not in letters or c == axis:
                raise ValueError("%s: %r is not one of the other axes (%s)"
                                 % (what, c, ", ".join(x for x in letters if x != axis)))
    found = {}
    for c in letters:
        if c == axis:
            continue
        found[c] = _slices.snap(tally.edges[c], at.get(c), index.get(c), c)
    return found


def _draw(ax, edges, values, errors, log, label=None):
    """Steps over the bins and error bars at their centres; returns the
    count of bins left out of a log scale."""
    import numpy
    edges = numpy.asarray(edges, dtype=float)
    centres = 0.5 * (edges[:-1] + edges[1:])
    sigma = numpy.abs(values) * errors
    keep = numpy.isfinite(values) & ((values > 0) if log else True)
    shown = numpy.where(keep, values, numpy.nan)
    if hasattr(ax, "stairs"):
        ax.stairs(shown, edges, label=label, linewidth=1.5, baseline=None)
    else:  # matplotlib before 3.4
        ax.step(edges, numpy.append(shown, shown[-1:]), where="post", label=label)
    lower = sigma.copy()
    if log:
        # a bar may not reach below zero on a log axis
        lower = numpy.minimum(sigma, shown * (1 - 1e-9))
    ax.errorbar(centres[keep], shown[keep], yerr=[lower[keep], sigma[keep]], fmt="none", ecolor="black",
                elinewidth=1, capsize=2)
    if log and keep.any():
        ax.set_yscale("log")
    return int((~keep).sum())


def _finish(fig, ax, log, left_out, path, dpi):
    if left_out:
        from matplotlib import patches
        ax.legend(handles=[patches.Patch(facecolor="none", edgecolor="none",
                                         label="%d bin%s zero or negative, not shown on the log scale"
                                         % (left_out, "" if left_out == 1 else "s"))],
                  frameon=False, fontsize="small", loc="best")
    if log and left_out == 0:
        lo, hi = ax.get_ylim()
        if hi / lo < 10:
            ticks = _picture.log_ticks(lo, hi)
            ax.set_yticks(ticks)
            ax.set_yticklabels([_picture.tick_text(t) for t in ticks])
            ax.minorticks_off()
    if path is not None:
        _picture.save(fig, path, dpi)
    return fig


def plot_profile(tally, axis=None, at=None, index=None, energy="total", time="total", log=True, path=None,
                 size=(800, 600), dpi=100):
    """See export.plot_profile."""
    import numpy
    letters = _slices._letters(tally)
    if axis is None:
        axis = max(letters, key=lambda c: (len(tally.edges[c]) - 1, -letters.index(c)))
    if axis not in letters:
        raise ValueError("tally %s is %r: a profile runs along one of %s, not %r"
                         % (tally.number, tally.geometry, ", ".join(letters), axis))
    if tally.result is None:
        raise ValueError("tally %s has no per-voxel results" % tally.number)
    eg = _bins.choose(tally, "e", energy)
    tg = _bins.choose(tally, "T", time)
    fixed = _other_bins(tally, letters, axis, at, index)
    where = tuple(slice(None) if c == axis else fixed[c] for c in letters)
    values = numpy.asarray(tally.result[eg.index, tg.index][where], dtype=float)
    errors = numpy.asarray(tally.error[eg.index, tg.index][where], dtype=float) if tally.error is not None \
        else numpy.zeros_like(values)
    edges = numpy.asarray(tally.edges[axis], dtype=float)
    height = _picture.height_of(tally) if tally.geometry == "rzt" else None
    if height is not None and axis == "z":
        edges = height.edges(edges)
        if edges[0] > edges[-1]:
            edges, values, errors = edges[::-1], values[::-1], errors[::-1]
    fig = _picture.figure(size, dpi)
    ax = fig.add_subplot(111)
    left_out = _draw(ax, edges, values, errors, log)
    ax.set_xlabel(_picture.axis_label(axis, tally))
    ax.set_ylabel(_picture.quantity_label(tally, False))
    ax.grid(True, which="major", alpha=0.3)
    title = [_picture.head(tally)]
    groups = _picture.groups_text(tally, eg, tg)
    if groups:
        title.append(groups)
    where_text = [_picture.bin_text(c, fixed[c], tally.edges[c], height if c == "z" else None)
                  for c in letters if c != axis and len(tally.edges[c]) > 2]
    title.append("profile along %s" % _picture.LABELS[axis] + (" at " + ", ".join(where_text) if where_text
                                                               else ""))
    _picture.set_title(fig, ax, title)
    return _finish(fig, ax, log, left_out, path, dpi)


def plot_spectrum(tally, at=None, index=None, time="total", log=True, path=None, size=(800, 600), dpi=100,
                  axis="e"):
    """See export.plot_spectrum."""
    import numpy
    letters = _slices._letters(tally)
    if axis not in ("e", "T"):
        raise ValueError("a spectrum runs over the energy ('e') or time ('T') bins, not %r" % (axis,))
    if tally.result is None:
        raise ValueError("tally %s has no per-voxel results" % tally.number)
    voxel = []
    for k, c in enumerate(letters):
        a = None if at is None else at[k]
        i = None if index is None else index[k]
        voxel.append(_slices.snap(tally.edges[c], a, i, c))
    other = "T" if axis == "e" else "e"
    go = _bins.choose(tally, other, time if axis == "e" else "total")
    groups = [g for g in _bins.groups(tally, axis) if not g.is_total]
    total = _bins.main_group(tally, axis)
    if not groups:
        raise ValueError("tally %s has no %s bins to draw" % (tally.number, _bins.kind_of(tally, axis)))

    def pick(arr, g):
        ie, it = (g.index, go.index) if axis == "e" else (go.index, g.index)
        return float(arr[ie, it][tuple(voxel)])
    values = numpy.array([pick(tally.result, g) for g in groups])
    errors = numpy.array([pick(tally.error, g) for g in groups]) if tally.error is not None \
        else numpy.zeros(len(groups))
    fig = _picture.figure(size, dpi)
    ax = fig.add_subplot(111)
    kind = _bins.kind_of(tally, axis)
    if groups[0].text is not None or groups[0].bounds is None:
        # a list axis: one marker per label
        x = numpy.arange(len(groups))
        keep = numpy.isfinite(values) & ((values > 0) if log else True)
        ax.errorbar(x[keep], values[keep], yerr=(numpy.abs(values) * errors)[keep], fmt="o", capsize=3)
        ax.set_xticks(x)
        ax.set_xticklabels([g.text or str(g.ordinal) for g in groups], rotation=45 if len(groups) > 6 else 0,
                           ha="right" if len(groups) > 6 else "center")
        if log and keep.any():
            ax.set_yscale("log")
        left_out = int((~keep).sum())
        ax.set_xlabel(kind)
    else:
        edges = [g.bounds[0] for g in groups] + [groups[-1].bounds[1]]
        edges = numpy.array(edges, dtype=float)
        if edges[-1] > 1e30:
            # MCNP's open last bound (1e36): drawn one decade above the bound before it
            edges[-1] = 10.0 * edges[-2] if edges[-2] > 0 else edges[-2] + 1.0
        if edges[0] <= 0 and log and len(edges) > 2 and edges[1] > 0:
            edges[0] = edges[1] / 10.0
        left_out = _draw(ax, edges, values, errors, log)
        if log and (edges > 0).all():
            ax.set_xscale("log")
        ax.set_xlabel("%s (%s)" % (kind, _bins.UNITS[axis]))
    bounded = groups[0].text is None and groups[0].bounds is not None
    ax.set_ylabel(_picture.quantity_label(tally, False) + (" per bin" if axis == "e" and bounded else ""))
    ax.grid(True, which="major", alpha=0.3)
    height = _picture.height_of(tally) if tally.geometry == "rzt" else None
    where_text = [_picture.bin_text(c, voxel[k], tally.edges[c], height if c == "z" else None)
                  for k, c in enumerate(letters) if len(tally.edges[c]) > 2]
    title = [_picture.head(tally), "%s spectrum" % kind + (" in " + ", ".join(where_text) if where_text else "")]
    if total is not None and total.is_total:
        tv, te = pick(tally.result, total), (pick(tally.error, total) if tally.error is not None else 0.0)
        title.append("total %s, relative error %.3g" % (_picture.tick_text(tv), te))
    if go is not None and len(_bins.groups(tally, other)) > 1:
        title.append(go.describe())
    _picture.set_title(fig, ax, title)
    return _finish(fig, ax, log, left_out, path, dpi)
