"""The mesh reader at run time: threads against one thread, Ctrl-C while
threads parse, bounded memory, bad arguments and files that cannot be opened.

The large files are generated here, in a temporary directory, with values
drawn from a pool of distinct numbers in MCNP's formats, so that every value
of every array is known (it is float() of the token written). The signal
and memory tests run in a child interpreter so that a real SIGINT reaches
it and its peak memory is its own.
"""
import errno
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "support"))

import helpers  # noqa: E402
from kuvo_splitters.meshtal import mesh  # noqa: E402

NUMPY = helpers.has_numpy()
needs_numpy = unittest.skipUnless(NUMPY, "needs numpy")
if NUMPY:
    import numpy

POOL = 4099  # rows of distinct values; a prime, so that blocks do not line up with windows

HEADER = ("mcnp   version 6     ld=02/20/18  probid =  05/12/21 09:15:42\n"
          " generated for the mesh runtime tests\n"
          " Number of histories used for normalizing tallies =      1000000.00\n")


def value_pool(seed):
    """(result text, error text) pairs in the shapes MCNP writes, with
    three-digit exponents written without their E now and then, and zeros."""
    rnd = random.Random(seed)
    pool = []
    for k in range(POOL):
        if k % 10 == 3:
            pool.append(("0.00000E+00", "0.00000E+00"))
        elif k % 97 == 5:
            pool.append(("%.5f-%03d" % (rnd.uniform(1, 9.99), rnd.randint(100, 300)), "1.00000E+00"))
        else:
            res = "%.5E" % (10.0 ** rnd.uniform(-35, 5) * rnd.uniform(1, 9.99) * rnd.choice((1, 1, 1, -1)))
            pool.append((res, "%.5E" % rnd.uniform(0.001, 1.0)))
    return pool


def fortran_float(text):
    if "E" not in text and text.count("-") + text.count("+") > (1 if text[0] in "+-" else 0):
        cut = max(text.rfind("-"), text.rfind("+"))
        text = text[:cut] + "E" + text[cut:]
    return float(text)


