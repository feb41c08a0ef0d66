"""2-D slices of a mesh tally as matplotlib figures (Agg, no pyplot state).

A slice cuts across one axis at one bin: the axis is "x", "y" or "z" for
"xyz" meshes and "r", "z" or "t" (theta) for "rzt" ones; the bin is named by
a coordinate (`at`, snapped to the bin that holds it; theta in revolutions)
or by an index, and defaults to the middle bin. The default axis is the one
with the fewest bins (ties: z, then y, then x; t, then z, then r), which
shows the widest map of a slab-like mesh.

Cylinders: cutting across theta gives an r-z map at that theta bin; across z
an r-theta map in polar axes (theta 0 along vec, counter-clockwise seen from
the tip of the axis); across r a theta-z map of that cylindrical shell.

A cylinder's heights are shown as the world coordinate its axis runs along
(see picture.Height). Bins are counted from 1 in the titles. A mesh of one
bin across two of its axes is drawn as a profile, a single voxel of several
energy bins as a spectrum (see profiles.py).

Colours: a logarithmic scale over the positive values by default; cells that
are zero or negative have no place on it and are drawn in their own colours
(listed in a legend) rather than left blank. `log=False` gives a linear
scale over all values.
"""
from __future__ import absolute_import, division

import math

from . import bins as _bins
from . import frame as _frame
from . import picture as _picture
from .picture import LABELS, NEGATIVE_COLOUR, ZERO_COLOUR  # noqa: F401

PREFERENCE = {"xyz": "zyx", "rzt": "tzr"}


def _letters(tally):
    if tally.geometry == "xyz":
        return "xyz"
    if tally.geometry == "rzt":
        return "rzt"
    raise ValueError("tally %s: geometry %r, expected 'xyz' or 'rzt'" % (tally.number, tally.geometry))


def default_axis(tally):
    letters = _letters(tally)
    counts = dict((c, len(tally.edges[c]) - 1) for c in letters)
    return min(PREFERENCE[tally.geometry], key=lambda c: (counts[c], PREFERENCE[tally.geometry].index(c)))


def _position(c, value, name=None):
    if c == "t":
        return "theta = %s rev" % _bins.number(value)
    return "%s = %s cm" % (name or c, _bins.number(value))


def snap(edges, at=None, index=None, letter="?", name=None):
    """The bin index that holds coordinate `at`, or `index` checked
    (negative counts from the end), or the middle bin. The edges may run
    either way (a cylinder's heights in world coordinates along -x, say).
    MCNP's bins are (lower, upper] and its rows label each bin by its upper
    bound: a value on an inner edge is in the bin whose upper bound it is;
    the first edge, in no bin of MCNP's, is taken for the first bin."""
    n = len(edges) - 1
    if at is not None and index is not None:
        raise ValueError("give a position either by coordinate or by index, not both")
    if at is not None:
        at = float(at)
        first, last = float(edges[0]), float(edges[-1])
        lo, hi = min(first, last), max(first, last)
        if not lo <= at <= hi:
            raise ValueError("%s lies outside the mesh, which spans %s..%s"
                             % (_position(letter, at, name), _bins.number(lo), _bins.number(hi)))
        rising = last >= first
        for i in range(n):
            upper = float(edges[i + 1])
            if (at <= upper) if rising else (at >= upper):
                return i
        return n - 1
    if index is not None:
        i = int(index)
        if not -n <= i < n:
            raise ValueError("%s has %d bins (0..%d from Python, 1..%d on the command line), not %d"
                             % (name or LABELS.get(letter, letter), n, n - 1, n, i))
        return i % n
    return n // 2


def snap_axis(tally, letter, at=None, index=None):
    """snap on an axis of the tally, `at` in the coordinate its pictures
    show (a cylinder's height in world coordinates, see picture.Height)."""
    name = None
    if tally.geometry == "rzt" and letter == "z":
        name = _picture.height_of(tally).name
    return snap(_picture.shown_edges(tally, letter), at, index, letter, name)


