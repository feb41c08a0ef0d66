"""Independent runs of one problem pooled as one run of all their histories.

MCNP's relative error of a tally of N histories with mean x is

    R = sqrt((S/N - x**2) / (N - 1)) / |x|,     S = sum over histories of x_h**2,

so each run's sum of squares follows from what its file prints:

    S_i = N_i x_i**2 (R_i**2 (N_i - 1) + 1).

Pooling k runs is then a sum of three numbers per voxel, which can be formed
where each run was read and added in any order (a tree of additions on many
machines gives the same numbers as one loop, up to the rounding):

    N = sum(N_i),  x = sum(N_i x_i) / N,  R = sqrt((sum(S_i)/N - x**2) / (N - 1)) / |x|,

R being 0 where x is 0 or the bracket is not positive (a voxel no history
reached, or rounding below zero for a tally without spread).

The squares are kept as their root, Q = sqrt(sum S_i), so that they neither
under- nor overflow: MCNP prints results from below 1e-99 up, and x**2 is 0
below 1e-162 and inf above 1e154 in doubles. Q_i = |x_i| sqrt(N_i (R_i**2
(N_i - 1) + 1)) needs no square of x; roots are added as hypot adds them
(scaled by the larger term, so sqrt(a**2 + b**2) is right wherever the
result is a double; here as max(a, b) sqrt(1 + (min / max)^2), five times faster
than numpy.hypot's libm call), and the finish works with the ratio u = Q / (sqrt(N) |x|):

    R = sqrt((u**2 - 1) / (N - 1)).

The partial sums of the functions below are the triples (N, N x, Q).
"""
from __future__ import division

import math

import numpy

# Arrays are worked through a block of this many values at a time, so that
# the temporaries of the formulas stay in the processor's cache and the
# memory needed beyond the arrays themselves stays small.
BLOCK = 1 << 15


def _blocks(size):
    for start in range(0, size, BLOCK):
        yield start, min(start + BLOCK, size)


def _flat(a):
    return numpy.ascontiguousarray(a, dtype=numpy.float64).reshape(-1)


def accumulate(weighted, roots, nps, result, error, first=False):
    """Adds one run's partial sums N x and Q into `weighted` and `roots`
    (C-contiguous float64 arrays of the run's shape), in place; with
    first=True they are written instead of added to (their contents are
    then ignored). One pass over the run's arrays. A run of no histories is
    refused (ValueError): its numbers would count for nothing."""
    n = float(nps)
    if n <= 0:
        raise ValueError("a run with no histories (nps = %d) cannot be merged" % nps)
    w_out, q_out = weighted.reshape(-1), roots.reshape(-1)
    x_all, r_all = _flat(result), _flat(error)
    if x_all.shape != w_out.shape or r_all.shape != w_out.shape:
        raise ValueError("a run of %d values pooled into sums of %d" % (x_all.size, w_out.size))
    w = numpy.empty(min(BLOCK, w_out.size))
    q = numpy.empty_like(w)
    t = numpy.empty_like(w)
    for i, j in _blocks(w_out.size):
        m = j - i
        x, r, wb, qb = x_all[i:j], r_all[i:j], w[:m], q[:m]
        numpy.multiply(x, n, out=wb)            # N x
        numpy.multiply(r, r, out=qb)            # Q = |x| sqrt(N (R^2 (N - 1) + 1))
        qb *= (n - 1.0) * n
        qb += n
        numpy.sqrt(qb, out=qb)
        numpy.abs(x, out=t[:m])
        qb *= t[:m]
        if first:
            w_out[i:j] = wb
            q_out[i:j] = qb
        else:
            w_out[i:j] += wb
            add_roots(q_out[i:j], qb, wb, t[:m])


def add_roots(total, part, big, small):
    """total = sqrt(total^2 + part^2) in place, for arrays of non-negative
    numbers, without their squares: max(a, b) sqrt(1 + (min(a, b) / max(a, b))^2).
    `big` and `small` are scratch arrays of the same size (part may be one of them)."""
    numpy.minimum(total, part, out=small)
    numpy.maximum(total, part, out=big)
    numpy.divide(small, big, out=small, where=small != 0)   # 0 where both are 0 (and 0 / big is 0)
    numpy.multiply(small, small, out=small)
    small += 1.0
    numpy.sqrt(small, out=small)
    numpy.multiply(small, big, out=total)


def hypot(a, b):
    """add_roots into a new array, of numpy or dask arrays (no 0 / 0 even
    where both are 0: a dask array computes later, outside any errstate here)."""
    big = numpy.maximum(a, b)
    ratio = numpy.minimum(a, b) / numpy.where(big == 0, 1.0, big)
    return big * numpy.sqrt(1.0 + ratio * ratio)


