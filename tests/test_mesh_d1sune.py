"""The mesh reader on what D1SUNED (an MCNP derivative) writes, and on the
rules every layout shares: the end of a file inside a tally, sizes a file
cannot hold, parts the reader does not know.

The fixtures are small tallies written here in the layouts of the real files
(F4Enix__assembly_meshtal_test, F4Enix__meshtal_cuv, F4Enix__test_srcimp in
../shared/corpus); the expected values are the numbers they were written
from, and every file is also compared with tests/support/mesh_reference.py.
"""
import os
import re
import sys
import unittest
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import helpers  # noqa: E402
import mesh_reference as reference  # noqa: E402
from test_mesh import HEAD6, Mesh, MeshCase, meshtal, needs_numpy, same_bits  # noqa: E402

try:
    from kuvo_splitters.meshtal import mesh
except ImportError:  # MeshCase reports it
    mesh = None

if helpers.has_numpy():
    import numpy

D1S_HEAD = ("d1sune version 411   ld=05/19/22  probid =  08/29/23 14:45:17 \n"
            " Problem fv5  -  15 x 15 assembly\n"
            " Number of histories used for normalizing tallies =          1000.00\n")

X, Y, Z = (0.0, 1.0, 2.0), (0.0, 1.0, 2.0), (0.0, 2.0)  # 2 x 2 x 1 voxels


def centres(b):
    return [(b[i] + b[i + 1]) / 2.0 for i in range(len(b) - 1)]


def bins(extra_lines, particle="decay photon   mesh tally.", n=44, before=""):
    return ("\n Mesh Tally Number %9d\n%s\n This mesh tally is modified by a dose response function.\n\n%s"
            " Tally bin boundaries:\n"
            "    X direction:" + "".join("%10.2f" % v for v in X) + "\n"
            "    Y direction:" + "".join("%10.2f" % v for v in Y) + "\n"
            "    Z direction:" + "".join("%10.2f" % v for v in Z) + "\n" + extra_lines) % (n, particle, before)


def value(k):
    return float("%.5E" % ((k + 1) * 3.5e-6))


def rel(k):
    return float("%.5E" % ((k % 9 + 1) * 0.0625))


def voxels():
    return [(i, j, l) for i in range(len(X) - 1) for j in range(len(Y) - 1) for l in range(len(Z) - 1)]


def list_columns(line, column, labels, total=True, n=44):
    """A tally of a list axis in columns: "Nuclide bin" rows 1, 2, ... and Total."""
    groups = [str(k + 1) for k in range(len(labels))] + (["Total"] if total else [])
    c = [centres(X), centres(Y), centres(Z)]
    rows = []
    for g, name in enumerate(groups):
        for v, (i, j, l) in enumerate(voxels()):
            k = g * len(voxels()) + v
            rows.append("  %9s%10.3f%10.3f%10.3f %.5E %.5E" % (name, c[0][i], c[1][j], c[2][l], value(k), rel(k)))
    text = bins("    %s     %s\n\n" % (line, " ".join(labels)), n=n)
    return text + "   %s    X         Y         Z     Result     Rel Error\n" % column + "\n".join(rows) + "\n"


def expected(groups):
    shape = (groups, 1, 2, 2, 1)
    size = groups * 4
    return (numpy.array([value(k) for k in range(size)]).reshape(shape),
            numpy.array([rel(k) for k in range(size)]).reshape(shape))


