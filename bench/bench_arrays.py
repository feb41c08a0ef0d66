"""Times tonumpy and crop on a 1,000,000-cell tally against the numpy work they
stand on, numpy.array(val) followed by numpy.reshape, measured in the same run.

  /usr/bin/python3 bench/bench_arrays.py [--cells N] [--repeat R]

val is built as the reader builds it: a tuple of (result, relative error)
float pairs. Prints the best of R runs of each, and each one's ratio to the
baseline; exits with status 1 when tonumpy or crop costs more than the
baseline plus the allowed margin (10 % and 5 ms).
"""
import argparse
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

import numpy  # noqa: E402

from kuvo_splitters.meshtal import meshtal  # noqa: E402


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
    assert (tonumpy() == expected).all()
    new_bins, cut = crop()
    assert cut.base is not None and cut.shape[1] < nx

    # interleave the three so that drift of the machine hits them alike
    times = {"baseline": [], "tonumpy": [], "crop": []}
    fns = [("baseline", baseline), ("tonumpy", tonumpy), ("crop", crop)]
    for _ in range(args.repeat):
        for name, fn in fns:
            times[name].append(timed(fn))
    best = dict((name, min(ts)) for name, ts in times.items())

    cells = shape[0] * shape[1] * shape[2] * shape[3]
    print("tally of %d cells, shape %s, best of %d" % (cells, shape, args.repeat))
    base = best["baseline"]
    ok = True
    for name in ("baseline", "tonumpy", "crop"):
        t = best[name]
        print("  %-9s %8.2f ms   x%.3f" % (name, t * 1e3, t / base))
        if name != "baseline" and t > base * 1.10 + 0.005:
            ok = False
    print("within baseline + 10 %% + 5 ms: %s" % ("yes" if ok else "NO"))
    return 0 if ok else 1


if __name__ == "__main__":
    if getattr(numpy, "__kuvo_placeholder__", False):
        sys.exit("needs numpy")
    sys.exit(main(sys.argv[1:]))
