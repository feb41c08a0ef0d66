"""Tallies combined with MCNP's errors: merged runs, sums, differences,
scaled tallies, ratios and collapsed groups.

A tally's error is MCNP's relative error R = sigma / |x| (0 where x is 0);
every function here takes and returns tallies whose errors mean that.
Each public function checks its tallies and hands the arrays to a function
of plain numpy arrays (the `_..._arrays` functions), so that other kinds of
input can be dispatched at the top.
"""
from __future__ import absolute_import, division

import numbers
import warnings
import zlib

import numpy

from . import datasets, fields, pooling


# ---------------------------------------------------------------- checks

def _span(a):
    a = numpy.asarray(a)
    if a.size == 0:
        return "no boundaries"
    return "%d boundaries %s .. %s" % (a.size, _g(a[0]), _g(a[-1]))


def _g(v):
    return "%.6g" % v


def difference(a, b, check_bins=True):
    """What differs between the meshes (and, with check_bins, the energy
    and time bins) of two tallies, as a short text; None when they match."""
    if a.geometry != b.geometry:
        return "geometry %r vs %r" % (a.geometry, b.geometry)
    letters = fields.spatial_letters(a.geometry)
    if check_bins:
        letters += "eT"
    for c in letters:
        x, y = a.edges.get(c), b.edges.get(c)
        if (x is None) != (y is None):
            return "edges[%r] %s vs %s" % (c, "absent" if x is None else _span(x), "absent" if y is None else _span(y))
        if x is not None and not fields.same(x, y):
            if len(x) == len(y):
                k = int(numpy.argmax(~((x == y) | (numpy.isnan(x) & numpy.isnan(y)))))
                return "edges[%r] boundary %d: %r vs %r" % (c, k, float(x[k]), float(y[k]))
            return "edges[%r] %s vs %s" % (c, _span(x), _span(y))
    for name in ("origin", "axis", "vec"):
        x, y = getattr(a, name), getattr(b, name)
        if not fields.same(x, y):
            show = lambda v: "none" if v is None else "(%s)" % ", ".join(_g(c) for c in v)  # noqa: E731
            return "%s %s vs %s" % (name, show(x), show(y))
    x, y = getattr(a, "transform", None), getattr(b, "transform", None)
    if not fields.same(x, y):
        return "transform %r vs %r" % (x, y)
    if check_bins:
        if a.totals != b.totals:
            return "Total groups %r vs %r" % (a.totals, b.totals)
        if not fields.same(a.labels, b.labels):
            return "labels %r vs %r" % (a.labels, b.labels)
        if not fields.same(a.kinds, b.kinds):
            return "kinds %r vs %r" % (a.kinds, b.kinds)
    if (a.result is None) or (b.result is None):
        return "no per-voxel results (layout %r vs %r)" % (a.layout, b.layout)
    if a.result.shape != b.result.shape:
        return "array shapes %s vs %s" % (a.result.shape, b.result.shape)
    return None


def _need_values(t, what):
    if getattr(t, "result", None) is None or getattr(t, "error", None) is None:
        raise ValueError("tally %s has no per-voxel result and error (layout %r): it cannot be %s"
                         % (getattr(t, "number", "?"), getattr(t, "layout", None), what))


def _check_pair(a, b, what):
    a, b = fields.as_tally(a), fields.as_tally(b)
    _need_values(a, what)
    _need_values(b, what)
    d = difference(a, b)
    if d is not None:
        raise ValueError("tallies %s and %s cannot be %s: their bins differ (%s)" % (a.number, b.number, what, d))
    return a, b


def _derived(t, **changes):
    """A new tally with t's attributes, some replaced. The arrays of the
    dicts are shared with t (they are the holder's to change; copy them
    first if you change them in place)."""
    f = fields.state(t)
    f.update(changes)
    from kuvo_splitters.meshtal import mesh
    return mesh.Tally(**f)


def _relative(sigma, x):
    """R = sigma / |x|, 0 where x is 0 (in place in sigma)."""
    with numpy.errstate(divide="ignore", invalid="ignore"):
        numpy.divide(sigma, numpy.abs(x), out=sigma)
    sigma[x == 0] = 0.0
    return sigma


# ---------------------------------------------------------------- merge

def fingerprint(t):
    """(nps, CRC-32 of the result, of the error) of a tally (None without values)."""
    if getattr(t, "result", None) is None or getattr(t, "error", None) is None:
        return None
    return (int(t.nps), zlib.crc32(numpy.ascontiguousarray(t.result)), zlib.crc32(numpy.ascontiguousarray(t.error)))


