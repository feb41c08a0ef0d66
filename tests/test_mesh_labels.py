"""mesh.read places every value where its row's own labels say, and raises
where they say something else: real files with one line lost, doubled,
moved or cut end in the right error (file, line, tally, what the row says
against its place) or in the right values, never in a value under another
cell's labels.

The damaged files are made here from the real ones in ../shared/corpus (a
table of cases: the file, the change, the outcome); the hand-made ones
(rows in another order, D1SUNED's nuclides and decay times) encode each
cell in its value, so that a value under the wrong labels shows.
"""
import bz2
import gzip
import io
import os
import sys
import unittest
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import helpers  # noqa: E402
from test_mesh import HEAD6, MeshCase, needs_numpy  # noqa: E402

try:
    from kuvo_splitters.meshtal import mesh
except ImportError:  # MeshCase reports it
    mesh = None

try:
    import lzma
except ImportError:  # Python 2.7
    lzma = None

CORPUS = helpers.corpus_dir()
needs_corpus = unittest.skipUnless(CORPUS, "no corpus")


class Absent(unittest.SkipTest):
    """A real file a case is made from is not here (a plain clone has only some)."""

    def __init__(self, name):
        unittest.SkipTest.__init__(self, helpers.ABSENT % name)
        self.name = name


def corpus_lines(name):
    if not helpers.has_real_files(name):
        raise Absent(name)
    with open(helpers.corpus_file(name), "rb") as f:
        return f.read().decode("latin-1").split("\n")


def fragment(name):
    """A fragment of the corpus as a file: a run header before it."""
    return HEAD6.split("\n")[:3] + [""] + corpus_lines(os.path.join("fragments", name))


def at(lines, text, after=0):
    """The index of the first line from `after` on that holds `text`."""
    for k in range(after, len(lines)):
        if text in lines[k]:
            return k
    raise AssertionError("no line holds %r" % text)


def gzipped(data):
    out = io.BytesIO()
    with gzip.GzipFile(fileobj=out, mode="wb") as f:
        f.write(data)
    return out.getvalue()


# A one-voxel tally of two energy groups: MCNP 6 writes its Total row one
# character wider than the energy rows.
ONE_VOXEL = [" Mesh Tally Number        64",
             " neutron  mesh tally.",
             "",
             " Tally bin boundaries:",
             "    X direction:     -3.00      0.00",
             "    Y direction:     -3.00      3.00",
             "    Z direction:     -3.00      0.00",
             "    Energy bin boundaries: 0.00E+00 1.00E-01 2.00E-01",
             "",
             "   Energy         X         Y         Z     Result     Rel Error",
             "  1.000E-01    -1.500     0.000    -1.500 1.23456E-04 9.67452E-02",
             "  2.000E-01    -1.500     0.000    -1.500 2.56104E-04 7.55950E-02",
             "    Total      -1.500     0.000    -1.500 3.79560E-04 6.01522E-02"]


def pyne_2x2x1():
    return corpus_lines("pyne__meshtal_2x2x1")


def assembly():
    return corpus_lines("F4Enix__assembly_meshtal_test")


def cut_last_number(lines, keep):
    """The text up to its last non-blank line, whose last number keeps `keep` characters."""
    while not lines[-1].strip():
        lines = lines[:-1]
    last = lines[-1]
    number = last.split()[-1]
    return "\n".join(lines[:-1] + [last[:len(last) - len(number) + keep]])


def without(lines, first, count=1):
    return lines[:first] + lines[first + count:]


def doubled(lines, k):
    return lines[:k + 1] + [lines[k]] + lines[k + 1:]


# ---------------------------------------------------------------- the cases
#
# Each case: (name, text maker, expected outcome). The outcomes:
#   ("format", tallies before, line, words in the message)
#   ("eof", tallies before, line or None)

def missing_energy_group():
    # the 0.1-0.2 MeV rows lost: the Total rows stand where that group belongs
    lines = pyne_2x2x1()
    return "\n".join(without(lines, at(lines, "  2.000E-01"), 4))


def doubled_column_row():
    lines = pyne_2x2x1()
    return "\n".join(doubled(lines, at(lines, "  1.000E-01")))


def one_row_more():
    # a good tally, then one whose block holds a row more than its bins
    lines = pyne_2x2x1()
    good = [l.replace("Mesh Tally Number         4", "Mesh Tally Number        14") for l in lines[4:]]
    last = max(k for k, l in enumerate(lines) if l.strip())
    return "\n".join(lines[:4] + good + [""] + doubled(lines, last)[4:])


def results_row_doubled():
    lines = fragment("meshtal__fmesh_304.msht")
    return "\n".join(doubled(lines, at(lines, "1.50 1.00000e+00")))


