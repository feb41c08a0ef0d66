"""Real meshtal files (../shared/corpus, else tests/data/real): every file
and every fragment (behind a run header) is read to its end, in records of
the documented shape or an interpreter exception, with the file closed, and
the same whether values are stored or tallies selected. Files in the plain
layout give the records of the documented reading, both through the stream's
own reading and through the file object; three are also checked against the
numbers of their own rows."""
from __future__ import print_function

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import helpers  # noqa: E402
from helpers import canon, canon_outcome, drain, fds_on, rebound  # noqa: E402

m = helpers.module()

FILES = helpers.corpus_files()
FRAGMENTS = helpers.corpus_fragments()
HEADER = ("mcnp   version 6     ld=05/08/13  probid =  01/01/20 00:00:00 \n"
          " fragment read behind a run header\n"
          " Number of histories used for normalizing tallies =        100000.00\n")


def value_blocks(path):
    """The value rows of a file, straight from its text: for every header
    line holding the words Result and Rel Error, the rows after it up to the
    next blank line, as (result, error) floats taken at the columns that
    follow the energy and coordinate columns."""
    blocks = []
    with open(path) as f:
        lines = list(f)
    for k, line in enumerate(lines):
        words = line.split()
        if "Result" in words and "Rel" in words:
            at = words.index("Result")
            rows = []
            for row in lines[k + 1:]:
                tokens = row.split()
                if not tokens:
                    break
                rows.append((float(tokens[at]), float(tokens[at + 1])))
            blocks.append(tuple(rows))
    return blocks


# Files in the layout that the three-line reading describes: run header,
# tally header of number, particle and comment lines, column-layout values.
PLAIN_LAYOUT = ["DAGMC_example__meshtal", "F4Enix__meshtal_CUBE_ONES", "F4Enix__meshtal_cyl",
                "F4Enix__meshtal_transform", "F4Enix__meshtally_cart", "mcnptools__example_meshtal.mcnp.meshtal",
                "pyne__mcnp_meshtal_multiple_meshtal.txt", "pyne__mcnp_meshtal_single_meshtal.txt",
                "pyne__meshtal_2x2x1", "pyne__r2s_examples__meshtal"]


def without_line(outcome):
    records, error = outcome
    if error:
        error = (error[0], re.sub(r", line \d+:", ", line N:", str(error[1])))
    return records, error