class Twins(object):
    """Warns of a run whose tally has the same nps, results and errors as an
    earlier run's (compared by a CRC-32 of the arrays): most likely one run
    given twice, under two names."""

    def __init__(self):
        self.seen = {}
        self.warned = set()

    def look(self, number, fingerprint, name):
        """fingerprint: the tally's fingerprint()."""
        key = (number,) + fingerprint
        first = self.seen.setdefault(key, name)
        if first != name and (first, name) not in self.warned:
            self.warned.add((first, name))
            warnings.warn("%s: tally %s has the same nps, results and errors as in %s: the same run twice? "
                          "(its histories are counted twice)" % (name, number, first), IdenticalRunsWarning)


class IdenticalRunsWarning(UserWarning):
    """Two runs of a merge with the same nps, results and errors."""


class RunMismatch(ValueError):
    """Tallies given as runs of one problem that are not: another mesh, other
    bins, another tally number or particle."""


def merge(tallies):
    """Independent runs of one problem pooled as one run of all their histories.

    `tallies` is an iterable of the same tally from each run (a list, or a
    generator that reads one run at a time: only the output and one run are
    held then). With N_i the histories, x_i the result and R_i the relative
    error of run i, per voxel:

        N   = sum(N_i)
        x   = sum(N_i x_i) / N
        S_i = N_i x_i^2 (R_i^2 (N_i - 1) + 1)      (run i's sum of squared scores)
        R   = sqrt((sum(S_i) / N - x^2) / (N - 1)) / |x|

    R is 0 where x is 0 or the bracket is not positive; nps of the result is N.
    The other attributes are those of the first run (its comment, title and
    probid). Tallies of another mesh, other energy or time bins, another
    tally number or particle raise ValueError saying what differs; so do
    tallies without per-voxel values (cuv) and runs with no histories in all.
    """
    if datasets.any_dataset(tallies):  # xarray Datasets (open_runs ...): merged lazily
        return datasets.lazy().merge_any(tallies)
    return _merge_tallies(tallies)


def _merge_tallies(tallies):
    it = iter(tallies)
    first = next(it, None)
    if first is None:
        raise ValueError("merge: no tallies given")
    first = fields.as_tally(first)
    _need_values(first, "merged")
    template = fields.state(first)
    template.update(result=None, error=None)
    sums = MergeSums(first.result.shape)
    twins = Twins()
    _add_run(sums, twins, 1, first)
    volume = first.volume
    del first
    k = 1
    while True:
        t = next(it, None)
        if t is None:
            break
        k += 1
        t = fields.as_tally(t)
        _need_values(t, "merged")
        d = run_difference(template, t)
        if d is not None:
            raise RunMismatch("merge: run %d is not a run of the same tally as run 1 (%s)" % (k, d))
        if volume is None and t.volume is not None:
            volume = t.volume
        _add_run(sums, twins, k, t)
        del t
    nps, x, r = sums.finish()
    template.update(nps=nps, result=x, error=r, volume=volume)
    from kuvo_splitters.meshtal import mesh
    return mesh.Tally(**template)


def _add_run(sums, twins, k, t):
    if t.nps <= 0:
        raise ValueError("merge: run %d has no histories (nps = %d); runs of no histories cannot be merged"
                         % (k, t.nps))
    twins.look(t.number, fingerprint(t), "run %d" % k)
    sums.add(t.nps, t.result, t.error)


def run_difference(state, t):
    """What keeps tally t from being another run of the tally whose
    attributes are `state` (a dict, fields.state): None when nothing."""
    d = difference(_Plain(state), t)
    if d is None and t.number != state["number"]:
        d = "tally number %s vs %s" % (state["number"], t.number)
    if d is None and t.particle != state["particle"]:
        d = "particle %r vs %r" % (state["particle"], t.particle)
    return d


class _Plain(object):
    """A tally's state dict seen through attributes (for `difference`)."""

    def __init__(self, state):
        self.__dict__.update(state)
        shape = fields.array_shape(state["geometry"], state["edges"], state["labels"], state["totals"])
        self.result = numpy.broadcast_to(numpy.zeros((), dtype=numpy.bool_), shape)