def errors_row_doubled():
    lines = fragment("meshtal__fmesh_304.msht")
    return "\n".join(doubled(lines, at(lines, "1.50 0.07600")))


def errors_last_row_doubled():
    # the table's rows are all there: the one more stands where the next heading belongs
    lines = fragment("meshtal__fmesh_304.msht")
    return "\n".join(doubled(lines, at(lines, "4.50 0.08200")))


def results_line_lost():
    lines = assembly()
    return "\n".join(without(lines, at(lines, "Tally Results:", at(lines, "Mesh Tally Number      1044"))))


def last_results_line_lost():
    # the last table of tally 1044 without its heading: the tables of 2044 are not its own
    lines = assembly()
    first = at(lines, "Mesh Tally Number      1044")
    last = at(lines, "Tally Results:", at(lines, "X bin:       1.00", first))
    return "\n".join(without(lines, last))


def slice_heading_changed():
    lines = fragment("meshtal__fmesh_304.msht")
    k = at(lines, "Z bin:       5.00")
    lines[k] = lines[k].replace("5.00   -    10.00", "10.00   -    15.00")
    return "\n".join(lines)


def one_row_tally_cut():
    return cut_last_number(assembly()[:15], 3)


def one_row_tally_cut_after_another():
    return "\n".join(pyne_2x2x1()) + "\n" + cut_last_number(assembly()[4:15], 3)


def total_row_cut_by_one_byte():
    return cut_last_number(corpus_lines("mcnptools__meshtal"), 10)


def wider_total_row_cut():
    return "\n".join(pyne_2x2x1()) + "\n" + cut_last_number(list(ONE_VOXEL), 6)


def wider_total_row_cut_by_one_byte():
    return "\n".join(pyne_2x2x1()) + "\n" + cut_last_number(list(ONE_VOXEL), 10)


DAMAGED = [
    ("missing energy group", missing_energy_group,
     ("format", [], 19, ["tally 4: the row is for energy Total, x -1.500, y 0.000, z -1.500",
                         "its place in the block is energy 2.000E-01, x -1.500, y 0.000, z -1.500"])),
    ("doubled column row", doubled_column_row,
     ("format", [], 16, ["the row is for energy 1.000E-01, x -1.500, y 0.000, z -1.500",
                         "its place in the block is energy 1.000E-01, x -1.500, y 0.000, z 1.500"])),
    ("one row more than the bins", one_row_more,
     ("format", [14], 51, ["tally 4: 13 value rows, its bins give 12"])),
    ("doubled Results row", results_row_doubled,
     ("format", [], 22, ["tally 304: the row is for y 1.50; its place is y 4.500 (Tally Results, after 0 of its 3"])),
    ("doubled Relative Errors row", errors_row_doubled,
     ("format", [], 27, ["tally 304: the row is for y 1.50; its place is y 4.500 (Relative Errors, after 0 of"])),
    ("doubled last Relative Errors row", errors_last_row_doubled,
     ("format", [], 28, ["a table heading"])),
    ("lost 'Tally Results:' line", results_line_lost,
     ("format", [514, 44, 9044, 9944], 4134, ["a table heading"])),
    ("lost last 'Tally Results:' line", last_results_line_lost,
     ("format", [514, 44, 9044, 9944], 4147, ["a table heading"])),
    ("a table of another slice", slice_heading_changed,
     ("format", [], 30, ["tally 304: the table heading names another z bin than 2 of 3"])),
    ("one-row tally cut in its last number", one_row_tally_cut, ("eof", [], 15)),
    ("one-row tally cut after a whole tally", one_row_tally_cut_after_another, ("eof", [4], 38)),
    ("Total row cut by one byte", total_row_cut_by_one_byte, ("eof", [14, 24, 34, 44, 54, 64, 74], 5224)),
    ("wider Total row cut", wider_total_row_cut, ("eof", [4], 40)),
    ("wider Total row cut by one byte", wider_total_row_cut_by_one_byte, ("eof", [4], 40)),
]


class Outcome(object):

    def __init__(self, read):
        self.read = read

    def of(self, path, **kwargs):
        numbers = []
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                for t in self.read(path, **kwargs):
                    numbers.append(t.number)
            except (mesh.FormatError, EOFError) as e:
                return numbers, e
        return numbers, None


