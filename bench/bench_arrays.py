"""Times tonumpy and crop on a 1,000,000-cell tally against what they replace,
numpy.array(val) followed by numpy.reshape, measured in the same run.

  /usr/bin/python3 bench/bench_arrays.py [--cells N] [--repeat R]

val is built as the reader builds it: a tuple of (result, relative error)
float pairs. The three are interleaved, R rounds; prints the median and the
best of each and the ratio of the medians to the baseline. Exits with status 1
when tonumpy's result differs from the baseline's in any bit, dtype, shape,
strides or flag, or when tonumpy or crop costs more than MAX_RATIO times the
baseline.
"""
import argparse
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

import numpy  # noqa: E402

from kuvo_splitters.meshtal import meshtal  # noqa: E402

MAX_RATIO = 0.15
FLAGS = ("C_CONTIGUOUS", "F_CONTIGUOUS", "OWNDATA", "WRITEABLE", "ALIGNED")


def traits(a):
    base = a.base
    return (a.dtype.str, a.shape, a.strides, [a.flags[f] for f in FLAGS],
            None if base is None else (base.shape, base.strides, [base.flags[f] for f in FLAGS], base.base is None))


def make_tally(cells):
    side = int(round(cells ** (1.0 / 3)))
    while side ** 3 > cells:
        side -= 1
    nx = ny = side
    nz = cells // (nx * ny)
    bins = {
        "e": (0.0, 20.0),
        "x": tuple(float(i) for i in range(nx + 1)),
        "y": tuple(float(i) for i in range(ny + 1)),
        "z": tuple(float(i) for i in range(nz + 1)),
    }
    n = nx * ny * nz
    val = tuple((1.0 + k * 1e-6, 0.01) for k in range(n))
    return bins, val, "exyz", (1, nx, ny, nz, 2)


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=1000000)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args(argv)

    bins, val, h, shape = make_tally(args.cells)
    nx = shape[1]
    bounds = {"x": (nx * 0.25 + 0.5, nx * 0.75), "e": (1.0, 10.0)}

    def baseline():
        return numpy.reshape(numpy.array(val), shape)

    def tonumpy():
        return meshtal.tonumpy(bins, val, h)

    def crop():
        return meshtal.crop(bins, val, h, bounds)

    expected = baseline()
    got = tonumpy()
    same = traits(got) == traits(expected) and got.tobytes() == expected.tobytes()
    new_bins, cut = crop()
    assert cut.base is not None and cut.shape[1] < nx

    # interleave the three so that drift of the machine hits them alike
    times = {"baseline": [], "tonumpy": [], "crop": []}
    fns = [("baseline", baseline), ("tonumpy", tonumpy), ("crop", crop)]
    for r in range(args.repeat):
        for name, fn in fns[r % 3:] + fns[:r % 3]:
            times[name].append(timed(fn))

    def median(xs):
        xs = sorted(xs)
        return (xs[(len(xs) - 1) // 2] + xs[len(xs) // 2]) / 2.0

    cells = shape[0] * shape[1] * shape[2] * shape[3]
    print("tally of %d cells, shape %s, %d rounds" % (cells, shape, args.repeat))
    print("tonumpy's result the same as numpy.array + reshape (bits, dtype, shape, strides, flags): %s"
          % ("yes" if same else "NO"))
    base = median(times["baseline"])
    ok = same
    for name in ("baseline", "tonumpy", "crop"):
        med = median(times[name])
        print("  %-9s median %8.2f ms  best %8.2f ms   x%.3f" % (name, med * 1e3, min(times[name]) * 1e3, med / base))
        if name != "baseline" and med > base * MAX_RATIO:
            ok = False
    print("tonumpy and crop within %.2fx the baseline: %s" % (MAX_RATIO, "yes" if ok else "NO"))
    return 0 if ok else 1


if __name__ == "__main__":
    if getattr(numpy, "__kuvo_placeholder__", False):
        sys.exit("needs numpy")
    sys.exit(main(sys.argv[1:]))