def voxel_cells():
    """D1SUNED's cells under voxels: voxel v holds v % 2 + 1 cells; the
    numbers of the cell lines, in file order."""
    c = [centres(X), centres(Y), centres(Z)]
    lines = ["   INDEX         X         Y         Z    Volume   ncel"]
    rows = dict((key, []) for key in ("voxel", "cell", "fraction", "result", "error"))
    k = 0
    for v, (i, j, l) in enumerate(voxels()):
        ncel = v % 2 + 1
        lines.append("%8d%10.3f%10.3f%10.3f %.5E%4d" % (v + 1, c[0][i], c[1][j], c[2][l], 2.0 + v, ncel))
        fractions = [1.0] if ncel == 1 else [0.25, 0.75]
        cells = [10 * (v + 1) + m for m in range(ncel)]
        for cell, f in zip(cells, fractions):
            lines.append("%10d %.5f" % (cell, f))
        for cell, f in zip(cells, fractions):
            lines += [" %.5E" % value(k), " %.5E" % rel(k)]
            for key, x in (("voxel", v), ("cell", cell), ("fraction", f), ("result", value(k)), ("error", rel(k))):
                rows[key].append(x)
            k += 1
    text = bins("    Energy bin number:    1\n    Energy bin boundaries: 0.00E+00 1.00E+36\n\n",
                particle=" This is a neutron cell-under-voxel mesh tally.")
    return text + "\n".join(lines) + "\n", rows


def importance_rows(ne, target=-514, norm="1.17565E-04", n=5114):
    """A source importance mesh in rows: ne results, then ne errors, per voxel."""
    edges = " ".join("%.2E" % float(e) for e in range(ne + 1))
    c = [centres(X), centres(Y), centres(Z)]
    lines = ["   INDEX         X         Y         Z         DX        DY        DZ     Volume     Vox. Cont."]
    for v, (i, j, l) in enumerate(voxels()):
        lines.append("%11d%10.3f%10.3f%10.3f%10.3f%10.3f%10.3f %.5E  %.5E" % (
            v + 1, c[0][i], c[1][j], c[2][l], 1.0, 1.0, 2.0, 2.0 + v, value(100 + v)))
        lines += [" %.5E" % value(g * 4 + v) for g in range(ne)]
        lines += [" %.5E" % rel(g * 4 + v) for g in range(ne)]
    text = bins("    Energy bin number:%5d\n    Energy bin boundaries: %s\n    Tally norm:  %s\n\n"
                "   GEOMETRY  IMESH\n        1%11d\n\n" % (ne, edges, norm, ne),
                particle=" This is a photon source importance mesh.", n=n,
                before="Tally target:  %d\n\n\n" % target)
    return text.replace(" This mesh tally is modified by a dose response function.",
                        " Energy bins score decay photon energy.") + "\n".join(lines) + "\n"


def importance_tables(targets, norms):
    """A source importance mesh of tables, one set per target tally (X
    across, Y down, sliced along Z)."""
    text = bins("    Target tally number:%5d\n    Target tally :%s\n" % (
        len(targets), "".join("%5d" % t for t in targets)), particle=" This is a photon source importance mesh.",
        n=114).replace(" This mesh tally is modified by a dose response function.",
                       " Energy bins score target tally identifier.")
    c = [centres(X), centres(Y), centres(Z)]
    for e, (target, norm) in enumerate(zip(targets, norms)):
        text += "\nTally target:%6d\n\n    Tally norm:  %s\n" % (target, norm)
        for s in range(len(Z) - 1):
            text += "  Z bin:    %7.2f   -  %7.2f\n\n" % (Z[s], Z[s + 1])
            for title, cell in (("     Tally Results:  X (across) by Y (down)", lambda k: " %.5E" % value(k)),
                                ("     Relative Errors", lambda k: " %.5f    " % rel(k))):
                text += title + "\n          " + "".join("%12.2f" % x for x in c[0]) + "\n"
                for j in range(len(Y) - 1):
                    text += "%13.2f" % c[1][j] + "".join(cell(e * 4 + i * 2 + j + s) for i in range(len(X) - 1)) + "\n"
                text += "\n"
            text += "\n"
    return text