class MergeSums(object):
    """The pooled partial sums (N, sum N_i x_i, Q) of runs added one at a time,
    in place (pooling.accumulate; Q the root of the sum of the runs' squares);
    finish() turns them into (N, x, R) over the same memory."""

    def __init__(self, shape):
        self.nps = 0
        self.weighted = numpy.empty(shape)
        self.roots = numpy.empty(shape)
        self.count = 0

    def add(self, nps, result, error):
        if nps <= 0:
            raise ValueError("merge: a run with no histories (nps = %d); runs of no histories cannot be merged" % nps)
        pooling.accumulate(self.weighted, self.roots, nps, result, error, first=self.count == 0)
        self.nps += int(nps)
        self.count += 1

    def finish(self):
        return pooling.finish_in_place(self.nps, self.weighted, self.roots)


# ---------------------------------------------------------------- sums and products

def add(a, b):
    """a + b of two independent tallies on one mesh and bins:

        x = x_a + x_b,   sigma^2 = sigma_a^2 + sigma_b^2,   R = sigma / |x|

    with sigma = R |x| of each (R 0 where x is 0). The tallies are taken as
    independent (no covariance term): right for separate runs or different
    particles of separate runs, an estimate otherwise. Attributes other than
    result and error are a's, except nps: a's when both have the same, else 0.
    """
    if datasets.any_dataset((a, b)):
        return datasets.math().add(a, b)
    a, b = _check_pair(a, b, "added")
    x, r = _add_arrays(a.result, a.error, b.result, b.error, 1.0)
    return _derived(a, result=x, error=r, nps=a.nps if a.nps == b.nps else 0)


def subtract(a, b):
    """a - b of two independent tallies on one mesh and bins:

        x = x_a - x_b,   sigma^2 = sigma_a^2 + sigma_b^2,   R = sigma / |x|

    (0 where x is 0, also where a and b cancel exactly). Independence and the
    attributes as for add()."""
    if datasets.any_dataset((a, b)):
        return datasets.math().subtract(a, b)
    a, b = _check_pair(a, b, "subtracted")
    x, r = _add_arrays(a.result, a.error, b.result, b.error, -1.0)
    return _derived(a, result=x, error=r, nps=a.nps if a.nps == b.nps else 0)


def _add_arrays(xa, ra, xb, rb, sign):
    x = xa + sign * xb if sign != 1.0 else xa + xb
    sa = ra * numpy.abs(xa)
    sb = rb * numpy.abs(xb)
    # sqrt(sa^2 + sb^2) without the squares, which under- and overflow for
    # results beyond 1e-154 .. 1e154 (numpy.hypot scales by the larger term)
    numpy.hypot(sa, sb, out=sa)
    return x, _relative(sa, x)


def scale(t, k, axis=None):
    """k * t: x = k x, R unchanged (a constant has no error); where k x is 0,
    R is 0 as MCNP writes it.

    k is a number, or with axis=None an array that broadcasts to the
    result's shape (ne, nt, n1, n2, n3). axis="e" (or "T") takes one factor
    per energy (time) group: len(k) the axis's length, its Total group
    included; or one per group without the Total, which then becomes the sum
    of the scaled groups (with errors as `collapse` sums them). A vector of
    the length of the last mesh axis that is also that of the groups is
    refused without axis (say which: axis="e", or k shaped (1, 1, 1, 1, n3))."""
    if datasets.is_dataset(t):
        return datasets.math().scale(t, k, axis)
    t = fields.as_tally(t)
    _need_values(t, "scaled")
    if isinstance(k, bool) or not (isinstance(k, (numbers.Real, numpy.number)) or isinstance(k, numpy.ndarray)
                                   or isinstance(k, (list, tuple))):
        raise TypeError("scale: k must be a number or an array of numbers, not %s" % type(k).__name__)
    if axis is None:
        _check_factor_shape(numpy.shape(k), t.result.shape)
        x, r = _scale_arrays(t.result, t.error, k)
    else:
        letter = _axis_letter(axis)
        lead = _AXES[letter]
        factors, total = group_factors(k, letter, t.result.shape[lead], letter in t.totals)
        x, r = _scale_groups(t.result, t.error, factors, lead, total)
    return _derived(t, result=x, error=r)


