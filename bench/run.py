"""Benchmarks of the meshtal reader: `make bench`, or

  /usr/bin/python3 bench/run.py [--rows 1000000,10000000] [--repeat 5] [--warmup 1]
                                [--array-cells 1000000] [--dir build/bench] [--results bench/RESULTS.md]

Writes its own meshtal files (bench/generate.py) into --dir, then measures on
each file, interleaved round by round, every measurement in a fresh
interpreter (bench/child.py):

  read        list(read(f)): every record, values stored          Python 2.7 and 3
  novalues    list(read(f, readvalues=False))
  select_one  list(read(f, tally=24)): one tally of four stored
  select_none list(read(f, tally=9999)): every tally rejected
  purepy      the pure-Python reader of bench/purepy.py
  lines       for line in open(f): pass
  floor       the tuple of (float, float) pairs built from doubles in memory (bench/floor.cpp)
  pandas      pandas.read_csv(delim_whitespace=True, usecols=...) of every value block   Python 3
  cat         cat f > /dev/null
  and, on one tally of --array-cells cells, tonumpy, crop and integrate against
  numpy.reshape(numpy.array(val), shape) alone (Python 3);
  with --core-bench, the text core's micro-benchmark last (bench/core_bench.cpp).

The first --warmup rounds are not counted; of the --repeat rounds after them
the table gives the median, the minimum and the maximum. Peak memory is each
child's own VmHWM. The table goes to standard output and to
--results, with the machine it ran on.
"""
from __future__ import print_function

import argparse
import datetime
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import generate  # noqa: E402
from timing import median  # noqa: E402

SELECT_ONE = 24
SELECT_NONE = 9999  # no tally has this number

READER_CASES = ["read", "novalues", "select_one", "select_none", "purepy", "lines", "floor"]
LABELS = {
    "read": "read(f), values stored",
    "novalues": "read(f, readvalues=False)",
    "select_one": "read(f, tally=%d): 1 of 4 kept" % SELECT_ONE,
    "select_none": "read(f, tally=%d): all rejected" % SELECT_NONE,
    "purepy": "pure-Python reader",
    "lines": "for line in open(f): pass",
    "floor": "object floor (tuple of pairs)",
    "pandas": "pandas.read_csv, value rows",
    "cat": "cat f > /dev/null",
    "np_reshape": "numpy.reshape(numpy.array(val))",
    "tonumpy": "tonumpy(bins, val, h)",
    "crop": "crop(bins, val, h, {x, y})",
    "integrate": "integrate(bins, a, h, 'y')",
}
ARRAY_OPS = ["np_reshape", "tonumpy", "crop", "integrate"]

# Targets for the reader.
MAX_READ_OVER_FLOOR = 1.4
MIN_SPEEDUP_OVER_PUREPY = {"py2": 6.0, "py3": 4.0}
MAX_SKIP_OVER_LINES = 0.25
MIN_SPEEDUP_OVER_PANDAS = 5.0
MAX_NOVALUES_PEAK_MB = 64.0
MAX_PEAK_OVER_RECORDS = 1.15
MAX_LINEAR_GROWTH = 1.15
# Target for tonumpy and crop on a tally as read() returns it.
MAX_ARRAY_OVER_NUMPY = 0.15


def log(msg):
    sys.stderr.write(msg + "\n")
    sys.stderr.flush()


# ------------------------------------------------------------------ children

class Interp(object):
    def __init__(self, tag, exe, floor_dir):
        self.tag, self.exe, self.floor_dir = tag, exe, floor_dir

    def env(self):
        env = dict(os.environ)
        env["BENCH_FLOOR_DIR"] = self.floor_dir
        env.pop("PYTHONPATH", None)
        return env


def run_child(cmd, env=None, parse=True):
    """Runs `cmd`; returns (its JSON line or None, wall seconds, ru_maxrss kB).
    The last counts the parent's size at fork() too: the children report
    their own peak."""
    with tempfile.TemporaryFile() as err:
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE if parse else subprocess.DEVNULL, stderr=err, env=env)
        out = p.stdout.read() if parse else b""
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
        p.returncode = os.waitstatus_to_exitcode(status)
        if p.stdout:
            p.stdout.close()
        if p.returncode != 0:
            err.seek(0)
            raise RuntimeError("%s failed (%d):\n%s" % (" ".join(cmd), p.returncode,
                                                        err.read().decode("utf-8", "replace")[-2000:]))
    return (json.loads(out.decode("ascii")) if parse else None), wall, usage.ru_maxrss


