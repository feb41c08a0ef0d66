"""Benchmarks of the analysis package: the last part of `make bench`, or

  /usr/bin/python3 bench/analysis_bench.py [--voxels 10000000] [--runs 4] [--points 1000000]
                                           [--rows 1000000] [--merge-files 8] [--repeat 5] [--warmup 1]
                                           [--dir build/bench] [--results bench/ANALYSIS_RESULTS.md]

Each case is timed against its floor in the same process, round by round
(the two interleaved, so that a busy machine slows both), medians taken:

  merge      analysis.merge of --runs runs of one tally of --voxels voxels
             (four groups' worth of arrays in memory), against the numpy
             arithmetic the formulas need, whole arrays at a time:
               w = N x; W += w; S += w x (R^2 (N - 1) + 1); x = W / N;
               R = sqrt(max(S / N - x^2, 0) / (N - 1)) / |x|, 0 where x is 0
             target: at most 1.5x
  at         analysis.at of --points points (uniform over the mesh and 5%
             beyond it) on that tally, against numpy.searchsorted of the
             points' three coordinates into the three axes' boundaries
             target: at most 3x
  at (rzt)   the same on a cylinder of as many voxels (reported, no target)
  command    meshtal-merge of --merge-files runs (the mixed file of
             bench/generate.py of --rows rows, copied that many times with
             other numbers of histories: a run given twice is refused), against
             list(mesh.read(run)) of each run plus analysis.write of one run's
             tallies to a file
             target: at most 1.3x
"""
from __future__ import division, print_function

import argparse
import os
import platform
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, ROOT)

import numpy  # noqa: E402

import generate  # noqa: E402
from kuvo_splitters.meshtal import analysis, mesh  # noqa: E402
from kuvo_splitters.meshtal.analysis import commands  # noqa: E402
from timing import median  # noqa: E402

TARGETS = {"merge": 1.5, "at": 3.0, "command": 1.3}
timer = getattr(time, "perf_counter", time.time)


def timed(func):
    t0 = timer()
    func()
    return timer() - t0