class D1SCase(MeshCase):

    def assertSameAsReference(self, path):
        """Every tally and attribute as the plain reading gives them."""
        got, want = self.read(path), list(reference.read(path))
        self.assertEqual([t.number for t in got], [t.number for t in want], path)
        for g, w in zip(got, want):
            label = "%s, tally %d" % (path, w.number)
            self.assertSameTally(g, w, label)
            self.assertEqual((g.kinds, g.labels), (w.kinds, w.labels), label)
            self.assertEqual(sorted(g.extra), sorted(w.extra), label)
            for key, x in w.extra.items():
                if isinstance(x, tuple):
                    self.assertEqual(g.extra[key], x, label)
                else:
                    self.assertArray(g.extra[key], x, "%s: extra[%s]" % (label, key))
        return got


@needs_numpy
class ListAxisTest(D1SCase):

    def test_list_axes_in_columns(self):
        labels = ("0.001", "26059.002", "27060.003")
        for line, column, kind in (("Daughter Nuclides list:", "Nuclide bin", "nuclide"),
                                   ("Parent Nuclides list:", "Nuclide bin", "parent nuclide"),
                                   ("Cells list:", "Cell bin", "cell"),
                                   ("Decay times:", "Decay bin", "decay time")):
            path = self.write(D1S_HEAD + list_columns(line, column, labels) + Mesh(n=4).columns())
            t, other = self.assertSameAsReference(path)
            r, e = expected(4)
            self.assertArray(t.result, r, kind)
            self.assertArray(t.error, e, kind)
            self.assertEqual((t.kinds, t.labels, t.totals, t.layout), ({"e": kind, "T": "time"},
                                                                       {"e": labels + ("total",)}, "e", "col"))
            self.assertEqual(sorted(t.edges), ["x", "y", "z"])  # no "e": a list has no boundaries
            self.assertEqual((other.kinds, other.labels), ({"e": "energy", "T": "time"}, {}))

    def test_a_list_where_the_time_line_stands(self):
        # before the energy line: the list is the time axis, its column after the Energy column
        c = [centres(X), centres(Y), centres(Z)]
        rows = ["  1.000E+36  %9s%10.3f%10.3f%10.3f %.5E %.5E" % (name, c[0][i], c[1][j], c[2][l], value(k), rel(k))
                for k, (name, (i, j, l)) in enumerate((name, v) for name in ("1", "2", "Total") for v in voxels())]
        text = bins("    Decay times:     1.0E+03   1.0E+05\n    Energy bin boundaries: 0.00E+00 1.00E+36\n\n")
        text += "   Energy    Decay bin    X         Y         Z     Result     Rel Error\n" + "\n".join(rows) + "\n"
        t, = self.assertSameAsReference(self.write(D1S_HEAD + text))
        self.assertEqual((t.kinds, t.labels, t.totals), ({"e": "energy", "T": "decay time"},
                                                         {"T": ("1.0E+03", "1.0E+05", "total")}, "T"))
        self.assertEqual(sorted(t.edges), ["e", "x", "y", "z"])
        r, e = expected(3)
        self.assertArray(t.result, r.reshape(1, 3, 2, 2, 1), "result")
        self.assertArray(t.error, e.reshape(1, 3, 2, 2, 1), "error")

    def test_a_list_of_one_label_has_no_total(self):
        path = self.write(D1S_HEAD + list_columns("Cells list:", "Cell bin", ("10.001",), total=False))
        t, = self.assertSameAsReference(path)
        self.assertEqual((t.labels, t.totals, t.result.shape), ({"e": ("10.001",)}, "", (1, 1, 2, 2, 1)))
        self.assertArray(t.result, expected(1)[0], "result")

    def test_list_rows_without_their_total(self):
        # the rows stop after the last label, a blank line follows
        path = self.write(D1S_HEAD + list_columns("Cells list:", "Cell bin", ("1.001", "2.002"), total=False) +
                          Mesh(n=4).columns())
        t, _ = self.assertSameAsReference(path)
        self.assertEqual((t.labels, t.totals), ({"e": ("1.001", "2.002")}, ""))
        self.assertArray(t.result, expected(2)[0], "result")


