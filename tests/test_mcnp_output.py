"""What MCNP really writes, read on the stream's own file: each case is a few
lines cut out of a real file of the corpus (named in the case)."""
import os
import sys
import shutil
import tempfile
import unittest
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import helpers  # noqa: E402
from helpers import module as meshtal  # noqa: E402

RUN = ("mcnp   version 6     ld=02/20/18  probid =  11/19/21 16:37:23 \n"
       " ITER with WCLL TBM benchmark in 1D cylindrical geometry, 23/01/2020\n"
       " Number of histories used for normalizing tallies =      10000000.00\n"
       "\n")

BINS_XYZ = (" Tally bin boundaries:\n"
            "    X direction:    -10.00     -6.00\n"
            "    Y direction:    -10.00     -6.00\n"
            "    Z direction:    -10.00     -6.00\n")

# F4Enix 1D_mesh: the FC comment stands before the particle line.
COMMENT_FIRST = (RUN +
                 " Mesh Tally Number       214\n"
                 "     FMESH Neutron Heating [MeV/cc/n_s]        \n"
                 " neutron  mesh tally.\n"
                 "\n" + BINS_XYZ +
                 "    Energy bin boundaries: 0.00E+00 1.00E+02\n"
                 "\n"
                 "        X         Y         Z     Result     Rel Error\n"
                 "     -8.000    -8.000    -8.000 4.95256E-10 4.41531E-04\n"
                 "\n")

# F4Enix assembly_meshtal_test: modifier lines after the particle line.
MODIFIERS = (RUN +
             " Mesh Tally Number        44\n"
             "decay photon   mesh tally.\n"
             " This mesh tally is modified by a dose response function.\n"
             " Energy binning is used as user bin.\n"
             "\n" + BINS_XYZ +
             "    Energy bin boundaries: 1.00E-03 1.00E+36\n"
             "\n"
             "   Energy         X         Y         Z     Result     Rel Error\n"
             "  1.000E+36    -8.000    -8.000    -8.000 1.17565E-04 9.56042E-02\n"
             "\n")

# mcnptools meshtal: time bins, with and without an energy column.
TIME_BINS = (RUN +
             " Mesh Tally Number        34\n"
             " neutron  mesh tally.\n"
             "\n" + BINS_XYZ +
             "    Time bin boundaries:  -1.00E+36 0.00E+00 1.00E+01\n"
             "    Energy bin boundaries: 0.00E+00 1.00E+36\n"
             "\n"
             "      Time         X         Y         Z     Result     Rel Error\n"
             "  0.000E+00    -8.000    -8.000    -8.000 1.00000E+00 2.00000E-01\n"
             "  1.000E+01    -8.000    -8.000    -8.000 3.00000E+00 4.00000E-01\n"
             "    Total      -8.000    -8.000    -8.000 5.00000E+00 6.00000E-01\n"
             "\n"
             " Mesh Tally Number        44\n"
             " neutron  mesh tally.\n"
             "\n" + BINS_XYZ +
             "    Time bin boundaries:  -1.00E+36 0.00E+00\n"
             "    Energy bin boundaries: 0.00E+00 1.00E-09 1.00E+03\n"
             "\n"
             "   Energy     Time          X         Y         Z     Result     Rel Error     Volume    Rslt * Vol\n"
             "  1.000E-09  0.000E+00   -8.000    -8.000    -8.000 7.00000E+00 8.00000E-01 6.40000E+01 0.00000E+00\n"
             "  1.000E+03  0.000E+00   -8.000    -8.000    -8.000 9.00000E+00 1.00000E-01 6.40000E+01 0.00000E+00\n"
             "   Total     0.000E+00   -8.000    -8.000    -8.000 1.10000E+01 1.20000E-01 6.40000E+01 0.00000E+00\n")

# F4Enix 1D_mesh_no_code: no identification line.
SHORT_HEAD = (" Port Cell naked L1 level\n"
              " Number of histories used for normalizing tallies =     500000000.00\n"
              "\n"
              " Mesh Tally Number       214\n"
              " neutron  mesh tally.\n"
              "\n" + BINS_XYZ +
              "    Energy bin boundaries: 0.00E+00 1.00E+02\n"
              "\n"
              "        X         Y         Z     Result     Rel Error\n"
              "     -8.000    -8.000    -8.000 4.95256E-10 4.41531E-04\n")

# mckit-meshes with_negatives: a negative result glued to the Z column;
# Fortran exponents without the E.
NUMBERS = (RUN +
           "  Mesh Tally Number   1355114\n"
           " This is a neutron mesh tally.\n"
           "\n" + BINS_XYZ.replace("Z direction:    -10.00     -6.00", "Z direction:    -10.00     -6.00     -2.00") +
           "    Energy bin boundaries: 0.00E+00 5.00E+01\n"
           "\n"
           "   Energy         X         Y         Z     Result     Rel Error\n"
           "  5.000E+01    -8.000    -8.000    -8.000-1.33037E-04 1.48094E+00\n"
           "  5.000E+01    -8.000    -8.000    -4.000 2.50000-113 1.0+100\n"
           "\n")