@needs_numpy
@needs_corpus
class DamagedRealFilesTest(MeshCase):

    def check(self, name, path, expected, exact=True, **kwargs):
        numbers, error = Outcome(mesh.read).of(path, **kwargs)
        label = "%s (%s)" % (name, kwargs)
        self.assertEqual(numbers, expected[1], label)
        kind = mesh.FormatError if expected[0] == "format" else EOFError
        self.assertIsInstance(error, kind, "%s: %r" % (label, error))
        if not exact:
            return error
        self.assertEqual(error.lineno, expected[2], "%s: %s" % (label, error))
        self.assertEqual(error.filename, path, label)
        self.assertIn('"%s", line %d: ' % (path, error.lineno), str(error), label)
        for words in (expected[3] if expected[0] == "format" else []):
            self.assertIn(words, str(error), label)
        return error

    def test_damaged_files_end_in_their_errors(self):
        absent = []
        for name, make, expected in DAMAGED:
            try:
                text = make()
            except Absent as e:
                absent.append(e.name)
                continue
            path = self.write(text, "damaged.m")
            for threads in (1, 4):
                self.check(name, path, expected, threads=threads)
            # Without its values a tally is handed out only when its rows
            # are whole and as many as its bins give (its group column read
            # where the Total may be left out); tables are passed over to
            # the next tally, unread.
            if "Tally Results" not in name:
                self.check(name, path, expected, exact=expected[0] == "eof" or "more" in name, values=False)
        if absent:  # the cases made from the files that are here were checked
            self.skipTest(helpers.ABSENT % ", ".join(sorted(set(absent))))

    def test_compressed_cut_files_hand_out_the_whole_tallies_first(self):
        text = one_row_tally_cut_after_another().encode("latin-1")
        packers = [("gz", gzipped), ("bz2", bz2.compress)] + ([("xz", lzma.compress)] if lzma else [])
        for suffix, pack in packers:
            path = self.write(pack(text), "cut.m." + suffix)
            for values in (True, False):
                numbers, error = Outcome(mesh.read).of(path, values=values)
                self.assertEqual(numbers, [4], suffix)
                self.assertIsInstance(error, EOFError, suffix)
        # the compressed data itself cut: the tallies decompressed before the cut come out first
        whole = "\n".join(corpus_lines("pyne__mcnp_meshtal_multiple_meshtal.txt")).encode("latin-1")
        for suffix, pack in [("gz", gzipped)] + ([("xz", lzma.compress)] if lzma else []):
            packed = pack(whole)
            path = self.write(packed[:int(len(packed) * 0.9)], "cut.m." + suffix)
            numbers, error = Outcome(mesh.read).of(path)
            self.assertIsInstance(error, EOFError, suffix)
            if sys.version_info[0] >= 3:  # 2.7's zlib does not tell a stream's end: the text's cut is met
                self.assertIn("cut short", str(error), suffix)
            self.assertTrue(numbers and numbers == [4, 14, 24, 34][:len(numbers)], (suffix, numbers))
            full = dict((t.number, t) for t in self.read(self.write(whole, "whole.m")))
            got = []
            with self.assertRaises(EOFError):
                for t in mesh.read(path):
                    got.append(t)
            self.assertEqual([t.number for t in got], numbers, suffix)
            for t in got:
                self.assertArray(t.result, full[t.number].result, suffix)
                self.assertArray(t.error, full[t.number].error, suffix)

    def test_a_tally_with_lost_tables_never_takes_the_next_ones(self):
        whole = {t.number: t for t in self.read(helpers.real_file(self, "F4Enix__assembly_meshtal_test"))}
        path = self.write(results_line_lost(), "damaged.m")
        two, = self.read(path, tallies=[2044])
        self.assertArray(two.result, whole[2044].result, "2044")
        self.assertArray(two.error, whole[2044].error, "2044")

    def test_a_row_more_raises_before_the_tally_is_handed_out(self):
        path = self.write(one_row_more(), "more.m")
        stream = mesh.read(path)
        self.assertEqual(next(stream).number, 14)
        with self.assertRaises(mesh.FormatError) as caught:
            next(stream)
        self.assertIn("tally 4: 13 value rows, its bins give 12 (this line is row 13)", str(caught.exception))
        self.assertEqual(list(stream), [])


def cube(order):
    """A hand-made 2 x 3 x 2 column tally with value 100 x + 10 y + z + 1
    (1-based indices): rows in MCNP's order (z fastest), or x fastest."""
    centres = ([-0.5, 0.5], [0.5, 1.5, 2.5], [1.0, 3.0])
    cells = [(i, j, k) for i in range(2) for j in range(3) for k in range(2)]
    if order == "x fastest":
        cells = [(i, j, k) for k in range(2) for j in range(3) for i in range(2)]
    rows = ["%10.3f%10.3f%10.3f %.5E %.5E" % (centres[0][i], centres[1][j], centres[2][k],
                                              100 * (i + 1) + 10 * (j + 1) + k + 1, 0.01 * (k + 1))
            for i, j, k in cells]
    return (HEAD6 + "\n Mesh Tally Number        14\n neutron  mesh tally.\n\n Tally bin boundaries:\n"
            "    X direction:     -1.00      0.00      1.00\n"
            "    Y direction:      0.00      1.00      2.00      3.00\n"
            "    Z direction:      0.00      2.00      4.00\n"
            "    Energy bin boundaries: 0.00E+00 1.00E+36\n\n"
            "        X         Y         Z     Result     Rel Error\n" + "\n".join(rows) + "\n")