@needs_numpy
class TotalHeadedTablesTest(D1SCase):

    def test_the_only_group_headed_total(self):
        m = Mesh(T=(-1e36, 1e30))
        text = re.sub(r"Energy Bin:[^\n]*", "Total Energy Bin", m.matrix(0, 1))
        text = re.sub(r"Time Bin:[^\n]*", "Total Time Bin", text)
        self.assertIn("Total Time Bin", text)
        t, = self.assertSameAsReference(self.write(meshtal(HEAD6, text)))
        self.assertEqual((t.layout, t.totals, t.result.shape), ("ij", "", m.shape))
        self.assertTrue(same_bits(t.result, m.expected()[0]))
        self.assertTrue(same_bits(t.error, m.expected()[1]))
        # with two groups a Total heading before the last is still an error
        two = Mesh(e=(0.0, 1.0, 2.0)).matrix(0, 1).replace("Energy Bin:  1.00E+00", "Total Energy Bin  1.00E+00")
        with self.assertRaises(mesh.FormatError):
            self.read(self.write(meshtal(HEAD6, two)))


@needs_numpy
class ColumnTotalsTest(D1SCase):

    def without_total(self, m):
        lines = m.columns().split("\n")
        return "\n".join(l for l in lines if not l.lstrip().startswith("Total")) 

    def test_rows_that_stop_after_the_last_named_group(self):
        m = Mesh(n=14, e=(0.0, 1.0, 2.0, 3.0), T=(0.0, 1.0))
        for tail in (Mesh(n=24).columns(), "\n"):
            path = self.write(meshtal(HEAD6, self.without_total(m), tail))
            t = self.assertSameAsReference(path)[0]
            self.assertEqual((t.totals, t.result.shape), ("", (3, 1) + m.shape3))
            self.assertTrue(t.result.flags["C_CONTIGUOUS"])
            self.assertTrue(same_bits(t.result, m.expected()[0][:3]))
            self.assertTrue(same_bits(t.error, m.expected()[1][:3]))
        # at the end of the file, with no blank line after them, the rows may have been cut there
        path = self.write(meshtal(HEAD6, self.without_total(m).rstrip("\n") + "\n"))
        with self.assertRaises(EOFError):
            self.read(path)
        # a selection passes such a tally over by its rows, and reads the next
        path = self.write(meshtal(HEAD6, self.without_total(m), Mesh(n=24).columns()))
        self.assertEqual([t.number for t in self.read(path, tallies=[24])], [24])


@needs_numpy
class VoxelCellsTest(D1SCase):

    def test_cells_under_voxels(self):
        text, rows = voxel_cells()
        path = self.write(D1S_HEAD + text + Mesh(n=4).columns())
        t, _ = self.assertSameAsReference(path)
        self.assertEqual((t.layout, t.result, t.error, t.particle), ("cuv", None, None, "neutron"))
        self.assertEqual(sorted(t.cells), sorted(rows))
        for key, values in rows.items():
            dtype = "int64" if key in ("voxel", "cell") else "float64"
            self.assertArray(t.cells[key], numpy.array(values, dtype=dtype), key, dtype)
        self.assertArray(t.volume, numpy.array([2.0, 3.0, 4.0, 5.0]).reshape(2, 2, 1), "volume")

    def test_a_voxel_row_of_another_voxel(self):
        text, _ = voxel_cells()
        broken = text.replace("       2     0.500     1.500", "       2     1.500     1.500")
        self.assertNotEqual(broken, text)
        with self.assertRaises(mesh.FormatError) as cm:
            self.read(self.write(D1S_HEAD + broken))
        self.assertEqual(cm.exception.lineno, 1 + D1S_HEAD.count("\n") + broken[:broken.index("       2     1.500")]
                         .count("\n"))


