"""Benchmarks of the weight-window package (`make bench-ww`), or

  /usr/bin/python3 bench/ww_bench.py [--voxels 1000000] [--groups 10] [--read-mb 100] [--repeat 5]
                                     [--warmup 1] [--dir build/bench] [--results bench/WW_RESULTS.md]
                                     [--profile]

Each case is timed against its floor in the same process, round by round
(the two interleaved, in turns which goes first, so that a busy machine
slows both), medians taken. --profile prints where ww.read's time goes
instead:

  read         ww.read of a WWINP file of about --read-mb MB (MCNP's 6g13.5
               fields, five-digit values), against a plain Python float()
               loop over its tokens (the bytes read and split, then
               [float(t) for t in tokens])
               target: at least 10x faster (ratio floor / read >= 10)
  read / byte  ww.read's seconds per byte against mesh.read's (list(mesh.read))
               on the mixed meshtal file of bench/generate.py of about the same
               size
               target: at most 2x
  from_tally   ww.from_tally (gvr, max_error) of a tally of --voxels voxels and
               --groups energy groups (and their Total), against the numpy
               arithmetic of the formula per group: keep = (phi > 0) &
               (R <= max_error); w = phi / max(phi[keep]) * 2 / (S + 1); w[~keep] = 0
               target: at most 3x
  write        ww.write of those windows, against numpy's own formatting of the
               same values: values.astype("S13") (numpy's float to text,
               the fastest it has) written to a file as it lies (tofile)
               target: at most 3x
"""
from __future__ import division, print_function

import argparse
import os
import platform
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, ROOT)

import numpy  # noqa: E402

import generate  # noqa: E402
from kuvo_splitters.meshtal import mesh, ww  # noqa: E402
from timing import median  # noqa: E402

timer = getattr(time, "perf_counter", time.time)


def timed(func):
    t0 = timer()
    func()
    return timer() - t0


