"""mesh.read's inputs and messages: compressed files told by their first
bytes, binary file objects, the file's text escaped in FormatError, tally
numbers asked for that the file does not hold."""
from __future__ import print_function

import bz2
import gzip
import io
import os
import sys
import threading
import time
import unittest
import warnings
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import helpers  # noqa: E402
from helpers import HEAD6, cart_tally, meshtal  # noqa: E402

try:
    import lzma
except ImportError:
    lzma = None

if helpers.has_numpy():
    import numpy
    from kuvo_splitters.meshtal import mesh
else:
    numpy = mesh = None

TEXT = helpers.to_bytes(meshtal(HEAD6, [cart_tally(14), cart_tally(24, e=(0.0, 1.0, 20.0), start=30),
                                        cart_tally(34, x=(0.0, 1.0, 2.0, 3.0, 4.0), start=60)]))


def gzipped(data, members=1):
    out = io.BytesIO()
    step = len(data) // members + 1
    for k in range(members):
        with gzip.GzipFile(fileobj=out, mode="wb") as g:
            g.write(data[k * step:(k + 1) * step])
    return out.getvalue()


def big_text(rows=360000):
    """A file of more than the 16 MiB the streamed reader lets on at a time."""
    z = tuple(float(k) for k in range(rows // 4 + 1))
    return helpers.to_bytes(meshtal(HEAD6, [cart_tally(14, x=(0.0, 1.0, 2.0), y=(0.0, 1.0, 2.0), z=z),
                                            cart_tally(24, start=7)]))


class Pieces(object):
    """A file object with only read(), a few bytes at a time, as a pipe gives them."""

    def __init__(self, data, size=7, fail_after=None):
        self.data, self.size, self.at, self.fail_after = data, size, 0, fail_after

    def read(self, n=-1):
        if self.fail_after is not None and self.at >= self.fail_after:
            raise IOError("the pipe broke")
        piece = self.data[self.at:self.at + min(n, self.size)]
        self.at += len(piece)
        return piece


class ReadintoOnly(object):
    def __init__(self, data):
        self.f = io.BytesIO(data)

    def readinto(self, buf):
        return self.f.readinto(buf)


@unittest.skipUnless(mesh is not None, "needs numpy")
class InputTest(helpers.TempDirMixin, unittest.TestCase):

    def assert_same_tallies(self, got, want, label):
        self.assertEqual([t.number for t in got], [t.number for t in want], label)
        for a, b in zip(got, want):
            for name in ("result", "error"):
                self.assertEqual(getattr(a, name).tobytes(), getattr(b, name).tobytes(), label)
            self.assertEqual(sorted(a.edges), sorted(b.edges), label)

    def test_compressed_files_by_their_first_bytes(self):
        plain = list(mesh.read(self.write(TEXT)))
        cases = [("gzip", gzipped(TEXT)), ("gzip of three members", gzipped(TEXT, 3)),
                 ("bzip2", bz2.compress(TEXT))]
        if lzma is not None:
            cases.append(("xz", lzma.compress(TEXT)))
        for name, data in cases:
            path = self.write(data, name="plain-name.meshtal")  # the name says nothing
            for threads in (1, 4):
                self.assert_same_tallies(list(mesh.read(path, threads=threads)), plain, "%s, %d threads" % (name, threads))

    def test_xz_without_lzma_says_so_at_the_call(self):
        if lzma is not None:
            self.skipTest("this Python has lzma")
        path = self.write(b"\xfd7zXZ\x00" + b"\x00" * 32)
        with self.assertRaises(IOError) as cm:
            mesh.read(path)
        self.assertIn("lzma", str(cm.exception))
        self.assertIn(path, str(cm.exception))

    def test_a_large_compressed_file_streams_in_rounds(self):
        text = big_text()
        self.assertGreater(len(text), 17 << 20)
        plain_path = self.write(text)
        path = os.path.join(self.tempdir(), "big.gz")
        with open(path, "wb") as f:
            c = zlib.compressobj(1, zlib.DEFLATED, 31)
            f.write(c.compress(text) + c.flush())
        plain = list(mesh.read(plain_path, threads=4))
        for threads in (1, 4):
            self.assert_same_tallies(list(mesh.read(path, threads=threads)), plain, "%d threads" % threads)

    def test_file_objects(self):
        plain = list(mesh.read(self.write(TEXT)))
        cases = [("BytesIO", lambda: io.BytesIO(TEXT)), ("a binary file", lambda: open(self.write(TEXT), "rb")),
                 ("a few bytes a read", lambda: Pieces(TEXT)), ("readinto only", lambda: ReadintoOnly(TEXT)),
                 ("gzip in a file object", lambda: io.BytesIO(gzipped(TEXT))),
                 ("bzip2 a few bytes a read", lambda: Pieces(bz2.compress(TEXT), size=3))]
        for name, make in cases:
            source = make()
            try:
                self.assert_same_tallies(list(mesh.read(source)), plain, name)
            finally:
                getattr(source, "close", lambda: None)()

    def test_failing_inputs_raise_after_the_tallies_before(self):
        cut = gzipped(TEXT)[:len(gzipped(TEXT)) * 2 // 3]
        cases = [("read() fails", Pieces(TEXT, size=4096, fail_after=len(TEXT) // 2), IOError, "the pipe broke"),
                 ("text file object", io.StringIO(TEXT.decode("ascii")), TypeError, "binary file object")]
        if sys.version_info[0] >= 3:  # Python 2.7's zlib does not tell the end of a gzip stream
            cases.append(("gzip cut short", io.BytesIO(cut), EOFError, "cut short"))
        for name, source, exc, words in cases:
            numbers = []
            with self.assertRaises(exc) as cm:
                for t in mesh.read(source):
                    numbers.append(t.number)
            self.assertIn(words, str(cm.exception), name)
            self.assertTrue(set(numbers) <= set([14, 24]), name)

    def test_failed_inputs_leave_no_temporary_file_open(self):
        import gc

        def descriptors():
            return len(os.listdir("/proc/self/fd"))

        def fail_once():
            try:
                list(mesh.read(Pieces(TEXT, size=4096, fail_after=1000)))
            except IOError:
                pass
        fail_once()
        gc.collect()
        before = descriptors()
        for _ in range(20):
            fail_once()
        deadline = time.time() + 10
        while descriptors() > before and time.time() < deadline:  # the threads end, the collector frees the cycles
            gc.collect()
            time.sleep(0.01)
        self.assertEqual(descriptors(), before)

    def test_neither_path_nor_file_object(self):
        for source in (3, None, [b"x"]):
            self.assertRaises(TypeError, mesh.read, source)

    def test_closing_early_stops_the_reading_thread(self):
        data = gzipped(big_text(80000))
        reader = mesh.read(io.BytesIO(data))
        next(reader)
        reader.close()
        deadline = time.time() + 10
        while any(t.name == "meshtal input" for t in threading.enumerate()) and time.time() < deadline:
            time.sleep(0.01)
        self.assertFalse([t for t in threading.enumerate() if t.name == "meshtal input"])


@unittest.skipUnless(mesh is not None, "needs numpy")
class MessageTest(helpers.TempDirMixin, unittest.TestCase):

    def test_control_characters_in_the_text_are_escaped(self):
        row = "     0.500     0.500     0.000 1.00000E-03 1.00000E-04\n"
        cases = [(b"\x1b[2J\x1b[31m", "\\x1b[2J\\x1b[31m"), (b"\xc2\x9b2J", "\\u009b2J"), (b"\xff\x07", "\\xff\\x07"),
                 (b"\\", "\\\\")]
        for raw, shown in cases:
            text = helpers.to_bytes(meshtal(HEAD6, [cart_tally(14)])).replace(
                helpers.to_bytes(row), b"     0.500     0.500     0.000 1.0" + raw + b"E-03 1.00000E-04\n")
            path = self.write(text)
            with self.assertRaises(mesh.FormatError) as cm:
                list(mesh.read(path))
            message = str(cm.exception)
            self.assertIn(shown, message, repr(raw))
            self.assertFalse([c for c in message if ord(c) < 0x20 or 0x7f <= ord(c) < 0xa0], repr(message))

    def test_tallies_asked_for_that_are_not_there(self):
        path = self.write(TEXT)
        for tallies, numbers, missing in [(set([14, 99]), [14], "no tally 99 "),
                                          (set([14, 99, 7]), [14], "no tallies 7, 99 "),
                                          (99, [], "no tally 99 "),
                                          (set([14, 24]), [14, 24], None)]:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                got = [t.number for t in mesh.read(path, tallies=tallies)]
            messages = [str(w.message) for w in caught if issubclass(w.category, mesh.FormatWarning)]
            self.assertEqual(got, numbers)
            if missing is None:
                self.assertEqual(messages, [])
            else:
                self.assertEqual(len(messages), 1, messages)
                self.assertTrue(messages[0].startswith('"%s": %s' % (path, missing)), messages)

    def test_missing_tallies_as_an_error_after_the_tallies_there(self):
        path = self.write(TEXT)
        got = []
        with warnings.catch_warnings():
            warnings.simplefilter("error", mesh.FormatWarning)
            with self.assertRaises(mesh.FormatWarning):
                for t in mesh.read(path, tallies=[24, 99]):
                    got.append(t.number)
        self.assertEqual(got, [24])


if __name__ == "__main__":
    unittest.main()