@needs_numpy
class SourceImportanceTest(D1SCase):

    def test_importance_rows(self):
        for ne in (1, 3):
            path = self.write(D1S_HEAD + importance_rows(ne) + Mesh(n=4).columns())
            t, _ = self.assertSameAsReference(path)
            self.assertEqual((t.layout, t.particle, t.totals, t.kinds["e"]), ("srcimp", "photon", "", "energy"))
            r, e = expected(ne)
            self.assertArray(t.result, r, "result")
            self.assertArray(t.error, e, "error")
            self.assertArray(t.volume, numpy.array([2.0, 3.0, 4.0, 5.0]).reshape(2, 2, 1), "volume")
            self.assertArray(t.extra["contribution"], numpy.array([value(100 + v) for v in range(4)]).reshape(2, 2, 1),
                             "contribution")
            self.assertEqual((t.extra["targets"], t.extra["norm"].tolist(), t.extra["imesh"]),
                             ((-514,), [1.17565E-04], (1, ne)))
            self.assertEqual(len(t.edges["e"]), ne + 1)

    def test_importance_tables_per_target(self):
        path = self.write(D1S_HEAD + importance_tables((14, 24), ("1.88672E-01", "1.60014E+00")))
        t, = self.assertSameAsReference(path)
        self.assertEqual((t.layout, t.kinds["e"], t.labels, t.totals), ("srcimp", "target tally",
                                                                        {"e": ("14", "24")}, ""))
        self.assertEqual((t.extra["targets"], t.extra["norm"].tolist()), ((14, 24), [0.188672, 1.60014]))
        self.assertEqual((t.result.shape, t.volume), ((2, 1, 2, 2, 1), None))
        # target e, x bin i, y bin j: value(e * 4 + i * 2 + j)
        self.assertEqual((t.result[1, 0, 1, 0, 0], t.error[0, 0, 0, 1, 0]), (value(6), rel(1)))

    def test_tables_of_another_target(self):
        text = importance_tables((14, 24), ("1.0", "2.0")).replace("Tally target:    24", "Tally target:    34")
        with self.assertRaises(mesh.FormatError) as cm:
            self.read(self.write(D1S_HEAD + text))
        self.assertIn("target tally 24", str(cm.exception))


