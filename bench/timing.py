"""What the benchmarks share to report their rounds."""
from __future__ import division


def median(xs):
    """The median of the times of the rounds (the mean of the middle two for an even count)."""
    xs = sorted(xs)
    n = len(xs)
    return xs[n // 2] if n % 2 else 0.5 * (xs[n // 2 - 1] + xs[n // 2])