@unittest.skipUnless(FILES, helpers.ABSENT % "all")
class CorpusTest(helpers.TempDirMixin, unittest.TestCase):

    def read_all_ways(self, path):
        """Reads the file in full, without values, and tally by tally; the
        three readings agree, and each ends in records of the documented shape
        or an interpreter exception, with the file closed."""
        got = drain(m.read(path))
        self.assertEqual(fds_on(path), 0, path)
        helpers.check_outcome(self, got, path)
        records, error = got
        bare = drain(m.read(path, readvalues=False))
        self.assertEqual(fds_on(path), 0, path)
        expected = [r[:1] + ((None, None),) + r[2:] for r in records]
        if error and re.search(r"the row is for (x|y|z|r|theta) ", str(error[1])):
            # coordinates are checked where values are read: without values
            # the tallies are handed out, the ones before the error alike
            self.assertEqual(canon_outcome((bare[0][:len(expected)], None)), canon_outcome((expected, None)), path)
        else:
            self.assertEqual(canon_outcome(bare), canon_outcome((expected, error)), path)
        for n in sorted(set(r[6][0] for r in records)):
            alone = drain(m.read(path, tally=n))
            self.assertEqual(canon_outcome(alone), canon_outcome(([r for r in records if r[6][0] == n], error)),
                             "%s, tally %d" % (path, n))
        return got

    def same_as_reference(self, path):
        """For a file in the plain layout: the records and ending of the
        documented reading, both through the stream's own reading of its file
        and through the file object."""
        expected = canon_outcome(helpers.reference_outcome(path))
        self.assertEqual(canon_outcome(drain(m.read(path))), expected, path)
        with rebound(m, _read_tally_head=helpers.passthrough(m._read_tally_head)):
            # the lines a rebound reader took are not counted in messages
            self.assertEqual(without_line(canon_outcome(drain(m.read(path)))), without_line(expected), path)
        self.assertEqual(fds_on(path), 0, path)

    def test_every_file(self):
        outcomes = {}
        for path in FILES:
            records, error = self.read_all_ways(path)
            outcomes[os.path.basename(path)] = (len(records), error and error[0].__name__)
        if "DAGMC_example__meshtal" in outcomes:  # a run header and no tally
            self.assertEqual(outcomes["DAGMC_example__meshtal"], (0, None))
        self.assertEqual(outcomes["pyne__meshtal_2x2x1"], (1, None))

    def test_files_in_the_plain_layout(self):
        here = [name for name in PLAIN_LAYOUT if helpers.has_real_files(name)]
        self.assertTrue(here, helpers.ABSENT % "all")
        for name in here:
            self.same_as_reference(helpers.corpus_file(name))

    @helpers.needs_full_corpus
    def test_every_fragment_behind_a_run_header(self):
        self.assertTrue(FRAGMENTS)
        for fragment in FRAGMENTS:
            with open(fragment, "rb") as f:
                body = f.read()
            path = self.write(helpers.to_bytes(HEADER) + b"\n" + body, os.path.basename(fragment))
            self.read_all_ways(path)

    def check_file(self, name, tallies, h, bins, first, last, nps):
        path = helpers.real_file(self, name)
        records, error = self.read_all_ways(path)
        self.same_as_reference(path)
        self.assertIsNone(error)
        self.assertEqual([r[6][0] for r in records], tallies)
        self.assertEqual([r[2] for r in records], h)
        blocks = value_blocks(path)
        self.assertEqual(len(blocks), len(records))
        for record, block in zip(records, blocks):
            self.assertEqual(canon(record[1]), canon(block))
            size = 1
            for letter in record[2]:
                size *= len(record[0][letter]) - 1
            self.assertEqual(len(record[1]), size)
            self.assertEqual(record[5], nps)
            self.assertIs(type(record[5]), int)
        for key, value in bins.items():
            self.assertEqual(records[0][0][key], value, key)
        self.assertEqual((records[0][1][0], records[-1][1][-1]), (first, last))
        return records

    def test_pyne_2x2x1(self):
        records = self.check_file("pyne__meshtal_2x2x1", [4], ["exyz"],
                                  {"x": (-3.0, 0.0, 3.0), "y": (-3.0, 3.0), "z": (-3.0, 0.0, 3.0),
                                   "e": (0.0, 0.1, 0.2, "t")},
                                  (6.93088e-07, 9.67452e-02), (1.56677e-06, 5.98742e-02), 7661196)
        self.assertEqual(sorted(records[0][0]), ["e", "x", "y", "z"])
        self.assertEqual(records[0][6], (4, "neutron", ""))
        self.assertEqual(len(records[0][1]), 12)

    def test_f4enix_cylinders(self):
        records = self.check_file("F4Enix__meshtal_cyl", [4, 14, 24, 124], ["erzt", "erzt", "erzt", "exyz"],
                                  {"o": [-50.0, -50.0, -50.0], "a": [1.0, 0.0, 0.0], "d": [0.0, 0.0, 1.0],
                                   "r": (0.0, 16.67, 33.33, 50.0), "e": (0.0, 1e36)},
                                  (0.0, 0.0), (0.0, 0.0), 1)
        self.assertEqual(len(records[0][0]["t"]), 11)
        self.assertEqual([len(r[1]) for r in records], [300, 300, 300, 27])

    def test_mcnptools_example(self):
        records = self.check_file("mcnptools__example_meshtal.mcnp.meshtal", [4], ["exyz"],
                                  {"x": (-3.0, -2.0, -1.0, 0.0, 1.0, 2.0, 3.0), "e": (0.0, 1e36)},
                                  (3.83157e-03, 3.99477e-02), (3.97692e-03, 4.02076e-02), 100000)
        self.assertEqual(len(records[0][1]), 216)
        self.assertEqual(records[0][3], "mcnp   version 6     ld=11/21/16  probid =  09/26/17 16:31:20 \n")


if __name__ == "__main__":
    unittest.main()