def child(interp, case, fname, arg=None):
    cmd = [interp.exe, os.path.join(HERE, "child.py"), case, fname]
    if arg is not None:
        cmd.append(str(arg))
    return run_child(cmd, interp.env())


# ------------------------------------------------------------------ setup

def interpreter_include(exe):
    return subprocess.check_output([exe, "-c", "import sysconfig; print(sysconfig.get_paths()['include'])"]
                                   ).decode().strip()


def build_floor(interp):
    src = os.path.join(HERE, "floor.cpp")
    out = os.path.join(interp.floor_dir, "floor.so")
    if os.path.exists(out) and os.path.getmtime(out) >= os.path.getmtime(src):
        return
    if not os.path.isdir(interp.floor_dir):
        os.makedirs(interp.floor_dir)
    cmd = [os.environ.get("CXX", "g++"), "-std=c++17", "-O2", "-Wall", "-Wextra", "-shared", "-fPIC",
           "-I" + interpreter_include(interp.exe), src, "-o", out]
    if interp.tag == "py2":
        cmd.insert(4, "-Wno-register")
    log("building %s" % out)
    subprocess.check_call(cmd)


def module_built(interp):
    code = ("import sys; sys.path.insert(0, %r)\n"
            "try:\n    import numpy\nexcept ImportError:\n    sys.path.insert(0, %r)\n"
            "import kuvo_splitters.meshtal.meshtal" % (ROOT, os.path.join(ROOT, "tests", "support", "placeholder")))
    return subprocess.call([interp.exe, "-c", code], stderr=subprocess.DEVNULL) == 0


def has_pandas(interp):
    return subprocess.call([interp.exe, "-c", "import pandas"], stderr=subprocess.DEVNULL) == 0


def version_of(exe, code):
    try:
        return subprocess.check_output([exe, "-c", code], stderr=subprocess.DEVNULL).decode().strip()
    except (OSError, subprocess.CalledProcessError):
        return "?"


def machine_info():
    cpu = "?"
    try:
        with open("/proc/cpuinfo") as fh:
            for line in fh:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except IOError:
        pass
    mem = "?"
    try:
        with open("/proc/meminfo") as fh:
            mem = "%.1f GiB" % (int(fh.readline().split()[1]) / 1048576.0)
    except (IOError, ValueError, IndexError):
        pass
    try:
        commit = subprocess.check_output(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                                         stderr=subprocess.DEVNULL).decode().strip()
        dirty = subprocess.check_output(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no", "--",
                                         ".", ":!bench"], stderr=subprocess.DEVNULL).decode().strip()
        commit += " (with uncommitted changes outside bench/)" if dirty else ""
    except (OSError, subprocess.CalledProcessError):
        commit = "?"
    return {"nproc": os.cpu_count(), "cpu": cpu, "mem": mem, "kernel": platform.release(),
            "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M %Z").strip(), "commit": commit}


# ------------------------------------------------------------------ statistics

class Series(object):
    def __init__(self):
        self.seconds, self.peak_kb, self.base_kb = [], [], []
        self.info = {}

    def add(self, seconds, peak_kb, base_kb, info):
        self.seconds.append(seconds)
        self.peak_kb.append(peak_kb)
        self.base_kb.append(base_kb)
        self.info = info

    @property
    def med(self):
        return median(self.seconds)

    @property
    def peak_mb(self):
        return median(self.peak_kb) / 1024.0

    @property
    def delta_mb(self):
        return median([p - b for p, b in zip(self.peak_kb, self.base_kb)]) / 1024.0


# ------------------------------------------------------------------ the run

