"""Real files with one thing changed, as read() reads them: every value stays
where its row says it belongs, or the stream raises before the tally is
handed out. Each case is a real file of the corpus (or a tally cut out of
one) with a row added, lost, cut, or a line changed; each ends in the right
error, or in the right records and warnings."""
from __future__ import print_function

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import helpers  # noqa: E402

m = helpers.module()


def corpus_text(name):
    with open(helpers.corpus_file(name), "rb") as f:
        return f.read().decode("ascii")


def line_index(lines, pattern, start=0):
    """The index of the first line from `start` on that matches `pattern`."""
    for k in range(start, len(lines)):
        if re.search(pattern, lines[k]):
            return k
    raise AssertionError("no line matches %r" % pattern)


def change(name, edit):
    """The corpus file `name` with `edit` applied to its list of lines."""
    lines = corpus_text(name).splitlines(True)
    edit(lines)
    return "".join(lines)


def duplicate_row(pattern):
    def edit(lines):
        k = line_index(lines, pattern)
        lines.insert(k, lines[k])
    return edit


def delete_rows(pattern, count=1):
    def edit(lines):
        k = line_index(lines, pattern)
        del lines[k:k + count]
    return edit


def add_field(pattern):
    def edit(lines):
        k = line_index(lines, pattern)
        lines[k] = lines[k].rstrip("\n") + " 1.00000E+00\n"
    return edit


def replace_in_row(pattern, old, new):
    def edit(lines):
        k = line_index(lines, pattern)
        lines[k] = lines[k].replace(old, new)
    return edit


def cut_inside_last_number(keep, tally_line, row_pattern):
    """The file up to the row matching `row_pattern` after `tally_line`,
    that row's last number cut to `keep` characters, no line end after."""
    def edit(lines):
        start = line_index(lines, tally_line)
        k = line_index(lines, row_pattern, start)
        row = lines[k].rstrip("\n")
        lines[k:] = [row[:row.rindex(" ") + 1 + keep]]
    return edit


def insert_before(pattern, text, start_pattern=None):
    def edit(lines):
        start = line_index(lines, start_pattern) if start_pattern else 0
        lines.insert(line_index(lines, pattern, start), text)
    return edit


def swap_rows(pattern, first, second):
    """Rows `first` and `second` after the row matching `pattern` (0: that row) change places."""
    def edit(lines):
        k = line_index(lines, pattern)
        lines[k + first], lines[k + second] = lines[k + second], lines[k + first]
    return edit


def x_fastest(pattern, nx, nz, groups):
    """A block of nx * nz rows a group (MCNP's order: z fastest) rewritten x
    fastest, as a hand-made file would write it, from the row matching `pattern`."""
    def edit(lines):
        k = line_index(lines, pattern)
        for g in range(groups):
            at = k + g * nx * nz
            block = lines[at:at + nx * nz]
            lines[at:at + nx * nz] = [block[i * nz + l] for l in range(nz) for i in range(nx)]
    return edit


def squeeze_blank_runs(text):
    """What `cat -s` makes of a file: every run of blank lines one line."""
    return re.sub(r"\n\n+", "\n\n", text)


VV = "F4Enix__meshtal_rect_VV"          # MCNP 6: one voxel, energies 0.1, 20 MeV and Total (wider rows)
PYNE = "pyne__meshtal_2x2x1"             # MCNP 5: 4 voxels, 2 energies and Total; the file's only tally
ASSEMBLY = "F4Enix__assembly_meshtal_test"  # D1SUNED: tally 514 of one row, matrix and derived layouts
CART = "F4Enix__meshtally_cart"          # one tally of one energy bin