# repositony fmesh_314 and fmesh_604: matrix layout with several groups, and
# cells under voxels; both are passed over and the next tally is read.
NEXT_TALLY = (" Mesh Tally Number        24\n"
              " This is a photon mesh tally.\n"
              "\n" + BINS_XYZ +
              "    Energy bin boundaries: 0.00E+00 1.00E+02\n"
              "\n"
              "        X         Y         Z     Result     Rel Error\n"
              "     -8.000    -8.000    -8.000 1.50000E+00 2.50000E-01\n")
MATRIX = (RUN +
          " Mesh Tally Number       314\n"
          "     IJ format, rectangular, multi group\n"
          " neutron  mesh tally.\n"
          "\n" + BINS_XYZ +
          "    Time bin boundaries:  -1.00E+36 1.00E+05 1.00E+15\n"
          "    Energy bin boundaries: 0.00E+00 1.00E+00\n"
          "\n"
          "Energy Bin:  0.00E+00 - 1.00E+00 MeV\n"
          "\n\n"
          "Time Bin: -1.00E+36 - 1.00E+05 shakes\n"
          "\n"
          "  Z bin:     -10.00   -    -6.00\n"
          "\n"
          "     Tally Results:  X (across) by Y (down)\n"
          "                -8.00\n"
          "        -8.00 1.00000e+00\n"
          "\n"
          "     Relative Errors\n"
          "                -8.00\n"
          "        -8.00 0.07600\n"
          "\n\n\n"
          "Total Time Bin\n"
          "\n"
          "  Z bin:     -10.00   -    -6.00\n"
          "\n"
          "     Tally Results:  X (across) by Y (down)\n"
          "                -8.00\n"
          "        -8.00 2.00000e+00\n"
          "\n\n\n" + NEXT_TALLY)
VOXELS = (RUN +
          " Mesh Tally Number       604\n"
          "     CuV format, rectangular, single group, voidoff=yes\n"
          " neutron  mesh tally.\n"
          "\n" + BINS_XYZ +
          "    Energy bin boundaries: 0.00E+00 1.00E+36\n"
          "Void_Record=off\n"
          "Number_of_material_cells_per_voxel (loop x,y,z)\n"
          "     1\n"
          "\n"
          "         Cell         Mat        Density     Volume       X         Y         Z     Result     Rel Error\n"
          "           11           1 1.00000E-01 3.28619E+01    -8.000    -8.000    -8.000 1.78788E-03 7.15132E-03\n"
          "\n" + NEXT_TALLY)

# F4Enix assembly_meshtal_test (written by D1SUNED): nuclide and cell bins in
# place of the energy line, and value headers with such columns.
DERIVED_HEAD = (" Mesh Tally Number        44\n"
                "decay photon   mesh tally.\n"
                " This mesh tally is modified by a dose response function.\n"
                " Energy binning is used as user bin.\n"
                "\n" + BINS_XYZ)
DERIVED_ROWS = ("\n"
                "   Nuclide bin    X         Y         Z     Result     Rel Error\n"
                "          1    -8.000    -8.000    -8.000 3.57625E-05 9.99500E-01\n"
                "    Total      -8.000    -8.000    -8.000 4.65861E-05 7.09288E-01\n"
                "\n")
DERIVED = [
    # a nuclide list where the energy line stands
    RUN + DERIVED_HEAD + "    Daughter Nuclides list:     0.001 26059.002\n" + DERIVED_ROWS + NEXT_TALLY,
    # a cell list
    RUN + DERIVED_HEAD + "    Cells list:      0.001     10.002\n" +
    DERIVED_ROWS.replace("Nuclide bin", "Cell bin   ") + NEXT_TALLY,
    # decay times before the energy line
    RUN + DERIVED_HEAD + "    Decay times:  1.00E+03 1.00E+05\n    Energy bin boundaries: 0.00E+00 1.00E+36\n" +
    DERIVED_ROWS + NEXT_TALLY,
    # the energy line as usual, a nuclide column in the values
    RUN + DERIVED_HEAD + "    Energy bin boundaries: 0.00E+00 1.00E+36\n" + DERIVED_ROWS + NEXT_TALLY,
]


