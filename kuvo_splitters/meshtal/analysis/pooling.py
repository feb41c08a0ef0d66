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
import numpy


def partial_sums(nps, result, error):
    """One run's (N, N x, S) from its histories, result and relative error arrays."""
    n = float(nps)
    x = numpy.asarray(result, dtype=numpy.float64)
    r = numpy.asarray(error, dtype=numpy.float64)
    weighted = n * x
    squares = weighted * x * (r * r * (n - 1.0) + 1.0)
    return int(nps), weighted, squares


def combine(a, b):
    """The partial sums of two sets of runs added (new arrays)."""
    return a[0] + b[0], a[1] + b[1], a[2] + b[2]


def finish(sums):
    """(N, x, R) from pooled partial sums."""
    nps, weighted, squares = sums
    n = float(nps)
    if n <= 0:
        raise ValueError("runs with no histories cannot be merged (nps = %d)" % nps)
    x = weighted / n
    with numpy.errstate(divide="ignore", invalid="ignore"):
        bracket = (squares / n - x * x) / (n - 1.0) if n > 1 else numpy.zeros_like(x)
        r = numpy.sqrt(numpy.where(bracket > 0, bracket, 0.0)) / numpy.abs(x)
    r[~(numpy.isfinite(r)) | (x == 0)] = 0.0
    return int(nps), x, r