# (name, text, readvalues, tallies yielded, error type, start of the error's
# message after the file name; None: no error)
CASES = [
    # a row too many raises before the tally is handed out, also at the end of the file
    ("a row twice, the tally ends the file", lambda: change(PYNE, duplicate_row(r"^   Total .* 1\.500 1\.56677")),
     True, [], ValueError, ": tally 4 holds 13 value rows where its bins announce 12"),
    ("a row twice in the middle of the file", lambda: change(VV, duplicate_row(r"^    Total     1415\.000")),
     True, [54], ValueError, ": tally 64 holds 4 value rows where its bins announce 3"),
    ("a row twice, values not read", lambda: change(PYNE, duplicate_row(r"^   Total .* 1\.500 1\.56677")),
     False, [], ValueError, ": tally 4 holds 13 value rows where its bins announce 12"),
    # an energy group lost: the rows' labels tell where the values belong
    ("an energy group lost", lambda: change(PYNE, delete_rows(r"^  2\.000E-01    -1\.500     0\.000    -1\.500", 4)),
     True, [], ValueError, ", line 19: tally 4: the row is for energy Total; its place in the block is energy 2.000E-01"),
    ("an energy group lost, values not read",
     lambda: change(PYNE, delete_rows(r"^  2\.000E-01    -1\.500     0\.000    -1\.500", 4)),
     False, [], ValueError, ", line 19: tally 4: the row is for energy Total; its place in the block is energy 2.000E-01"),
    # a row lost inside a group: where values are read, the next row's
    # coordinates tell; without them, the label where the group ends
    ("a row lost inside the first group", lambda: change(PYNE, delete_rows(r"^  1\.000E-01     1\.500     0\.000    -1\.500")),
     True, [], ValueError, ", line 17: tally 4: the row is for x 1.500, y 0.000, z 1.500; "
                           "its place in the block is x 1.500, y 0.000, z -1.500"),
    ("a row lost inside the first group, values not read",
     lambda: change(PYNE, delete_rows(r"^  1\.000E-01     1\.500     0\.000    -1\.500")),
     False, [], ValueError, ", line 18: tally 4: the row is for energy 2.000E-01; its place in the block is energy 1.000E-01"),
    # rows in another order than MCNP's: the coordinates name another cell
    ("rows x fastest (a hand-made file)", lambda: change(PYNE, x_fastest(r"^  1\.000E-01    -1\.500", 2, 2, 3)),
     True, [], ValueError, ", line 16: tally 4: the row is for x 1.500, y 0.000, z -1.500; "
                           "its place in the block is x -1.500, y 0.000, z 1.500"),
    ("two rows swapped inside the second energy group",
     lambda: change(PYNE, swap_rows(r"^  2\.000E-01    -1\.500     0\.000     1\.500", 0, 2)),
     True, [], ValueError, ", line 20: tally 4: the row is for x 1.500, y 0.000, z 1.500; "
                           "its place in the block is x -1.500, y 0.000, z 1.500"),
    ("rows swapped, values not read: no value is handed out",
     lambda: change(PYNE, swap_rows(r"^  2\.000E-01    -1\.500     0\.000     1\.500", 0, 2)), False, [4], None, None),
    # a coordinate changed in one row of a cylinder mesh: at a bin's first
    # row (against its centre) and far into the block (against its first row)
    ("theta of the second row changed (cylinder)",
     lambda: change("F4Enix__meshtal_cyl", replace_in_row(r"^      8\.333     2\.500     0\.150", "0.150", "0.250")),
     True, [], ValueError, ", line 17: tally 4: the row is for r 8.333, z 2.500, theta 0.250; "
                           "its place in the block is r 8.333, z 2.500, theta 0.150"),
    ("z of a row far into the block changed (cylinder)",
     lambda: change("F4Enix__meshtal_cyl", replace_in_row(r"^      8\.333    22\.500     0\.650", "22.500", "27.500")),
     True, [], ValueError, ", line 62: tally 4: the row is for r 8.333, z 27.500, theta 0.650; "
                           "its place in the block is r 8.333, z 22.500, theta 0.650"),
    ("one voxel: the 20 MeV row lost", lambda: change(VV, delete_rows(r"^  2\.000E\+01  1220\.000")),
     True, [], ValueError, ", line 17: tally 54: the row is for energy Total; its place in the block is energy 2.000E+01"),
    # a field too many would be read by position
    ("a field too many", lambda: change(PYNE, add_field(r"^  2\.000E-01     1\.500     0\.000     1\.500")),
     True, [], ValueError, ", line 22: tally 4: the row holds 7 fields where the value header has 6 columns"),
    ("two columns run together, the row as long as the others",
     lambda: change("mcnptools__meshtal", replace_in_row(r"^     -8\.000    -4\.000     0\.000", "-4.000     0.000",
                                                         "-4.000000000.000")),
     True, [], ValueError, ", line 22: tally 14: the row holds 4 fields where the value header has 5 columns"),
    ("a field too many, values not read: no value is handed out",
     lambda: change(PYNE, add_field(r"^  2\.000E-01     1\.500     0\.000     1\.500")), False, [4], None, None),
    # cuts inside the last number, where no row before can be compared
    ("one-row tally cut to 3.5", lambda: change(ASSEMBLY, cut_inside_last_number(3, r"Number +514$", r"^  1\.000E\+36")),
     True, [], EOFError, "tally 514 ends inside row 1 of 1"),
    ("one-row tally cut, values not read",
     lambda: change(ASSEMBLY, cut_inside_last_number(3, r"Number +514$", r"^  1\.000E\+36")),
     False, [], EOFError, "tally 514 ends inside row 1 of 1"),
    ("one-row tally whole without its line end",
     lambda: change(ASSEMBLY, cut_inside_last_number(11, r"Number +514$", r"^  1\.000E\+36")),
     True, [514], None, None),
    ("Total row cut by one byte", lambda: change(VV, cut_inside_last_number(10, r"Number +54$", r"^    Total")),
     True, [], EOFError, "tally 54 ends inside row 3 of 3"),
    ("Total row cut by one byte, values not read",
     lambda: change(VV, cut_inside_last_number(10, r"Number +54$", r"^    Total")),
     False, [], EOFError, "tally 54 ends inside row 3 of 3"),
    ("second tally cut inside its only Total row",
     lambda: change(VV, cut_inside_last_number(4, r"Number +64$", r"^    Total")),
     True, [54], EOFError, "tally 64 ends inside row 3 of 3"),
    # a stray group line before a block of columns
    ("stray Energy Bin line", lambda: change(VV, insert_before(r"^   Energy ", "Energy Bin:  0.00E+00 - 2.00E+01 MeV\n\n",
                                                              r"Number +64$")),
     True, [54, 84, 94, 104], None, None),
]


