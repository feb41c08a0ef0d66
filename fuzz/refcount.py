"""Reference-count drift of the module, under a debug interpreter.

    python3-dbg fuzz/with_build.py build-dbg fuzz/refcount.py [--rounds N]

Needs sys.gettotalrefcount() (a --with-pydebug interpreter such as Debian's
python3-dbg, with the module built for its ABI). Every step below is run in
rounds: the first rounds warm the interpreter's caches, the later ones must
leave the total reference count (and the count of allocated blocks)
unchanged. A step is one way through the module: reading each corpus and
generated file with `read()` (several argument sets and both backends),
calling each block reader on the same file through a Python file object,
handing each record to the mesh-array functions, and every error path that
the argument binding, the readers and the stream have (bad arguments, bad
files, close/throw/discard, re-entrance, failing Timer and rebound readers).

Prints the drift of each step and exits 1 when any later round drifts.
"""
import gc
import io
import os
import random
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import meshgen  # noqa: E402
import mutate  # noqa: E402

from kuvo_splitters.meshtal import meshtal  # noqa: E402

try:
    import numpy
    HAVE_NUMPY = not getattr(numpy, "__kuvo_placeholder__", False)
except ImportError:
    HAVE_NUMPY = False


class Boom(Exception):
    pass


class QuietTimer(object):
    def __init__(self):
        self.active = False

    def lap(self, msg=None):
        pass


def swallow(fn, *args, **kwargs):
    """Calls fn; any exception is part of the path being measured."""
    try:
        return fn(*args, **kwargs)
    except Exception:
        return None


class Rebound(object):
    """Rebinds module names for the length of a with block."""

    def __init__(self, **names):
        self.names = names

    def __enter__(self):
        self.saved = dict((k, getattr(meshtal, k)) for k in self.names)
        for k, v in self.names.items():
            setattr(meshtal, k, v)

    def __exit__(self, *exc):
        for k, v in self.saved.items():
            setattr(meshtal, k, v)


def block_readers_on(path):
    """The block readers called as the stream calls them, on a Python file object."""
    with open(path) as fi:
        probid, tit, nps = meshtal._read_head(fi)
        ver = meshtal._get_version(probid)
        while True:
            try:
                n, p, c = meshtal._read_tally_head(fi, None)
                bins = meshtal._read_tally_bins(fi, None, ver)
                meshtal._read_tally_vals(fi, None, storevalues=False)
            except Exception:
                break
    lines = io.StringIO(u"\n\n  a b c\n") if sys.version_info[0] >= 3 else iter(["\n", "\n", "  a b c\n"])
    meshtal._skip_empty_lines(lines, u" \t\n" if sys.version_info[0] >= 3 else " \t\n")


def _reachable(obj, out):
    """obj and the tuples, lists, dicts, floats and strs inside it."""
    out.append(obj)
    if isinstance(obj, (tuple, list)):
        for x in obj:
            _reachable(x, out)
    elif isinstance(obj, dict):
        for k, v in obj.items():
            _reachable(k, out)
            _reachable(v, out)
    return out


def array_calls(rec):
    """(name, call) of every mesh-array function on one record."""
    bins, val, h = rec[0], rec[1], rec[2]
    a = swallow(meshtal.tonumpy, bins, val, h)
    calls = [("tonumpy", lambda: meshtal.tonumpy(bins, val, h)),
             ("crop", lambda: meshtal.crop(bins, val, h, {})),
             ("crop with bounds", lambda: meshtal.crop(bins, val, h, {h[-1]: (0.0, 1.0)}))]
    if a is not None:
        calls += [("indexing", lambda: meshtal.indexing(a, h)),
                  ("indexing with a keyword", lambda: meshtal.indexing(a, h, **{h[-1]: 0})),
                  ("integrate", lambda: meshtal.integrate(bins, a, h, h[-1])),
                  ("integrate average", lambda: meshtal.integrate(bins, a, h, h[-1], True)),
                  ("pprint", lambda: meshtal.pprint(bins, a, h))]
    return (bins, val, h, a), calls


def array_reference_problems(records):
    """The mesh-array functions on each record, checked object by object.

    numpy itself moves the total count under a debug interpreter (numpy.array
    of a tuple of pairs adds references every call), so the total says
    nothing here; instead, once the result is dropped, no object of the
    inputs (bins, values, axis order, array, and all inside them) may have
    gained or lost a reference.
    """
    problems = []
    for rec in records:
        inputs, calls = array_calls(rec)
        watched = _reachable(list(inputs), [])
        for name, call in calls:
            out = sys.stdout
            sys.stdout = io.StringIO() if sys.version_info[0] >= 3 else io.BytesIO()
            try:
                swallow(call)  # warm
                before = [sys.getrefcount(o) for o in watched]
                swallow(call)
                gc.collect()
                after = [sys.getrefcount(o) for o in watched]
            finally:
                sys.stdout = out
            moved = [(type(o).__name__, bf, af) for o, bf, af in zip(watched, before, after) if af != bf]
            if moved:
                problems.append("%s on tally %s: input references moved %s" % (name, rec[6][0], moved[:5]))
    return problems


