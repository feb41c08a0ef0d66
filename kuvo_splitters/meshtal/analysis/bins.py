"""The bins of a tally: centres, widths, voxel volumes, and its groups found
by the energy or time they hold.

Axes by letter: "x", "y", "z" or "r", "z", "t" (theta, in revolutions) for
the mesh, "e" (energy, MeV) and "T" (time, shakes) for the leading axes.
MCNP's bins are (lower, upper], and its rows name each energy or time bin by
its upper bound: a value on a boundary belongs to the bin whose upper bound
it is (the bin below), the first boundary to the first bin.
"""
from __future__ import absolute_import, division

import math
import numbers

import numpy

from . import fields

try:
    _TEXT = (str, unicode)  # noqa: F821 (Python 2)
except NameError:
    _TEXT = (str,)

_NAMES = {"e": "energy", "T": "time"}
_UNITS = {"e": "MeV", "T": "shakes"}


def _edges_of(t, axis):
    t = fields.as_tally(t)
    if axis not in t.edges:
        if axis in t.labels:
            raise ValueError("axis %r of tally %s is a list of %s, not bins with boundaries"
                             % (axis, t.number, t.kinds.get(axis, axis)))
        raise ValueError("tally %s has no axis %r (its axes: %s)"
                         % (t.number, axis, ", ".join(repr(c) for c in sorted(t.edges))))
    return numpy.asarray(t.edges[axis], dtype=numpy.float64)


def centers(t, axis):
    """The bin centres of axis `axis`: (lower + upper) / 2 of each bin,
    float64, one per bin (a Total group has none)."""
    e = _edges_of(t, axis)
    return 0.5 * (e[:-1] + e[1:])


def widths(t, axis):
    """The bin widths of axis `axis`: upper - lower of each bin, float64."""
    return numpy.diff(_edges_of(t, axis))


def volumes(t):
    """The voxel volumes in cm^3, float64 (n1, n2, n3):

        xyz:  dx dy dz
        rzt:  pi (r2^2 - r1^2) dz dtheta       (theta in revolutions)
    """
    t = fields.as_tally(t)
    if t.geometry == "xyz":
        dx, dy, dz = (numpy.diff(_edges_of(t, c)) for c in "xyz")
        return dx[:, None, None] * dy[None, :, None] * dz[None, None, :]
    if t.geometry == "rzt":
        r = _edges_of(t, "r")
        dz = numpy.diff(_edges_of(t, "z"))
        dt = numpy.diff(_edges_of(t, "t"))
        ring = math.pi * (r[1:] * r[1:] - r[:-1] * r[:-1])
        return ring[:, None, None] * dz[None, :, None] * dt[None, None, :]
    raise ValueError("tally %s: no volumes for geometry %r" % (t.number, t.geometry))


def bin_index(edges, values):
    """The bin of each value: int64, -1 outside the boundaries (and for NaN).
    Bins are (lower, upper], as MCNP's: a value on a boundary goes to the bin
    whose upper bound it is, the first boundary to the first bin."""
    e = numpy.asarray(edges, dtype=numpy.float64)
    v = numpy.asarray(values, dtype=numpy.float64)
    shape = v.shape
    v = v.reshape(-1)
    n = len(e) - 1
    i = numpy.searchsorted(e, v, side="left")
    i -= 1
    # i is -1 at and below the first boundary: the first boundary itself is in
    below = numpy.flatnonzero(i < 0)
    if below.size:
        i[below[v[below] == e[0]]] = 0
    i[(i < 0) | (i >= n)] = -1
    return i.reshape(shape)


def _is_total(value):
    return value is None or (isinstance(value, _TEXT) and value.lower() == "total")


def group_index(t, letter, value):
    """The index along axis `letter` ("e" or "T") of the group that `value`
    names: "total" (or None) for the Total group, or the only group when
    there is one; an energy (MeV) or time (shakes) for the group holding it;
    a label for an axis of labels (a value on a boundary names the group
    whose upper bound it is, as MCNP's rows do). None when "total" is asked of an axis
    with several groups and no Total group (the groups are then summed).
    ValueError for a value outside the bins."""
    t = fields.as_tally(t)
    n_all = fields.group_count(t.edges, t.labels, t.totals, letter)
    if _is_total(value):
        if letter in t.totals:
            return n_all - 1
        return 0 if n_all == 1 else None
    if letter in t.labels:
        names = t.labels[letter]
        if value not in names:
            raise ValueError("tally %s has no %s %r (it has %s)" % (t.number, t.kinds.get(letter, letter), value,
                                                                   ", ".join(names)))
        return names.index(value)
    if isinstance(value, bool) or not isinstance(value, (numbers.Real, numpy.number)):
        raise TypeError("%s: expected 'total' or a number (%s), not %r" % (_NAMES[letter], _UNITS[letter], value))
    if letter not in t.edges:
        if n_all == 1:
            return 0
        raise ValueError("tally %s has no %s bins" % (t.number, _NAMES[letter]))
    e = t.edges[letter]
    k = int(bin_index(e, [float(value)])[0])
    if k < 0:
        raise ValueError("%s %g %s is outside the %s bins of tally %s (%g .. %g)"
                         % (_NAMES[letter], value, _UNITS[letter], _NAMES[letter], t.number, e[0], e[-1]))
    return k


def group(t, energy="total", time="total"):
    """(result, error) of one energy and time group, each float64
    (n1, n2, n3) (views of the tally's arrays).

    energy, time: "total" for the Total group (or the only group; where an
    axis has several groups and no Total group, they are summed as by
    analysis.collapse, as new arrays), a number for the group holding that
    energy (MeV) or time (shakes), or a label for an axis of labels."""
    t = fields.as_tally(t)
    if t.result is None:
        raise ValueError("tally %s has no per-voxel result (layout %r)" % (t.number, t.layout))
    ie = group_index(t, "e", energy)
    it = group_index(t, "T", time)
    result, error = t.result, t.error
    if ie is None or it is None:
        from . import arithmetic
        collapsed = t
        if ie is None:
            collapsed = arithmetic.collapse(collapsed, "e")
        if it is None:
            collapsed = arithmetic.collapse(collapsed, "T")
        result, error = collapsed.result, collapsed.error
        ie = 0 if ie is None else ie
        it = 0 if it is None else it
    return result[ie, it], error[ie, it]


def total(t):
    """(result, error) of the Total group over energy and time (or the only
    group): group(t, "total", "total")."""
    return group(t, "total", "total")
