"""Tallies read() passes over: MCNP's own layouts it documents as passed
over (matrix tables, cells under voxels) go quietly; those of MCNP-derived
codes are named in one FormatWarning at the end of the file; anything else
it passes over warns with FormatWarning, naming the file, the line and the
tally. No damaged file ends cleanly and quietly with
a tally lost: it warns, or it raises."""
from __future__ import print_function

import os
import re
import sys
import unittest
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import helpers  # noqa: E402
from helpers import HEAD6, cart_tally, meshtal, unsupported_tally  # noqa: E402

m = helpers.module()

# D1SUNED's cell-under-voxel form: the energy bin count on a line of its
# own, then per voxel an "INDEX ... ncel" row and the rows of its cells.
D1S_CUV = (" Mesh Tally Number        44\n"
           " This is a neutron cell-under-voxel mesh tally.\n"
           "\n"
           " Tally bin boundaries:\n"
           "    X direction:    -10.00      0.00     10.00\n"
           "    Y direction:    -10.00     10.00\n"
           "    Z direction:     -5.00      5.00\n"
           "    Energy bin number:    1\n"
           "    Energy bin boundaries: 0.00E+00 1.00E+36\n"
           "\n"
           "   INDEX         X         Y         Z    Volume   ncel\n"
           "       1    -5.000     0.000     0.000 2.00000E+03   1\n"
           "         7 1.00000\n"
           " 2.50000E-03\n"
           " 4.00000E-02\n"
           "       2     5.000     0.000     0.000 2.00000E+03   1\n"
           "         8 1.00000\n"
           " 1.50000E-03\n"
           " 5.00000E-02\n"
           "\n")

DERIVED = (" Mesh Tally Number        54\n"
           " This is a neutron mesh tally.\n"
           "\n"
           " Tally bin boundaries:\n"
           "    X direction:      0.00      1.00\n"
           "    Y direction:      0.00      1.00\n"
           "    Z direction:      0.00      1.00\n"
           "    Cells list:      0.001     10.002\n"
           "\n"
           "   Cell bin       X         Y         Z     Result     Rel Error\n"
           "          1     0.500     0.500     0.500 3.57625E-05 9.99500E-01\n"
           "          2     0.500     0.500     0.500 1.00000E-05 5.00000E-01\n"
           "\n")


def with_line(text, k, replace=None, insert=None, delete=False):
    """`text` with its k-th line (0-based) replaced, deleted, or with a line inserted before it."""
    lines = text.splitlines(True)
    if delete:
        del lines[k]
    elif insert is not None:
        lines[k:k] = [insert]
    else:
        lines[k] = replace
    return "".join(lines)


TWO = meshtal(HEAD6, [cart_tally(14), cart_tally(24, start=10)])
# line numbers (0-based) of tally 14's lines in TWO
T14_HEADING, T14_Y, T14_ENERGY, T14_VALUE_HEADER, T14_FIRST_ROW = 7, 9, 11, 13, 14

# Damaged files: (name, text, the tallies read() yields, the 1-based line and
# the start of the one warning after the file name), or None where read() raises
DAMAGED = [
    ("energy line damaged", with_line(TWO, T14_ENERGY, "    Enxrgy bin boundaries: 0.00E+00 1.00E+36\n"),
     [24], 12, "tally 14 passed over: its bin block holds 'Enxrgy bin boundaries: 0.00E+00 1.00E+36'"),
    ("bin line twice", with_line(TWO, T14_Y, insert="    Y direction:      0.00      1.00\n"),
     [24], 12, "tally 14 passed over: its bin block holds 'Z direction: -1.00 1.00'"),
    ("blank line inside the bin block", with_line(TWO, T14_Y, insert="\n"),
     [24], 12, "tally 14 passed over: its bin block holds 'Z direction: -1.00 1.00'"),
    ("heading line lost", with_line(TWO, T14_HEADING, delete=True),
     [24], 8, "tally 14 passed over: its bin block opens with 'X direction: 0.00 1.00 2.00'"),
    ("dash in the value header", with_line(TWO, T14_VALUE_HEADER, "        X - Y Z     Result     Rel Error\n"),
     [24], 14, "tally 14 passed over: its value block opens with 'X - Y Z Result Rel Error'"),
    ("value header lost: a row too few", with_line(TWO, T14_VALUE_HEADER, delete=True),
     [14, 24], 16, "tally 14 holds 1 value row where its bins announce 2"),
    ("a row twice", with_line(TWO, T14_FIRST_ROW, insert=TWO.splitlines(True)[T14_FIRST_ROW]), None, None, None),
    ("row glued to the next tally", with_line(TWO, T14_FIRST_ROW + 2, delete=True), None, None, None),
]


