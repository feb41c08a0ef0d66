"""Benchmark of merging many runs on a dask cluster: `make bench-runs`, or

  /usr/bin/python3 bench/runs_bench.py [--runs 8] [--side 128] [--workers 4] [--repeat 11]
                                       [--small 1000] [--dir build/bench/runs] [--results bench/RUNS_RESULTS.md]

Writes `--runs` files of one problem (a Cartesian tally of side**3 voxels, one
energy bin; 128**3 = 2.1M voxels, about 117 MB each) under --dir, once, and
measures in one run, the rounds interleaved (11 by default: on a shared
machine a cluster round now and then runs at half speed, its files' pages
reclaimed and read again from disk under it; the median sees past those):

  serial    one process reads the runs one after the other with mesh.read(threads=1) and merges
            them (analysis.merge of a generator: one run held at a time)
  cluster   analysis.merge(analysis.open_runs(files, tally=14)).compute() on a distributed
            LocalCluster of --workers worker processes of one thread each (started before the
            rounds; the time includes open_runs and the result's way back to the client, which
            is made with direct_to_workers=True: it fetches the arrays from the workers; the
            same through the scheduler, a Client's default, is measured too)

and checks:

  speed     serial / cluster (median of the rounds) at least 2
  numbers   the cluster's result and error equal the serial merge's to a relative 1e-12, nps exactly
  memory    each worker's peak during a round (VmHWM, reset before the round through
            /proc/self/clear_refs) above its resident size before the round: at most one run's
            result and error arrays twice over plus 64 MB
  overhead  open_runs of --small small files builds its graph in under 1 s, reading only the first file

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
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

import numpy  # noqa: E402

import run_files  # noqa: E402
from timing import median  # noqa: E402
from kuvo_splitters.meshtal import analysis, mesh  # noqa: E402
from kuvo_splitters.meshtal.analysis import lazy_runs  # noqa: E402

MIN_SPEEDUP = 2.0
MAX_RELATIVE = 1e-12
PEAK_SLACK_MB = 64.0
MAX_GRAPH_SECONDS = 1.0
MB = float(1 << 20)


def timer():
    return time.perf_counter()


# ------------------------------------------------------------------ files

def make_runs(directory, count, side, seed=7):
    """The run files (written when missing): nps and values differ from run to run."""
    os.makedirs(directory, exist_ok=True)
    edges = [float(v) for v in numpy.linspace(-64.0, 64.0, side + 1)]
    paths = []
    for k in range(count):
        path = os.path.join(directory, "run%02d_side%d.meshtal" % (k, side))
        paths.append(path)
        if os.path.exists(path):
            continue
        rng = numpy.random.RandomState(seed + k)
        result, error = run_files.random_run(rng, (1, side, side, side))
        tmp = path + ".part"
        run_files.write_run(tmp, 1000000 + 12345 * k, result, error, x=edges, y=edges, z=edges,
                            probid="12/19/26 %02d:00:00" % k)
        os.rename(tmp, path)
        print("wrote %s" % path, file=sys.stderr)
    return paths


def make_small(directory, count):
    os.makedirs(directory, exist_ok=True)
    paths = []
    rng = numpy.random.RandomState(3)
    result, error = run_files.random_run(rng, (1, 2, 1, 2))
    for k in range(count):
        path = os.path.join(directory, "small%04d.meshtal" % k)
        paths.append(path)
        if not os.path.exists(path):
            run_files.write_run(path, 1000 + k, result, error)
    return paths


# ------------------------------------------------------------------ the two ways

def serial_merge(paths):
    def tallies():
        for p in paths:
            yield lazy_runs.read_tally(p, 14, threads=1)
    return analysis.merge(tallies())


def cluster_merge(paths, threads=1, **compute):
    return analysis.merge(analysis.open_runs(paths, tally=14, threads=threads)).compute(**compute)


def read_only(paths):
    """On a worker: its share of the runs read, nothing else (the floor of the cluster's time)."""
    for p in paths:
        lazy_runs.read_tally(p, 14, threads=1)
    return len(paths)


# ------------------------------------------------------------------ worker memory

def _status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no %s in /proc/self/status" % field)


def reset_peak():
    """On a worker: the peak resident size set back to the current one; returns that."""
    import gc
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return _status("VmRSS")


def read_peak():
    return _status("VmHWM")


# ------------------------------------------------------------------ main

def main(argv):
    ap = argparse.ArgumentParser(description="Benchmark of merging runs on a dask LocalCluster.")
    ap.add_argument("--runs", type=int, default=8)
    ap.add_argument("--side", type=int, default=128)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=11)
    ap.add_argument("--small", type=int, default=1000)
    ap.add_argument("--dir", default=os.path.join(ROOT, "build", "bench", "runs"))
    ap.add_argument("--results", default=os.path.join(HERE, "RUNS_RESULTS.md"))
    args = ap.parse_args(argv)

    import dask
    import distributed

    paths = make_runs(args.dir, args.runs, args.side)
    small = make_small(os.path.join(args.dir, "small"), args.small)
    voxels = args.side ** 3
    run_bytes = 2 * 8 * voxels  # result and error of one run
    peak_limit = 2 * run_bytes + PEAK_SLACK_MB * MB

    # overhead: open_runs of many small files, counting the files the reader opens
    opened = []
    real_read = mesh.read

    def counting_read(path, *a, **k):
        opened.append(path)
        return real_read(path, *a, **k)

    graph_times = []
    mesh.read = counting_read
    try:
        for _ in range(3):
            del opened[:]
            t0 = timer()
            small_ds = analysis.open_runs(small, tally=14)
            graph_times.append(timer() - t0)
        t0 = timer()
        small_merged = analysis.merge(small_ds)
        merge_graph = timer() - t0
        small_opened = len(set(opened))
    finally:
        mesh.read = real_read
    with dask.config.set(scheduler="threads"):
        small_nps = int(small_merged.nps.compute())
    small_ok = small_nps == sum(1000 + k for k in range(args.small))

    cluster = distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                       dashboard_address=None)
    # the merged arrays come to the client straight from the workers (a Client's
    # default asks the scheduler to fetch them and pass them on: measured too)
    client = distributed.Client(cluster, direct_to_workers=True)
    try:
        client.run(lambda: __import__("kuvo_splitters.meshtal.analysis.lazy_runs"))
        serial_times, cluster_times, peaks, open_times, floor_times, two_times, relayed_times = [], [], [], [], [], [], []
        reference = merged = None
        for k in range(args.repeat + 1):  # the first round warms the page cache and the workers
            t0 = timer()
            reference = serial_merge(paths)
            t_serial = timer() - t0
            base = client.run(reset_peak)
            t0 = timer()
            merged = cluster_merge(paths)
            t_cluster = timer() - t0
            high = client.run(read_peak)
            t0 = timer()
            analysis.open_runs(paths, tally=14)
            t_open = timer() - t0
            t0 = timer()
            client.gather(client.map(read_only, [paths[w::args.workers] for w in range(args.workers)], pure=False))
            t_floor = timer() - t0
            t0 = timer()
            cluster_merge(paths, threads=2)
            t_two = timer() - t0
            t0 = timer()
            cluster_merge(paths, direct=False)
            t_relayed = timer() - t0
            if k == 0:
                continue
            two_times.append(t_two)
            relayed_times.append(t_relayed)
            open_times.append(t_open)
            floor_times.append(t_floor)
            serial_times.append(t_serial)
            cluster_times.append(t_cluster)
            peaks.append(max(high[w] - base[w] for w in base))
            del merged
            merged = None
        merged = cluster_merge(paths)
    finally:
        client.close()
        cluster.close()

    x, r = merged["result"].values, merged["error"].values
    rel_x = _relative(x, reference.result)
    rel_r = _relative(r, reference.error)
    nps_ok = int(merged.nps) == int(reference.nps)

    speedup = median(serial_times) / median(cluster_times)
    worst_peak = max(peaks)
    checks = [
        ("speed", "serial / cluster %.2fx" % speedup, ">= %.1fx" % MIN_SPEEDUP, speedup >= MIN_SPEEDUP),
        ("numbers", "result %.1e, error %.1e relative; nps %s" % (rel_x, rel_r, "equal" if nps_ok else "DIFFERENT"),
         "<= %.0e" % MAX_RELATIVE, rel_x <= MAX_RELATIVE and rel_r <= MAX_RELATIVE and nps_ok),
        ("memory", "worker peak %.1f MB above its start (one run's arrays: %.1f MB)" % (worst_peak / MB, run_bytes / MB),
         "<= %.1f MB" % (peak_limit / MB), worst_peak <= peak_limit),
        ("overhead", "open_runs of %d files %.3f s (median of 3), %d file(s) read; merge graph %.3f s"
         % (args.small, median(graph_times), small_opened, merge_graph),
         "< %.1f s, 1 file" % MAX_GRAPH_SECONDS,
         median(graph_times) < MAX_GRAPH_SECONDS and small_opened == 1 and small_ok),
    ]
    lines = report(args, voxels, serial_times, cluster_times, peaks, checks, open_times, floor_times, two_times,
                   relayed_times)
    text = "\n".join(lines) + "\n"
    print(text)
    with open(args.results, "w") as f:
        f.write(text)
    return 0 if all(c[3] for c in checks) else 1