def measure(args):
    started = time.time()
    load_before = os.getloadavg()
    interps = []
    for tag, exe in (("py2", args.python2), ("py3", args.python3)):
        if not exe or not os.path.exists(exe):
            log("no %s interpreter (%r): its rows are left out" % (tag, exe))
            continue
        interp = Interp(tag, exe, os.path.join(os.path.abspath(args.dir), "floor-" + tag))
        if not module_built(interp):
            raise SystemExit("the module does not import under %s: run `make build` first" % exe)
        build_floor(interp)
        interps.append(interp)
    py3 = next((i for i in interps if i.tag == "py3"), None)
    pandas_ok = bool(py3 and has_pandas(py3))
    if py3 and not pandas_ok:
        log("pandas is not importable under %s: its row is left out" % py3.exe)

    if not os.path.isdir(args.dir):
        os.makedirs(args.dir)
    files = []
    for rows in args.rows:
        path = os.path.join(os.path.abspath(args.dir), "meshtal-%d.txt" % rows)
        t0 = time.time()
        manifest, fresh = generate.cached_or_new(path, rows=rows)
        log("%s %s: %d value rows, %.1f MB%s" % ("wrote" if fresh else "reusing", path, manifest["rows"],
                                                 manifest["bytes"] / 1e6,
                                                 " (%.1f s)" % (time.time() - t0) if fresh else ""))
        files.append((rows, path, manifest))
    array_file = None
    if args.array_cells and py3:
        path = os.path.join(os.path.abspath(args.dir), "arrays-%d.txt" % args.array_cells)
        manifest, fresh = generate.cached_or_new(path, array_cells=args.array_cells)
        log("%s %s: one tally of %d cells" % ("wrote" if fresh else "reusing", path, manifest["rows"]))
        array_file = (path, manifest)

    # The instrument first: the pure-Python reader and read() must agree.
    checks = {}
    for interp in interps:
        out, _, _ = child(interp, "check", files[0][1])
        checks[interp.tag] = out
        log("check %s: %s" % (interp.tag, "read() and the pure-Python reader agree" if out["ok"] else out["why"]))

    # What the records of read(f) occupy, for the memory target.
    sizes = {}
    for interp in interps:
        for rows, path, manifest in files:
            out, _, _ = child(interp, "sizeof", path)
            sizes[(interp.tag, rows)] = out

    plan = []
    for interp in interps:
        for case in READER_CASES:
            plan.append((interp, case))
        if interp.tag == "py3" and pandas_ok:
            plan.append((interp, "pandas"))
    plan.append((None, "cat"))

    results = {}
    rounds = args.warmup + args.repeat
    for r in range(rounds):
        counted = r >= args.warmup
        for rows, path, manifest in files:
            shift = (r * 3) % len(plan)  # each round in another order
            for interp, case in plan[shift:] + plan[:shift]:
                tag = interp.tag if interp else "-"
                # The file in the page cache for every measurement alike: this
                # machine may reclaim cold pages between two of them.
                run_child(["cat", path], parse=False)
                if case == "cat":
                    _, wall, _ = run_child(["cat", path], parse=False)
                    out = {"seconds": wall, "base_kb": 0}
                    peak = 0
                else:
                    arg = {"select_one": SELECT_ONE, "select_none": SELECT_NONE,
                           "floor": manifest["rows"]}.get(case)
                    out, wall, _ = child(interp, case, path, arg)
                    peak = out["peak_kb"]
                if counted:
                    results.setdefault((rows, tag, case), Series()).add(out["seconds"], peak, out["base_kb"], out)
                log("[round %d/%d%s] %9d %-3s %-11s %8.3f s  peak %7.1f MB" % (
                    r + 1, rounds, "" if counted else ", warm-up", rows, tag, case, out["seconds"], peak / 1024.0))
        if array_file:
            order = ARRAY_OPS[r % len(ARRAY_OPS):] + ARRAY_OPS[:r % len(ARRAY_OPS)]
            out, _, _ = child(py3, "arrays", array_file[0], ",".join(order))
            for op in ARRAY_OPS:
                key = ("arrays", "py3", op)
                s = results.setdefault(key, Series()) if counted else Series()
                if isinstance(out[op], float):
                    s.add(out[op], 0, 0, out)
                else:
                    s.info = {"status": out[op]}
            log("[round %d/%d] arrays %s" % (r + 1, rounds, " ".join(
                "%s=%s" % (op, "%.3f" % out[op] if isinstance(out[op], float) else out[op]) for op in ARRAY_OPS)))

    meta = {
        "machine": machine_info(),
        "python2": version_of(args.python2, "import sys; print(sys.version.split()[0])") if args.python2 else "-",
        "python3": version_of(args.python3, "import sys; print(sys.version.split()[0])"),
        "numpy": version_of(args.python3, "import numpy; print(numpy.__version__)"),
        "pandas": version_of(args.python3, "import pandas; print(pandas.__version__)") if pandas_ok else "-",
        "seconds": time.time() - started,
        "load": (load_before, os.getloadavg()),
    }
    return {"interps": [i.tag for i in interps], "files": files, "array_file": array_file, "checks": checks,
            "sizes": sizes, "results": results, "meta": meta, "pandas": pandas_ok}


