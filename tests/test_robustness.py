"""Robustness of the tally stream: file descriptors on every way out, Ctrl-C
during a long read, and memory exhaustion.

The signal and memory tests run in a child interpreter (the same one, with
the same build of the module) so that a real SIGINT and a real address-space
limit reach it; the child reports what it saw on its standard output.
"""
import gc
import inspect
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "fuzz"))

import meshgen  # noqa: E402
import kuvo_splitters  # noqa: E402
from kuvo_splitters.meshtal import meshtal  # noqa: E402

PKG_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(kuvo_splitters.__file__)))
SANITIZED = bool(os.environ.get("MESHTAL_SANITIZED")) or "asan" in os.environ.get("LD_PRELOAD", "")
INTERRUPT_LIMIT = 0.2  # seconds from SIGINT to KeyboardInterrupt
BIG_ROWS = 1300000     # about 86 MB of value rows
HUGE_ROWS = 6000000    # about 400 MB: millions of rows stored before the signal


def _monotonic():
    """CLOCK_MONOTONIC, one clock for the whole machine (Python 2.7 has no time.monotonic)."""
    if hasattr(time, "monotonic"):
        return time.monotonic
    import ctypes
    import ctypes.util

    class timespec(ctypes.Structure):
        _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]

    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    ts = timespec()

    def monotonic():
        libc.clock_gettime(1, ctypes.byref(ts))  # CLOCK_MONOTONIC
        return ts.tv_sec + ts.tv_nsec * 1e-9
    return monotonic


now = _monotonic()
MONOTONIC_SOURCE = inspect.getsource(_monotonic)


from mutate import open_descriptors_of as fds_on  # noqa: E402  (descriptors of this process open on a path)


CHILD_PRELUDE = """
import os, sys, time, signal
sys.path.insert(0, %(pkg)r)
sys.path.insert(0, %(fuzz)r)
try:
    import numpy
except ImportError:
    sys.path.append(%(placeholder)r)
from kuvo_splitters.meshtal import meshtal
signal.alarm(120)  # a child that hangs ends itself
signal.signal(signal.SIGINT, signal.default_int_handler)  # as at an interactive prompt
%(monotonic)s
now = _monotonic()
from mutate import open_descriptors_of as fds_on
def report(*words):
    sys.stdout.write(" ".join(str(w) for w in words) + "\\n")
    sys.stdout.flush()
""" % {"monotonic": MONOTONIC_SOURCE, "pkg": PKG_ROOT, "fuzz": os.path.join(ROOT, "fuzz"),
       "placeholder": os.path.join(ROOT, "tests", "support", "placeholder")}


