"""Files larger than 4 GiB (`make test-large`; not part of `make test`).

One file is made (in MESHTAL_LARGE_DIR, or a temporary directory) and kept
for the interpreters that follow: a run header, tally 4 whose value block is
more than 4 GiB of short rows, then tally 24 with distinct values and 500
small tallies. Reading it must give the right records to the end, with
positions past 4 GiB handed correctly to Python code: no 32-bit offset or
size may be on the way.

    MESHTAL_LARGE_DIR=DIR python tests/large/large_files.py
"""
import os
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "fuzz"))
sys.path.insert(0, ROOT)
try:
    import numpy  # noqa: F401
except ImportError:
    sys.path.append(os.path.join(ROOT, "tests", "support", "placeholder"))

import meshgen  # noqa: E402
from kuvo_splitters.meshtal import meshtal  # noqa: E402

PY3 = sys.version_info[0] >= 3
FOUR_GIB = 1 << 32
ROW_BYTES = len(meshgen.big_tally_parts(4, 2000)[1])
ROWS = (FOUR_GIB + (64 << 20)) // ROW_BYTES + 1  # past 4 GiB by 64 MiB
TAIL_TALLIES = 500

_made = {}


def big_file():
    if "path" in _made:
        return _made["path"], _made["offsets"]
    where = os.environ.get("MESHTAL_LARGE_DIR")
    if not where:
        where = _made["tmp"] = tempfile.mkdtemp(prefix="meshtal-large-")
    path = os.path.join(where, "over-4GiB.m")
    tail = meshgen.tally(24, values=lambda k: (k + 0.5, 1.0 / (k + 3))) + b"".join(
        meshgen.tally(100 + k) for k in range(TAIL_TALLIES))
    head, row, _ = meshgen.big_tally_parts(4, ROWS)
    header = meshgen.run_header(5)
    tail_offset = len(header) + len(head) + ROWS * len(row) + 1
    size = tail_offset + len(tail)
    if not (os.path.exists(path) and os.path.getsize(path) == size):
        t = time.time()
        meshgen.write_big_file(path, ROWS, chunk_rows=1 << 16, tail_tallies=[tail])
        sys.stderr.write("made %s: %d bytes in %.1f s\n" % (path, os.path.getsize(path), time.time() - t))
    assert os.path.getsize(path) == size
    first_line = tail[:tail.index(b"\n") + 1]
    _made["path"] = path
    _made["offsets"] = {"tally24": tail_offset, "after_tally24_line": tail_offset + len(first_line), "size": size}
    return _made["path"], _made["offsets"]


def tearDownModule():
    if "tmp" in _made:
        shutil.rmtree(_made["tmp"])


class Timer(object):
    """After the values of tally 4 it runs the hook in AFTER_4 once."""

    def __init__(self):
        self.active = False

    def lap(self, msg=None):
        if msg and msg.startswith("Read tally 4 ") and AFTER_4:
            AFTER_4.pop()()


AFTER_4 = []


def small_tally24():
    """The records of tally 24 read from a small file of its own."""
    d = tempfile.mkdtemp(prefix="meshtal-small-")
    try:
        p = os.path.join(d, "small")
        with open(p, "wb") as f:
            f.write(meshgen.run_header(5) + meshgen.tally(24, values=lambda k: (k + 0.5, 1.0 / (k + 3))))
        return list(meshtal.read(p))
    finally:
        shutil.rmtree(d)


class LargeFileTest(unittest.TestCase):
    def setUp(self):
        self.path, self.offsets = big_file()
        self.assertGreater(self.offsets["tally24"], FOUR_GIB)
        self.saved = (meshtal.Timer, meshtal._read_tally_head)

    def tearDown(self):
        meshtal.Timer, meshtal._read_tally_head = self.saved
        del AFTER_4[:]

    def timed(self, what, fn):
        t = time.time()
        out = fn()
        sys.stderr.write("  %s: %.1f s (Python %d.%d)\n" % (what, time.time() - t, sys.version_info[0],
                                                          sys.version_info[1]))
        return out

    def test_every_tally_without_values(self):
        recs = self.timed("read(readvalues=False)", lambda: list(meshtal.read(self.path, readvalues=False)))
        self.assertEqual([r[6][0] for r in recs], [4, 24] + [100 + k for k in range(TAIL_TALLIES)])
        self.assertTrue(all(r[1] == (None, None) for r in recs))
        self.assertEqual(recs[0][2], "exyz")

    def test_tally_after_4_gib_with_its_values(self):
        recs = self.timed("read(tally=24)", lambda: list(meshtal.read(self.path, tally=24)))
        self.assertEqual(len(recs), 1)
        small = small_tally24()[0]
        self.assertEqual(recs[0][:3], small[:3])
        self.assertEqual(recs[0][6], small[6])

    def test_python_reader_gets_the_file_past_4_gib(self):
        seen = []
        original = meshtal._read_tally_head

        def head(fi, l1):
            pos = None if PY3 else fi.tell()
            n, p, c = original(fi, l1)
            seen.append((pos, l1, n))
            return n, p, c

        def rebind():
            meshtal._read_tally_head = head

        AFTER_4.append(rebind)
        meshtal.Timer = Timer
        recs = self.timed("read with a Python reader from 4 GiB on",
                          lambda: list(meshtal.read(self.path, readvalues=False)))
        self.assertEqual(len(recs), 2 + TAIL_TALLIES)
        self.assertEqual(len(seen), 1 + TAIL_TALLIES)
        pos, l1, n = seen[0]
        self.assertEqual(n, 24)
        self.assertEqual(l1.split(), ["Mesh", "Tally", "Number", "24"])
        if not PY3:
            self.assertEqual(pos, self.offsets["after_tally24_line"])
        self.assertEqual([s[2] for s in seen[1:]], [100 + k for k in range(TAIL_TALLIES)])


if __name__ == "__main__":
    unittest.main()