# ------------------------------------------------------------------ the table

def fmt_s(x):
    return "%.4f" % x if x < 10 else "%.2f" % x


def verdict(ok):
    return "PASS" if ok else "FAIL"


def build_table(run, args):
    res = run["results"]
    rows_list = [f[0] for f in run["files"]]
    counts = {f[0]: f[2]["rows"] for f in run["files"]}
    largest, smallest = rows_list[-1], rows_list[0]
    header = ["rows", "py", "measurement", "median s", "min s", "max s", "ns/row", "x line", "x floor",
              "peak MB (+read)", "lin", "targets"]
    table = []
    tally = {"pass": 0, "fail": 0}

    def target(text, value, ok):
        tally["pass" if ok else "fail"] += 1
        return "%s: %s %s" % (text, value, verdict(ok))

    for rows in rows_list:
        n = counts[rows]
        keys = [(tag, case) for tag in run["interps"] for case in READER_CASES]
        if run["pandas"]:
            keys.insert(keys.index(("py3", "floor")) + 1, ("py3", "pandas"))
        keys.append(("-", "cat"))
        for tag, case in keys:
            s = res.get((rows, tag, case))
            if not s:
                continue
            ref_tag = tag if tag != "-" else ("py3" if "py3" in run["interps"] else tag)
            line = res.get((rows, ref_tag, "lines"))
            floor = res.get((rows, ref_tag, "floor"))
            x_line = s.med / line.med if line else None
            x_floor = s.med / floor.med if floor else None
            lin = None
            if rows == largest and largest != smallest:
                small = res.get((smallest, tag, case))
                if small:
                    lin = (s.med / n) / (small.med / counts[smallest])
            targets = []
            if case == "read":
                if x_floor is not None:
                    targets.append(target("<=%.1fx floor" % MAX_READ_OVER_FLOOR, "%.2fx" % x_floor,
                                          x_floor <= MAX_READ_OVER_FLOOR))
                pure = res.get((rows, tag, "purepy"))
                if pure:
                    need = MIN_SPEEDUP_OVER_PUREPY[tag]
                    targets.append(target(">=%gx faster than pure Python" % need, "%.2fx" % (pure.med / s.med),
                                          pure.med / s.med >= need))
                pandas = res.get((rows, "py3", "pandas"))
                if pandas:
                    targets.append(target(">=%gx faster than pandas" % MIN_SPEEDUP_OVER_PANDAS,
                                          "%.2fx" % (pandas.med / s.med), pandas.med / s.med >= MIN_SPEEDUP_OVER_PANDAS))
                size = run["sizes"].get((tag, rows))
                if size:
                    rec_mb = size["bytes"] / 1048576.0
                    ratio = s.delta_mb / rec_mb
                    targets.append(target("+read <=%.2fx records (%.0f MB by getsizeof; %.2fx of %.0f MB in size "
                                          "classes)" % (MAX_PEAK_OVER_RECORDS, rec_mb,
                                                        s.delta_mb / (size["rounded"] / 1048576.0),
                                                        size["rounded"] / 1048576.0),
                                          "%.2fx" % ratio, ratio <= MAX_PEAK_OVER_RECORDS))
            if case in ("novalues", "select_none") and x_line is not None:
                targets.append(target("<=%.2fx line" % MAX_SKIP_OVER_LINES, "%.2fx" % x_line,
                                      x_line <= MAX_SKIP_OVER_LINES))
            if case == "novalues" and rows == largest:
                targets.append(target("peak <%g MB" % MAX_NOVALUES_PEAK_MB, "%.1f MB" % s.peak_mb,
                                      s.peak_mb < MAX_NOVALUES_PEAK_MB))
            if lin is not None and case in ("read", "novalues", "select_one", "select_none"):
                targets.append(target("lin <=%.2f" % MAX_LINEAR_GROWTH, "%.2f" % lin, lin <= MAX_LINEAR_GROWTH))
            peak = "%.1f (+%.1f)" % (s.peak_mb, s.delta_mb) if case != "cat" else "-"
            table.append([
                "%d" % n, tag, LABELS[case], fmt_s(s.med), fmt_s(min(s.seconds)), fmt_s(max(s.seconds)),
                "%.0f" % (s.med / n * 1e9),
                "%.2f" % x_line if x_line is not None else "-",
                "%.2f" % x_floor if x_floor is not None else "-",
                peak, "%.2f" % lin if lin is not None else "", "; ".join(targets)])

    if run["array_file"]:
        cells = run["array_file"][1]["rows"]
        base = res.get(("arrays", "py3", "np_reshape"))
        for op in ARRAY_OPS:
            s = res.get(("arrays", "py3", op))
            if not s or not s.seconds:
                status = s.info.get("status", "n/a") if s else "n/a"
                table.append(["%d cells" % cells, "py3", LABELS[op], status, "", "", "", "-", "-", "", "", ""])
                continue
            rel = "%.2fx numpy.array+reshape" % (s.med / base.med) if base and base.seconds and op != "np_reshape" \
                else ""
            if rel and op in ("tonumpy", "crop"):
                rel = target("<=%.2fx numpy.array+reshape" % MAX_ARRAY_OVER_NUMPY, "%.3fx" % (s.med / base.med),
                             s.med / base.med <= MAX_ARRAY_OVER_NUMPY)
            table.append(["%d cells" % cells, "py3", LABELS[op], fmt_s(s.med), fmt_s(min(s.seconds)),
                          fmt_s(max(s.seconds)), "%.0f" % (s.med / cells * 1e9), "-", "-", "", "", rel])
    return header, table, tally