def run_child(code):
    proc = subprocess.Popen([sys.executable, "-c", CHILD_PRELUDE + code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    out, err = proc.communicate()
    return proc.returncode, out.decode("ascii", "replace"), err.decode("ascii", "replace")


_big = {}


def big_file(rows=BIG_ROWS):
    """Large files shared by the tests of this module (each made on first use)."""
    if "dir" not in _big:
        _big["dir"] = tempfile.mkdtemp(prefix="meshtal-big-")
    if rows not in _big:
        _big[rows] = meshgen.write_big_file(os.path.join(_big["dir"], "big-%d.m" % rows), rows,
                                            tail_tallies=[meshgen.tally(24)], distinct=True)
    return _big[rows]


def tearDownModule():
    if "dir" in _big:
        shutil.rmtree(_big["dir"])


class Timer(object):
    def __init__(self):
        self.active = False

    def lap(self, msg=None):
        pass


class DescriptorTest(unittest.TestCase):
    """No descriptor of the file outlives the stream, whichever way it ends."""

    TWO = meshgen.run_header(5) + meshgen.tally(14) + meshgen.tally(24)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="meshtal-fd-")
        self.saved = dict((name, getattr(meshtal, name)) for name in
                          ("_read_tally_vals", "_read_tally_bins", "Timer"))

    def tearDown(self):
        for name, value in self.saved.items():
            setattr(meshtal, name, value)
        shutil.rmtree(self.dir)

    def write(self, data):
        path = os.path.join(self.dir, "m%d" % len(os.listdir(self.dir)))
        with open(path, "wb") as f:
            f.write(data)
        return path

    def assertClosedAndFinished(self, path, stream):
        self.assertEqual(fds_on(path), [])
        self.assertRaises(StopIteration, next, stream)

    def portable(self):
        original = self.saved["_read_tally_vals"]
        meshtal._read_tally_vals = lambda fi, l1, storevalues=True: original(fi, l1, storevalues)

    def test_end_and_errors_close_the_file(self):
        v0 = b"d1sune version 4.1\n title\n nps 10\n\n"
        cases = [
            ("end", self.TWO, None),
            ("end without values", self.TWO, None),
            ("empty file", b"", None),
            ("header cut short", self.TWO[:30], None),
            ("bad nps", b"probid\ntitle\nnps many\n", ValueError),
            ("cut after a tally number", meshgen.run_header(5) + b" Mesh Tally Number 4\n", EOFError),
            ("two blank lines at the end", self.TWO + b"\n", None),
            ("bad tally number", meshgen.run_header(5) + b" Mesh Tally Number 4a\n p\n\n", ValueError),
            ("unknown version", v0 + meshgen.tally(4, kind="rzt").replace(b" axis ", b" axis: "), ValueError),
            ("bad value", self.TWO.replace(b"1.25000E-05", b"1.2500QE-05"), ValueError),
        ]
        for backend in ("native", "portable"):
            for name, data, error in cases:
                if backend == "portable":
                    self.portable()
                path = self.write(data)
                stream = meshtal.read(path, readvalues=name != "end without values")
                if error:
                    self.assertRaises(error, list, stream)
                else:
                    list(stream)
                self.assertClosedAndFinished(path, stream)
                meshtal._read_tally_vals = self.saved["_read_tally_vals"]

    def test_missing_file(self):
        stream = meshtal.read(os.path.join(self.dir, "none"))
        self.assertRaises(IOError, next, stream)
        self.assertRaises(StopIteration, next, stream)

    def test_errors_of_python_code_close_the_file(self):
        class Boom(Exception):
            pass

        def bins(fi, l1, mcnp_ver):
            raise Boom("bins")

        class LapFails(Timer):
            def lap(self, msg=None):
                if msg:
                    raise Boom("lap")

        for attr, value in (("_read_tally_bins", bins), ("Timer", LapFails)):
            setattr(meshtal, attr, value)
            path = self.write(self.TWO)
            stream = meshtal.read(path)
            self.assertRaises(Boom, next, stream)
            self.assertClosedAndFinished(path, stream)
            setattr(meshtal, attr, self.saved[attr])

    def test_close_throw_and_discard_close_the_file(self):
        class Boom(Exception):
            pass

        for backend in ("native", "portable"):
            if backend == "portable":
                self.portable()
            # close() of a suspended, a fresh and a finished stream
            path = self.write(self.TWO)
            stream = meshtal.read(path)
            next(stream)
            self.assertEqual(len(fds_on(path)), 1)
            stream.close()
            self.assertClosedAndFinished(path, stream)
            fresh = meshtal.read(path)
            fresh.close()
            self.assertClosedAndFinished(path, fresh)
            stream.close()
            # throw() at the yield
            stream = meshtal.read(path)
            next(stream)
            self.assertRaises(Boom, stream.throw, Boom("x"))
            self.assertClosedAndFinished(path, stream)
            # discarding: the last reference, a loop left early, a cycle
            stream = meshtal.read(path)
            next(stream)
            del stream
            self.assertEqual(fds_on(path), [])
            for rec in meshtal.read(path):
                break
            self.assertEqual(fds_on(path), [])
            holder = []
            holder.append(holder)
            holder.append(meshtal.read(path))
            next(holder[1])
            del holder
            gc.collect()
            self.assertEqual(fds_on(path), [])


class InterruptTest(unittest.TestCase):
    """Ctrl-C during a long read ends it with KeyboardInterrupt at once."""

    def interrupt(self, readvalues, backend, rows=BIG_ROWS, delay=0.5, within_first_read=None):
        """Sends SIGINT `delay` seconds after the child is ready, or, with
        `within_first_read`, at that share of the time the child took for a
        whole read (timed once before it is ready)."""
        path = big_file(rows)
        code = """
path, readvalues, portable, timed = %r, %r, %r, %r
if portable:
    original = meshtal._read_tally_vals
    meshtal._read_tally_vals = lambda fi, l1, storevalues=True: original(fi, l1, storevalues)
took = 0.0
if timed:  # the records are kept until the time is taken: their freeing is not reading
    start = now()
    records = list(meshtal.read(path, readvalues=readvalues))
    took = now() - start
    del records
report("ready", took)
stream = None
reads = 0
until = now() + 60.0  # the signal comes long before, however loaded the machine
try:
    while now() < until:
        stream = meshtal.read(path, readvalues=readvalues)
        for rec in stream:
            pass
        reads += 1
    report("never-interrupted", reads)
except KeyboardInterrupt:
    caught = now()
    try:
        next(stream)
        finished = False
    except StopIteration:
        finished = True
    report("interrupted", caught, reads, finished, len(fds_on(path)))
""" % (path, readvalues, backend == "portable", within_first_read is not None)
        proc = subprocess.Popen([sys.executable, "-c", CHILD_PRELUDE + code], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        first = proc.stdout.readline().decode("ascii").split()
        if first[:1] != ["ready"]:
            proc.wait()
            self.fail("the child did not start: %s" % proc.stderr.read().decode("ascii", "replace"))
        if within_first_read is not None:
            delay = within_first_read * float(first[1])
        time.sleep(delay)  # well inside the reading
        sent = now()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate()
        words = out.decode("ascii").split()
        self.assertEqual(words[:1], ["interrupted"], err.decode("ascii", "replace"))
        latency = float(words[1]) - sent
        reads, finished, open_fds = int(words[2]), words[3], int(words[4])
        if os.environ.get("MESHTAL_REPORT"):
            sys.stderr.write("\n  SIGINT latency (readvalues=%s, %s, Python %d.%d): %.1f ms after %d full reads\n"
                             % (readvalues, backend, sys.version_info[0], sys.version_info[1], latency * 1000, reads))
        self.assertLess(latency, INTERRUPT_LIMIT)
        self.assertEqual(finished, "True", "the interrupted stream is not finished")
        self.assertEqual(open_fds, 0, "the interrupted stream left its file open")

    def test_interrupt_while_storing_values(self):
        self.interrupt(True, "native")

    def test_interrupt_while_passing_over_values(self):
        self.interrupt(False, "native")

    def test_no_signal_is_lost_between_tallies(self):
        # Signals at random moments of passing over a file, the start of each
        # read (its head) among them: each one ends the reading. float() of
        # a word (the title's last one, tried as the number of histories)
        # formats its error with repr(), which runs the pending handler, and
        # replaces its exception by the ValueError.
        from kuvo_splitters.meshtal import meshtal
        path = big_file()

        def handler(signum, frame):
            raise KeyboardInterrupt

        previous = signal.signal(signal.SIGALRM, handler)
        lost = 0
        try:
            rng = __import__("random").Random(12)
            for trial in range(100):
                try:
                    # reads until the signal comes: one never raised leaves the loop after 5 s
                    until = time.time() + 5.0
                    signal.setitimer(signal.ITIMER_REAL, rng.uniform(0.001, 0.03))
                    while time.time() < until:
                        for rec in meshtal.read(path, readvalues=False):
                            pass
                    lost += 1
                except KeyboardInterrupt:
                    pass
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
        self.assertEqual(lost, 0)

    def test_interrupt_in_a_python_level_reader(self):
        self.interrupt(True, "portable")

    def test_signals_are_seen_inside_a_long_bin_line(self):
        # One X line of a million boundaries: a signal handler called every
        # 2 ms of CPU time must run while the line is read, not once after it.
        d = tempfile.mkdtemp(prefix="meshtal-long-bins-")
        try:
            path = os.path.join(d, "bins")
            text = meshgen.run_header(6) + meshgen.tally(14)
            x = text.index(b"    X direction:")
            with open(path, "wb") as f:
                f.write(text[:x] + b"    X direction:" + b"".join(b" %9.2f" % float(k) for k in range(1 << 20)))
                f.write(text[text.index(b"\n", x):])
            code, out, err = run_child("""
calls = []
signal.signal(signal.SIGPROF, lambda *args: calls.append(1))
signal.siginterrupt(signal.SIGPROF, False)
signal.setitimer(signal.ITIMER_PROF, 0.002, 0.002)
for readvalues in (True, False):
    del calls[:]
    records = list(meshtal.read(%r, readvalues=readvalues))
    report(len(records), len(records[0][0]["x"]), len(calls))
""" % path)
            lines = [l.split() for l in out.splitlines()]
            self.assertEqual([l[:2] for l in lines], [["1", str(1 << 20)]] * 2, out + err[-3000:])
            for line in lines:
                if os.environ.get("MESHTAL_REPORT"):
                    sys.stderr.write("\n  signal handler runs while reading a long bin line: %s\n" % line[2])
                self.assertGreater(int(line[2]), 10, out)
        finally:
            shutil.rmtree(d)

    def test_interrupt_late_in_a_big_tally(self):
        # Millions of rows are stored when the signal comes: the answer must
        # not wait for all of them to be freed. The signal comes halfway
        # through the first read (the big tally is most of the file),
        # whatever the speed of reading, and not while the interpreter frees
        # the records of a read before.
        self.interrupt(True, "native", rows=HUGE_ROWS, within_first_read=0.5)


@unittest.skipIf(SANITIZED, "an address-space limit does not go with AddressSanitizer")
class MemoryLimitTest(unittest.TestCase):
    """A tally too big for the memory left ends in MemoryError, not a crash."""

    LIMIT = """
import resource
def limit(headroom_mb):
    with open("/proc/self/status") as f:
        size = [int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:")][0]
    resource.setrlimit(resource.RLIMIT_AS, (size + (headroom_mb << 20), resource.RLIM_INFINITY))
"""

    def expect_memory_error(self, body):
        code, out, err = run_child(self.LIMIT + body)
        self.assertEqual(code, 0, "child died with status %d:\n%s" % (code, err[-3000:]))
        self.assertEqual(out.split()[:1], ["MemoryError"], out + err[-3000:])
        return out

    def test_endless_value_block(self):
        self.expect_memory_error("""
def rows():
    yield "   Energy  X  Y  Z  Result  Rel Error\\n"
    while True:
        yield "  1.0 0.5 0.5 0.5 1.00000E-03 1.00000E-01\\n"
rows = rows()
limit(192)
try:
    meshtal._read_tally_vals(rows, None)
    report("returned")
except MemoryError:
    report("MemoryError")
""")

    def test_big_file_with_little_memory(self):
        out = self.expect_memory_error("""
path = %r
stream = meshtal.read(path)
limit(48)
try:
    for rec in stream:
        pass
    report("read")
except MemoryError:
    report("MemoryError", len(fds_on(path)))
""" % big_file())
        self.assertEqual(out.split()[1:2], ["0"], "the file was left open")

    def test_long_line_beyond_ascii_costs_little_more_than_itself(self):
        # 40 MB of two-byte UTF-8 characters in one value row: read in
        # 200 MB whether the values are stored or passed over (where values
        # are read, the row's field too many is then an error)
        d = tempfile.mkdtemp(prefix="meshtal-long-utf8-")
        try:
            path = os.path.join(d, "long")
            text = meshgen.run_header(6) + meshgen.tally(14) + meshgen.tally(24)
            row = text.index(b"\n", text.index(b"Result", text.index(b"Mesh Tally Number        24")))
            row = text.index(b"\n", row + 1)
            with open(path, "wb") as f:
                f.write(text[:row] + b" " + u"\u00e9".encode("utf-8") * (20 << 20) + text[row:])
            for readvalues in (False, True):
                code, out, err = run_child(self.LIMIT + """
path = %r
limit(200)
try:
    report("read", *[r[6][0] for r in meshtal.read(path, readvalues=%r)])
except MemoryError:
    report("MemoryError")
except ValueError as e:
    report("ValueError", "fields" in str(e))
""" % (path, readvalues))
                self.assertEqual(out.split(), ["ValueError", "True"] if readvalues else ["read", "14", "24"],
                                 (readvalues, out + err[-3000:]))
        finally:
            shutil.rmtree(d)

    def test_room_for_the_rows_is_bounded_by_the_file(self):
        # bins that announce 2**26 cells in a file of 160 KB: the reader must
        # not reserve room for all of them (512 MB of address space)
        d = tempfile.mkdtemp(prefix="meshtal-announced-")
        try:
            path = os.path.join(d, "announced")
            axis = b"".join(b" %9.2f" % k for k in range(8193))
            text = meshgen.run_header(6) + meshgen.tally(14)
            text = text.replace(b"    X direction:       0.00       1.00       2.00",
                                b"    X direction:" + axis).replace(b"    Y direction:      -1.00       1.00",
                                                                    b"    Y direction:" + axis)
            # the rows name the first four cells of these bins
            text = text.replace(b"     1.500     0.000", b"     0.500     1.500").replace(
                b"     0.500     0.000", b"     0.500     0.500")
            with open(path, "wb") as f:
                f.write(text)
            for through_the_file in (False, True):
                code, out, err = run_child("""
def peak():
    with open("/proc/self/status") as f:
        return [int(l.split()[1]) for l in f if l.startswith("VmPeak:")][0] // 1024
path, through_the_file = %r, %r
if through_the_file:
    original = meshtal._read_head
    meshtal._read_head = lambda fi, l1=None: original(fi, l1)
before = peak()
records = list(meshtal.read(path))
report(len(records), len(records[0][1]), peak() - before)
""" % (path, through_the_file))
                words = out.split()
                self.assertEqual(words[:2], ["1", "4"], out + err[-3000:])
                self.assertLess(int(words[2]), 64, "MB of address space reserved: %s" % out)
        finally:
            shutil.rmtree(d)

    def test_line_longer_than_the_memory_left(self):
        d = tempfile.mkdtemp(prefix="meshtal-huge-line-")
        try:
            path = os.path.join(d, "huge")
            with open(path, "wb") as f:
                f.truncate(1 << 30)  # sparse: one line of 1 GiB of NUL bytes
            out = self.expect_memory_error("""
path = %r
stream = meshtal.read(path)
limit(256)
try:
    next(stream)
    report("read")
except MemoryError:
    report("MemoryError", len(fds_on(path)))
""" % path)
            self.assertEqual(out.split()[1:2], ["0"], "the file was left open")
        finally:
            shutil.rmtree(d)


if __name__ == "__main__":
    unittest.main()
