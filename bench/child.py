"""One measurement in a fresh interpreter, for bench/run.py.

  python bench/child.py CASE FILE [ARG]

Prints one JSON line: the seconds the measured work took (imports, and the
preparation of the floor's doubles, lie outside), the peak resident size
(VmHWM, kB) before it and at the end, and what it produced.

Runs under Python 2.7 and Python 3.
"""
from __future__ import print_function

import json
import os
import sys
import timeit

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

clock = timeit.default_timer

# What a measurement produced stays alive until the process ends: its memory
# is part of the peak, its freeing is not part of any figure.
KEEP = []


def hwm_kb():
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def load_meshtal():
    sys.path.insert(0, ROOT)
    try:
        import numpy  # noqa: F401  (the module imports it while loading)
    except ImportError:
        sys.path.insert(0, os.path.join(ROOT, "tests", "support", "placeholder"))
    from kuvo_splitters.meshtal import meshtal
    return meshtal


def load_floor():
    sys.path.insert(0, os.environ["BENCH_FLOOR_DIR"])
    import floor
    return floor


def values_rows(records):
    return sum(len(r[1]) for r in records if r[1] != (None, None))


def run_reader(case, fname, arg):
    if case == "purepy":
        sys.path.insert(0, HERE)
        import purepy
        reader = purepy.read
        kwargs = {}
    else:
        reader = load_meshtal().read
        kwargs = {"read": {}, "novalues": {"readvalues": False},
                  "select_one": {"tally": int(arg or 0)}, "select_none": {"tally": int(arg or 0)}}[case]
    base = hwm_kb()
    t0 = clock()
    records = list(reader(fname, **kwargs))
    t = clock() - t0
    KEEP.append(records)
    return {"seconds": t, "base_kb": base, "records": len(records), "rows": values_rows(records)}


def run_lines(fname):
    base = hwm_kb()
    t0 = clock()
    for line in open(fname):
        pass
    t = clock() - t0
    return {"seconds": t, "base_kb": base}


def run_floor(n):
    floor = load_floor()
    floor.prepare(n)
    base = hwm_kb()
    t0 = clock()
    rows = floor.build()
    t = clock() - t0
    KEEP.append(rows)
    return {"seconds": t, "base_kb": base, "rows": len(rows)}


def run_pandas(fname):
    import pandas
    with open(fname + ".json") as fh:
        manifest = json.load(fh)
    frames = []
    with open(fname, "rb") as fh:
        base = hwm_kb()
        t0 = clock()
        for tally in manifest["tallies"]:
            fh.seek(tally["offset"])
            i = tally["index"]
            frames.append(pandas.read_csv(fh, delim_whitespace=True, header=None, usecols=[i, i + 1],
                                          nrows=tally["rows"]))
        t = clock() - t0
    KEEP.append(frames)
    return {"seconds": t, "base_kb": base, "rows": sum(len(x) for x in frames),
            "dtypes": sorted(set(str(d) for x in frames for d in x.dtypes))}