def finish_in_place(nps, weighted, roots):
    """(N, x, R) from pooled partial sums, written over them: `weighted`
    becomes x, `roots` becomes R."""
    n = _histories(nps)
    x_all, r_all = weighted.reshape(-1), roots.reshape(-1)
    t = numpy.empty(min(BLOCK, x_all.size))
    with numpy.errstate(divide="ignore", invalid="ignore", over="ignore"):
        for i, j in _blocks(x_all.size):
            _finish_block(n, x_all[i:j], r_all[i:j], t[:j - i])
    return int(nps), weighted, roots


def finish_sum(parts):
    """(N, x, R) of the sum of the partial sums `parts` (a list of (N, N x, Q)
    of one shape), in fresh arrays: each block added up and finished in one
    pass, the parts added in their order."""
    nps = sum(int(p[0]) for p in parts)
    n = _histories(nps)
    shape = numpy.shape(parts[0][1])
    weighted = [_flat(p[1]) for p in parts]
    roots = [_flat(p[2]) for p in parts]
    x, r = numpy.empty(shape), numpy.empty(shape)
    x_all, r_all = x.reshape(-1), r.reshape(-1)
    t = numpy.empty(min(BLOCK, x_all.size))
    with numpy.errstate(divide="ignore", invalid="ignore", over="ignore"):
        for i, j in _blocks(x_all.size):
            xb, rb = x_all[i:j], r_all[i:j]
            _add_up(xb, [w[i:j] for w in weighted])
            _add_up(rb, [q[i:j] for q in roots], _hypot_into)
            _finish_block(n, xb, rb, t[:j - i])
    return nps, x, r


def _histories(nps):
    n = float(nps)
    if n <= 0:
        raise ValueError("runs with no histories cannot be merged (nps = %d)" % nps)
    return n


def _hypot_into(a, b, out):
    out[...] = hypot(a, b)


def _add_up(out, blocks, add=numpy.add):
    if len(blocks) == 1:
        out[...] = blocks[0]
        return
    add(blocks[0], blocks[1], out=out)
    for b in blocks[2:]:
        add(out, b, out=out)


def _finish_block(n, x, r, tb):
    """x and R of one block of the sums N x (in x) and Q (in r), written over them."""
    numpy.divide(x, n, out=x)                     # x = sum(N_i x_i) / N
    if n > 1:
        numpy.abs(x, out=tb)
        tb *= math.sqrt(n)
        numpy.divide(r, tb, out=r)                # u = Q / (sqrt(N) |x|)
        numpy.add(r, 1.0, out=tb)
        r -= 1.0
        numpy.maximum(r, 0.0, out=r)              # u <= 1: R = 0 (NaN too)
        numpy.sqrt(r, out=r)                      # sqrt(u^2 - 1) = sqrt(u - 1) sqrt(u + 1):
        numpy.sqrt(tb, out=tb)                    # u^2 overflows where the runs' x cancel
        r *= tb
        r *= 1.0 / math.sqrt(n - 1.0)             # R = sqrt((u^2 - 1) / (N - 1))
        r[numpy.isnan(r) | (x == 0)] = 0.0
    else:
        r[...] = 0.0


def partial_sums(nps, result, error):
    """One run's (N, N x, Q) from its histories, result and relative error arrays."""
    x = numpy.asarray(result, dtype=numpy.float64)
    weighted = numpy.empty(x.shape)
    roots = numpy.empty(x.shape)
    accumulate(weighted, roots, nps, x, error, first=True)
    return int(nps), weighted, roots


def combine(a, b):
    """The partial sums of two sets of runs added (new arrays)."""
    return a[0] + b[0], a[1] + b[1], hypot(a[2], b[2])


def finish(sums):
    """(N, x, R) from pooled partial sums (new arrays; the sums are kept).
    numpy arrays are worked a block at a time; other arrays (dask's, say)
    by the same formulas as whole-array expressions, so that they stay lazy."""
    nps, weighted, roots = sums
    if isinstance(weighted, numpy.ndarray) and isinstance(roots, numpy.ndarray):
        return finish_in_place(nps, numpy.array(weighted, dtype=numpy.float64, order="C"),
                               numpy.array(roots, dtype=numpy.float64, order="C"))
    n = _histories(nps)
    x = weighted / n
    if n > 1:
        # no division by zero: a lazy array computes later, outside any errstate here
        u = roots / numpy.where(x != 0, numpy.abs(x) * math.sqrt(n), 1.0)
        below = numpy.where(u > 1.0, u - 1.0, 0.0)
        r = numpy.sqrt(below) * numpy.sqrt(u + 1.0) / math.sqrt(n - 1.0)
    else:
        r = x * 0.0
    r = numpy.where(~numpy.isnan(r) & (x != 0), r, 0.0)
    return int(nps), x, r
