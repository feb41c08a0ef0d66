"""Benchmarks of the mesh reader (kuvo_splitters.meshtal.mesh): the second part of `make bench`.

  /usr/bin/python3 bench/mesh_bench.py [--rows 1000000,10000000] [--repeat 5] [--warmup 1]
                                       [--dir build/bench] [--results bench/RESULTS.md]

Reads the same files as bench/run.py (bench/generate.py writes them when
missing) and measures, interleaved round by round, each in a fresh
interpreter (this file run with --child):

  mesh1      for t in mesh.read(f, threads=1)       every tally, one tally held at a time
  mesh4      the same with threads=4
  meshdef    the same with threads=None (the cores, at most 8)
  meshskip   mesh.read(f, tallies=[9999], threads=1): every tally passed over
  lines      for line in open(f): pass
  tonumpy    for rec in meshtal.read(f): meshtal.tonumpy(*rec[:3]), the object reader's way to arrays

under each interpreter with a real numpy (Python 2.7 has none on the
development machines: its rows are left out then). Times are taken inside
the child around the loop alone; the peak is the child's whole VmHWM. The
table replaces the "Mesh reader" section of --results (bench/run.py writes
the rest of that file) and goes to standard output.
"""
from __future__ import print_function

import argparse
import datetime
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

from timing import median  # noqa: E402

CASES = ["mesh1", "mesh4", "meshdef", "meshskip", "lines", "tonumpy", "gunzip", "meshgz"]
LABELS = {
    "mesh1": "mesh.read(f, threads=1)",
    "mesh4": "mesh.read(f, threads=4)",
    "meshdef": "mesh.read(f) (default threads)",
    "meshskip": "mesh.read(f, tallies=[9999], threads=1)",
    "lines": "for line in open(f): pass",
    "tonumpy": "read(f) + tonumpy of every tally",
    "gunzip": "zlib: decompress f.gz (gzip -1), bytes dropped",
    "meshgz": "mesh.read(f.gz) (default threads)",
}
SECTION = "## Mesh reader"

# Targets (issue 10).
MAX_ONE_THREAD_OVER_LINES = 1.0
MIN_SPEEDUP_OVER_TONUMPY = 10.0
MIN_FOUR_THREAD_SPEEDUP = 2.5   # on the largest file
MAX_SKIP_OVER_READ = 1.0 / 3
PEAK_SLACK_MB = 64.0
MAX_GZ_OVER_GUNZIP = 1.5


# ------------------------------------------------------------------ child

def peak_kib():
    with open("/proc/self/status") as f:
        return [int(l.split()[1]) for l in f if l.startswith("VmHWM:")][0]


def child_main(case, path):
    sys.path.insert(0, ROOT)
    timer = getattr(time, "perf_counter", time.time)
    largest = 0
    if case == "lines":
        t0 = timer()
        for line in open(path):
            pass
        seconds = timer() - t0
    elif case == "gunzip":
        import zlib
        t0 = timer()
        d = zlib.decompressobj(31)
        with open(path + ".gz", "rb") as f:
            for piece in iter(lambda: f.read(1 << 20), b""):
                d.decompress(piece)
        seconds = timer() - t0
    elif case == "tonumpy":
        from kuvo_splitters.meshtal import meshtal
        t0 = timer()
        for rec in meshtal.read(path):
            a = meshtal.tonumpy(rec[0], rec[1], rec[2])
            largest = max(largest, a.nbytes)
            del a, rec
        seconds = timer() - t0
    else:
        import numpy  # noqa: F401  (imported before the clock starts, as for tonumpy)
        from kuvo_splitters.meshtal import mesh
        threads = {"mesh1": 1, "mesh4": 4, "meshdef": None, "meshskip": 1, "meshgz": None}[case]
        tallies = [9999] if case == "meshskip" else None
        if case == "meshskip":  # every tally passed over on purpose: no word of the missing 9999
            import warnings
            warnings.simplefilter("ignore", mesh.FormatWarning)
        source = path + ".gz" if case == "meshgz" else path
        t0 = timer()
        for t in mesh.read(source, tallies=tallies, threads=threads):
            own = t.result.nbytes + t.error.nbytes + (t.volume.nbytes if t.volume is not None else 0)
            own += sum(e.nbytes for e in t.edges.values())
            largest = max(largest, own)
            del t
        seconds = timer() - t0
    sys.stdout.write(json.dumps({"seconds": seconds, "peak_kb": peak_kib(), "largest": largest}) + "\n")