def cube(voxels):
    a = max(1, int(round(voxels ** (1.0 / 3.0))))
    return (a, a, max(1, voxels // (a * a)))


def five_digit(rng, n):
    """Lower bounds as MCNP writes them: five digits, a tenth of them 0."""
    mant = rng.randint(10000, 100000, n) / 1e5
    exps = rng.randint(-6, 2, n)
    values = numpy.array(["%.5fE%+03d" % (m, e) for m, e in zip(mant[:1000], exps[:1000])], dtype=float)
    values = numpy.resize(values, n)
    values[rng.uniform(0, 1, n) < 0.1] = 0.0
    return values


def wwinp_file(path, mb):
    """A rectangular WWINP of about mb MB: 8 groups of n^3 voxels."""
    groups = 8
    voxels = int(mb * 1e6 / 13.2 / groups)
    shape = cube(voxels)
    if os.path.exists(path):
        return path
    rng = numpy.random.RandomState(7)
    n = shape[0] * shape[1] * shape[2]
    lower = five_digit(rng, groups * n).reshape((groups, 1) + shape)
    edges = dict((c, numpy.arange(m + 1, dtype=float)) for c, m in zip("xyz", shape))
    w = ww.WeightWindows("xyz", edges, {1: lower}, {1: numpy.logspace(-8, 1.3, groups)}, probid="bench")
    ww.write(path, w)
    return path


def tally_of(voxels, groups):
    shape = cube(voxels)
    rng = numpy.random.RandomState(11)
    n = shape[0] * shape[1] * shape[2]
    phi = rng.lognormal(0, 2, (groups + 1, 1) + shape)
    phi.reshape(-1)[rng.uniform(0, 1, phi.size) < 0.05] = 0.0
    err = rng.uniform(0.0, 0.6, phi.shape)
    edges = dict((c, numpy.arange(m + 1, dtype=float)) for c, m in zip("xyz", shape))
    edges["e"] = numpy.concatenate([[0.0], numpy.logspace(-8, 1.3, groups)])
    tally = mesh.Tally(number=14, particle="neutron", geometry="xyz", nps=1, probid="", edges=edges, totals="e",
                       result=phi, error=err)
    return tally, n


def floor_from_tally(tally, groups, max_error, ratio):
    out = numpy.empty((groups, 1) + tally.result.shape[2:])
    for g in range(groups):
        phi, r = tally.result[g, 0], tally.error[g, 0]
        keep = (phi > 0) & (r <= max_error)
        w = out[g, 0]
        numpy.divide(phi, phi[keep].max(), out=w)
        w *= 2.0 / (ratio + 1.0)
        w[~keep] = 0.0
    return out


def profile(path, meshtal, repeat):
    """ww.read taken apart: the parse of the lower bounds alone (from a
    mapping kept open, into an array kept), then with a new mapping, then
    into a new array too (its page faults), the rest of ww.read (the parse
    of the lower bounds left out), and mesh.read beside it; on every
    processor, then on one (the threads' work added up)."""
    import mmap
    from kuvo_splitters.meshtal.ww import _numbers, wwinp
    windows = ww.read(path)
    count = windows.lower[1].size
    where = {}
    original = wwinp._read_block

    def spy(cur, n, what, record=0):
        if n == count:
            where["pos"], where["record"] = cur.pos, record
        return original(cur, n, what, record)

    def skip(cur, n, what, record=0):
        if n != count:
            return original(cur, n, what, record)
        cur.pos = len(cur.data)
        return numpy.empty(n)
    wwinp._read_block = spy
    try:
        ww.read(path)
    finally:
        wwinp._read_block = original
    pos, record = where["pos"], where["record"]
    f = open(path, "rb")
    kept = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    out = numpy.empty(count)

    def new_mapping(target):
        m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        _numbers.parse(m, pos, target() if callable(target) else target, 0, count, record)
        m.close()

    def without_parse():
        wwinp._read_block = skip
        try:
            ww.read(path)
        finally:
            wwinp._read_block = original
    wsize, msize = os.path.getsize(path), os.path.getsize(meshtal)
    steps = [("ww.read", lambda: ww.read(path)),
             ("parse of the lower bounds, mapping and array kept", lambda: _numbers.parse(kept, pos, out, 0, count,
                                                                                         record)),
             ("... from a new mapping", lambda: new_mapping(out)),
             ("... from a new mapping into a new array", lambda: new_mapping(lambda: numpy.empty(count))),
             ("ww.read without that parse (the header, the Python level)", without_parse),
             ("mesh.read of the meshtal file", lambda: list(mesh.read(meshtal)))]
    cpus = sorted(os.sched_getaffinity(0))
    for label, affinity in (("%d processors" % len(cpus), cpus), ("one processor", cpus[-1:])):
        os.sched_setaffinity(0, affinity)  # the parser's threads, made after this, inherit it
        print("%s (medians of %d):" % (label, max(repeat, 5)))
        for name, func in steps:
            t = median([timed(func) for _ in range(max(repeat, 5))])
            size = msize if name.startswith("mesh.read") else wsize
            print("  %-60s %7.2f ms  %6.3f ns a byte of its file" % (name, t * 1e3, t / size * 1e9))
    os.sched_setaffinity(0, cpus)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--voxels", type=int, default=1000000)
    p.add_argument("--groups", type=int, default=10)
    p.add_argument("--read-mb", type=float, default=100.0)
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--warmup", type=int, default=1)
    p.add_argument("--dir", default=os.path.join(ROOT, "build", "bench"))
    p.add_argument("--results", default=os.path.join(HERE, "WW_RESULTS.md"))
    p.add_argument("--profile", action="store_true",
                   help="where ww.read's time goes (printed, not written to --results)")
    args = p.parse_args(argv)
    if not os.path.isdir(args.dir):
        os.makedirs(args.dir)

    path = wwinp_file(os.path.join(args.dir, "ww_%dmb.wwinp" % int(args.read_mb)), args.read_mb)
    wsize = os.path.getsize(path)
    rows = int(args.read_mb * 1e6 / 67.0)  # bench/generate.py's rows are about 67 bytes
    meshtal = os.path.join(args.dir, "rows_%d.meshtal" % rows)
    generate.cached_or_new(meshtal, rows=rows)
    msize = os.path.getsize(meshtal)
    windows_read = ww.read(path)
    tally, nvox = tally_of(args.voxels, args.groups)
    windows = ww.from_tally(tally, max_error=0.5)
    out = os.path.join(args.dir, "ww_bench_out.wwinp")
    floor_out = os.path.join(args.dir, "ww_bench_floor.txt")

    def float_loop():
        with open(path, "rb") as f:
            tokens = f.read().split(b"\n", 1)[1].split()
        return [float(t) for t in tokens]

    def numpy_format():
        values = numpy.concatenate([windows.lower[1][g, 0].transpose(2, 1, 0).ravel() for g in range(args.groups)])
        text = values.astype("S13")
        with open(floor_out, "wb") as f:
            text.tofile(f)

    cases = [
        ("read", lambda: ww.read(path), "Python float() loop over the tokens", float_loop),
        ("read / byte", lambda: ww.read(path), "mesh.read of a meshtal file, per byte", lambda: list(mesh.read(meshtal))),
        ("from_tally", lambda: ww.from_tally(tally, max_error=0.5), "numpy arithmetic of the formula",
         lambda: floor_from_tally(tally, args.groups, 0.5, 5.0)),
        ("write", lambda: ww.write(out, windows), 'numpy astype("S13") + tofile', numpy_format),
    ]
    if args.profile:
        profile(path, meshtal, args.repeat)
        return
    times = dict((name, ([], [])) for name, _, _, _ in cases)
    for round_ in range(args.warmup + args.repeat):
        for name, own, _, floor in cases:
            # the case first in even rounds, its floor first in odd ones: what
            # the case before leaves behind (the float() loop frees half a GB of
            # small objects, after which the kernel compacts memory to give
            # numpy's next large array its huge pages) falls on both alike
            if round_ % 2:
                b, a = timed(floor), timed(own)
            else:
                a, b = timed(own), timed(floor)
            if round_ >= args.warmup:
                times[name][0].append(a)
                times[name][1].append(b)
    lines = ["# Weight windows", "",
             "Python %s, numpy %s, %s, %d cores; medians of %d rounds (after %d warm-up), each case and its floor "
             "interleaved in one process." % (platform.python_version(), numpy.__version__, platform.machine(),
                                              os.cpu_count() or 1, args.repeat, args.warmup), "",
             "- read: %s, %.1f MB (%d lower bounds of 8 groups in 6g13.5 fields)"
             % (os.path.basename(path), wsize / 1e6, 8 * cube(int(args.read_mb * 1e6 / 13.2 / 8))[0] ** 2
                * cube(int(args.read_mb * 1e6 / 13.2 / 8))[2]),
             "- read / byte: against %s, %.1f MB (mesh.read, its threads)" % (os.path.basename(meshtal), msize / 1e6),
             "- from_tally, write: a tally of %s = %d voxels, %d energy groups and their Total; the file written is "
             "%.1f MB (values of 17 digits where five do not carry them)" % (" x ".join(str(n) for n in cube(args.voxels)),
                                                                            nvox, args.groups,
                                                                            os.path.getsize(out) / 1e6), "",
             "| case | seconds | floor | floor seconds | ratio | target |", "|---|---:|---|---:|---:|---|"]
    for name, _, floor_name, _ in cases:
        own, floor = median(times[name][0]), median(times[name][1])
        if name == "read":
            ratio = floor / own
            target = "floor / read at least 10x: %s" % ("met" if ratio >= 10 else "NOT met")
        elif name == "read / byte":
            ratio = (own / wsize) / (floor / msize)
            target = "at most 2x: %s" % ("met" if ratio <= 2 else "NOT met")
        else:
            ratio = own / floor
            target = "at most 3x: %s" % ("met" if ratio <= 3 else "NOT met")
        lines.append("| %s | %.3f | %s | %.3f | %.2f | %s |" % (name, own, floor_name, floor, ratio, target))
    own_read, mesh_read = median(times["read / byte"][0]), median(times["read / byte"][1])
    mesh_numbers = sum(2 * t.result.size for t in mesh.read(meshtal))  # a result and an error a value row
    ww_numbers = sum(w.size + len(windows_read.energies[p]) for p, w in windows_read.lower.items())
    lines += ["", "Per number rather than per byte: a WWINP file holds %.0f numbers a MB (13-column fields), the "
              "meshtal file %.0f (results and errors; its coordinates are checked, not converted): ww.read %.2f ns "
              "a number, mesh.read %.2f ns, a ratio of %.2f." % (ww_numbers / (wsize / 1e6), mesh_numbers / (msize / 1e6),
                                                                 own_read / ww_numbers * 1e9,
                                                                 mesh_read / mesh_numbers * 1e9,
                                                                 (own_read / ww_numbers) / (mesh_read / mesh_numbers))]
    text = "\n".join(lines) + "\n"
    print(text)
    with open(args.results, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