def slice_values(tally, axis=None, at=None, index=None, energy="total", time="total", error=False):
    """The slice as a dict: "values" (2-D, rows along the vertical axis),
    "h" and "v" (the horizontal and vertical letters), their edges, the cut
    letter, bin index and bounds, and the energy and time groups."""
    import numpy
    letters = _letters(tally)
    axis = default_axis(tally) if axis is None else _picture.mesh_letter(tally, axis)
    if axis not in letters:
        raise ValueError("tally %s is %r: cut across one of %s, not %r"
                         % (tally.number, tally.geometry, ", ".join(letters), axis))
    eg = _bins.choose(tally, "e", energy)
    tg = _bins.choose(tally, "T", time)
    data = tally.error if error else tally.result
    if data is None:
        raise ValueError("tally %s has no per-voxel %s" % (tally.number, "errors" if error else "results"))
    cube = numpy.asarray(data[eg.index, tg.index], dtype=numpy.float64)
    k = letters.index(axis)
    edges = tally.edges[axis]
    i = snap_axis(tally, axis, at, index)
    plane = numpy.take(cube, i, axis=k)
    rest = [c for c in letters if c != axis]
    if tally.geometry == "rzt" and axis == "z":
        rest = ["t", "r"]          # polar: theta around, r outwards
        plane = plane.T            # (nr, nt) -> (nt, nr)
    elif tally.geometry == "rzt" and axis == "r":
        rest = ["t", "z"]
        plane = plane.T
    return {
        "values": plane.T, "h": rest[0], "v": rest[1],
        "h_edges": numpy.asarray(tally.edges[rest[0]], dtype=numpy.float64),
        "v_edges": numpy.asarray(tally.edges[rest[1]], dtype=numpy.float64),
        "axis": axis, "index": i, "bounds": (float(edges[i]), float(edges[i + 1])), "nbins": len(edges) - 1,
        "energy": eg, "time": tg, "error": bool(error),
    }


def _line_instead(tally, axis):
    """'profile' or 'spectrum' when a map would be a line or a dot."""
    if axis is not None:
        return None
    letters = _letters(tally)
    long_axes = [c for c in letters if len(tally.edges[c]) - 1 > 1]
    if len(long_axes) == 1:
        return "profile"
    if not long_axes:
        # a single voxel: its energy bins (one bin, or its Total, is a step of one)
        return "spectrum"
    return None