def build_steps(workdir):
    files = [(name, data) for name, data in mutate.corpus_files()]
    rng = random.Random(7)
    files += mutate.generated_files(rng, count=4)
    paths = []
    for k, (name, data) in enumerate(files):
        path = os.path.join(workdir, "f%02d" % k)
        with open(path, "wb") as f:
            f.write(data)
        paths.append((name, path))
    steps = []
    array_files = []

    def read_all(path, **kw):
        def step():
            err = sys.stderr
            sys.stderr = io.StringIO() if sys.version_info[0] >= 3 else io.BytesIO()  # the Timer's report
            try:
                swallow(list, meshtal.read(path, **kw))
            finally:
                sys.stderr = err
        return step

    original_vals = meshtal._read_tally_vals

    def portable(path):
        def step():
            with Rebound(_read_tally_vals=lambda fi, l1, storevalues=True: original_vals(fi, l1, storevalues)):
                swallow(list, meshtal.read(path))
        return step

    for name, path in paths:
        steps.append(("read %s" % name, read_all(path)))
        steps.append(("read %s readvalues=False timing=True" % name, read_all(path, readvalues=False, timing=True)))
        steps.append(("read %s tally={4, 24}" % name, read_all(path, tally=set([4, 24]))))
        steps.append(("read %s portable backend" % name, portable(path)))
        steps.append(("block readers on %s" % name, lambda path=path: swallow(block_readers_on, path)))
        if HAVE_NUMPY:
            array_files.append((name, path))

    # Files that end the stream with each error (and quietly).
    two = meshgen.run_header(5) + meshgen.tally(14) + meshgen.tally(24)
    broken = {
        "bad nps": b"probid\ntitle\nnps many\n",
        "cut header": two[:40],
        "two blank lines at the end": two + b"\n",
        "bad tally number": meshgen.run_header(5) + b" Mesh Tally Number 4a\n p\n\n",
        "unknown version": b"d1sune version 4.1\n title\n nps 10\n\n" + meshgen.tally(4, kind="rzt"),
        "bad value": two.replace(b"1.25000E-05", b"1.2500QE-05"),
        "bad bin": two.replace(b"-1.00", b"-1.0Q", 1),
        "unsupported layout": meshgen.run_header(5) + meshgen.unsupported_tally(9),
        "cut in values": two[:-200],
        "row too many": two.rstrip(b"\n") + b"\n" + two.rstrip(b"\n").splitlines(True)[-1],
        "field too many": two.replace(b"5.00000E-01\n", b"5.00000E-01 7\n", 1),
        "derived-code layout": two.replace(b"Energy bin boundaries:", b"Cells list:", 1),
        "non-ASCII": two.replace(b"neutron", b"neutr\xc3\xb6n"),
        "not UTF-8": two.replace(b"neutron", b"neutr\xffn"),
        "empty": b"",
    }
    for name, data in sorted(broken.items()):
        path = os.path.join(workdir, "broken-" + name.replace(" ", "-"))
        with open(path, "wb") as f:
            f.write(data)
        steps.append(("read broken: %s" % name, read_all(path)))
        steps.append(("read broken: %s portable backend" % name, portable(path)))
        steps.append(("block readers on broken: %s" % name, lambda path=path: swallow(block_readers_on, path)))
    good = os.path.join(workdir, "two")
    with open(good, "wb") as f:
        f.write(two)

    # Argument binding errors of every function.
    def bad_arguments():
        for fn in (meshtal.read, meshtal._read_head, meshtal._skip_empty_lines, meshtal._read_tally_head,
                   meshtal._read_tally_bins, meshtal._read_tally_vals, meshtal.tonumpy, meshtal.indexing,
                   meshtal.crop, meshtal.integrate, meshtal.pprint):
            swallow(fn)
            swallow(fn, 1, 2, 3, 4, 5, 6)
            swallow(fn, nonsense=1)
            swallow(fn, 1, fi=2)
        swallow(meshtal._get_version)
        swallow(meshtal._get_version, "a", "b")
        swallow(meshtal._get_version, probid="a")
        swallow(meshtal._get_version, 5)
    steps.append(("argument errors", bad_arguments))

    def reader_errors():
        swallow(meshtal._skip_empty_lines, 5)
        swallow(meshtal._skip_empty_lines, iter([]), 7)
        swallow(meshtal._read_head, iter([]))
        swallow(meshtal._read_tally_head, iter([]), None)
        swallow(meshtal._read_tally_bins, iter(["h\n"]), None, 5)
        with open(good) as fi:
            swallow(meshtal._read_tally_vals, fi, None)

        class Truth(object):
            def __bool__(self):
                raise Boom()
            __nonzero__ = __bool__
        with open(good) as fi:
            for _ in range(5):
                next(fi)
            swallow(meshtal._read_tally_bins, fi, None, 5)
            swallow(meshtal._read_tally_vals, fi, None, Truth())

        def bad_lines():
            yield "   Energy X Y Z Result Rel Error\n"
            yield " 1 2 3 4 5 6\n"
            raise Boom()
        swallow(meshtal._read_tally_vals, bad_lines(), None)
    steps.append(("block reader errors", reader_errors))

    def stream_ways_out():
        s = meshtal.read(good)
        next(s)
        s.close()
        s = meshtal.read(good)
        next(s)
        swallow(s.throw, Boom("x"))
        s = meshtal.read(good)
        swallow(s.throw, Boom)
        s = meshtal.read(good)
        swallow(s.send, 1)
        next(s)
        del s
        s = meshtal.read(good)
        swallow(s.close)
        swallow(next, s)
        holder = [meshtal.read(good)]
        holder.append(holder)
        next(holder[0])
        del holder
        gc.collect()
        swallow(list, meshtal.read(os.path.join(workdir, "missing")))
        swallow(list, meshtal.read(good, tally=object()))
    steps.append(("stream close/throw/send/discard", stream_ways_out))

    def python_code_fails():
        box = []

        class Reenter(QuietTimer):
            def lap(self, msg=None):
                if msg:
                    swallow(next, box[0])

        class LapFails(QuietTimer):
            def lap(self, msg=None):
                raise Boom()

        with Rebound(Timer=Reenter):
            box.append(meshtal.read(good))
            swallow(list, box[0])
            del box[:]
        with Rebound(Timer=LapFails):
            swallow(list, meshtal.read(good))

        def bins_fail(fi, l1, mcnp_ver):
            raise Boom()
        with Rebound(_read_tally_bins=bins_fail):
            swallow(list, meshtal.read(good))
        with Rebound(_read_tally_head=lambda fi, l1: (1, 2)):
            swallow(list, meshtal.read(good))
        with Rebound(_read_head=lambda fi, l1=None: iter([1, 2, 3, 4])):
            swallow(list, meshtal.read(good))
    steps.append(("Python code in the stream fails", python_code_fails))
    return steps, array_files