def markdown(header, table):
    widths = [max(len(str(r[k])) for r in [header] + table) for k in range(len(header))]
    numeric = set(range(3, 11))

    def fmt(row):
        cells = [(str(c).rjust(widths[k]) if k in numeric else str(c).ljust(widths[k])) for k, c in enumerate(row)]
        return "| " + " | ".join(cells) + " |"

    sep = "|" + "|".join(("-" * (w + 1) + ":") if k in numeric else ("-" * (w + 2)) for k, w in enumerate(widths)) + "|"
    return "\n".join([fmt(header), sep] + [fmt(r) for r in table])


def report(run, args):
    header, table, tally = build_table(run, args)
    m = run["meta"]
    mi = m["machine"]
    lines = []
    lines.append("# Benchmark results")
    lines.append("")
    lines.append("Written by `bench/run.py` (`make bench`); rerun it to refresh this file.")
    lines.append("")
    lines.append("- Machine: %s, nproc %s, %s memory, Linux %s; load average %.1f before the run, %.1f after" % (
        mi["cpu"], mi["nproc"], mi["mem"], mi["kernel"], m["load"][0][0], m["load"][1][0]))
    lines.append("- Date: %s; commit %s" % (mi["date"], mi["commit"]))
    lines.append("- Python %s and %s, numpy %s, pandas %s" % (m["python2"], m["python3"], m["numpy"], m["pandas"]))
    lines.append("- Command: `bench/run.py %s` (%d warm-up round%s, then %d counted; the whole run took %.0f s)" % (
        " ".join(args.argv) or "(defaults)", args.warmup, "" if args.warmup == 1 else "s", args.repeat, m["seconds"]))
    for rows, path, manifest in run["files"]:
        lines.append("- `%s`: %d value rows in %d lines, %.1f MB; tallies %s" % (
            os.path.basename(path), manifest["rows"], manifest["lines"], manifest["bytes"] / 1e6,
            ", ".join("%d (%s, %d rows)" % (t["n"], t["mesh"], t["rows"]) for t in manifest["tallies"])))
    if run["array_file"]:
        path, manifest = run["array_file"]
        lines.append("- `%s`: one Cartesian tally of %d cells, shape %s" % (
            os.path.basename(path), manifest["rows"], "x".join(str(k) for k in manifest["tallies"][0]["shape"])))
    for tag, out in sorted(run["checks"].items()):
        lines.append("- Check %s: %s" % (tag, "read() and the pure-Python reader yield equal records"
                                         if out["ok"] else "MISMATCH: " + out["why"]))
    lines.append("")
    lines.append(markdown(header, table))
    lines.append("")
    lines.append("Targets met: %d of %d." % (tally["pass"], tally["pass"] + tally["fail"]))
    lines.append("")
    lines.append(NOTES)
    return "\n".join(lines) + "\n"