outcome = helpers.read_outcome


# F4Enix's files (EUPL-1.2) do not travel with the repository
@helpers.needs_real_files("F4Enix__meshtal_rect_VV", "F4Enix__assembly_meshtal_test", "F4Enix__meshtally_cart",
                          "F4Enix__meshtal_cyl")
class DamagedRealFilesTest(helpers.TempDirMixin, unittest.TestCase):

    def test_each_damage_ends_in_its_error_or_its_records(self):
        for name, make, readvalues, numbers, error_type, message in CASES:
            path = self.write(make())
            got, warned, error = outcome(path, readvalues=readvalues)
            label = "%s: %r %r %r" % (name, got, warned, error)
            self.assertEqual(got, numbers, label)
            if error_type is None:
                self.assertIsNone(error, label)
            else:
                self.assertIs(type(error), error_type, label)
                expected = message if error_type is EOFError else '"%s"%s' % (path, message)
                self.assertEqual(str(error), expected, label)
            self.assertEqual(helpers.fds_on(path), 0)

    def test_the_records_before_the_damage_are_the_whole_file_s(self):
        whole = dict((r[6][0], r) for r in m.read(helpers.corpus_file(VV)))
        path = self.write(change(VV, duplicate_row(r"^    Total     1415\.000")))
        stream = m.read(path)
        self.assertEqual(next(stream), whole[54])
        self.assertRaises(ValueError, next, stream)

    def test_stray_group_line_warns_for_its_tally_and_loses_no_other(self):
        path = self.write(change(VV, insert_before(r"^   Energy ", "Energy Bin:  0.00E+00 - 2.00E+01 MeV\n\n",
                                                   r"Number +64$")))
        got, warned, error = outcome(path)
        self.assertEqual(len(warned), 1, warned)
        self.assertTrue(re.match(r'"%s", line \d+: tally 64 passed over: its value block opens with '
                                 r"'Energy Bin: 0.00E\+00 - 2.00E\+01 MeV' before the column header of line \d+$"
                                 % re.escape(path), warned[0]), warned)

    def test_every_cut_inside_the_last_row_of_a_one_row_tally_raises(self):
        text = corpus_text(ASSEMBLY)
        start = text.index("  1.000E+36    -6.500")
        end = text.index("\n", start)
        for k in range(start + 1, end):
            path = self.write(text[:k])
            got, warned, error = outcome(path)
            whole = text[k - 1] != " " and (k == end or text[k] == " ") and len(text[start:k].split()) == 6
            if whole:
                self.assertEqual((got, error), ([514], None), repr(text[start:k]))
            else:
                self.assertEqual((got, type(error)), ([], EOFError), repr(text[start:k]))

    def test_squeezed_blank_lines_and_tab_lines_lose_no_tally(self):
        # the matrix tallies 1044 and 2044 end at the next tally, however
        # few blank lines part them
        text = corpus_text(ASSEMBLY)
        for variant in (squeeze_blank_runs(text), text.replace("\n\n", "\n\t\n")):
            got, warned, error = outcome(self.write(variant))
            self.assertEqual((got, error), ([514, 3044], None))
            self.assertEqual(len(warned), 1, warned)
            self.assertIn("tallies 44, 9044, 9944 (derived-code layouts) passed over; mesh.read reads them",
                          warned[0])

    def test_whole_files_read_as_before(self):
        # the rows of every real file stand in their places: no error, no warning
        for name in (VV, PYNE, CART, "mcnptools__meshtal", "pyne__mcnp_meshtal_multiple_meshtal.txt",
                     "F4Enix__meshtal_cyl", "mckit-meshes__with_negatives.m"):
            for readvalues in (True, False):
                got, warned, error = outcome(helpers.corpus_file(name), readvalues=readvalues)
                self.assertEqual((warned, error), ([], None), name)
                self.assertTrue(got, name)


