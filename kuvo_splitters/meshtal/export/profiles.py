"""Line pictures of a tally where a map makes no sense: a profile along one
axis of the mesh (a radial profile of a cylinder of one z and theta bin, say)
and the spectrum of one voxel over its energy (or time) bins.

Both draw the result as a step line over the bins' bounds, with error bars
of one standard deviation (result times the relative error) at the bins'
centres; a list axis of a derived code (nuclides, ...) is drawn by label
with markers. On a log scale, bins whose result is zero or negative have no
place: they are counted in the legend; when no bin is positive the values
are drawn on a linear scale, said so. Bins are counted from 1 in titles.

Bin edges are drawn where they are. Two of MCNP's edges have no place on
the axis: a lower edge of 0 on a log axis and MCNP's open last bound 1e36
(an axis of 36 decades would squash every other bin). Such a bin is drawn
running out of the frame, its error bar at the middle of what is shown, and
a note under the axes gives its true bounds.
"""
from __future__ import absolute_import, division

from . import bins as _bins
from . import picture as _picture
from . import slices as _slices


def _other_bins(tally, letters, axis, at, index):
    """{letter: bin index} of the axes other than `axis` (`at` coordinates
    snapped, in the coordinates the pictures show; `index` bins from 0, else
    the middle bin)."""
    at = dict((_picture.mesh_letter(tally, c), v) for c, v in (at or {}).items())
    index = dict((_picture.mesh_letter(tally, c), v) for c, v in (index or {}).items())
    for d, what in ((at, "at"), (index, "index")):
        for c in d:
            if c not in letters or c == axis:
                raise ValueError("%s: %r is not one of the other axes (%s)"
                                 % (what, c, ", ".join(x for x in letters if x != axis)))
    found = {}
    for c in letters:
        if c == axis:
            continue
        found[c] = _slices.snap_axis(tally, c, at.get(c), index.get(c))
    return found


# An open bound is drawn this far past the frame (as a factor on a log axis).
_OFF_FRAME = 1e3
# MCNP's open last energy bound (1e36) and anything like it.
OPEN_BOUND = 1e30


def shown_bins(edges, log):
    """(drawn edges, error bar places, x limits, notes) for bins of these
    edges, or None when they cannot be drawn on an axis at all (one bin
    0..1e36). Bounds that have no place on the axis (0 on a log axis,
    MCNP's open 1e36) are drawn past the frame and named in the notes; the
    frame ends a decade (log) or a bin's width (linear) past the bound next
    to them."""
    import numpy
    edges = numpy.asarray(edges, dtype=float)
    n = len(edges) - 1
    open_low = log and edges[0] <= 0
    open_high = edges[-1] > OPEN_BOUND
    lo, hi = float(edges[0]), float(edges[-1])
    if open_low:
        after = float(edges[1])
        if not 0 < after <= OPEN_BOUND:
            return None
        lo = after / 10.0
    if open_high:
        if n < 2 or (log and edges[-2] <= 0):
            return None
        before = float(edges[-2])
        if log:
            hi = 10.0 * before
        else:
            width = before - float(edges[-3] if n > 2 else edges[0])
            hi = before + (width if width > 0 else max(abs(before), 1.0))
    drawn = edges.copy()
    centres = 0.5 * (edges[:-1] + edges[1:])
    notes = []
    if open_low:
        drawn[0] = lo / _OFF_FRAME
        centres[0] = numpy.sqrt(lo * float(edges[1]))
        notes.append("bin 1 is %s..%s: its lower edge 0 has no place on a log axis, drawn out of the frame"
                     % (_bins.number(edges[0]), _bins.number(edges[1])))
    if open_high:
        left = max(float(edges[-2]), lo)
        drawn[-1] = hi * _OFF_FRAME if log else hi + (hi - lo) * _OFF_FRAME
        centres[-1] = numpy.sqrt(left * hi) if log else 0.5 * (left + hi)
        notes.append("bin %d is %s..%s (an open last bound), drawn out of the frame"
                     % (n, _bins.number(edges[-2]), _bins.number(edges[-1])))
    return drawn, centres, (lo, hi), notes


def _draw(ax, edges, values, errors, log, centres=None, label=None):
    """Steps over the bins and error bars at their centres (or `centres`).
    Returns (bins left out of the log scale, whether the scale is log): with
    no positive value the values are drawn on a linear scale."""
    import numpy
    edges = numpy.asarray(edges, dtype=float)
    if centres is None:
        centres = 0.5 * (edges[:-1] + edges[1:])
    finite = numpy.isfinite(values)
    if log and not (finite & (values > 0)).any():
        log = False
    sigma = numpy.abs(values) * errors
    keep = finite & ((values > 0) if log else True)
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
    if log:
        ax.set_yscale("log")
    elif finite.any():
        top = float(numpy.max(numpy.abs(values[finite]) + numpy.where(numpy.isfinite(sigma), sigma, 0)[finite]))
        if top == 0:
            ax.set_ylim(-1.0, 1.0)           # all zero: a range about zero, said in the notes
    return int((~keep).sum()), log


