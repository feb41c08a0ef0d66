"""Truncated and garbled files: whatever a file holds, reading it ends in
records or an interpreter exception, never in a crash, and the file is
closed; a file in the plain layout cut anywhere reads as the documented
algorithm reads it. Reading the corpus over and over does not grow the
process."""
from __future__ import print_function

import gc
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import helpers  # noqa: E402
from helpers import (HEAD5, HEAD6, canon_outcome, cart_tally, cyl_tally_v5, cyl_tally_v6, drain, fds_on,  # noqa: E402
                     meshtal, rebound, three_tallies, unsupported_tally)

m = helpers.module()

GARBAGE = [b"", b"\n", b"  \t \n", b" - \n", b"x y z\n", b"1e999 nan inf - 1_0\n", b"\x00\n", b"a\x00b 1.0\x00 2\n",
           b"\xff\xfe\xfd 1 2\n", b" origin at 1 2 3 axis\n", b" X direction: 1 2 3\n", b"Energy\n",
           b" Mesh Tally Number\n", b"\r\n", b"\r"]


class BadInputCase(helpers.TempDirMixin, unittest.TestCase):

    def synthetic_files(self):
        """Files in the plain layout, written here."""
        return [helpers.to_bytes(three_tallies()),
                helpers.to_bytes(meshtal(HEAD6, [cyl_tally_v6(4), unsupported_tally(44), cart_tally(14)])),
                helpers.to_bytes(meshtal(HEAD5, [cyl_tally_v5(4), cart_tally(14, e=(0.0, 1.0, 2.0))]))]

    def corpus_files(self):
        texts = []
        for name in ("pyne__meshtal_2x2x1", "F4Enix__meshtal_CUBE_ONES", "mckit-meshes__with_negatives.m"):
            path = helpers.corpus_file(name)
            if os.path.exists(path):
                texts.append(helpers.read_bytes(path))
        return texts

    def read_sanely(self, content):
        """Records or an interpreter exception, and the file closed."""
        path = self.write(content, "bad.meshtal")
        got = drain(m.read(path))
        self.assertEqual(fds_on(path), 0)
        helpers.check_outcome(self, got, repr(content[-80:]))
        return got, path

    def assertReadLikeReference(self, content, portable=False):
        got, path = self.read_sanely(content)
        expected = canon_outcome(helpers.reference_outcome(path))
        self.assertEqual(canon_outcome(got), expected, repr(content[-80:]))
        if portable:
            with rebound(m, _read_head=helpers.passthrough(m._read_head)):
                got = drain(m.read(path))
            self.assertEqual(fds_on(path), 0)
            self.assertEqual(canon_outcome(got), expected, repr(content[-80:]))
        return got


class TruncatedTest(BadInputCase):

    def test_plain_layout_cut_after_every_line(self):
        for content in self.synthetic_files():
            lines = content.splitlines(True)
            for k in range(len(lines) + 1):
                self.assertReadLikeReference(b"".join(lines[:k]), portable=True)

    def test_plain_layout_cut_at_every_byte(self):
        content = self.synthetic_files()[0]
        for k in range(len(content) + 1):
            self.assertReadLikeReference(content[:k])

    def test_real_files_cut_after_every_line(self):
        # the records before the cut stay those of the whole file
        for content in self.corpus_files():
            full = canon_outcome(self.read_sanely(content)[0])[0]
            lines = content.splitlines(True)
            for k in range(len(lines) + 1):
                records = canon_outcome(self.read_sanely(b"".join(lines[:k]))[0])[0]
                self.assertEqual(records[:-1], full[:len(records) - 1] if records else [], k)


class GarbledTest(BadInputCase):

    def test_one_garbled_line(self):
        for content in self.synthetic_files() + self.corpus_files()[:1]:
            lines = content.splitlines(True)
            for k in range(len(lines)):
                for garbage in GARBAGE:
                    self.read_sanely(b"".join(lines[:k] + [garbage] + lines[k + 1:]))

    def test_doubled_and_dropped_lines(self):
        for content in self.synthetic_files() + self.corpus_files():
            lines = content.splitlines(True)
            for k in range(len(lines)):
                self.read_sanely(b"".join(lines[:k + 1] + lines[k:]))
                self.read_sanely(b"".join(lines[:k] + lines[k + 1:]))


@unittest.skipUnless(helpers.corpus_files(), helpers.ABSENT % "all")
class MemoryTest(unittest.TestCase):

    def read_corpus(self, times):
        files = helpers.corpus_files()
        for _ in range(times):
            for path in files:
                drain(m.read(path))
                drain(m.read(path, readvalues=False, tally=set([4, 14])))
                stream = m.read(path)
                try:
                    next(stream)
                except Exception:
                    pass
                stream.close()

    def test_reading_the_corpus_200_times_does_not_grow(self):
        self.read_corpus(20)
        gc.collect()
        blocks = getattr(sys, "getallocatedblocks", lambda: 0)
        before, blocks_before = helpers.rss_kib(), blocks()
        self.read_corpus(200)
        gc.collect()
        after, blocks_after = helpers.rss_kib(), blocks()
        self.assertLess(after - before, 4096, "resident size grew from %d KiB to %d KiB" % (before, after))
        # 200 x 3 streams per file: any object left behind per stream shows here
        self.assertLess(blocks_after - blocks_before, 500, "allocated blocks grew from %d to %d"
                        % (blocks_before, blocks_after))


if __name__ == "__main__":
    unittest.main()