# ------------------------------------------------------------------ parent

def log(msg):
    sys.stderr.write("[mesh bench] %s\n" % msg)
    sys.stderr.flush()


def has_numpy(exe):
    code = "import numpy, sys; sys.exit(0 if hasattr(numpy, 'empty') else 1)"
    return subprocess.call([exe, "-c", code], stderr=open(os.devnull, "w")) == 0


def run_child(exe, case, path):
    out = subprocess.check_output([exe, os.path.abspath(__file__), "--child", case, path])
    return json.loads(out.decode("ascii").strip().splitlines()[-1])


def measure(args, interps, files):
    results = {}
    plan = [(tag, exe, case) for tag, exe in interps for case in CASES]
    for r in range(args.warmup + args.repeat):
        counted = r >= args.warmup
        for rows, path, manifest in files:
            shift = (r * 5) % len(plan)
            for tag, exe, case in plan[shift:] + plan[:shift]:
                subprocess.call(["cat", path], stdout=open(os.devnull, "w"))  # in the page cache for all alike
                out = run_child(exe, case, path)
                if counted:
                    results.setdefault((rows, tag, case), []).append(out)
                log("[round %d/%d%s] %9d %s %-9s %8.3f s  peak %7.1f MB" % (
                    r + 1, args.warmup + args.repeat, "" if counted else ", warm-up", rows, tag, case,
                    out["seconds"], out["peak_kb"] / 1024.0))
    return results


def table(args, interps, files, results):
    head = ["rows", "py", "measurement", "median s", "min s", "max s", "ns/row", "x line", "peak MB", "targets"]
    rows_out = []
    verdicts = []
    largest_rows = max(rows for rows, _, _ in files)
    for rows, path, manifest in files:
        n = manifest["rows"]
        for tag, exe in interps:
            med = dict((c, median([o["seconds"] for o in results[(rows, tag, c)]])) for c in CASES)
            for case in CASES:
                series = results[(rows, tag, case)]
                secs = [o["seconds"] for o in series]
                peak = max(o["peak_kb"] for o in series) / 1024.0
                largest = max(o["largest"] for o in series) / float(1 << 20)
                targets = []

                def target(text, value, ok):
                    targets.append("%s: %.2fx %s" % (text, value, "PASS" if ok else "FAIL"))
                    verdicts.append(ok)
                if case == "mesh1":
                    x = med["mesh1"] / med["lines"]
                    target("<=%.1fx line" % MAX_ONE_THREAD_OVER_LINES, x, x <= MAX_ONE_THREAD_OVER_LINES)
                    x = med["tonumpy"] / med["mesh1"]
                    target(">=%gx faster than read()+tonumpy" % MIN_SPEEDUP_OVER_TONUMPY, x, x >= MIN_SPEEDUP_OVER_TONUMPY)
                if case == "mesh4" and rows == largest_rows:
                    x = med["mesh1"] / med["mesh4"]
                    target(">=%gx faster than 1 thread" % MIN_FOUR_THREAD_SPEEDUP, x, x >= MIN_FOUR_THREAD_SPEEDUP)
                if case == "meshskip":
                    x = med["meshskip"] / med["mesh1"]
                    target("<=1/3 of mesh.read, 1 thread", x, x <= MAX_SKIP_OVER_READ)
                    x = med["meshskip"] / med["meshdef"]
                    targets.append("%.2fx of mesh.read, default threads" % x)
                if case in ("mesh1", "mesh4", "meshdef"):
                    limit = largest + PEAK_SLACK_MB
                    targets.append("peak <= largest tally's arrays %.1f MB + %g MB: %s" % (
                        largest, PEAK_SLACK_MB, "PASS" if peak <= limit else "FAIL"))
                    verdicts.append(peak <= limit)
                if case == "meshgz":
                    # one thread decompresses while the parse goes on: the
                    # decompression alone is the floor
                    x = med["meshgz"] / med["gunzip"]
                    target("<=%.2fx of decompressing alone" % MAX_GZ_OVER_GUNZIP, x, x <= MAX_GZ_OVER_GUNZIP)
                rows_out.append([str(n), tag, LABELS[case], "%.4f" % med[case], "%.4f" % min(secs),
                                 "%.4f" % max(secs), "%.0f" % (med[case] / n * 1e9),
                                 "%.2f" % (med[case] / med["lines"]), "%.1f" % peak, "; ".join(targets)])
    widths = [max(len(h), max(len(r[k]) for r in rows_out)) for k, h in enumerate(head)]

    def fmt(cells):
        return "| " + " | ".join(c.ljust(widths[k]) for k, c in enumerate(cells)) + " |"
    lines = [fmt(head), "|" + "|".join("-" * (w + 2) for w in widths) + "|"] + [fmt(r) for r in rows_out]
    return lines, verdicts


