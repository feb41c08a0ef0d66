"""Benchmark of the HDF5 run tape reader: `make bench-h5`, or

  /usr/bin/python3 bench/h5_bench.py [--side 128] [--groups 3] [--repeat 11]
                                     [--dir build/bench/h5] [--results bench/H5_RESULTS.md]

Writes one run tape (once) under --dir: a Cartesian tally of side**3 voxels
(128**3 = 2.1M) with --groups energy bins and their Total, its mean and
relative_standard_error stored as MCNP 6.3 stores them (axes energy, time,
k, j, i; contiguous, unfiltered doubles), and a copy whose datasets are
chunked (the layout the reader cannot map: h5py reads it, then the reader
reorders). Measures in one run, the rounds interleaved, after a warm-up
round (the files then in the page cache):

  h5py       h5py.File(path) and the two datasets read with dataset[()], nothing else
             (and, not a target, by read_direct into arrays of numpy.empty)
  runtape    list(runtape.read(path, tallies=[14])): the Tally, its arrays in the text's
             (energy, time, i, j, k) order
  threads=1  the same on the calling thread alone (not a target)
  chunked    both on the chunked copy (not a target)

and checks:

  speed      runtape / h5py (medians) at most 1.10
  numbers    the Tally's result and error are h5py's arrays with the spatial axes
             reversed, bit for bit

The table goes to --results and standard output; the exit status is 1 when a
target is missed.
"""
from __future__ import division, print_function

import argparse
import datetime
import os
import platform
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, ROOT)
sys.path.insert(0, HERE)

import h5py  # noqa: E402
import numpy  # noqa: E402

from timing import median  # noqa: E402
from kuvo_splitters.meshtal import runtape  # noqa: E402

MAX_RATIO = 1.10
NUMBER = 14
GROUP = "/results/mesh_tally/mesh_tally_%d" % NUMBER
MB = float(1 << 20)


def write_runtape(path, side, groups, chunked, seed=3):
    rng = numpy.random.RandomState(seed)
    shape = (groups + 1, 1, side, side, side)
    edges = numpy.linspace(-64.0, 64.0, side + 1)
    tmp = path + ".part"
    with h5py.File(tmp, "w") as f:
        config = f.create_group("config_control")
        config.attrs["code_name"] = numpy.bytes_("mcnp6")
        config.attrs["code_version"] = numpy.bytes_("6.3.0")
        g = f.create_group(GROUP)
        g.attrs["coordinate_system"] = numpy.bytes_("xyz")
        g.attrs["particle_number"] = numpy.int32(1)
        g.attrs["number_of_normalizing_histories"] = numpy.float64(1e8)
        for letter in "xyz":
            g["grid_" + letter] = edges
        g["grid_energy"] = numpy.logspace(-3, 1, groups + 1)
        g["grid_time"] = numpy.array([-1e36, 1e36])
        options = dict(chunks=(1, 1, 16, side, side)) if chunked else {}
        for name in ("mean", "relative_standard_error"):
            d = g.create_dataset(name, shape, dtype="<f8", **options)
            for e in range(shape[0]):
                d[e] = rng.random_sample(shape[1:])
    os.rename(tmp, path)


def h5py_read(path):
    with h5py.File(path, "r") as f:
        g = f[GROUP]
        return g["mean"][()], g["relative_standard_error"][()]


def h5py_read_direct(path):
    with h5py.File(path, "r") as f:
        g = f[GROUP]
        out = []
        for name in ("mean", "relative_standard_error"):
            d = g[name]
            a = numpy.empty(d.shape, d.dtype)
            d.read_direct(a)
            out.append(a)
        return out