class DamagedSmallFilesTest(helpers.TempDirMixin, unittest.TestCase):
    """The same damage in the time column and the wider table of a
    cylinder: the fixtures of helpers, in MCNP's layout."""

    TIME = (helpers.HEAD6 + "\n"
            " Mesh Tally Number        34\n neutron  mesh tally.\n\n"
            " Tally bin boundaries:\n"
            "    X direction:     -1.00      1.00\n"
            "    Y direction:     -1.00      1.00\n"
            "    Z direction:     -1.00      0.00      1.00\n"
            "    Time bin boundaries:  -1.00E+36 0.00E+00 1.00E+01\n"
            "    Energy bin boundaries: 0.00E+00 1.00E+36\n\n"
            "      Time         X         Y         Z     Result     Rel Error\n"
            "  0.000E+00     0.000     0.000    -0.500 1.00000E+00 1.00000E-01\n"
            "  0.000E+00     0.000     0.000     0.500 2.00000E+00 2.00000E-01\n"
            "  1.000E+01     0.000     0.000    -0.500 3.00000E+00 3.00000E-01\n"
            "  1.000E+01     0.000     0.000     0.500 4.00000E+00 4.00000E-01\n"
            "    Total       0.000     0.000    -0.500 5.00000E+00 5.00000E-01\n"
            "    Total       0.000     0.000     0.500 6.00000E+00 6.00000E-01\n\n")

    def test_time_column(self):
        (rec,) = m.read(self.write(self.TIME))
        self.assertEqual((rec[2], rec[1][4]), ("eTxyz", (5.0, 0.5)))
        swapped = self.TIME.replace("  1.000E+01     0.000     0.000     0.500", "  0.000E+00     0.000     0.000     0.500")
        got, warned, error = outcome(self.write(swapped))
        self.assertEqual(str(error).split(": ", 1)[1],
                         "tally 34: the row is for time 0.000E+00; its place in the block is time 1.000E+01")

    def test_cylinder_rows_with_volumes(self):
        text = helpers.meshtal(helpers.HEAD6, [helpers.cyl_tally_v6(4)])
        self.assertEqual(outcome(self.write(text))[2], None)
        got, warned, error = outcome(self.write(text.replace("1.30899E+02\n", "1.30899E+02 7\n")))
        self.assertIn("tally 4: the row holds 8 fields where the value header has 7 columns", str(error))
        cut = text.rstrip("\n")
        for k, kind in ((1, None), (2, EOFError), (5, EOFError)):
            got, warned, error = outcome(self.write(cut[:len(cut) - k + 1]))
            self.assertEqual(type(error) if error else None, kind, (k, error))


if __name__ == "__main__":
    unittest.main()