def git_commit():
    try:
        return subprocess.check_output(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"]).decode().strip()
    except (OSError, subprocess.CalledProcessError):
        return "?"


def main(argv):
    if argv[:1] == ["--child"]:
        child_main(argv[1], argv[2])
        return 0
    import generate
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", default="1000000,10000000")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--warmup", type=int, default=1)
    ap.add_argument("--array-cells", type=int, default=0, help="ignored (bench/run.py's)")
    ap.add_argument("--dir", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--results", default=os.path.join(HERE, "RESULTS.md"))
    ap.add_argument("--python2", default=os.environ.get("PYTHON2", ""))
    ap.add_argument("--python3", default=os.environ.get("PYTHON3", "/usr/bin/python3"))
    args = ap.parse_args(argv)
    args.rows = [int(r) for r in args.rows.split(",") if r]
    started = time.time()
    load_before = os.getloadavg()
    interps = []
    for tag, exe in (("py2", args.python2), ("py3", args.python3)):
        if not exe or not os.path.exists(exe):
            continue
        if not has_numpy(exe):
            log("no real numpy under %s: its rows are left out" % exe)
            continue
        interps.append((tag, exe))
    if not interps:
        raise SystemExit("no interpreter with numpy")
    if not os.path.isdir(args.dir):
        os.makedirs(args.dir)
    files = []
    for rows in args.rows:
        path = os.path.join(os.path.abspath(args.dir), "meshtal-%d.txt" % rows)
        manifest, fresh = generate.cached_or_new(path, rows=rows)
        log("%s %s: %d value rows" % ("wrote" if fresh else "reusing", path, manifest["rows"]))
        if fresh or not os.path.exists(path + ".gz"):
            subprocess.check_call("gzip -1 -c %s > %s.gz" % (path, path), shell=True)
        files.append((rows, path, manifest))
    results = measure(args, interps, files)
    lines, verdicts = table(args, interps, files, results)
    text = [SECTION, "",
            "Written by `bench/mesh_bench.py` (the second part of `make bench`) on the files above; each figure is "
            "the median of %d rounds after %d warm-up, each measurement in a fresh interpreter, timed around the "
            "reading loop alone (one tally held at a time)." % (args.repeat, args.warmup),
            "",
            "- Date: %s; commit %s; load average %.1f before, %.1f after; %.0f s" % (
                datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), git_commit(), load_before[0],
                os.getloadavg()[0], time.time() - started),
            "- Command: `bench/mesh_bench.py %s`" % (" ".join(argv) or "(defaults)"),
            "- Interpreters: %s" % ", ".join("%s %s" % (tag, exe) for tag, exe in interps),
            "- Targets met: %d of %d" % (sum(verdicts), len(verdicts)),
            ""] + lines + [""]
    section = "\n".join(text)
    sys.stdout.write(section)
    old = ""
    if os.path.exists(args.results):
        with open(args.results) as fh:
            old = fh.read()
    if SECTION in old:
        old = old[:old.index(SECTION)].rstrip("\n") + "\n"
    with open(args.results, "w") as fh:
        fh.write((old + "\n" if old else "") + section)
    log("wrote the mesh section of %s" % args.results)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