def runtape_read(path, threads=None):
    t, = runtape.read(path, tallies=[NUMBER], threads=threads)
    return t


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--side", type=int, default=128)
    p.add_argument("--groups", type=int, default=3)
    p.add_argument("--repeat", type=int, default=11)
    p.add_argument("--dir", default=os.path.join(ROOT, "build", "bench", "h5"))
    p.add_argument("--results", default=os.path.join(HERE, "H5_RESULTS.md"))
    args = p.parse_args(argv)
    if not os.path.isdir(args.dir):
        os.makedirs(args.dir)
    paths = {}
    for layout in ("contiguous", "chunked"):
        paths[layout] = os.path.join(args.dir, "runtpe_side%d_groups%d_%s.h5" % (args.side, args.groups, layout))
        if not os.path.exists(paths[layout]):
            write_runtape(paths[layout], args.side, args.groups, layout == "chunked")

    cases = [("h5py", "h5py.File and dataset[()] of mean and relative_standard_error", h5py_read, "contiguous"),
             ("read_direct", "(not a target) the same by read_direct into numpy.empty arrays",
              h5py_read_direct, "contiguous"),
             ("runtape", "runtape.read(path, tallies=[14]): the Tally", runtape_read, "contiguous"),
             ("threads=1", "(not a target) runtape.read(..., threads=1)",
              lambda path: runtape_read(path, threads=1), "contiguous"),
             ("h5py chunked", "(not a target) h5py's read of the chunked copy", h5py_read, "chunked"),
             ("runtape chunked", "(not a target) runtape.read of the chunked copy", runtape_read, "chunked")]
    times = dict((key, []) for key, _, _, _ in cases)
    for round_ in range(args.repeat + 1):
        for key, _, func, layout in cases:
            t0 = time.perf_counter()
            value = func(paths[layout])
            elapsed = time.perf_counter() - t0
            del value
            if round_:
                times[key].append(elapsed)

    mean, error = h5py_read(paths["contiguous"])
    tally = runtape_read(paths["contiguous"])
    same = all(numpy.array_equal(a, b.transpose(0, 1, 4, 3, 2)) and a.dtype == b.dtype and a.flags["C_CONTIGUOUS"]
               for a, b in ((tally.result, mean), (tally.error, error)))
    chunked = runtape_read(paths["chunked"])
    same = same and numpy.array_equal(chunked.result, tally.result) and numpy.array_equal(chunked.error, tally.error)
    del mean, error, tally, chunked

    ratio = median(times["runtape"]) / median(times["h5py"])
    voxels = args.side ** 3
    size = os.path.getsize(paths["contiguous"]) / MB
    lines = ["# HDF5 run tapes", "",
             "`make bench-h5` (bench/h5_bench.py), %s UTC, %s, %d processors, Python %s, h5py %s (HDF5 %s), numpy %s."
             % (datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M"), platform.machine(), os.cpu_count(),
                platform.python_version(), h5py.version.version, h5py.version.hdf5_version, numpy.__version__),
             "",
             "One run tape of a Cartesian tally of %d voxels (%d^3) with %d energy bins and their Total "
             "(%d groups; %.0f MB of file), mean and relative_standard_error as MCNP 6.3 stores them, "
             "contiguous doubles; a copy with chunked datasets. %d rounds after a warm-up round, interleaved, "
             "the files in the page cache; times in seconds."
             % (voxels, args.side, args.groups, args.groups + 1, size, args.repeat),
             "", "| | median | min | max |", "|---|---:|---:|---:|"]
    for key, label, _, _ in cases:
        xs = times[key]
        lines.append("| %s | %.4f | %.4f | %.4f |" % (label, median(xs), min(xs), max(xs)))
    lines += ["", "| check | measured | target | |", "|---|---|---|---|",
              "| speed | runtape / h5py %.2fx (threads=1 %.2fx, chunked %.2fx of its h5py read) | <= %.2fx | %s |"
              % (ratio, median(times["threads=1"]) / median(times["h5py"]),
                 median(times["runtape chunked"]) / median(times["h5py chunked"]), MAX_RATIO,
                 "ok" if ratio <= MAX_RATIO else "MISSED"),
              "| numbers | result and error %s h5py's arrays with the spatial axes reversed | equal | %s |"
              % ("equal to" if same else "DIFFER from", "ok" if same else "MISSED"), ""]
    text = "\n".join(lines)
    print(text)
    with open(args.results, "w") as f:
        f.write(text)
    return 0 if ratio <= MAX_RATIO and same else 1


if __name__ == "__main__":
    sys.exit(main())