def plot(tally, axis=None, at=None, index=None, energy="total", time="total", error=False, log=True,
         path=None, size=(800, 600), dpi=100, cmap="viridis", segment_degrees=_frame.PLOT_SEGMENT_DEGREES):
    """Draw a slice of `tally` (see the module notes) and return the Figure.

    axis: the letter to cut across; at / index: where (default the middle bin);
    energy, time: "total" (the Total or only bin), a bin number from 0 or a label;
    error: the relative error instead of the result; log: logarithmic colours;
    path: save the picture there (its extension names the format);
    size: (width, height) in pixels at dpi."""
    import numpy
    from matplotlib import colors, patches
    from . import profiles

    instead = _line_instead(tally, axis)
    if instead == "profile" and at is None and index is None and not error:
        return profiles.plot_profile(tally, energy=energy, time=time, log=log, path=path, size=size, dpi=dpi)
    if instead == "spectrum" and at is None and index is None and not error:
        return profiles.plot_spectrum(tally, time=time, log=log, path=path, size=size, dpi=dpi)

    s = slice_values(tally, axis, at, index, energy, time, error)
    values = s["values"]
    counts = {"zero": int((values == 0).sum()), "negative": int((values < 0).sum())}
    h_edges, v_edges = s["h_edges"], s["v_edges"]
    polar = tally.geometry == "rzt" and s["axis"] == "z"
    if tally.geometry == "rzt" and s["h"] == "t":
        # cut each theta bin into segments, so that arcs look round
        seg_edges, seg_bin = _frame.theta_segments(h_edges, segment_degrees)
        values = values[:, seg_bin]
        h_edges = seg_edges
    height = _picture.height_of(tally) if tally.geometry == "rzt" else None
    if height is not None and s["v"] == "z":
        v_edges = height.edges(v_edges)

    fig = _picture.figure(size, dpi)
    ax = fig.add_subplot(111, projection="polar" if polar else None)
    norm, shown, note, ticks = _picture.scale_for(values, log)
    label = _picture.quantity_label(tally, error) + (" [%s]" % note if note else "")

    X = 2.0 * math.pi * h_edges if polar else h_edges
    ax.grid(False)
    mesh = ax.pcolormesh(X, v_edges, shown, cmap=cmap, norm=norm, shading="flat")
    handles = []
    if log:
        # zero and negative cells have no place on a log scale: their own colours
        kinds = numpy.zeros(values.shape)
        kinds[values == 0] = 1
        kinds[values < 0] = 2
        for value, colour, name in ((1, ZERO_COLOUR, "zero"), (2, NEGATIVE_COLOUR, "negative")):
            where = kinds == value
            if where.any():
                layer = numpy.ma.masked_where(~where, numpy.ones(values.shape))
                ax.pcolormesh(X, v_edges, layer, cmap=colors.ListedColormap([colour]),
                              vmin=0, vmax=2, shading="flat")
                handles.append(patches.Patch(facecolor=colour, edgecolor="none",
                                             label="%s (%d %s)" % (name, counts[name],
                                                                   "cell" if counts[name] == 1 else "cells")))
    _picture.colour_bar(fig, mesh, ax, label, ticks)

    if polar:
        ax.set_ylim(float(v_edges[0]), float(v_edges[-1]))
        if float(v_edges[0]) > 0:
            ax.set_rorigin(0.0)
        grid = numpy.arange(8) / 8.0
        t0, t1 = float(h_edges[0]), float(h_edges[-1])
        if t1 - t0 < 1.0 - 1e-9:
            # part of a revolution: show that sector only
            ax.set_thetamin(360.0 * t0)
            ax.set_thetamax(360.0 * t1)
            grid = numpy.linspace(t0, t1, 5)
        ax.set_thetagrids(360.0 * grid, labels=["%.4g" % t for t in grid])
        ax.set_rlabel_position(90.0 / 8.0)
    else:
        ax.set_xlim(float(h_edges[0]), float(h_edges[-1]))
        ax.set_ylim(float(min(v_edges[0], v_edges[-1])), float(max(v_edges[0], v_edges[-1])))
        ax.set_xlabel(_picture.axis_label(s["h"], tally))
        ax.set_ylabel(_picture.axis_label(s["v"], tally))
        if "t" not in (s["h"], s["v"]):
            width = float(abs(h_edges[-1] - h_edges[0]))
            height_span = float(abs(v_edges[-1] - v_edges[0]))
            if width > 0 and height_span > 0 and max(width / height_span, height_span / width) <= 8.0:
                ax.set_aspect("equal")
    title = [_picture.head(tally)]
    groups = _picture.groups_text(tally, s["energy"], s["time"])
    if groups:
        title.append(groups)
    title.append(_picture.bin_text(s["axis"], s["index"], tally.edges[s["axis"]],
                                   height if s["axis"] == "z" else None))
    if polar:
        title.append("r (cm) outwards from the axis, theta (revolutions) from %s" % _vec_words(tally))
    elif _picture.theta_zero_note(tally):
        title.append(_picture.theta_zero_note(tally))
    _picture.set_title(fig, ax, title)
    if handles:
        if polar:
            place = dict(loc="upper left", bbox_to_anchor=(-0.12, 1.0), ncol=1)
        else:
            place = dict(loc="upper left", bbox_to_anchor=(0.0, -0.12), ncol=len(handles))
        ax.legend(handles=handles, frameon=False, fontsize="small", borderaxespad=0.0, **place)
    _picture.fit_text(fig, ax, *fig.axes[1:])
    if path is not None:
        _picture.save(fig, path, dpi)
    return fig


def _vec_words(tally):
    """Where theta = 0 points: 'vec (0 1 0)', or the guess when the file has no vec."""
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        _, _, u, _ = _frame.cylinder_frame(tally, warn=False)
    direction = " ".join("%.3g" % (v + 0.0) for v in u)
    if tally.vec is None:
        return "(%s), a guess: the file gives no VEC" % direction
    return "vec (%s)" % direction