def _check_factor_shape(shape, result_shape):
    """ValueError for a factor vector that could mean the last mesh axis or the groups."""
    if len(shape) != 1 or shape[0] < 2:
        return
    n = shape[0]
    groups = [name for name, m in (("energy", result_shape[0]), ("time", result_shape[1])) if m == n]
    if not groups:
        return
    if n == result_shape[-1]:
        raise ValueError("scale: %d factors could be one per %s group or one per bin of the last mesh axis (n3 = %d): "
                         "give axis=%r for the groups, or k shaped (1, 1, 1, 1, %d) for the mesh axis"
                         % (n, groups[0], n, "e" if groups[0] == "energy" else "T", n))
    raise ValueError("scale: %d factors do not broadcast to the result's shape %s; one per %s group is "
                     "axis=%r" % (n, result_shape, groups[0], "e" if groups[0] == "energy" else "T"))


def group_factors(k, letter, length, has_total):
    """(factors as an array of `length`, whether the Total group is to be
    summed from the scaled groups) for scale(..., axis=letter)."""
    f = numpy.asarray(k, dtype=numpy.float64)
    if f.ndim == 0:
        return numpy.full(length, float(f)), False
    f = f.reshape(-1) if f.ndim == 1 else f
    if f.ndim != 1:
        raise ValueError("scale: with axis=%r, k is one factor per group (a vector), not shape %s" % (letter, f.shape))
    name = "energy" if letter == "e" else "time"
    if len(f) == length:
        return f, False
    if has_total and len(f) == length - 1:
        return numpy.append(f, numpy.nan), True
    raise ValueError("scale: %d factors for %d %s groups%s" % (
        len(f), length - (1 if has_total else 0), name,
        " and their Total (give %d, or %d and the Total is summed from the scaled groups)"
        % (length, length - 1) if has_total else ""))


def _scale_groups(x, r, factors, lead, total):
    shape = [1] * x.ndim
    shape[lead] = len(factors)
    out, err = _scale_arrays(x, r, numpy.where(numpy.isnan(factors), 1.0, factors).reshape(shape))
    if total:
        n = len(factors)
        tx, tr = _collapse_arrays(out, err, lead, list(range(n - 1)))
        sl = [slice(None)] * x.ndim
        sl[lead] = slice(n - 1, n)
        out[tuple(sl)] = tx
        err[tuple(sl)] = tr
    return out, err


def _scale_arrays(x, r, k):
    k = numpy.asarray(k, dtype=numpy.float64)
    try:
        out = x * k
    except ValueError:
        raise ValueError("scale: k of shape %s does not broadcast to the result's shape %s" % (k.shape, x.shape))
    if out.shape != x.shape:
        raise ValueError("scale: k of shape %s would change the result's shape %s" % (k.shape, x.shape))
    err = numpy.array(r, dtype=numpy.float64)
    err[out == 0] = 0.0
    return out, err


def multiply(a, b):
    """a * b of two independent tallies on one mesh and bins (a flux times a
    response tallied per voxel, say):

        x = x_a x_b,   R^2 = R_a^2 + R_b^2

    (first order, independent tallies); R is 0 where x is 0. Attributes are
    a's; nps as for add()."""
    if datasets.any_dataset((a, b)):
        return datasets.math().multiply(a, b)
    a, b = _check_pair(a, b, "multiplied")
    x, r = _product_arrays(a.result, a.error, b.result, b.error)
    return _derived(a, result=x, error=r, nps=a.nps if a.nps == b.nps else 0)


def _product_arrays(xa, ra, xb, rb):
    with numpy.errstate(over="ignore", invalid="ignore"):
        x = xa * xb
    r = numpy.hypot(ra, rb)
    r[x == 0] = 0.0
    return x, r


def ratio(a, b):
    """a / b of two independent tallies on one mesh and bins:

        x = x_a / x_b,   R^2 = R_a^2 + R_b^2

    (first order, independent tallies). Where x_b is 0 the result is NaN
    (0 / 0) or +-inf, and R is NaN; where x_a is 0 and x_b is not, x and R
    are 0. Attributes are a's; nps as for add()."""
    if datasets.any_dataset((a, b)):
        return datasets.math().ratio(a, b)
    a, b = _check_pair(a, b, "divided")
    x, r = _ratio_arrays(a.result, a.error, b.result, b.error)
    return _derived(a, result=x, error=r, nps=a.nps if a.nps == b.nps else 0)


def _ratio_arrays(xa, ra, xb, rb):
    with numpy.errstate(divide="ignore", invalid="ignore"):
        x = xa / xb
    r = numpy.hypot(ra, rb)
    r[(x == 0) & (xb != 0)] = 0.0
    r[xb == 0] = numpy.nan
    return x, r


# ---------------------------------------------------------------- groups

_AXES = {"e": 0, "energy": 0, "T": 1, "time": 1}