def run_arrays(fname, order):
    """tonumpy, crop and integrate on the first tally of `fname`, and
    numpy.array + numpy.reshape alone, each once, in the given order."""
    import numpy
    meshtal = load_meshtal()
    bins, val, h = next(iter(meshtal.read(fname)))[:3]
    shape = tuple(len(bins[c]) - 1 for c in h) + (2,)
    plain = numpy.reshape(numpy.array(val), shape)
    x, y = bins["x"], bins["y"]
    bounds = {"x": (x[len(x) // 4], x[3 * len(x) // 4]), "y": (y[1], y[-2])}
    ops = {
        "np_reshape": lambda: numpy.reshape(numpy.array(val), shape),
        "tonumpy": lambda: meshtal.tonumpy(bins, val, h),
        "crop": lambda: meshtal.crop(bins, val, h, bounds),
        "integrate": lambda: meshtal.integrate(bins, plain, h, "y"),
    }
    out = {"cells": len(val)}
    # the same array as numpy's, bit for bit, or the timing means nothing
    got = meshtal.tonumpy(bins, val, h)
    same = got.dtype == plain.dtype and got.shape == plain.shape and got.tobytes() == plain.tobytes()
    for name in order.split(","):
        if name in ("tonumpy", "crop") and not same:
            out[name] = "error: tonumpy differs from numpy.array + reshape"
            continue
        t0 = clock()
        try:
            result = ops[name]()
        except NotImplementedError:
            out[name] = "n/a"
            continue
        except Exception as e:  # a wrong result is reported, not a crash of the whole run
            out[name] = "error: %s: %s" % (type(e).__name__, str(e)[:80])
            continue
        out[name] = clock() - t0
        KEEP.append(result)
    return out


def run_sizeof(fname):
    """What the records of read(fname) occupy: sys.getsizeof of every object
    they hold (the values tuple, its pairs and floats, the bins and the rest),
    each object counted once; `rounded` rounds each small object up to the
    allocator's size class (8 bytes under Python 2, 16 under Python 3)."""
    meshtal = load_meshtal()
    records = list(meshtal.read(fname))
    getsizeof, getrefcount = sys.getsizeof, sys.getrefcount
    align = 16 if sys.version_info >= (3, 8) else 8
    seen = set()
    totals = [0, 0]

    def add(obj):
        if id(obj) in seen:
            return
        seen.add(id(obj))
        s = getsizeof(obj)
        totals[0] += s
        totals[1] += (s + align - 1) // align * align if s <= 512 else s

    pair_size = float_size = None
    shared = 0
    for rec in records:
        add(rec)
        for item in rec:
            add(item)
        bins = rec[0]
        for k, v in bins.items():
            add(k)
            add(v)
            for b in v:
                add(b)
        for item in rec[6]:
            add(item)
        val = rec[1]
        if val == (None, None):
            continue
        # Pairs and floats are new objects: referenced once, by their
        # container. Those referenced more often are shared and counted once
        # through `seen`; the others are added without a set of 30 million ids.
        for pair in val:
            if getrefcount(pair) > 3:  # val, `pair`, the argument
                add(pair)
                shared += 1
            else:
                s = getsizeof(pair)
                totals[0] += s
                totals[1] += (s + align - 1) // align * align
                pair_size = s
            for x in pair:
                if getrefcount(x) > 3:  # pair, `x`, the argument
                    add(x)
                    shared += 1
                else:
                    s = getsizeof(x)
                    totals[0] += s
                    totals[1] += (s + align - 1) // align * align
                    float_size = s
    return {"bytes": totals[0], "rounded": totals[1], "rows": values_rows(records), "pair_size": pair_size,
            "float_size": float_size, "shared_objects": shared}


def run_check(fname):
    """The pure-Python reader and read() agree on the file."""
    meshtal = load_meshtal()
    sys.path.insert(0, HERE)
    import purepy
    mine = list(meshtal.read(fname))
    theirs = list(purepy.read(fname))
    if len(mine) != len(theirs):
        return {"ok": False, "why": "%d records from read(), %d from purepy" % (len(mine), len(theirs))}
    names = ("bins", "val", "h", "probid", "tit", "nps", "header")
    for k, (a, b) in enumerate(zip(mine, theirs)):
        for j, name in enumerate(names):
            if a[j] != b[j]:
                return {"ok": False, "why": "record %d differs in %s" % (k, name)}
    return {"ok": True, "records": len(mine), "rows": values_rows(mine)}


def main(argv):
    case, fname = argv[0], argv[1]
    arg = argv[2] if len(argv) > 2 else None
    if case in ("read", "novalues", "select_one", "select_none", "purepy"):
        out = run_reader(case, fname, arg)
    elif case == "lines":
        out = run_lines(fname)
    elif case == "floor":
        out = run_floor(int(arg))
    elif case == "pandas":
        out = run_pandas(fname)
    elif case == "arrays":
        out = run_arrays(fname, arg)
    elif case == "sizeof":
        out = run_sizeof(fname)
    elif case == "check":
        out = run_check(fname)
    else:
        raise SystemExit("unknown case %r" % case)
    # The peak of this process's own address space. ru_maxrss from wait4()
    # would not do: Linux carries into it the parent's size at fork().
    out["peak_kb"] = hwm_kb()
    sys.stdout.write(json.dumps(out) + "\n")
    sys.stdout.flush()
    os._exit(0)  # no teardown: KEEP is never freed


if __name__ == "__main__":
    main(sys.argv[1:])