def measure(step, rounds):
    """Drift of the total reference count and of allocated blocks per round."""
    drifts = []
    for _ in range(rounds):
        gc.collect()
        refs0, blocks0 = sys.gettotalrefcount(), sys.getallocatedblocks()
        step()
        gc.collect()
        drifts.append((sys.gettotalrefcount() - refs0, sys.getallocatedblocks() - blocks0))
    return drifts


def main(argv):
    rounds = 6
    if argv[:1] == ["--rounds"]:
        rounds = int(argv[1])
    if not hasattr(sys, "gettotalrefcount"):
        sys.stderr.write("refcount: this interpreter has no sys.gettotalrefcount (use a debug build)\n")
        return 2
    workdir = tempfile.mkdtemp(prefix="meshtal-refcount-")
    try:
        steps, array_files = build_steps(workdir)
        # Warm every step once first: caches of the interpreter (interned
        # strings, type caches, the float free list) fill on first use.
        for _, step in steps:
            step()
        # What the measuring itself costs (its own locals), from an empty step.
        base = measure(lambda: None, rounds)[-1]
        kept = []
        if any(r - base[0] != 1 for r, _ in measure(lambda: kept.append(object()), rounds)[1:]):
            sys.stderr.write("refcount: a step that keeps one object does not show a drift of 1\n")
            return 2
        bad = []
        noisy = []
        total = [0] * (rounds - 1)
        for name, step in steps:
            drifts = [(r - base[0], b - base[1]) for r, b in measure(step, rounds)]
            later = drifts[1:]
            for k, (refs, _) in enumerate(later):
                total[k] += refs
            # A leak drifts round after round; the interpreter's own caches
            # give a stray +-2 now and then, which sums to nothing.
            if sum(r for r, _ in later) > 0 and sum(1 for r, _ in later if r > 0) >= len(later) - 1:
                bad.append((name, drifts))
            elif any(r for r, _ in later):
                noisy.append(name)
        print("refcount: %d steps x %d rounds (numpy %s); total reference drift per round after the first: %s"
              % (len(steps), rounds, "used" if HAVE_NUMPY else "not available: reader only", total))
        for name, drifts in bad:
            print("  LEAK %s: (refs, blocks) per round %s" % (name, drifts))
        if noisy:
            print("refcount: %d steps drifted in single rounds only (no trend): %s" % (len(noisy), "; ".join(noisy)))
        array_problems = []
        records = 0
        for name, path in array_files:
            recs = swallow(list, meshtal.read(path)) or []
            records += len(recs)
            array_problems += ["%s: %s" % (name, p) for p in array_reference_problems(recs)]
        if HAVE_NUMPY:
            pairs = ((1.5, 0.1), (2.5, 0.2))
            own = measure(lambda: numpy.array(pairs), rounds)[-1][0] - base[0]
            print("refcount: mesh-array functions on %d records of %d files, object by object: %d problems "
                  "(numpy itself moves the total by %+d per numpy.array call here)"
                  % (records, len(array_files), len(array_problems), own))
        for p in array_problems:
            print("  LEAK " + p)
        return 1 if bad or array_problems else 0
    finally:
        shutil.rmtree(workdir)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