def _relative(a, b):
    diff = numpy.abs(a - b)
    scale = numpy.abs(b)
    with numpy.errstate(divide="ignore", invalid="ignore"):
        rel = numpy.where(scale > 0, diff / scale, diff)
    return float(rel.max()) if rel.size else 0.0


def report(args, voxels, serial_times, cluster_times, peaks, checks, open_times, floor_times, two_times,
           relayed_times):
    import dask
    import distributed
    lines = [
        "# Many runs merged on a dask cluster",
        "",
        "`make bench-runs` (bench/runs_bench.py), %s UTC, %s, %d processors, Python %s, dask %s, distributed %s."
        % (datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M"), platform.machine(), os.cpu_count(),
           platform.python_version(), dask.__version__, distributed.__version__),
        "",
        "%d runs of a Cartesian tally of %d voxels (%d^3, one energy bin; %.0f MB of file each); "
        "a LocalCluster of %d worker processes, one thread each (its Client made with direct_to_workers=True), "
        "against one process reading the runs one "
        "after the other with mesh.read(threads=1) and merging them. %d rounds after a warm-up round, "
        "interleaved; times in seconds." % (args.runs, voxels, args.side,
                                            os.path.getsize(make_runs(args.dir, 1, args.side)[0]) / 1e6,
                                            args.workers, args.repeat),
        "",
        "| | median | min | max |",
        "|---|---:|---:|---:|",
        "| serial: mesh.read(threads=1) + analysis.merge | %.3f | %.3f | %.3f |"
        % (median(serial_times), min(serial_times), max(serial_times)),
        "| cluster: merge(open_runs(files, tally=14)).compute() | %.3f | %.3f | %.3f |"
        % (median(cluster_times), min(cluster_times), max(cluster_times)),
        "| of which open_runs (the bins of the first file read) | %.3f | %.3f | %.3f |"
        % (median(open_times), min(open_times), max(open_times)),
        "| the cluster reading its share of the runs, nothing else | %.3f | %.3f | %.3f |"
        % (median(floor_times), min(floor_times), max(floor_times)),
        "| (not a target) the same with open_runs(threads=2): two reader threads per task | %.3f | %.3f | %.3f |"
        % (median(two_times), min(two_times), max(two_times)),
        "| (not a target) the cluster's merge with the arrays relayed by the scheduler (direct=False) "
        "| %.3f | %.3f | %.3f |" % (median(relayed_times), min(relayed_times), max(relayed_times)),
        "| worker peak above its start, MB | %.1f | %.1f | %.1f |"
        % (median(peaks) / MB, min(peaks) / MB, max(peaks) / MB),
        "",
        "| check | measured | target | |",
        "|---|---|---|---|",
    ]
    for name, measured, target, ok in checks:
        lines.append("| %s | %s | %s | %s |" % (name, measured, target, "ok" if ok else "MISSED"))
    return lines


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