@needs_numpy
class FileRulesTest(D1SCase):

    def test_cylinder_line_read_by_its_keywords(self):
        m = Mesh(geometry="rzt")
        base = m.columns()
        for line in ("               origin at   7.50000E+00  2.50000E+00 -2.00000E+01 axis in   1.00000E+00"
                     "  0.00000E+00  0.00000E+00 VEC direction is   0.00000E+00  0.00000E+00  1.00000E+00",
                     "               origin at 7.5 2.5 -20 axis in 1 0 0 VEC 0 0 1"):
            text = re.sub(r"\n +origin at [^\n]*", "\n" + line, base)
            t, = self.read(self.write(meshtal(HEAD6, text)))
            self.assertEqual((t.origin.tolist(), t.axis.tolist(), t.vec.tolist()),
                             ([7.5, 2.5, -20.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]), line)
            self.assertTrue(same_bits(t.result, m.expected()[0]))

    def test_sizes_a_file_cannot_hold(self):
        # 30000 boundaries an axis, written as a short line of a broken header
        huge = Mesh(n=14, axes=((0.0, 1.0), (0.0, 1.0), (0.0, 1.0)))
        text = re.sub(r"    X direction:[^\n]*", "    X direction:" + " 1" * 30001, huge.columns())
        text = re.sub(r"    Y direction:[^\n]*", "    Y direction:" + " 1" * 30001, text)
        text = re.sub(r"    Z direction:[^\n]*", "    Z direction:" + " 1" * 30001, text)
        full = meshtal(HEAD6, Mesh(n=4).columns(), text)
        path = self.write(full)
        got = []
        with self.assertRaises(mesh.FormatError) as cm:
            for t in mesh.read(path):
                got.append(t.number)
        self.assertEqual(got, [4])
        message = str(cm.exception)
        self.assertIn(path, message)
        self.assertIn("tally 14: its bins give 2.7e+13 values", message)
        self.assertEqual(cm.exception.lineno, full[:full.rindex("     X         Y")].count("\n") + 2)

    def test_a_real_file_cut_short(self):
        path = helpers.real_file(self, "F4Enix__1D_mesh")
        data = helpers.read_bytes(path)
        lines = data.count(b"\n")
        for cut, line, what in ((4, lines, "ends inside row 79 of 79"), (2, lines, "ends inside row 79 of 79"),
                                (len(data) - 700, 11, "ends before the end of its bin boundaries")):
            short = self.write(data[:len(data) - cut].decode("latin-1") if cut < len(data) else "",
                               "cut_%d.m" % cut)
            got = []
            with self.assertRaises(EOFError) as cm:
                for t in mesh.read(short):
                    got.append(t.number)
            self.assertEqual(got, [214, 224, 234, 244] if line == lines else [], cut)
            self.assertIn('"%s", line %d: tally %s %s' % (short, line, "254" if line == lines else "214", what),
                          str(cm.exception))
            self.assertEqual((cm.exception.filename, cm.exception.lineno), (short, line))

    def test_corpus_files_cut_anywhere_end_as_the_reference_says(self):
        # every 5th byte of the small D1SUNED files, every 97th of a larger one
        for name, step in (("F4Enix__meshtal_d1s_IVVS_FDR", 5), ("F4Enix__meshtal_cuv", 5),
                           ("F4Enix__test_srcimp", 5), ("F4Enix__assembly_meshtal_test", 997)):
            path = helpers.real_file(self, name)
            data = helpers.read_bytes(path).decode("latin-1")
            header_end = data.index("Mesh Tally Number")
            tally_ends = set(len(data[:m.start()].rstrip()) for m in re.finditer(r"\n *Mesh Tally Number", data))
            for end in range(len(data) - 1, header_end, -step):
                cut = self.write(data[:end], "cut.m")
                outcomes = []
                for reader, errors in ((mesh.read, (mesh.FormatError, EOFError)),
                                       (reference.read, (reference.FormatError, reference.CutShort))):
                    got = []
                    try:
                        with warnings.catch_warnings():
                            warnings.simplefilter("ignore")
                            for t in reader(cut):
                                got.append(t.number)
                        error = None
                    except errors as e:
                        error = ("EOF" if isinstance(e, EOFError) else "format", e.lineno)
                    outcomes.append((got, error))
                self.assertEqual(outcomes[0], outcomes[1], "%s cut at byte %d" % (name, end))
                # inside a tally and before the file's last line: always an error
                if len(data[:end].rstrip()) not in tally_ends and end <= data.rstrip().rindex("\n"):
                    self.assertIsNotNone(outcomes[0][1], "%s cut at byte %d" % (name, end))

    def test_tallies_not_asked_for(self):
        text, _ = voxel_cells()
        tallies = [importance_tables((14, 24), ("1.0", "2.0")), text, importance_rows(2),
                   list_columns("Cells list:", "Cell bin", ("1.1", "2.2"))]
        path = self.write(D1S_HEAD + "".join(tallies) + Mesh(n=4).columns())
        every = self.read(path)
        self.assertEqual([t.number for t in every], [114, 44, 5114, 44, 4])
        self.assertEqual([t.number for t in self.read(path, tallies=[4])], [4])
        one = self.read(path, tallies=[5114])
        self.assertEqual([t.number for t in one], [5114])
        self.assertTrue(same_bits(one[0].result, every[2].result))
        # the last tally, not asked for, is read for a cut at the end of the file
        path = self.write(D1S_HEAD + tallies[0] + tallies[2][:-20])
        with self.assertRaises(EOFError):
            self.read(path, tallies=[114])


if __name__ == "__main__":
    unittest.main()