@needs_numpy
class RowOrderTest(MeshCase):
    """A file whose rows run x fastest is read with every value where its
    row says; one that then lacks a row, or holds one twice, raises."""

    def test_rows_in_another_order_are_placed_by_their_labels(self):
        for threads in (1, 4):
            mcnp, = self.read(self.write(cube("z fastest")), threads=threads)
            other, = self.read(self.write(cube("x fastest")), threads=threads)
            for i in range(2):
                for j in range(3):
                    for k in range(2):
                        self.assertEqual(other.result[0, 0, i, j, k], 100 * (i + 1) + 10 * (j + 1) + k + 1)
                        self.assertEqual(other.error[0, 0, i, j, k], 0.01 * (k + 1))
            self.assertArray(other.result, mcnp.result, "result")
            self.assertArray(other.error, mcnp.error, "error")

    def test_rows_in_another_order_with_one_doubled_raise(self):
        lines = cube("x fastest").split("\n")
        k = at(lines, "Result") + 3
        for text in ("\n".join(doubled(lines, k)), "\n".join(without(lines, k)),
                     "\n".join(doubled(without(lines, k), k))):
            with self.assertRaises(mesh.FormatError) as caught:
                self.read(self.write(text))
            self.assertIn("tally 14: the row is for x 0.500, y 0.500, z 1.000; its place in the block is "
                          "x -0.500, y 0.500, z 3.000", str(caught.exception))


def nuclides_and_times(time_total, drop=None):
    """D1SUNED's one-voxel tally of three nuclides (and their Total)
    outside, two decay times inside (with or without their Total): the value
    of nuclide n, time t (1-based, the Totals last) is 10 n + t."""
    nuclides = ["1", "2", "3", "Total"]
    times = ["1.000E+00", "1.000E+05"] + (["Total"] if time_total else [])
    rows = []
    for n, nuclide in enumerate(nuclides):
        for t, time in enumerate(times):
            rows.append("  %9s  %9s     0.500     0.500     1.000 %.5E %.5E"
                        % (nuclide, time, 10 * (n + 1) + t + 1, 0.001 * (t + 1)))
    if drop is not None:
        del rows[drop]
    return ("d1sune version 411   ld=05/19/22  probid =  08/29/23 14:45:17 \n"
            " Problem fv5  -  15 x 15 assembly\n"
            " Number of histories used for normalizing tallies =          1000.00\n\n"
            " Mesh Tally Number        64\ndecay photon   mesh tally.\n\n Tally bin boundaries:\n"
            "    X direction:      0.00      1.00\n"
            "    Y direction:      0.00      1.00\n"
            "    Z direction:      0.00      2.00\n"
            "    Daughter Nuclides list:     0.001 26059.002 27060.003\n"
            "    Decay times:     1.0E+00   1.0E+05\n\n"
            "   Nuclide      Time         X         Y         Z     Result     Rel Error\n" + "\n".join(rows) + "\n")


@needs_numpy
class NuclidesAndDecayTimesTest(MeshCase):
    """D1SUNED's rows nest nuclides outside and decay times inside, whatever
    the order of their lines in the bin block; the Totals are where the rows
    say."""

    def test_every_value_lands_under_its_labels(self):
        for time_total in (True, False):
            t, = self.read(self.write(nuclides_and_times(time_total)))
            nt = 3 if time_total else 2
            self.assertEqual(t.result.shape, (4, nt, 1, 1, 1))
            self.assertEqual(t.kinds, {"e": "nuclide", "T": "decay time"})
            self.assertEqual(t.totals, "eT" if time_total else "e")
            self.assertEqual(t.labels["e"], ("0.001", "26059.002", "27060.003", "total"))
            for n in range(4):
                for k in range(nt):
                    self.assertEqual(t.result[n, k, 0, 0, 0], 10 * (n + 1) + k + 1, (time_total, n, k))
                    self.assertEqual(t.error[n, k, 0, 0, 0], 0.001 * (k + 1))

    def test_a_lost_row_names_what_the_next_says_and_its_place(self):
        with self.assertRaises(mesh.FormatError) as caught:
            self.read(self.write(nuclides_and_times(False, drop=5)))
        self.assertIn("tally 64: the row is for nuclide Total, decay time 1.000E+00, x 0.500, y 0.500, z 1.000; "
                      "its place in the block is nuclide 3, decay time 2, x 0.500, y 0.500, z 1.000",
                      str(caught.exception))
        self.assertEqual(caught.exception.lineno, 21)


if __name__ == "__main__":
    unittest.main()