def write_tally(out, number, dims, energies, pool, start, cf=False, times=None):
    """A Cartesian column tally of dims = (nx, ny, nz) bins and the energy
    (and time) bins given; returns the index of the next pool row."""
    out.write("\n Mesh Tally Number %9d\n neutron  mesh tally.\n\n Tally bin boundaries:\n" % number)
    for letter, n in zip("XYZ", dims):
        out.write("    %s direction:" % letter + "".join(" %9.2f" % (k * 0.5) for k in range(n + 1)) + "\n")
    cells = dims[0] * dims[1] * dims[2]
    if times:
        out.write("    Time bin boundaries:" + "".join(" %.2E" % t for t in times) + "\n")
    out.write("    Energy bin boundaries:" + "".join(" %.2E" % e for e in energies) + "\n\n")
    ne = len(energies) - 1
    nt = len(times) - 1 if times else 1
    groups_e = ne + (1 if ne > 1 else 0)
    groups_t = nt + (1 if nt > 1 else 0)
    head = "   Energy " + ("     Time " if times else "") + "       X         Y         Z     Result     Rel Error"
    out.write(head + ("     Volume    Rslt * Vol\n" if cf else "\n"))
    k = start
    lines = []
    # the rows' labels: each group's upper bound (or Total) and the voxel's centre
    e_labels = ["%.3E" % v for v in energies[1:]] + (["Total"] if ne > 1 else [])
    t_labels = ["%.3E" % v for v in times[1:]] + (["Total"] if nt > 1 else []) if times else [""]
    for g in range(groups_e * groups_t):
        lead = "  %9s " % e_labels[g // groups_t] + ("  %9s " % t_labels[g % groups_t] if times else "")
        for c in range(cells):
            res, err = pool[k % POOL]
            i, j, l = c // (dims[1] * dims[2]), (c // dims[2]) % dims[1], c % dims[2]
            x, y, z = ("%10.3f" % (n * 0.5 + 0.25) for n in (i, j, l))
            if k % 53 == 7 and res[0] == "-":
                row = lead + x + y + z + res + " " + err  # the result glued to Z
            else:
                row = lead + x + y + z + " " + res + " " + err
            if cf:
                row += " %.5E %.5E" % (0.5 * (1 + c % 7), 1.0)
            lines.append(row + "\n")
            k += 1
            if len(lines) >= 8192:
                out.write("".join(lines))
                lines = []
    out.write("".join(lines))
    return k


def write_file(path, tallies, seed=1):
    """tallies: (number, (nx, ny, nz), energies, cf, times) tuples. Returns the
    expected arrays per tally number: (result, error, volume)."""
    pool = value_pool(seed)
    values = [(fortran_float(r), fortran_float(e)) for r, e in pool]
    expected = {}
    k = 0
    with open(path, "w") as out:
        out.write(HEADER)
        for number, dims, energies, cf, times in tallies:
            cells = dims[0] * dims[1] * dims[2]
            first = k
            k = write_tally(out, number, dims, energies, pool, k, cf=cf, times=times)
            ne = len(energies) - 1
            nt = len(times) - 1 if times else 1
            shape = (ne + (ne > 1), nt + (nt > 1)) + tuple(dims)
            rows = [values[j % POOL] for j in range(first, k)]
            volume = [0.5 * (1 + c % 7) for c in range(cells)] if cf else None
            expected[number] = (shape, rows, volume)
        out.write("\n")
    return expected


def tally_bytes(tally):
    return (tally.result.tobytes(), tally.error.tobytes(),
            None if tally.volume is None else tally.volume.tobytes(),
            sorted((k, v.tobytes()) for k, v in tally.edges.items()))


_files = {}


def shared_file(name, tallies):
    """Files shared by the tests of this module, each written on first use."""
    if "dir" not in _files:
        _files["dir"] = tempfile.mkdtemp(prefix="mesh-runtime-")
    if name not in _files:
        path = os.path.join(_files["dir"], name)
        _files[name] = (path, write_file(path, tallies))
    return _files[name]


def tearDownModule():
    if "dir" in _files:
        shutil.rmtree(_files["dir"])


# About 6 MB: several windows per thread, pieces cut everywhere.
MIXED = [
    (14, (3001, 5, 2), (0.0, 0.1, 1.0, 20.0), False, None),
    (24, (20011, 1, 1), (0.0, 1e36), True, None),
    (34, (7, 1001, 1), (0.0, 1.0, 20.0), False, (-1e36, 0.0, 1e10)),
    (44, (1, 3, 1), (0.0, 20.0), False, None),
]
BIG = [(4, (1300, 100, 10), (0.0, 20.0), False, None), (24, (11, 1, 1), (0.0, 20.0), False, None)]  # about 90 MB


@needs_numpy
class ThreadsTest(unittest.TestCase):
    def test_values_are_those_written(self):
        path, expected = shared_file("mixed.m", MIXED)
        tallies = list(mesh.read(path, threads=1))
        self.assertEqual([t.number for t in tallies], [n for n, _, _, _, _ in MIXED])
        for t in tallies:
            shape, rows, volume = expected[t.number]
            self.assertEqual(t.result.shape, shape)
            want = numpy.array(rows, dtype=numpy.float64).reshape(shape + (2,))
            self.assertEqual(t.result.tobytes(), numpy.ascontiguousarray(want[..., 0]).tobytes(), t.number)
            self.assertEqual(t.error.tobytes(), numpy.ascontiguousarray(want[..., 1]).tobytes(), t.number)
            if volume is None:
                self.assertIsNone(t.volume)
            else:
                self.assertEqual(t.volume.ravel().tolist(), volume)

    def test_threads_equal_one_thread_bit_for_bit(self):
        path, _ = shared_file("mixed.m", MIXED)
        one = [tally_bytes(t) for t in mesh.read(path, threads=1)]
        for threads in (2, 3, 8, None):
            many = [tally_bytes(t) for t in mesh.read(path, threads=threads)]
            self.assertEqual(len(many), len(one))
            for a, b in zip(one, many):
                self.assertTrue(a == b, "threads=%r differs from one thread" % threads)

    def test_reads_on_other_threads_side_by_side(self):
        # off the main thread the reader waits for its jobs without polling for signals
        path, _ = shared_file("mixed.m", MIXED)
        one = [tally_bytes(t) for t in mesh.read(path, threads=1)]
        got = {}

        def read(k, threads):
            got[k] = [tally_bytes(t) for t in mesh.read(path, threads=threads)]

        workers = [threading.Thread(target=read, args=(k, threads)) for k, threads in enumerate((1, 1, 3, 4))]
        for w in workers:
            w.start()
        for w in workers:
            w.join(120)
        self.assertEqual(sorted(got), [0, 1, 2, 3])
        for k in sorted(got):
            self.assertTrue(got[k] == one, "thread %d differs from the main thread's read" % k)

    def test_selected_tallies_equal_the_full_read(self):
        path, _ = shared_file("mixed.m", MIXED)
        full = dict((t.number, tally_bytes(t)) for t in mesh.read(path, threads=4))
        for wanted in ([34], (14, 44), set([24]), frozenset(), 44):
            got = dict((t.number, tally_bytes(t)) for t in mesh.read(path, tallies=wanted, threads=4))
            numbers = set([wanted]) if isinstance(wanted, int) else set(wanted)
            self.assertEqual(sorted(got), sorted(numbers))
            for n in got:
                self.assertTrue(got[n] == full[n], n)

    def test_a_short_block_is_an_error_with_its_line(self):
        path, _ = shared_file("mixed.m", MIXED)
        with open(path) as f:
            text = f.readlines()
        cut = os.path.join(_files["dir"], "cut.m")
        # Drop one row deep inside the first tally: its block runs into the next tally.
        gone = 5000
        with open(cut, "w") as f:
            f.writelines(text[:gone] + text[gone + 1:])
        for threads in (1, 4):
            stream = mesh.read(cut, threads=threads)
            with self.assertRaises(mesh.FormatError) as caught:
                next(stream)
            self.assertIn('"%s"' % cut, str(caught.exception))
            # the row after the gap names another voxel than its place
            self.assertIn("tally 14: the row is for", str(caught.exception))
            self.assertIn("its place in the block is", str(caught.exception))
            self.assertEqual(caught.exception.lineno, gone + 1)
            self.assertEqual(list(stream), [])


CHILD = """
import os, sys, time, signal
sys.path.insert(0, %(root)r)
from kuvo_splitters.meshtal import mesh
signal.alarm(120)
signal.signal(signal.SIGINT, signal.default_int_handler)
def report(*words):
    sys.stdout.write(" ".join(str(w) for w in words) + "\\n")
    sys.stdout.flush()
def peak_kib():
    with open("/proc/self/status") as f:
        return [int(l.split()[1]) for l in f if l.startswith("VmHWM:")][0]
def fds_on(path):
    out = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            out += os.path.realpath(os.readlink("/proc/self/fd/" + fd)) == os.path.realpath(path)
        except OSError:
            pass
    return out
"""


def run_child(code):
    root = os.path.dirname(HERE)
    return subprocess.Popen([sys.executable, "-c", CHILD % {"root": root} + code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


@needs_numpy
class InterruptTest(unittest.TestCase):
    """Ctrl-C while a large tally is parsed ends the read at once."""

    LIMIT = 0.5  # seconds from SIGINT to KeyboardInterrupt, with room for a loaded machine's scheduling

    def interrupt(self, threads):
        # Interrupted inside the reader, the stream is finished. A signal that
        # came while the reader was not looking (as it handed out a tally, or
        # between two reads) is raised by Python in the caller's loop
        # instead: that stream goes on, holding the tallies not yet handed
        # out (the one just handed out may be lost with the loop). Such a
        # round proves nothing of the reader: another one is run.
        for attempt in range(4):
            got, rest = self.interrupt_once(threads)
            if rest == 0:
                return
            self.assertIn(got + rest, (len(BIG) - 1, len(BIG)), (got, rest))
        self.fail("four signals in a row came outside the reader")

    def interrupt_once(self, threads):
        """(tallies the interrupted stream had handed out, tallies it still held)."""
        path, _ = shared_file("big.m", BIG)
        proc = run_child("""
import numpy
path = %r
report("ready", time.time())
stream = None
reads = 0
got = 0
try:
    while reads < 400:
        got = 0
        stream = mesh.read(path, threads=%d)
        for t in stream:
            got += 1
        reads += 1
    report("never-interrupted", reads)
except KeyboardInterrupt:
    caught = time.time()
    rest = len(list(stream)) if stream is not None else 0
    report("interrupted", caught, reads, got, rest, fds_on(path))
""" % (path, threads))
        first = proc.stdout.readline().decode("ascii").split()
        if first[:1] != ["ready"]:
            proc.wait()
            self.fail("the child did not start: %s" % proc.stderr.read().decode("ascii", "replace"))
        time.sleep(0.7)
        sent = time.time()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate()
        words = out.decode("ascii").split()
        self.assertEqual(words[:1], ["interrupted"], err.decode("ascii", "replace"))
        self.assertLess(float(words[1]) - sent, self.LIMIT)
        got, rest, fds = (int(w) for w in words[3:])
        self.assertEqual(fds, 0, "the file is left open")
        return got, rest

    def test_interrupt_one_thread(self):
        self.interrupt(1)

    def test_interrupt_four_threads(self):
        self.interrupt(4)


@needs_numpy
class MemoryTest(unittest.TestCase):
    """The file is read in bounded pieces: the peak grows by the arrays, not by the file."""

    def peak_growth(self, body):
        path, _ = shared_file("big.m", BIG)
        proc = run_child("""
import numpy
path = %r
before = peak_kib()
%s
report(peak_kib() - before)
""" % (path, body))
        out, err = proc.communicate()
        self.assertEqual(proc.returncode, 0, err.decode("ascii", "replace"))
        return int(out.split()[0]) * 1024.0, os.path.getsize(path)

    def test_passing_over_a_big_tally(self):
        growth, size = self.peak_growth("for t in mesh.read(path, tallies=[24], threads=4): pass")
        self.assertLess(growth, 24 << 20)
        self.assertGreater(size, 80 << 20)

    def test_reading_a_big_tally(self):
        growth, size = self.peak_growth("""
for t in mesh.read(path, threads=4):
    arrays = t.result.nbytes + t.error.nbytes
    del t
""")
        arrays = 1300000 * 16
        self.assertLess(growth, arrays + (48 << 20))


class ArgumentsTest(helpers.TempDirMixin, unittest.TestCase):
    def setUp(self):
        self.path = self.write(HEADER.encode("ascii"))

    def test_bad_tallies(self):
        for bad in ("14", b"14", 1.5, [14, "x"], [None], object()):
            self.assertRaises(TypeError, mesh.read, self.path, tallies=bad)

    def test_bad_threads(self):
        for bad, error in ((0, ValueError), (-3, ValueError), (1.0, TypeError), ("2", TypeError), (True, TypeError)):
            self.assertRaises(error, mesh.read, self.path, threads=bad)

    def test_good_arguments_on_a_file_without_tallies(self):
        for kwargs in ({}, {"tallies": None, "threads": None}, {"tallies": [14, 24]}, {"tallies": 14},
                       {"threads": 1}, {"threads": 64}):
            self.assertEqual(list(mesh.read(self.path, **kwargs)), [], kwargs)

    def test_missing_file(self):
        missing = os.path.join(self.tempdir(), "nothing-here")
        with self.assertRaises((IOError, OSError)) as caught:
            mesh.read(missing)
        self.assertEqual(caught.exception.errno, errno.ENOENT)
        self.assertEqual(caught.exception.filename, missing)

    def test_directory(self):
        with self.assertRaises((IOError, OSError)) as caught:
            list(mesh.read(self.tempdir()))
        self.assertEqual(caught.exception.errno, errno.EISDIR)

    @unittest.skipIf(hasattr(os, "geteuid") and os.geteuid() == 0, "root reads any file")
    def test_unreadable_file(self):
        os.chmod(self.path, 0)
        with self.assertRaises((IOError, OSError)) as caught:
            mesh.read(self.path)
        self.assertEqual(caught.exception.errno, errno.EACCES)

    def test_not_a_meshtal_file(self):
        path = self.write(b"hello\nworld\nthis is no meshtal file\n")
        with self.assertRaises(mesh.FormatError) as caught:
            list(mesh.read(path))
        self.assertTrue(issubclass(mesh.FormatError, ValueError))
        self.assertEqual(caught.exception.lineno, 3)
        self.assertIn("line 3", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