class McnpOutputTest(unittest.TestCase):
    def setUp(self):
        self.m = meshtal()
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def records(self, text):
        """The records of `text` as a file; its FormatWarnings in self.warned."""
        path = os.path.join(self.tmp, "meshtal")
        with open(path, "w") as f:
            f.write(text)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            records = list(self.m.read(path))
        self.warned = [str(w.message) for w in caught if issubclass(w.category, self.m.FormatWarning)]
        return records

    def test_comment_before_particle_line(self):
        (rec,) = self.records(COMMENT_FIRST)
        self.assertEqual(rec[6], (214, "neutron", "     FMESH Neutron Heating [MeV/cc/n_s]        "))
        self.assertEqual(rec[1], ((4.95256e-10, 4.41531e-04),))

    def test_modifier_lines_after_particle_line(self):
        (rec,) = self.records(MODIFIERS)
        self.assertEqual(rec[6], (44, "photon", " This mesh tally is modified by a dose response function."))
        self.assertEqual(rec[0]["e"], (1.0e-03, 1.0e+36))
        self.assertEqual(rec[1], ((1.17565e-04, 9.56042e-02),))

    def test_time_bins(self):
        first, second = self.records(TIME_BINS)
        self.assertEqual(first[0]["T"], (-1.0e36, 0.0, 10.0, "t"))
        self.assertEqual(first[0]["e"], (0.0, 1.0e36))
        self.assertEqual(first[2], "eTxyz")
        self.assertEqual(first[1], ((1.0, 0.2), (3.0, 0.4), (5.0, 0.6)))
        self.assertEqual(second[0]["T"], (-1.0e36, 0.0))
        self.assertEqual(second[0]["e"], (0.0, 1.0e-09, 1.0e03, "t"))
        self.assertEqual(second[2], "eTxyz")
        self.assertEqual(second[1], ((7.0, 0.8), (9.0, 0.1), (11.0, 0.12)))

    def test_run_header_without_identification_line(self):
        (rec,) = self.records(SHORT_HEAD)
        self.assertEqual(rec[3:6], ("", " Port Cell naked L1 level\n", 500000000))
        self.assertEqual(self.m._get_version(rec[3]), 0)
        self.assertEqual(rec[6], (214, "neutron", ""))

    def test_glued_and_fortran_numbers(self):
        (rec,) = self.records(NUMBERS)
        self.assertEqual(rec[1], ((-1.33037e-04, 1.48094), (2.5e-113, 1.0e100)))
        self.assertEqual(self.m._read_tally_vals(iter(["X Y Z Result Rel Error\n", "1 2 3-4.5 0.5\n"]), None),
                         ("exyz", ((-4.5, 0.5),)))

    def test_matrix_voxel_and_derived_layouts_are_passed_over(self):
        # passed over whole: the tally after them is read
        for text in [MATRIX, VOXELS] + DERIVED:
            recs = self.records(text)
            self.assertEqual([r[6] for r in recs], [(24, "photon", "")], text)
            self.assertEqual(recs[0][1], ((1.5, 0.25),))
            # MCNP's own layouts pass quietly; the derived codes' are named once
            if text in DERIVED:
                self.assertEqual(len(self.warned), 1, self.warned)
                self.assertIn("(derived-code layout) passed over; mesh.read reads it", self.warned[0])
            else:
                self.assertEqual(self.warned, [], text)

    def test_records_the_same_with_the_run_header_reader_rebound(self):
        # A rebound reader gets the file itself; the module's own readers go
        # on reading it, with the same records as before. (The short run
        # header needs the look-ahead of _read_head itself, which a call from
        # Python never has; the readers of the later blocks need theirs for
        # the layouts above, so only _read_head is rebound.)
        for text in [COMMENT_FIRST, MODIFIERS, TIME_BINS, NUMBERS, MATRIX, VOXELS] + DERIVED:
            expected = self.records(text)
            with helpers.rebound(self.m, _read_head=helpers.passthrough(self.m._read_head)):
                self.assertEqual(self.records(text), expected)
            for name in helpers.READER_NAMES:
                self.assertEqual(getattr(self.m, name).__module__, "kuvo_splitters.meshtal.meshtal", name)


class CallerLineSourceTest(unittest.TestCase):
    """Called with a caller's own lines, the readers take exactly the lines of
    the three-line layouts: no look-ahead."""

    def setUp(self):
        self.m = meshtal()

    def test_tally_head_takes_three_lines(self):
        fi = iter(COMMENT_FIRST.splitlines(True)[4:])
        self.assertEqual(self.m._read_tally_head(fi, None),
                         (214, "unknown", " neutron  mesh tally."))
        self.assertEqual(next(fi), "\n")

    def test_bins_take_the_time_line_as_energy_line(self):
        lines = TIME_BINS.splitlines(True)
        start = lines.index(" Tally bin boundaries:\n")
        fi = iter(lines[start:])
        bins = self.m._read_tally_bins(fi, None, 6)
        self.assertEqual(bins["e"], (-1.0e36, 0.0, 10.0, "t"))
        self.assertNotIn("T", bins)
        self.assertEqual(next(fi), "    Energy bin boundaries: 0.00E+00 1.00E+36\n")

    def test_short_run_header_is_read_as_three_lines(self):
        fi = iter(SHORT_HEAD.splitlines(True))
        self.assertRaises(IndexError, self.m._read_head, fi)


if __name__ == "__main__":
    unittest.main()