outcome = helpers.read_outcome


class PassedOverTest(helpers.TempDirMixin, unittest.TestCase):

    def test_damaged_files_warn_or_raise_never_end_quietly(self):
        for name, text, numbers, line, what in DAMAGED:
            path = self.write(text)
            for kwargs in ({}, {"readvalues": False}, {"tally": set([14, 24])}):
                got, messages, error = outcome(path, **kwargs)
                label = "%s %r: %r %r %r" % (name, kwargs, got, messages, error)
                if numbers is None:
                    self.assertIsNotNone(error, label)
                    continue
                self.assertIsNone(error, label)
                self.assertEqual(got, numbers, label)
                self.assertEqual(len(messages), 1, label)
                self.assertTrue(messages[0].startswith('"%s", line %d: %s' % (path, line, what)), label)

    def test_the_warning_can_be_made_an_error(self):
        path = self.write(DAMAGED[0][1])
        with warnings.catch_warnings():
            warnings.simplefilter("error", m.FormatWarning)
            stream = m.read(path)
            self.assertRaises(m.FormatWarning, next, stream)
            self.assertFalse(helpers.fds_on(path))

    def test_documented_layouts_pass_quietly(self):
        path = self.write(meshtal(HEAD6, [unsupported_tally(4), cart_tally(14)]))
        self.assertEqual(outcome(path), ([14], [], None))

    def test_derived_code_layouts_are_named_once_at_the_end(self):
        path = self.write(meshtal(HEAD6, [unsupported_tally(4), D1S_CUV, DERIVED, cart_tally(14)]))
        for kwargs in ({}, {"readvalues": False}, {"tally": 14}):
            self.assertEqual(outcome(path, **kwargs), ([14], ['"%s": tallies 44, 54 (derived-code layouts) passed over; '
                                                              'mesh.read reads them' % path], None))
        path = self.write(meshtal(HEAD6, [DERIVED]))
        self.assertEqual(outcome(path), ([], ['"%s": tally 54 (derived-code layout) passed over; mesh.read reads it'
                                              % path], None))

    def test_control_characters_are_escaped_in_the_warning(self):
        path = self.write(with_line(TWO, T14_ENERGY, "    Enxrgy bin\x1b[31m boundaries: 0.00E+00 1.00E+36\n"))
        numbers, messages, error = outcome(path)
        self.assertEqual((numbers, error), ([24], None))
        self.assertNotIn("\x1b", messages[0])
        self.assertIn("\\x1b[31m", messages[0])

    def test_one_warning_class_for_both_readers(self):
        from kuvo_splitters.meshtal import errors
        self.assertIs(m.FormatWarning, errors.FormatWarning)
        self.assertTrue(issubclass(m.FormatWarning, UserWarning))
        try:
            from kuvo_splitters.meshtal import mesh
        except ImportError:
            return
        self.assertIs(mesh.FormatWarning, m.FormatWarning)
        self.assertTrue(issubclass(mesh.FormatError, ValueError))


@unittest.skipUnless(helpers.corpus_files(), helpers.ABSENT % "all")
class CorpusPassedOverTest(unittest.TestCase):
    """Real D1SUNED files: the tallies in its own layouts are named in one
    warning at the end; the source importance meshes, which no documented
    layout covers, warn each."""

    @helpers.needs_real_files("F4Enix__meshtal_cuv", "F4Enix__meshtal_d1s_IVVS_FDR", "F4Enix__assembly_meshtal_test")
    def test_d1suned_files_name_what_they_pass_over(self):
        # one warning a file; no D1SUNED file gives fewer tallies without a word
        for name, numbers, listed in (("F4Enix__meshtal_cuv", [], "tally 44 (derived-code layout)"),
                                      ("F4Enix__meshtal_d1s_IVVS_FDR", [], "tallies 5004, 5014, 5024, 5034"),
                                      ("F4Enix__assembly_meshtal_test", [514, 3044], "tallies 44, 9044, 9944")):
            path = helpers.corpus_file(name)
            got, messages, error = outcome(path)
            self.assertEqual((got, error), (numbers, None), name)
            self.assertEqual(len(messages), 1, messages)
            self.assertTrue(messages[0].startswith('"%s": %s' % (path, listed)), messages)

    def test_source_importance_meshes_warn(self):
        path = helpers.real_file(self, "F4Enix__test_srcimp")
        with open(path) as f:
            count = len(re.findall(r"Mesh Tally Number", f.read()))
        numbers, messages, error = outcome(path)
        self.assertIsNone(error)
        self.assertEqual(len(numbers) + len(messages), count, messages)


if __name__ == "__main__":
    unittest.main()