NOTES = """How to read it:

- Seconds are the measured work alone, inside a fresh interpreter (its start-up and imports excluded): median,
  minimum and maximum of the counted rounds. `ns/row` divides the median by the file's value rows.
- `x line` and `x floor` divide the median by that of the bare line iteration and of the object floor of the same
  interpreter at the same size (the rows of pandas and cat by Python 3's).
- `peak MB` is the child's peak resident size (VmHWM of its own address space at its end; ru_maxrss from wait4()
  would include the parent's size at fork()); `+read` is its growth during the measured work (peak minus VmHWM
  just before it), which the memory target compares with what the records hold: the sum of
  sys.getsizeof over every object of the yielded records, shared objects counted once. The same sum with each
  small object rounded up to its allocator size class (8 bytes in Python 2, 16 in Python 3) is shown beside it.
- `lin` is the cost per row of the largest file over the cost per row of the smallest (1.00: linear growth).
- pandas reads each tally's value rows from the byte offset of its first row (`nrows` rows, `usecols` the result
  and error columns), so it parses exactly the rows the readers parse, without the headers between them.
- The object floor builds, from 2n doubles already in memory, the tuple of n (float, float) pairs that the
  values of a file's tallies come to: PyFloat_FromDouble twice, PyTuple_New(2) and an untracked pair per row.
- The generated values are random with six significant digits; about one row in ten is 0.00000E+00, scattered,
  so the reader's sharing of a value or pair equal to the previous row's seldom applies (real tallies often
  hold long runs of zeros). The file is read into the page cache (cat, untimed) before every measurement.
- Under Python 3.8 and later the allocator's size classes are 16 bytes: a float takes 32 bytes and a pair 64,
  where sys.getsizeof says 24 and 56. Against the getsizeof sum even the object floor grows by about 1.2 x; the
  size-class figure beside it is what the memory actually holds.
- Other work on the same machine shows in the spread between min and max; the load average is given above.
  Each measurement runs once per round, rounds interleave all of them, so drift touches every row alike.
"""


def main(argv):
    ap = argparse.ArgumentParser(description="Benchmarks of the meshtal reader.")
    ap.add_argument("--rows", default="1000000,10000000",
                    help="value rows of the generated files, comma separated (default 1000000,10000000)")
    ap.add_argument("--repeat", type=int, default=5, help="counted rounds (default 5)")
    ap.add_argument("--warmup", type=int, default=1, help="rounds run first and not counted (default 1)")
    ap.add_argument("--array-cells", type=int, default=1000000,
                    help="cells of the tally for tonumpy, crop and integrate; 0 leaves them out")
    ap.add_argument("--dir", default=os.path.join(ROOT, "build", "bench"), help="where the files are written")
    ap.add_argument("--results", default=os.path.join(HERE, "RESULTS.md"), help="the results file to write")
    ap.add_argument("--python2", default=os.environ.get("PYTHON2", ""))
    ap.add_argument("--python3", default=os.environ.get("PYTHON3", "/usr/bin/python3"))
    ap.add_argument("--core-bench", default="",
                    help="the text core's micro-benchmark (build/core_bench): run last, its table appended")
    args = ap.parse_args(argv)
    args.argv = argv
    args.rows = sorted(int(x) for x in args.rows.split(",") if x.strip())
    if args.repeat < 1:
        raise SystemExit("--repeat must be at least 1")
    if not shutil.which("cat"):
        raise SystemExit("no cat")
    run = measure(args)
    text = report(run, args)
    if args.core_bench:
        log("running %s" % args.core_bench)
        core = subprocess.check_output([args.core_bench]).decode("ascii", "replace")
        text += "\n## The text core alone\n\n`%s` (bench/core_bench.cpp, no interpreter), in the same run:\n\n%s" % (
            os.path.relpath(args.core_bench, ROOT), core)
    sys.stdout.write(text)
    with open(args.results, "w") as fh:
        fh.write(text)
    log("wrote %s" % args.results)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