def _notes(values, log_asked, log_drawn, left_out):
    import numpy
    notes = []
    finite = numpy.isfinite(values)
    if finite.any() and not numpy.any(values[finite]):
        notes.append("all %d bins are zero" % len(values) if len(values) > 1 else "the value is zero")
    elif log_asked and not log_drawn:
        notes.append("no positive values: a linear scale")
    elif left_out:
        notes.append("%d bin%s zero or negative, not shown on the log scale"
                     % (left_out, "" if left_out == 1 else "s"))
    return notes


def _finish(fig, ax, log, notes, path, dpi):
    if notes:
        _picture.add_notes(fig, ax, notes)
    if log and ax.get_yscale() == "log":
        lo, hi = ax.get_ylim()
        if hi / lo < 10:
            ticks = _picture.log_ticks(lo, hi)
            ax.set_yticks(ticks)
            ax.set_yticklabels([_picture.tick_text(t) for t in ticks])
            ax.minorticks_off()
    _picture.fit_text(fig, ax)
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
    axis = _picture.mesh_letter(tally, axis)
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
    edges = _picture.shown_edges(tally, axis)
    height = _picture.height_of(tally) if tally.geometry == "rzt" else None
    if edges[0] > edges[-1]:
        edges, values, errors = edges[::-1], values[::-1], errors[::-1]
    fig = _picture.figure(size, dpi)
    ax = fig.add_subplot(111)
    left_out, drawn_log = _draw(ax, edges, values, errors, log)
    ax.set_xlim(float(edges[0]), float(edges[-1]))
    ax.set_xlabel(_picture.axis_label(axis, tally))
    ax.set_ylabel(_picture.quantity_label(tally, False))
    ax.grid(True, which="major", alpha=0.3)
    title = [_picture.head(tally)]
    groups = _picture.groups_text(tally, eg, tg)
    if groups:
        title.append(groups)
    where_text = [_picture.bin_text(c, fixed[c], tally.edges[c], height if c == "z" else None)
                  for c in letters if c != axis and len(tally.edges[c]) > 2]
    name = height.short if height is not None and axis == "z" else _picture.LABELS[axis]
    title.append("profile along %s" % name + (" at " + ", ".join(where_text) if where_text else ""))
    if _picture.theta_zero_note(tally):
        title.append(_picture.theta_zero_note(tally))
    _picture.set_title(fig, ax, title)
    return _finish(fig, ax, log, _notes(values, log, drawn_log, left_out), path, dpi)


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
        voxel.append(_slices.snap_axis(tally, c, a, i))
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
    notes = []
    bounded = groups[0].text is None and groups[0].bounds is not None
    shown = None
    if bounded:
        edges = numpy.array([g.bounds[0] for g in groups] + [groups[-1].bounds[1]], dtype=float)
        shown = shown_bins(edges, log) or (shown_bins(edges, False) if not (edges[-1] > OPEN_BOUND) else None)
    if shown is None:
        # a list axis, or one bin that no axis can hold (0..1e36): one marker per bin, by its name
        x = numpy.arange(len(groups))
        finite = numpy.isfinite(values)
        drawn_log = log and (finite & (values > 0)).any()
        keep = finite & ((values > 0) if drawn_log else True)
        ax.errorbar(x[keep], values[keep], yerr=(numpy.abs(values) * errors)[keep], fmt="o", capsize=3)
        ax.set_xticks(x)
        names = [g.text or ("%s..%s %s" % (_bins.number(g.bounds[0]), _bins.number(g.bounds[1]), _bins.UNITS[axis])
                            if g.bounds is not None else str(g.ordinal)) for g in groups]
        ax.set_xticklabels(names, rotation=45 if len(groups) > 6 else 0,
                           ha="right" if len(groups) > 6 else "center")
        ax.set_xlim(-0.5, len(groups) - 0.5)
        if drawn_log:
            ax.set_yscale("log")
        elif finite.any() and not numpy.any(values[finite]):
            ax.set_ylim(-1.0, 1.0)
        left_out = int((~keep).sum())
        ax.set_xlabel(kind if not bounded else "%s bin" % kind)
    else:
        drawn, centres, limits, notes = shown
        x_log = log and drawn[0] > 0
        left_out, drawn_log = _draw(ax, drawn, values, errors, log, centres=centres)
        if x_log:
            ax.set_xscale("log")
        ax.set_xlim(*limits)
        ax.set_xlabel("%s (%s)" % (kind, _bins.UNITS[axis]))
    notes = _notes(values, log, drawn_log, left_out) + notes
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
    if _picture.theta_zero_note(tally):
        title.append(_picture.theta_zero_note(tally))
    _picture.set_title(fig, ax, title)
    return _finish(fig, ax, log, notes, path, dpi)