def _axis_letter(axis):
    if axis not in _AXES:
        raise ValueError("axis: expected 'e' (energy) or 'T' (time), not %r" % (axis,))
    return "eT"[_AXES[axis]]


def group_count(t, letter):
    """The number of groups of axis `letter` ("e" or "T"), a Total group not counted."""
    n = t.result.shape[_AXES[letter]] if t.result is not None else fields.group_count(t.edges, t.labels, t.totals,
                                                                                       letter)
    return n - (1 if letter in t.totals else 0)


def _selection(t, letter, bins):
    n = group_count(t, letter)
    if bins is None:
        return list(range(n))
    if isinstance(bins, slice):
        return list(range(n))[bins]
    if isinstance(bins, (numbers.Integral, numpy.integer)):
        bins = [bins]
    picked = []
    for b in bins:
        if isinstance(b, bool) or not isinstance(b, (numbers.Integral, numpy.integer)):
            raise TypeError("collapse: bins are group indices (ints), not %r" % (b,))
        if not -n <= b < n:
            raise ValueError("collapse: group %d out of range: axis %r has %d group%s%s"
                             % (b, letter, n, "" if n == 1 else "s",
                                " (besides its Total)" if letter in t.totals else ""))
        picked.append(int(b) % n)
    if len(set(picked)) != len(picked):
        raise ValueError("collapse: a group given twice: %r" % (list(bins),))
    return sorted(picked)


def collapse(t, axis, bins=None):
    """The energy (axis "e") or time (axis "T") groups `bins` summed into one.

    bins: None for all groups, or group indices (a list, an int or a slice;
    the Total group is not one of them). Per voxel

        x = sum over groups of x_g,   sigma^2 = sum of sigma_g^2,   R = sigma / |x|

    (R 0 where x is 0): the groups are taken as independent, which they are
    not quite (one history scores in several groups), so when every group is
    asked for and the tally has a Total group on that axis, that group's own
    numbers are returned instead: MCNP computed its error with the
    correlation. The result has one group on that axis: edges from the lower
    boundary of the first group to the upper of the last (the groups must be
    adjacent), or, for an axis of labels, the labels joined by "+" ("total"
    for all); the axis has no Total group any more.
    """
    if datasets.is_dataset(t):
        return datasets.math().collapse(t, axis, bins)
    letter = _axis_letter(axis)
    t = fields.as_tally(t)
    _need_values(t, "collapsed")
    picked = _selection(t, letter, bins)
    if not picked:
        raise ValueError("collapse: no group selected")
    n = group_count(t, letter)
    everything = len(picked) == n
    changes = {"totals": t.totals.replace(letter, "")}
    edges = dict(t.edges)
    labels = dict(t.labels)
    if letter in t.labels:
        names = t.labels[letter]
        labels[letter] = ("total",) if everything else ("+".join(names[k] for k in picked),)
    elif letter in t.edges:
        if picked != list(range(picked[0], picked[-1] + 1)):
            raise ValueError("collapse: groups %r are not adjacent, so one pair of boundaries cannot hold them"
                             % (picked,))
        e = t.edges[letter]
        edges[letter] = numpy.array([e[picked[0]], e[picked[-1] + 1]])
    changes["edges"] = edges
    changes["labels"] = labels
    lead = _AXES[letter]
    if everything and letter in t.totals:
        x, r = _take_group(t.result, t.error, lead, -1)
    else:
        x, r = _collapse_arrays(t.result, t.error, lead, picked)
    changes.update(result=x, error=r)
    return _derived(t, **changes)


def _take_group(result, error, lead, index):
    sl = [slice(None)] * result.ndim
    sl[lead] = slice(index, index + 1 if index != -1 else None)
    return numpy.ascontiguousarray(result[tuple(sl)]), numpy.ascontiguousarray(error[tuple(sl)])


def _collapse_arrays(result, error, lead, picked):
    """Sum over groups `picked` of axis `lead` (kept with length 1)."""
    shape = list(result.shape)
    shape[lead] = 1
    x = numpy.zeros(shape)
    sigma = numpy.zeros(shape)
    sl = [slice(None)] * result.ndim
    for g in picked:
        sl[lead] = slice(g, g + 1)
        xg = result[tuple(sl)]
        x += xg
        s = error[tuple(sl)] * numpy.abs(xg)
        numpy.hypot(sigma, s, out=sigma)    # sigma^2 += s^2, without the squares
    return x, _relative(sigma, x)
