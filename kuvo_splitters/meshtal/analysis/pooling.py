"""Independent runs of one problem pooled as one run of all their histories.

MCNP's relative error of a tally of N histories with mean x is

    R = sqrt((S/N - x**2) / (N - 1)) / |x|,     S = sum over histories of x_h**2,

so each run's sum of squares follows from what its file prints:

    S_i = N_i x_i**2 (R_i**2 (N_i - 1) + 1).

Pooling k runs is then a sum of three numbers per voxel, (N, N x, S), which
can be formed where each run was read and added in any order (a tree of
additions on many machines gives the same numbers as one loop, up to the
rounding of the additions):

    N = sum(N_i),  x = sum(N_i x_i) / N,  R = sqrt((sum(S_i)/N - x**2) / (N - 1)) / |x|,

R being 0 where x is 0 or the bracket is not positive (a voxel no history
reached, or rounding below zero for a tally without spread).
"""
from __future__ import division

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


def accumulate(weighted, squares, nps, result, error, first=False):
    """Adds one run's partial sums N x and S into `weighted` and `squares`
    (C-contiguous float64 arrays of the run's shape), in place; with
    first=True they are written instead of added to (their contents are
    then ignored). One pass over the run's arrays."""
    n = float(nps)
    w_out, s_out = weighted.reshape(-1), squares.reshape(-1)
    x_all, r_all = _flat(result), _flat(error)
    if x_all.shape != w_out.shape or r_all.shape != w_out.shape:
        raise ValueError("a run of %d values pooled into sums of %d" % (x_all.size, w_out.size))
    w = numpy.empty(min(BLOCK, w_out.size))
    s = numpy.empty_like(w)
    for i, j in _blocks(w_out.size):
        m = j - i
        x, r, wb, sb = x_all[i:j], r_all[i:j], w[:m], s[:m]
        numpy.multiply(x, n, out=wb)            # N x
        numpy.multiply(r, r, out=sb)            # S = N x^2 (R^2 (N - 1) + 1)
        sb *= n - 1.0
        sb += 1.0
        sb *= wb
        sb *= x
        if first:
            w_out[i:j] = wb
            s_out[i:j] = sb
        else:
            w_out[i:j] += wb
            s_out[i:j] += sb


def finish_in_place(nps, weighted, squares):
    """(N, x, R) from pooled partial sums, written over them: `weighted`
    becomes x, `squares` becomes R."""
    n = _histories(nps)
    x_all, r_all = weighted.reshape(-1), squares.reshape(-1)
    t = numpy.empty(min(BLOCK, x_all.size))
    with numpy.errstate(divide="ignore", invalid="ignore", over="ignore"):
        for i, j in _blocks(x_all.size):
            _finish_block(n, x_all[i:j], r_all[i:j], t[:j - i])
    return int(nps), weighted, squares


def finish_sum(parts):
    """(N, x, R) of the sum of the partial sums `parts` (a list of (N, N x, S)
    of one shape), in fresh arrays: each block added up and finished in one
    pass, the parts added in their order."""
    nps = sum(int(p[0]) for p in parts)
    n = _histories(nps)
    shape = numpy.shape(parts[0][1])
    weighted = [_flat(p[1]) for p in parts]
    squares = [_flat(p[2]) for p in parts]
    x, r = numpy.empty(shape), numpy.empty(shape)
    x_all, r_all = x.reshape(-1), r.reshape(-1)
    t = numpy.empty(min(BLOCK, x_all.size))
    with numpy.errstate(divide="ignore", invalid="ignore", over="ignore"):
        for i, j in _blocks(x_all.size):
            xb, rb = x_all[i:j], r_all[i:j]
            _add_up(xb, [w[i:j] for w in weighted])
            _add_up(rb, [q[i:j] for q in squares])
            _finish_block(n, xb, rb, t[:j - i])
    return nps, x, r


def _histories(nps):
    n = float(nps)
    if n <= 0:
        raise ValueError("runs with no histories cannot be merged (nps = %d)" % nps)
    return n


def _add_up(out, blocks):
    if len(blocks) == 1:
        out[...] = blocks[0]
        return
    numpy.add(blocks[0], blocks[1], out=out)
    for b in blocks[2:]:
        out += b


def _finish_block(n, x, r, tb):
    """x and R of one block of the sums N x (in x) and S (in r), written over them."""
    numpy.divide(x, n, out=x)                     # x = sum(N_i x_i) / N
    if n > 1:
        numpy.divide(r, n, out=r)                 # (S/N - x^2) / (N - 1)
        numpy.multiply(x, x, out=tb)
        r -= tb
        numpy.divide(r, n - 1.0, out=r)
        numpy.maximum(r, 0.0, out=r)              # not positive: R = 0 (NaN too)
        numpy.sqrt(r, out=r)
        numpy.abs(x, out=tb)
        numpy.divide(r, tb, out=r)
        r[~numpy.isfinite(r) | (x == 0)] = 0.0
    else:
        r[...] = 0.0


def partial_sums(nps, result, error):
    """One run's (N, N x, S) from its histories, result and relative error arrays."""
    x = numpy.asarray(result, dtype=numpy.float64)
    weighted = numpy.empty(x.shape)
    squares = numpy.empty(x.shape)
    accumulate(weighted, squares, nps, x, error, first=True)
    return int(nps), weighted, squares


def combine(a, b):
    """The partial sums of two sets of runs added (new arrays)."""
    return a[0] + b[0], a[1] + b[1], a[2] + b[2]


def finish(sums):
    """(N, x, R) from pooled partial sums (new arrays; the sums are kept).
    numpy arrays are worked a block at a time; other arrays (dask's, say)
    by the same formulas as whole-array expressions, so that they stay lazy."""
    nps, weighted, squares = sums
    if isinstance(weighted, numpy.ndarray) and isinstance(squares, numpy.ndarray):
        return finish_in_place(nps, numpy.array(weighted, dtype=numpy.float64, order="C"),
                               numpy.array(squares, dtype=numpy.float64, order="C"))
    n = _histories(nps)
    x = weighted / n
    # no division by zero: a lazy array computes later, outside any errstate here
    bracket = (squares / n - x * x) / (n - 1.0) if n > 1 else x * 0.0
    r = numpy.sqrt(numpy.where(bracket > 0, bracket, 0.0)) / numpy.where(x != 0, numpy.abs(x), 1.0)
    r = numpy.where(numpy.isfinite(r) & (x != 0), r, 0.0)
    return int(nps), x, r