def shape_of(voxels):
    """(a, b, a) with a * b * a = voxels where such a near cube exists
    (200 x 250 x 200 for ten million), else the nearest near cube."""
    side = int(round(voxels ** (1.0 / 3)))
    for a in range(side, max(1, side // 2), -1):
        if voxels % (a * a) == 0 and voxels // (a * a) <= 2 * a:
            return (a, voxels // (a * a), a)
    return (side, side, max(1, int(round(voxels / float(side * side)))))


def make_runs(voxels, runs, seed=7):
    rng = numpy.random.RandomState(seed)
    n1, n2, n3 = shape_of(voxels)
    edges = {"x": numpy.linspace(-50.0, 50.0, n1 + 1), "y": numpy.linspace(0.0, 80.0, n2 + 1),
             "z": numpy.linspace(-10.0, 90.0, n3 + 1), "e": numpy.array([0.0, 20.0])}
    shape = (1, 1, n1, n2, n3)
    base = rng.uniform(0.5, 2.0, shape)
    out = []
    for k in range(runs):
        x = base * rng.uniform(0.9, 1.1, shape)
        x[..., ::10] = 0.0
        r = rng.uniform(0.001, 0.4, shape)
        r[x == 0] = 0.0
        out.append(mesh.Tally(number=14, particle="neutron", geometry="xyz", nps=1000000 * (k + 1), edges=edges,
                              result=x, error=r))
    return out


def numpy_merge(runs):
    """The formulas with plain numpy, whole arrays at a time."""
    n_total = float(sum(t.nps for t in runs))
    w_sum = numpy.zeros(runs[0].result.shape)
    s_sum = numpy.zeros(runs[0].result.shape)
    for t in runs:
        n = float(t.nps)
        w = n * t.result
        w_sum += w
        s_sum += w * t.result * (t.error * t.error * (n - 1.0) + 1.0)
    x = w_sum / n_total
    with numpy.errstate(divide="ignore", invalid="ignore"):
        r = numpy.sqrt(numpy.maximum(s_sum / n_total - x * x, 0.0) / (n_total - 1.0)) / numpy.abs(x)
    r[x == 0] = 0.0
    return x, r


def random_points(t, count, seed=3):
    rng = numpy.random.RandomState(seed)
    letters = "xyz" if t.geometry == "xyz" else None
    if letters:
        lo = numpy.array([t.edges[c][0] for c in letters])
        hi = numpy.array([t.edges[c][-1] for c in letters])
        span = hi - lo
        return lo - 0.05 * span + rng.uniform(0.0, 1.1, (count, 3)) * span
    r = t.edges["r"][-1]
    return rng.uniform(-1.05 * r, 1.05 * r, (count, 3)) * numpy.array([1.0, 1.0, 0.0]) + \
        numpy.outer(rng.uniform(-0.05, 1.05, count) * t.edges["z"][-1], [0.0, 0.0, 1.0])


def searchsorted_floor(t, points):
    for k, c in enumerate("xyz"):
        numpy.searchsorted(t.edges[c], points[:, k], side="right")


def cylinder_like(t):
    n1, n2, n3 = t.result.shape[2:]
    return mesh.Tally(number=24, geometry="rzt", edges={"r": numpy.linspace(0.0, 50.0, n1 + 1),
                                                       "z": numpy.linspace(0.0, 100.0, n2 + 1),
                                                       "t": numpy.linspace(0.0, 1.0, n3 + 1), "e": [0.0, 20.0]},
                      origin=[0.0, 0.0, 0.0], axis=[0.0, 0.0, 1.0], vec=[1.0, 0.0, 0.0],
                      result=t.result, error=t.error)


def distinct_runs(path, count):
    """`count` runs made of the file at `path`: copies of it (cached beside
    it) with other numbers of histories (meshtal-merge refuses a run given
    twice or copied byte for byte, and warns of runs of equal nps and arrays)."""
    with open(path, "rb") as f:
        data = f.read()
    key = b"Number of histories used for normalizing tallies ="
    at = data.index(key) + len(key)
    end = data.index(b"\n", at)
    width = end - at
    nps = float(data[at:end])
    paths = []
    for k in range(count):
        copy = "%s.run%d" % (path, k)
        if not os.path.exists(copy) or os.path.getmtime(copy) < os.path.getmtime(path):
            line = ("%*.2f" % (width, nps + k)).encode("ascii")
            with open(copy, "wb") as f:
                f.write(data[:at] + line + data[end:])
        paths.append(copy)
    return paths


def main(argv):
    ap = argparse.ArgumentParser(description="Benchmarks of the analysis package.")
    ap.add_argument("--voxels", type=int, default=10000000)
    ap.add_argument("--runs", type=int, default=4)
    ap.add_argument("--points", type=int, default=1000000)
    ap.add_argument("--rows", type=int, default=1000000)
    ap.add_argument("--merge-files", type=int, default=8)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--warmup", type=int, default=1)
    ap.add_argument("--dir", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--results", default=os.path.join(HERE, "ANALYSIS_RESULTS.md"))
    args = ap.parse_args(argv)

    if not os.path.isdir(args.dir):
        os.makedirs(args.dir)
    path = os.path.join(args.dir, "rows_%d.meshtal" % args.rows)
    manifest, _ = generate.cached_or_new(path, rows=args.rows)
    run_paths = distinct_runs(path, args.merge_files)
    runs = make_runs(args.voxels, args.runs)
    tally = runs[0]
    points = random_points(tally, args.points)
    cyl = cylinder_like(tally)
    cyl_points = random_points(cyl, args.points)
    out_dir = tempfile.mkdtemp(prefix="analysis-bench-", dir=args.dir)
    merged_path = os.path.join(out_dir, "merged.meshtal")
    floor_path = os.path.join(out_dir, "floor.meshtal")

    def command():
        stdout = sys.stdout
        sys.stdout = open(os.devnull, "w")    # the command prints the path it wrote
        try:
            status = commands.merge_main(run_paths + ["-o", merged_path])
        finally:
            sys.stdout.close()
            sys.stdout = stdout
        if status != 0:
            raise SystemExit("meshtal-merge failed with status %d" % status)

    def command_floor():
        last = None
        for run in run_paths:
            last = list(mesh.read(run))
        analysis.write(floor_path, last)

    cases = [
        ("merge", lambda: analysis.merge(runs), lambda: numpy_merge(runs)),
        ("at", lambda: analysis.at(tally, points), lambda: searchsorted_floor(tally, points)),
        ("at (rzt)", lambda: analysis.at(cyl, cyl_points), lambda: searchsorted_floor(tally, points)),
        ("command", command, command_floor),
    ]
    # the merged arrays equal the plain numpy ones (the same formulas)
    m = analysis.merge(runs)
    x, r = numpy_merge(runs)
    numpy.testing.assert_allclose(m.result, x, rtol=1e-12)
    numpy.testing.assert_allclose(m.error, r, rtol=1e-8, atol=1e-15)
    del m, x, r

    times = dict((name, ([], [])) for name, _, _ in cases)
    for round_ in range(args.warmup + args.repeat):
        for name, func, floor in cases:
            a = timed(func)
            b = timed(floor)
            if round_ >= args.warmup:
                times[name][0].append(a)
                times[name][1].append(b)
    for f in (merged_path, floor_path):
        if os.path.exists(f):
            os.remove(f)
    os.rmdir(out_dir)

    n1, n2, n3 = tally.result.shape[2:]
    lines = ["# Analysis package", "",
             "Python %s, numpy %s, %s, %d cores; medians of %d rounds (after %d warm-up), each case and its floor "
             "interleaved in one process." % (platform.python_version(), numpy.__version__, platform.machine(),
                                                os.cpu_count() if hasattr(os, "cpu_count") else 0, args.repeat,
                                                args.warmup),
             "",
             "- merge: %d runs of a tally of %d x %d x %d = %d voxels" % (args.runs, n1, n2, n3, n1 * n2 * n3),
             "- at: %d points on that tally (and on a cylinder of as many voxels)" % args.points,
             "- command: meshtal-merge of %d runs of %s (%d value rows, %.1f MB each)"
             % (args.merge_files, os.path.basename(path), manifest["rows"], manifest["bytes"] / 1e6),
             "",
             "| case | seconds | floor | floor seconds | ratio | target |",
             "|---|---:|---|---:|---:|---|"]
    floors = {"merge": "numpy arithmetic of the formulas", "at": "numpy.searchsorted of the 3 axes",
              "at (rzt)": "numpy.searchsorted of the 3 axes (Cartesian)",
              "command": "mesh.read of each run + analysis.write"}
    verdicts = []
    for name, _, _ in cases:
        a, b = median(times[name][0]), median(times[name][1])
        ratio = a / b
        target = TARGETS.get(name)
        mark = "" if target is None else ("at most %.1fx: %s" % (target, "met" if ratio <= target else "NOT MET"))
        lines.append("| %s | %.3f | %s | %.3f | %.2f | %s |" % (name, a, floors[name], b, ratio, mark))
        if target is not None:
            verdicts.append(ratio <= target)
    text = "\n".join(lines) + "\n"
    print(text)
    with open(args.results, "w") as f:
        f.write(text)
    return 0 if all(verdicts) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
