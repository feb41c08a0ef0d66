"""The mesh reader (kuvo_splitters.meshtal.mesh): every layout MCNP writes,
read into (ne, nt, n1, n2, n3) arrays.

Expected arrays come from three places that do not share code with the
module: the numbers a fixture was written from (the small builders below, in
each layout's real text), the plain reading of tests/support/mesh_reference.py,
and the object reader's read() + tonumpy over the corpus (../shared/corpus,
skipped when absent). A tally written in several layouts gives the same arrays
bit for bit. numpy-backed tests skip under the placeholder numpy; a module
that fails to import fails them.
"""
import errno
import gc
import gzip
import os
import random
import re
import sys
import unittest
import warnings
import weakref

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import helpers  # noqa: E402
import mesh_reference as reference  # noqa: E402

try:
    from kuvo_splitters.meshtal import mesh
    IMPORT_ERROR = None
except ImportError as e:  # reported by every test below, never skipped
    mesh, IMPORT_ERROR = None, e

HAVE_NUMPY = helpers.has_numpy()
needs_numpy = unittest.skipUnless(HAVE_NUMPY, "needs numpy")
if HAVE_NUMPY:
    import numpy

CORPUS_FILES = helpers.corpus_files()
FRAGMENTS = helpers.corpus_fragments()
needs_corpus = unittest.skipUnless(CORPUS_FILES, helpers.ABSENT % "all")

HEAD6 = ("mcnp   version 6     ld=05/08/13  probid =  11/18/19 14:41:20 \n"
         " test run of a few mesh tallies\n"
         " Number of histories used for normalizing tallies =        100000.00\n")
HEAD5 = ("mcnp   version 5     ld=09282010  probid =  03/14/14 13:04:32 \n"
         " Input file of a small test mesh\n"
         " Number of histories used for normalizing tallies =       7661196.00\n")
DUMP_HEAD = (" Port cell, two-line header\n"
             " Number of histories used for normalizing tallies =     500000000.00\n")


# ---------------------------------------------------------------- fixtures in MCNP's layouts

def centres(b):
    return [(b[i] + b[i + 1]) / 2.0 for i in range(len(b) - 1)]


class Mesh(object):
    """One tally's numbers and its text in a chosen layout.

    The value of flat cell k (over (ne, nt, n1, n2, n3), C order) is
    (k + 1) * 1.25E-03, negative for every seventh; its relative error
    (k % 47 + 1) * 0.002, which "%.5E" and the matrices' "%.5f" write as the
    same decimal. The expected arrays are float() of the written text."""

    def __init__(self, n=14, geometry="xyz", e=(0.0, 1e36), T=None, axes=None, particle=" neutron  mesh tally.",
                 comment="", v5=False):
        self.n, self.geometry, self.e, self.T = n, geometry, tuple(e), T
        self.axes = axes or (((0.0, 1.0, 2.5), (-1.0, 1.0), (0.0, 2.0, 4.0, 6.0)) if geometry == "xyz" else
                             ((0.0, 2.5, 5.0), (0.0, 10.0, 20.0, 30.0), (0.0, 0.5, 1.0)))
        self.particle, self.comment, self.v5 = particle, comment, v5
        self.ne_bins = len(self.e) - 1
        self.nt_bins = len(T) - 1 if T else 1
        self.totals = ("e" if self.ne_bins >= 2 else "") + ("T" if T and self.nt_bins >= 2 else "")
        self.ne = self.ne_bins + ("e" in self.totals)
        self.nt = self.nt_bins + ("T" in self.totals)
        self.shape3 = tuple(len(a) - 1 for a in self.axes)
        self.shape = (self.ne, self.nt) + self.shape3

    def value(self, k):
        return (k + 1) * 1.25e-3 * (-1 if k % 7 == 3 else 1)

    def rel(self, k):
        return (k % 47 + 1) * 0.002

    def flat(self, ie, it, i, j, l):
        n1, n2, n3 = self.shape3
        return (((ie * self.nt + it) * n1 + i) * n2 + j) * n3 + l

    def head(self):
        lines = [" Mesh Tally Number %9d" % self.n]
        if not self.comment:
            lines += [self.particle]
        elif self.comment.startswith(" This"):  # modifier lines follow the particle line
            lines += [self.particle, self.comment]
        else:  # FC comment lines come first
            lines += [self.comment, self.particle]
        lines += ["", " Tally bin boundaries:"]
        f = lambda b, spec="%10.2f": "".join(spec % v for v in b)
        if self.geometry == "xyz":
            names = ("X", "Y", "Z")
        else:
            names = ("R", "Z", "Theta")
            if self.v5:
                lines.append("  Cylinder origin at   1.00E+00  2.00E+00 -5.00E+01, axis in  0.000000E+00"
                             " 0.000000E+00 1.000000E+00 direction")
            else:
                lines.append("               origin at   7.50000E+00  2.50000E+00 -2.00000E+01 axis in   1.00000E+00"
                             "  0.00000E+00  0.00000E+00 direction, VEC direction   0.00000E+00  0.00000E+00"
                             "  1.00000E+00")
        for name, b in zip(names, self.axes):
            if name == "Theta":
                lines.append("    Theta direction (revolutions):" + f(b, "%10.3f"))
            else:
                lines.append("    %s direction:" % name + f(b))
        if self.T:
            lines.append("    Time bin boundaries: " + f(self.T, " %.2E"))
        lines.append("    Energy bin boundaries:" + f(self.e, " %.2E"))
        return lines

    def expected(self):
        size = self.ne * self.nt * self.shape3[0] * self.shape3[1] * self.shape3[2]
        r = numpy.array([float("%.5E" % self.value(k)) for k in range(size)]).reshape(self.shape)
        e = numpy.array([float("%.5E" % self.rel(k)) for k in range(size)]).reshape(self.shape)
        # the boundaries as written: two decimals, three for theta, E format for energy and time
        written = lambda b, spec: numpy.array([float(spec % v) for v in b])
        names = "xyz" if self.geometry == "xyz" else "rzt"
        edges = dict((k, written(b, "%.3f" if k == "t" else "%.2f")) for k, b in zip(names, self.axes))
        edges["e"] = written(self.e, "%.2E")
        if self.T:
            edges["T"] = written(self.T, "%.2E")
        return r, e, edges

    def group_tokens(self, ie, it):
        et = "Total" if "e" in self.totals and ie == self.ne - 1 else "%.3E" % self.e[ie + 1]
        tt = ("Total" if "T" in self.totals and it == self.nt - 1 else "%.3E" % self.T[it + 1]) if self.T else ""
        return et, tt

    def volume(self, i, j, l):
        return float("%.5E" % ((i + 1) * 10.0 + (j + 1) + (l + 1) * 0.125))

    def columns(self, cf=False, energy_column=None):
        """The column layout ("cf" with Volume and Rslt * Vol)."""
        if energy_column is None:
            energy_column = self.ne_bins > 1
        lines = self.head() + [""]
        names = ("X", "Y", "Z") if self.geometry == "xyz" else ("R", "Z", "Th")
        header = "   Energy   " if energy_column else ""
        header += "   Time    " if self.T else ""
        header += "     %s         %s         %s     Result     Rel Error" % names
        lines.append(header + ("     Volume    Rslt * Vol" if cf else ""))
        c = [centres(a) for a in self.axes]
        for ie in range(self.ne):
            for it in range(self.nt):
                et, tt = self.group_tokens(ie, it)
                for i in range(self.shape3[0]):
                    for j in range(self.shape3[1]):
                        for l in range(self.shape3[2]):
                            k = self.flat(ie, it, i, j, l)
                            row = ("  %9s" % et if energy_column else "") + ("  %9s" % tt if self.T else "")
                            row += "%10.3f%10.3f%10.3f" % (c[0][i], c[1][j], c[2][l])
                            row += " %.5E %.5E" % (self.value(k), self.rel(k))
                            if cf:
                                v = self.volume(i, j, l)
                                row += " %.5E %.5E" % (v, v * self.value(k))
                            lines.append(row)
        return "\n".join(lines) + "\n\n"

    def matrix(self, across, down):
        """The matrix layout: `across` and `down` are axis positions (0, 1, 2)."""
        names = ("X", "Y", "Z") if self.geometry == "xyz" else ("R", "Z", "Theta")
        cut = 3 - across - down
        lines = self.head() + [""]
        c = [centres(a) for a in self.axes]
        for ie in range(self.ne):
            if "e" in self.totals and ie == self.ne - 1:
                lines += ["Total Energy Bin", "", ""]
            else:
                lines += ["Energy Bin:  %.2E - %.2E MeV" % (self.e[ie], self.e[ie + 1]), "", ""]
            for it in range(self.nt):
                if self.T:
                    if "T" in self.totals and it == self.nt - 1:
                        lines += ["Total Time Bin", ""]
                    else:
                        lines += ["Time Bin: %.2E - %.2E shakes" % (self.T[it], self.T[it + 1]), ""]
                for s in range(self.shape3[cut]):
                    lo, hi = self.axes[cut][s], self.axes[cut][s + 1]
                    if names[cut] == "Theta":
                        lines += ["Theta bin (revolutions):  %8.3f - %.3f" % (lo, hi), ""]
                    else:
                        lines += ["  %s bin:  %9.2f   -  %8.2f" % (names[cut], lo, hi), ""]
                    for title, cell in (("     Tally Results:  %s (across) by %s (down)" % (names[across], names[down]),
                                         lambda k: " %.5E" % self.value(k)),
                                        ("     Relative Errors", lambda k: " %.5f    " % self.rel(k))):
                        lines.append(title)
                        lines.append("          " + "".join("%12.2f" % x for x in c[across]))
                        for d in range(self.shape3[down]):
                            row = "%13.2f" % c[down][d]
                            for a in range(self.shape3[across]):
                                index = [0, 0, 0]
                                index[across], index[down], index[cut] = a, d, s
                                row += cell(self.flat(ie, it, *index))
                            lines.append(row)
                        lines.append("")
                    lines.append("")
        return "\n".join(lines) + "\n"

    def cuv(self, void_record=False):
        """Cell under voxel: voxel v holds v % 3 + 1 cells (the first a void
        cell 98 when Void_Record=on, listed only then); a cell row's value is
        numbered like the cells of the other layouts, over all rows."""
        nvox = self.shape3[0] * self.shape3[1] * self.shape3[2]
        per_voxel = [v % 3 + 1 for v in range(nvox)]
        material_cells = [p - 1 if void_record else p for p in per_voxel]
        lines = self.head() + ["Void_Record=%s" % ("on" if void_record else "off")]

        def count_lines(title, counts):
            # listed with the first axis fastest, unlike the rows
            n1, n2, n3 = self.shape3
            counts = [counts[(i * n2 + j) * n3 + l] for l in range(n3) for j in range(n2) for i in range(n1)]
            lines.append(title + " (loop x,y,z)")
            for at in range(0, len(counts), 25):
                lines.append("".join("%6d" % x for x in counts[at:at + 25]))
        if void_record:
            count_lines("Number_of_cells_per_voxel", per_voxel)
        count_lines("Number_of_material_cells_per_voxel", material_cells)
        lines.append("")
        names = ("X", "Y", "Z") if self.geometry == "xyz" else ("R", "Z", "Th")
        lines.append(("   Energy   " if self.ne_bins > 1 else "") + ("   Time    " if self.T else "") +
                     "         Cell         Mat     Density     Volume     %s         %s         %s"
                     "     Result     Rel Error" % names)
        c = [centres(a) for a in self.axes]
        rows = dict((k, []) for k in ("voxel", "cell", "material", "density", "volume", "result", "error"))
        k = 0
        for ie in range(self.ne):
            for it in range(self.nt):
                et, tt = self.group_tokens(ie, it)
                v = 0
                for i in range(self.shape3[0]):
                    for j in range(self.shape3[1]):
                        for l in range(self.shape3[2]):
                            for m in range(per_voxel[v]):
                                void = void_record and m == 0
                                cell, mat = (98, 0) if void else (10 + v % 5 + m, 1 + (v + m) % 4)
                                dens = 0.0 if void else 0.1 * mat
                                vol = self.volume(i, j, l) / (m + 1)
                                row = ("  %9s" % et if self.ne_bins > 1 else "") + ("  %9s" % tt if self.T else "")
                                row += "%13d%12d %.5E %.5E" % (cell, mat, dens, vol)
                                row += "%10.3f%10.3f%10.3f %.5E %.5E" % (c[0][i], c[1][j], c[2][l],
                                                                         self.value(k), self.rel(k))
                                lines.append(row)
                                for key, x in (("voxel", v), ("cell", cell), ("material", mat),
                                               ("density", float("%.5E" % dens)), ("volume", float("%.5E" % vol)),
                                               ("result", float("%.5E" % self.value(k))),
                                               ("error", float("%.5E" % self.rel(k)))):
                                    rows[key].append(x)
                                k += 1
                            v += 1
        return "\n".join(lines) + "\n\n", rows


def meshtal(head, *tallies):
    return head + "\n" + "".join(tallies)


MATRIX = {"ij": (0, 1), "ik": (0, 2), "jk": (1, 2)}


def layout_text(m, layout):
    if layout in ("col", "cf"):
        return m.columns(cf=layout == "cf")
    return m.matrix(*MATRIX[layout])


# ---------------------------------------------------------------- checks

def same_bits(a, b):
    """Equal shape, dtype and bytes (so -0.0 differs from 0.0 and nan equals nan)."""
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


class MeshCase(helpers.TempDirMixin, unittest.TestCase):

    def setUp(self):
        if mesh is None:
            self.fail("kuvo_splitters.meshtal.mesh does not import: %s" % (IMPORT_ERROR,))

    def read(self, path, **kwargs):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return list(mesh.read(path, **kwargs))

    def assertArray(self, got, expected, label, dtype="float64"):
        self.assertIsNotNone(got, label)
        expected = numpy.asarray(expected, dtype=dtype)
        self.assertEqual(got.dtype, numpy.dtype(dtype), label)
        self.assertTrue(got.flags["C_CONTIGUOUS"], label)
        self.assertEqual(got.shape, expected.shape, label)
        if not same_bits(got, expected):
            bad = [tuple(i) for i in numpy.argwhere(got.view("u1").reshape(got.shape + (-1,)) !=
                                                    expected.view("u1").reshape(expected.shape + (-1,)))[:3, :-1]]
            self.fail("%s: arrays differ at %s: %s, expected %s" % (label, bad, [got[i] for i in bad],
                                                                    [expected[i] for i in bad]))

    def assertEdges(self, got, expected, label):
        self.assertEqual(sorted(got), sorted(expected), label)
        for k in expected:
            self.assertArray(got[k], numpy.asarray(expected[k], dtype="float64"), "%s, edges %s" % (label, k))

    def assertSameTally(self, got, want, label):
        """Every attribute of a Tally, compared with another tally (arrays
        bit for bit)."""
        for name in ("number", "particle", "comment", "probid", "title", "nps", "geometry", "layout", "totals"):
            self.assertEqual(getattr(got, name), getattr(want, name), "%s: %s" % (label, name))
        self.assertIs(type(got.number), int, label)
        self.assertIs(type(got.nps), int, label)
        self.assertEdges(got.edges, want.edges, label)
        for name in ("origin", "axis", "vec", "result", "error", "volume"):
            w = getattr(want, name)
            if w is None:
                self.assertIsNone(getattr(got, name), "%s: %s" % (label, name))
            else:
                self.assertArray(getattr(got, name), w, "%s: %s" % (label, name))
        if want.cells is None:
            self.assertIsNone(got.cells, label)
        else:
            self.assertEqual(sorted(got.cells), sorted(want.cells), label)
            for key, w in want.cells.items():
                self.assertArray(got.cells[key], w, "%s: cells[%s]" % (label, key), w.dtype.name)


# ---------------------------------------------------------------- layouts

LAYOUT_CASES = [
    # (label, Mesh arguments, layouts)
    ("one group", dict(), ("col", "cf", "ij", "ik", "jk")),
    ("three energy bins and Total", dict(e=(0.0, 0.5, 1.0, 20.0)), ("col", "cf", "ij", "ik", "jk")),
    ("energy and time bins, both Totals", dict(e=(0.0, 1.0, 100.0), T=(-1e36, 1e5, 1e15, 1e30)),
     ("col", "cf", "ij", "ik", "jk")),
    ("one time bin", dict(T=(-1e36, 1e30)), ("col", "ij")),
    ("time bins only", dict(T=(-1e36, 0.0, 10.0)), ("col", "cf", "jk")),
    ("cylinder", dict(geometry="rzt"), ("col", "cf", "ij", "ik", "jk")),
    ("cylinder with groups", dict(geometry="rzt", e=(0.0, 1.0, 2.0), T=(-1e36, 5.0, 1e36)), ("col", "ij")),
    ("cylinder of MCNP5", dict(geometry="rzt", v5=True), ("col", "ij")),
]


@needs_numpy
class LayoutTest(MeshCase):

    def check(self, m, text, layout, head=HEAD6):
        path = self.write(meshtal(head, text))
        label = "%s, %s" % (layout, path)
        tallies = self.read(path)
        self.assertEqual([t.number for t in tallies], [m.n], label)
        t = tallies[0]
        r, e, edges = m.expected()
        self.assertArray(t.result, r, label + ": result")
        self.assertArray(t.error, e, label + ": error")
        self.assertEdges(t.edges, edges, label)
        self.assertEqual((t.layout, t.totals, t.geometry), (layout, m.totals, m.geometry), label)
        if m.geometry == "rzt":
            origin, axis = ((1.0, 2.0, -50.0), (0.0, 0.0, 1.0)) if m.v5 else ((7.5, 2.5, -20.0), (1.0, 0.0, 0.0))
            self.assertArray(t.origin, numpy.array(origin), label + ": origin")
            self.assertArray(t.axis, numpy.array(axis), label + ": axis")
            if m.v5:
                self.assertIsNone(t.vec, label)
            else:
                self.assertArray(t.vec, numpy.array((0.0, 0.0, 1.0)), label + ": vec")
        else:
            self.assertEqual((t.origin, t.axis, t.vec), (None, None, None), label)
        if layout == "cf":
            vol = numpy.array([[[m.volume(i, j, l) for l in range(m.shape3[2])] for j in range(m.shape3[1])]
                               for i in range(m.shape3[0])])
            self.assertArray(t.volume, vol, label + ": volume")
        else:
            self.assertIsNone(t.volume, label)
        self.assertIsNone(t.cells, label)
        self.assertSameTally(t, list(reference.read(path))[0], label + " against the reference")
        return t

    def check_cuv(self, m, void, head=HEAD6):
        text, rows = m.cuv(void)
        path = self.write(meshtal(head, text))
        label = "cuv, void %s, %s" % (void, path)
        t = self.read(path)[0]
        self.assertEqual((t.layout, t.geometry, t.totals), ("cuv", m.geometry, m.totals), label)
        self.assertEqual((t.result, t.error, t.volume), (None, None, None), label)
        self.assertEqual(sorted(t.cells), sorted(rows), label)
        for key, values in rows.items():
            dtype = "int64" if key in ("voxel", "cell", "material") else "float64"
            self.assertArray(t.cells[key], numpy.array(values, dtype=dtype), "%s: %s" % (label, key), dtype)
        self.assertEdges(t.edges, m.expected()[2], label)
        self.assertSameTally(t, list(reference.read(path))[0], label + " against the reference")
        return t

    def test_every_layout_gives_the_numbers_written(self):
        for label, kwargs, layouts in LAYOUT_CASES:
            m = Mesh(**kwargs)
            head = HEAD5 if kwargs.get("v5") else HEAD6
            for layout in layouts:
                self.check(m, layout_text(m, layout), layout, head)

    def test_sweep_of_shapes_groups_and_layouts(self):
        # seeded: 1 to 5 bins per axis, 1 to 3 energy bins, 0 to 3 time bins, every layout and run header
        rng = random.Random(10)
        for trial in range(60):
            geometry = rng.choice(("xyz", "rzt"))
            dims = [rng.randint(1, 5) for _ in range(3)]
            axes = [tuple(1.5 * x - 2.0 for x in range(d + 1)) for d in dims]
            if geometry == "rzt":
                axes = [tuple(1.5 * x for x in range(dims[0] + 1)), axes[1], tuple(x / float(dims[2]) for x in
                                                                                   range(dims[2] + 1))]
            m = Mesh(n=trial, geometry=geometry, axes=tuple(axes), e=tuple(range(rng.randint(1, 3) + 1)),
                     T=rng.choice((None, None, (-1e36, 1e36), (0.0, 1.0, 2.0), (0.0, 1.0, 2.0, 3.0))),
                     v5=geometry == "rzt" and rng.random() < 0.3)
            head = rng.choice((HEAD6, DUMP_HEAD, HEAD5 if m.v5 else HEAD6))
            layout = rng.choice(("col", "cf", "ij", "ik", "jk", "cuv"))
            if layout == "cuv":
                t = self.check_cuv(m, rng.random() < 0.5, head)
            else:
                t = self.check(m, layout_text(m, layout), layout, head)
            self.assertEqual(t.number, trial)

    def test_arrays_belong_to_the_tally(self):
        m = Mesh(e=(0.0, 1.0, 2.0))
        path = self.write(meshtal(HEAD6, m.columns(cf=True), m.cuv()[0]))
        col, cuv = self.read(path)
        # map(), not list comprehensions: under Python 2.7 their variable
        # stays bound in the function and would keep the last array alive
        before = list(map(sys.getrefcount, (col.result, col.edges, cuv.cells)))
        for _ in range(100):
            col.result, col.error, col.volume, col.edges, cuv.cells, cuv.cells["voxel"]
        self.assertEqual(list(map(sys.getrefcount, (col.result, col.edges, cuv.cells))), before)
        alive = list(map(weakref.ref, (col.result, col.error, col.volume, col.edges["x"], cuv.cells["cell"])))
        del col, cuv
        gc.collect()
        self.assertEqual([r() is None for r in alive], [True] * len(alive))

    def test_energy_column_with_a_single_bin(self):
        m = Mesh()
        self.check(m, m.columns(energy_column=True), "col")

    def test_cell_under_voxel(self):
        for kwargs, void in ((dict(), False), (dict(), True),
                             (dict(geometry="rzt", e=(0.0, 1.0, 2.0), T=(-1e36, 1.0, 1e36)), True),
                             (dict(e=(0.0, 1.0, 2.0)), False)):
            self.check_cuv(Mesh(**kwargs), void)

    def test_several_tallies_of_different_layouts_in_one_file(self):
        a, b, c = Mesh(n=4), Mesh(n=14, e=(0.0, 1.0, 2.0)), Mesh(n=24, geometry="rzt")
        path = self.write(meshtal(HEAD6, a.matrix(0, 1), b.columns(cf=True), c.cuv()[0], a.columns()))
        tallies = self.read(path)
        self.assertEqual([(t.number, t.layout) for t in tallies], [(4, "ij"), (14, "cf"), (24, "cuv"), (4, "col")])
        self.assertTrue(same_bits(tallies[0].result, tallies[3].result))
        self.assertTrue(same_bits(tallies[1].result, b.expected()[0]))
        for got, want in zip(tallies, reference.read(path)):
            self.assertSameTally(got, want, path)
        self.assertEqual([t.probid for t in tallies], [HEAD6.split("\n")[0]] * 4)
        self.assertEqual([t.nps for t in tallies], [100000] * 4)


# ---------------------------------------------------------------- the corpus

FRAGMENT_HEADER = ("mcnp   version 6     ld=05/08/13  probid =  01/01/20 00:00:00 \n"
                   " fragment read behind a run header\n"
                   " Number of histories used for normalizing tallies =        100000.00\n")
# the fragments of one author's tally: the same numbered values in each layout
TWINS = {104: "col", 204: "cf", 304: "ij", 324: "ij", 404: "ik"}
TWINS_WITH_GROUPS = {114: "col", 214: "cf", 314: "ij", 514: "jk"}


def tonumpy_in_mesh_order(meshtal_module, record):
    """read()'s record as (result, error) in (ne, nt, n1, n2, n3) order."""
    bins, val, h = record[:3]
    a = meshtal_module.tonumpy(bins, val, h)
    if "T" not in h:
        a = a[:, numpy.newaxis]
    return numpy.ascontiguousarray(a[..., 0]), numpy.ascontiguousarray(a[..., 1])


@needs_numpy
@needs_corpus
class CorpusTest(MeshCase):

    def fragment(self, path):
        return self.write(FRAGMENT_HEADER + "\n" + helpers.read_bytes(path).decode("latin-1"), os.path.basename(path))

    def fragments(self, required=False):
        """The fragments behind a run header, by tally number. Where they are
        absent (a clone: they are GPL-3.0, not in tests/data/real) the tests
        over the whole corpus read the files alone, and those about the
        fragments (required=True) skip."""
        if not FRAGMENTS:
            self.assertFalse(helpers.FULL_CORPUS, "../shared/corpus without its fragments")
            if required:
                self.skipTest(helpers.ABSENT % "fragments/")
            return {}
        return dict((int(re.search(r"_(\d+)\.msht$", f).group(1)), self.fragment(f)) for f in FRAGMENTS)

    def test_every_file_and_fragment_as_the_reference_reads_it(self):
        paths = CORPUS_FILES + sorted(self.fragments().values())
        for path in paths:
            want = list(reference.read(path))
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                got = list(mesh.read(path))
            self.assertEqual([t.number for t in got], [t.number for t in want], path)
            for g, w in zip(got, want):
                self.assertSameTally(g, w, "%s, tally %d" % (path, w.number))
            # every tally of the corpus is of a layout the reader knows
            warned = [str(w.message) for w in caught if issubclass(w.category, mesh.FormatWarning)]
            self.assertEqual(warned, [], path)

    def test_values_false_gives_every_tally_as_a_full_read_does(self):
        for path in CORPUS_FILES + sorted(self.fragments().values()):
            full = self.read(path)
            heads = self.read(path, values=False)
            self.assertEqual([t.number for t in heads], [t.number for t in full], path)
            for h, t in zip(heads, full):
                label = "%s, tally %d" % (path, t.number)
                for name in ("particle", "comment", "probid", "title", "nps", "geometry", "layout", "totals",
                             "labels", "kinds"):
                    self.assertEqual(getattr(h, name), getattr(t, name), "%s: %s" % (label, name))
                self.assertEdges(h.edges, t.edges, label)
                self.assertEqual((h.result, h.cells), (None, None), label)

    def test_every_column_tally_of_read_with_tonumpy(self):
        from kuvo_splitters.meshtal import meshtal as objects
        compared = 0
        for path in CORPUS_FILES + sorted(self.fragments().values()):
            records = []
            try:
                with warnings.catch_warnings():
                    # the derived-code tallies read() passes over, named (their own tests check it)
                    warnings.simplefilter("ignore", objects.FormatWarning)
                    for record in objects.read(path):
                        records.append(record)
            except ValueError:
                pass  # "Unknown mcnp version": a cylinder in a file without a version line
            got = dict((t.number, t) for t in self.read(path))
            for record in records:
                bins, val, h, probid, title, nps, (n, particle, comment) = record
                if set(h) - set("eTxyzrt"):
                    continue  # a derived code's list axis: the reference reading checks those
                label = "%s, tally %d" % (path, n)
                t = got[n]
                self.assertIn(t.layout, ("col", "cf"), label)
                result, error = tonumpy_in_mesh_order(objects, record)
                self.assertArray(t.result, result, label + ": result")
                self.assertArray(t.error, error, label + ": error")
                self.assertEdges(t.edges, dict((k, [b for b in v if b != "t"]) for k, v in bins.items()
                                               if k not in ("o", "a", "d")), label)
                # read() names "neutron", "photon" or "unknown"; the mesh reader the file's words
                self.assertIn(t.particle.split()[-1] if particle != "unknown" else particle,
                              (particle,), (label, t.particle))
                self.assertEqual((t.comment, t.nps), (comment, nps), label)
                self.assertEqual((t.probid, t.title), (probid.rstrip("\n"), title.rstrip("\n")), label)
                if "o" in bins:
                    self.assertEqual((list(t.origin), list(t.axis)), (bins["o"], bins["a"]), label)
                    self.assertEqual(None if t.vec is None else list(t.vec), bins.get("d"), label)
                compared += 1
        self.assertGreater(compared, 40 if helpers.FULL_CORPUS else 15)  # 19 in tests/data/real

    def test_twins_of_the_fragments(self):
        tallies = dict((n, self.read(path)[0]) for n, path in self.fragments(required=True).items())
        for group in (TWINS, TWINS_WITH_GROUPS):
            first = min(group)
            for n, layout in sorted(group.items()):
                t, base = tallies[n], tallies[first]
                label = "fragment %d against %d" % (n, first)
                self.assertEqual(t.layout, layout, label)
                self.assertTrue(same_bits(t.result, base.result), label)
                self.assertTrue(same_bits(t.error, base.error), label)
                if t.geometry == base.geometry:
                    self.assertEdges(t.edges, base.edges, label)
        self.assertEqual(tallies[114].result.shape, (3, 4, 4, 2, 3))
        self.assertEqual(tallies[114].totals, "eT")
        self.assertEqual(list(tallies[114].result.ravel()), [float(k) for k in range(1, 289)])
        self.assertEqual(tallies[324].geometry, "rzt")
        self.assertEqual(list(tallies[324].vec), [0.0, 0.0, 1.0])

    def test_cell_under_voxel_fragments(self):
        fragments = self.fragments(required=True)
        t604, t734 = self.read(fragments[604])[0], self.read(fragments[734])[0]
        self.assertEqual((t604.layout, t604.totals, len(t604.cells["cell"])), ("cuv", "", 48))
        # the counts are listed with x fastest: 1 2 2 1 | 1 2 2 1 | 2 4 4 2 ... for 4 x 2 x 3 voxels
        self.assertEqual(list(t604.cells["voxel"][:9]), [0, 1, 1, 2, 3, 4, 4, 5, 6])
        self.assertEqual((t604.cells["cell"][2], t604.cells["material"][2], t604.cells["density"][2]), (14, 3, 0.4))
        self.assertEqual((t734.geometry, t734.totals, len(t734.cells["voxel"])), ("rzt", "eT", 12 * 210))
        self.assertEqual(list(t734.cells["cell"][:3]), [98, 12, 13])
        self.assertEqual(t734.cells["material"][0], 0)
        self.assertEqual(t734.cells["error"][-1], 6.78285e-03)
        self.assertTrue(same_bits(t734.cells["voxel"][:210], t734.cells["voxel"][-210:]))
        self.assertIsNone(t734.result)

    def test_file_without_a_version_line_reads_its_cylinders(self):
        t = self.read(helpers.real_file(self, "F4Enix__1D_mesh_no_code"))
        self.assertEqual([x.number for x in t], [214, 224, 234, 244, 254])
        self.assertEqual((t[0].probid, t[0].title, t[0].nps), ("", " Port Cell naked L1 level", 500000000))
        self.assertEqual((t[0].geometry, list(t[0].origin), list(t[0].vec)),
                         ("rzt", [0.0, 0.0, -1000.0], [1.0, 0.0, 0.0]))
        self.assertEqual(t[0].result.shape, (1, 1, 79, 1, 1))
        self.assertEqual(t[0].result[0, 0, 0, 0, 0], 4.95256E-10)

    def test_derived_code_tallies_with_list_axes(self):
        tallies = self.read(helpers.real_file(self, "F4Enix__assembly_meshtal_test"))
        self.assertEqual([(t.number, t.layout) for t in tallies],
                         [(514, "col"), (44, "col"), (9044, "col"), (9944, "col"), (1044, "jk"), (2044, "ik"),
                          (3044, "col")])
        by = dict((t.number, t) for t in tallies)
        for n in (1044, 2044):
            self.assertTrue(same_bits(by[n].result, by[3044].result), n)
        self.assertEqual(by[3044].result[0, 0, 1, 1, 1], 4.74872E-05)
        self.assertEqual(by[1044].error[0, 0, 1, 1, 0], 0.70640)  # X bin 2, Y across 2, Z down 1
        self.assertEqual(by[514].particle, "decay photon")
        # the nuclide list stands where the energy axis stands; its Total last
        t = by[44]
        self.assertEqual((t.kinds, t.labels, t.totals), ({"e": "nuclide", "T": "time"},
                                                         {"e": ("0.001", "26059.002", "27060.003", "total")}, "e"))
        self.assertEqual(sorted(t.edges), ["x", "y", "z"])
        self.assertEqual(t.result.shape, (4, 1, 2, 2, 2))
        self.assertEqual((t.result[0, 0, 0, 0, 0], t.result[2, 0, 1, 1, 1], t.result[3, 0, 0, 1, 0]),
                         (3.57625E-05, 4.74872E-05, 4.65861E-05))
        self.assertEqual((by[9044].kinds["e"], by[9944].kinds["e"]), ("parent nuclide", "cell"))
        self.assertEqual(by[9944].labels["e"], ("0.001", "10.002", "20.003", "total"))
        self.assertEqual(by[9944].result.shape, (4, 1, 10, 10, 10))
        self.assertEqual(by[3044].labels, {})

    def test_single_group_tables_headed_total(self):
        path = helpers.real_file(self, "F4Enix__meshtal_d1s_IVVS_FDR")
        tallies = self.read(path)
        self.assertEqual([(t.number, t.layout, t.totals, t.result.shape) for t in tallies],
                         [(n, "ij", "", (1, 1, 1, 1, 1)) for n in (5004, 5014, 5024, 5034)])
        self.assertEqual((tallies[0].result.ravel().tolist(), tallies[0].error.ravel().tolist()),
                         ([9.37426E+06], [0.10304]))
        comment = helpers.read_bytes(path).decode("latin-1").split("\n")[5]  # the FC line before the particle line
        self.assertEqual((tallies[0].particle, tallies[0].comment), ("neutron", comment))

    def test_d1sune_cells_under_voxels(self):
        t = self.read(helpers.real_file(self, "F4Enix__meshtal_cuv"))[0]
        self.assertEqual((t.layout, t.result, t.error), ("cuv", None, None))
        self.assertEqual(sorted(t.cells), ["cell", "error", "fraction", "result", "voxel"])
        self.assertEqual(len(t.cells["cell"]), 20)
        # voxel 6 (INDEX 6, x -2.5, y -2.5) holds cells 10 and 1
        at = numpy.flatnonzero(t.cells["voxel"] == 5).tolist()
        self.assertEqual([t.cells[k][at].tolist() for k in ("cell", "fraction", "result", "error")],
                         [[10, 1], [0.276, 0.724], [2.07511E-03, 0.0], [5.14911E-03, 0.0]])
        self.assertArray(t.volume, numpy.full((4, 4, 1), 250.0), "volume")

    def test_source_importance_meshes(self):
        a, b, c = self.read(helpers.real_file(self, "F4Enix__test_srcimp"))
        self.assertEqual([(t.number, t.layout, t.particle) for t in (a, b, c)],
                         [(5114, "srcimp", "photon"), (114, "srcimp", "photon"), (8114, "srcimp", "photon")])
        self.assertEqual((a.extra["targets"], a.extra["norm"].tolist(), a.extra["imesh"]), ((-514,), [1.17565E-04], (1, 2)))
        self.assertEqual((a.result[0, 0, 1, 1, 1], a.error[0, 0, 1, 1, 1]), (1.00582E-03, 8.25522E-01))
        self.assertEqual(a.extra["contribution"][1, 1, 1], 1.00582E-03)
        self.assertArray(a.volume, numpy.ones((2, 2, 2)), "volume")
        # targets as the leading axis, each with its tables and norm
        self.assertEqual((b.kinds["e"], b.labels["e"], b.extra["targets"]), ("target tally", ("14", "24", "34"),
                                                                            (14, 24, 34)))
        self.assertEqual(b.extra["norm"].tolist(), [1.88672E-01, 1.60014E+00, 2.60167E+00])
        self.assertEqual((b.result.shape, b.result[1, 0, 1, 1, 1], b.error[2, 0, 1, 1, 1]),
                         ((3, 1, 2, 2, 2), 1.07858E-03, 0.81829))
        self.assertIsNone(b.volume)
        self.assertNotIn("contribution", b.extra)
        self.assertEqual((c.result.shape, c.totals, c.result[1, 0, 1, 1, 1], c.error[1, 0, 1, 1, 1]),
                         ((10, 1, 2, 2, 2), "", 1.07038E-03, 8.39272E-01))

    def test_glued_negative_in_a_real_file(self):
        t = self.read(helpers.real_file(self, "mckit-meshes__with_negatives.m"))
        self.assertEqual(t[0].result.ravel().tolist(), [-1.33037E-04])
        self.assertEqual(t[0].error.ravel().tolist(), [1.48094E+00])


@needs_numpy
@needs_corpus
class ReferenceCorpusTest(CorpusTest):
    """The same checks over the corpus hold for the plain reading that the
    other tests compare the module with."""

    test_every_file_and_fragment_as_the_reference_reads_it = None  # it would meet itself
    test_values_false_gives_every_tally_as_a_full_read_does = None  # the module's own option

    def setUp(self):
        pass

    def read(self, path, **kwargs):
        return list(reference.read(path, **kwargs))


# ---------------------------------------------------------------- real-file cases

@needs_numpy
class RealFileTest(MeshCase):

    def one(self, text, head=HEAD6):
        tallies = self.read(self.write(meshtal(head, text)))
        self.assertEqual(len(tallies), 1)
        return tallies[0]

    def test_comment_lines_before_the_particle_line(self):
        m = Mesh(comment="     4 === Neutron Flux survey mesh\n     This is the second row of the comment")
        t = self.one(m.columns())
        self.assertEqual((t.particle, t.comment), ("neutron", m.comment))
        self.assertTrue(same_bits(t.result, m.expected()[0]))

    def test_modifier_lines_after_the_particle_line(self):
        m = Mesh(particle=" photon   mesh tally.",
                 comment=" This mesh tally is modified by a dose response function.\n"
                         " Energy binning is used as user bin.")
        t = self.one(m.columns())
        # the comment is the line after the particle line, as read() gives it
        self.assertEqual((t.particle, t.comment), ("photon", m.comment.split("\n")[0]))
        self.assertTrue(same_bits(t.error, m.expected()[1]))

    def test_particle_words(self):
        # the file's own words before "mesh tally."
        for line, particle in ((" This is a neutron mesh tally.", "neutron"),
                               ("decay photon   mesh tally.", "decay photon"),
                               (" electron mesh tally.", "electron"), (" neutron  mesh tally.", "neutron"),
                               (" This is a photon cell-under-voxel mesh tally.", "photon"), ("   mesh tally.", "unknown")):
            self.assertEqual(self.one(Mesh(particle=line).columns()).particle, particle, line)

    def test_two_line_run_header_of_dumps(self):
        for geometry in ("xyz", "rzt"):
            m = Mesh(geometry=geometry)
            t = self.one(m.columns(), head=DUMP_HEAD)
            self.assertEqual((t.probid, t.title, t.nps), ("", " Port cell, two-line header", 500000000))
            self.assertTrue(same_bits(t.result, m.expected()[0]), geometry)

    def test_cylinders_without_a_version_line(self):
        # the origin line tells the layouts apart: only MCNP6 writes VEC
        for v5 in (False, True):
            m = Mesh(geometry="rzt", v5=v5)
            t = self.one(m.columns(), head=DUMP_HEAD)
            self.assertEqual(list(t.origin), [1.0, 2.0, -50.0] if v5 else [7.5, 2.5, -20.0])
            self.assertEqual(list(t.axis), [0.0, 0.0, 1.0] if v5 else [1.0, 0.0, 0.0])
            self.assertEqual(t.vec is None, v5)

    def test_glued_negatives_and_fortran_exponents(self):
        text = (" Mesh Tally Number        34\n neutron  mesh tally.\n\n Tally bin boundaries:\n"
                "    X direction:    373.50    377.50    381.50\n"
                "    Y direction:    -12.70     -6.70\n"
                "    Z direction:    426.30    427.30\n"
                "    Energy bin boundaries: 1.00E-11 5.00E+01\n\n"
                "   Energy         X         Y         Z     Result     Rel Error\n"
                "  5.000E+01   375.500    -9.700   426.800-1.33037E-04 1.48094E+00\n"
                "  5.000E+01   379.500    -9.700   426.800 2.50000-113 1.0+100\n\n")
        t = self.one(text, head=HEAD6.replace("100000.00", "1.0+5"))
        self.assertEqual(t.result.ravel().tolist(), [-1.33037e-04, 2.5e-113])
        self.assertEqual(t.error.ravel().tolist(), [1.48094, 1e100])
        self.assertEqual(t.nps, 100000)

    def test_crlf_line_ends(self):
        ms = [Mesh(n=4, e=(0.0, 1.0, 2.0), T=(0.0, 1.0, 2.0)), Mesh(n=14, geometry="rzt")]
        texts = [ms[0].columns(cf=True), ms[1].matrix(0, 1), ms[0].cuv(True)[0], ms[1].matrix(1, 2)]
        unix = self.read(self.write(meshtal(HEAD6, *texts)))
        dos = self.read(self.write(meshtal(HEAD6, *texts).replace("\n", "\r\n")))
        self.assertEqual(len(dos), 4)
        for a, b in zip(dos, unix):
            self.assertSameTally(a, b, "CRLF, tally %d" % b.number)

    def test_numbers_are_those_of_float(self):
        tokens = ["1.2345678901234567E-300", "4.9406564584124654E-324", "1.7976931348623157E+308",
                  "2.2250738585072011E-308", "0.1", "-0.00000E+00", "123456789012345678901234567890",
                  "1e-400", "9.99999-310", "+7.5E+01", "3.14159265358979323846264338327950288", ".5", "-7."]
        axes = (tuple(range(len(tokens) + 1)), (0.0, 1.0), (0.0, 1.0))
        rows = "".join("  %9.3f %9.3f %9.3f %s %s\n" % (k + 0.5, 0.5, 0.5, tok, tokens[-1 - k])
                       for k, tok in enumerate(tokens))
        text = (" Mesh Tally Number        14\n neutron  mesh tally.\n\n Tally bin boundaries:\n"
                "    X direction:" + "".join("%10.2f" % x for x in axes[0]) + "\n"
                "    Y direction:      0.00      1.00\n    Z direction:      0.00      1.00\n"
                "    Energy bin boundaries: 0.00E+00 1.00E+36\n\n"
                "        X         Y         Z     Result     Rel Error\n" + rows + "\n")
        t = self.one(text)
        want = numpy.array([reference.number(x) for x in tokens])
        self.assertArray(t.result.ravel(), want, "result")
        self.assertArray(t.error.ravel(), want[::-1], "error")

    def test_glued_negatives_in_a_matrix_row(self):
        m = Mesh()
        text = m.matrix(0, 1)
        glued = re.sub(r"(\d) (-\d\.\d{5}E)", r"\1\2", text)
        self.assertNotEqual(glued, text)
        t = self.one(glued)
        self.assertTrue(same_bits(t.result, m.expected()[0]))


# ---------------------------------------------------------------- selection and threads

@needs_numpy
class SelectionTest(MeshCase):

    def test_tallies_selects_in_file_order(self):
        ms = [Mesh(n=4), Mesh(n=14, e=(0.0, 1.0, 2.0)), Mesh(n=24), Mesh(n=34, T=(0.0, 1.0, 2.0))]
        texts = [ms[0].columns(), ms[1].matrix(0, 2), ms[2].cuv()[0], ms[3].columns(cf=True)]
        path = self.write(meshtal(HEAD6, *texts))
        every = self.read(path)
        for chosen in ([34, 4], set([24]), (14, 34), frozenset(), [99], [4, 4]):
            got = self.read(path, tallies=chosen)
            self.assertEqual([t.number for t in got], [n for n in (4, 14, 24, 34) if n in chosen], chosen)
            for t in got:
                self.assertSameTally(t, every[[4, 14, 24, 34].index(t.number)], chosen)
        self.assertEqual([t.number for t in self.read(path, tallies=None)], [4, 14, 24, 34])

    def test_threads_give_the_same_bits(self):
        # large enough for the value block to be cut into pieces (the first, of 21 MB, into several rounds)
        big = Mesh(n=4, axes=(tuple(range(121)), tuple(range(51)), tuple(range(41))))
        cyl = Mesh(n=14, geometry="rzt", e=(0.0, 1.0, 2.0),
                   axes=(tuple(range(41)), tuple(range(31)), tuple(x / 40.0 for x in range(41))))
        text = meshtal(HEAD6, big.columns(cf=True), cyl.columns(cf=True), cyl.matrix(0, 1))
        path = self.write(text)
        one = self.read(path, threads=1)
        self.assertTrue(same_bits(one[0].result, big.expected()[0]))
        self.assertTrue(same_bits(one[2].error, cyl.expected()[1]))
        dos = self.write(text.replace("\n", "\r\n"))
        for threads, where in ((None, path), (2, path), (3, path), (8, path), (None, dos), (5, dos)):
            got = self.read(where, threads=threads)
            self.assertEqual(len(got), 3)
            for a, b in zip(got, one):
                self.assertSameTally(a, b, "threads=%s, %s" % (threads, where))

    def test_values_false_gives_the_bins_and_attributes_only(self):
        a, b, c, d = Mesh(n=4), Mesh(n=14, e=(0.0, 1.0, 2.0)), Mesh(n=24, geometry="rzt"), Mesh(n=34, e=(0.0, 1.0, 2.0))
        # d's rows leave out the energy Total that its bins announce: only the rows tell
        no_total = "\n".join(r for r in d.columns().split("\n") if not r.strip().startswith("Total")) + "\n"
        path = self.write(meshtal(HEAD6, a.matrix(0, 1), b.columns(cf=True), c.cuv()[0], no_total, a.columns()))
        every = self.read(path)
        self.assertEqual([t.totals for t in every], ["", "e", "", "", ""])
        for kwargs in (dict(), dict(threads=1), dict(tallies=[14, 4]), dict(tallies=[34])):
            full = self.read(path, **kwargs)
            heads = self.read(path, values=False, **kwargs)
            self.assertEqual([t.number for t in heads], [t.number for t in full], kwargs)
            for h, t in zip(heads, full):
                label = "%s, tally %d" % (kwargs, t.number)
                for name in ("number", "particle", "comment", "probid", "title", "nps", "geometry", "layout",
                             "totals", "labels", "kinds"):
                    self.assertEqual(getattr(h, name), getattr(t, name), "%s: %s" % (label, name))
                self.assertEdges(h.edges, t.edges, label)
                for name in ("result", "error", "volume", "cells"):
                    self.assertIsNone(getattr(h, name), "%s: %s" % (label, name))
                self.assertEqual(h.extra, {}, label)
        # a streamed input (gzip data) passes over the values the same way
        packed = self.write(b"", "values.gz")
        with gzip.open(packed, "wb") as f:
            f.write(helpers.read_bytes(path))
        self.assertEqual([(t.number, t.totals, t.result) for t in self.read(packed, values=False)],
                         [(t.number, t.totals, None) for t in every])
        # a tally handed out, the next one read whole: its values were passed over in between
        with mesh.read(path, values=False) as stream:
            first = next(stream)
            self.assertEqual((first.number, first.layout), (4, "ij"))
            self.assertEqual([t.number for t in stream], [14, 24, 34, 4])

    def test_values_false_still_sees_a_cut_file(self):
        m14, m24 = Mesh(n=14), Mesh(n=24, e=(0.0, 1.0, 2.0))
        lines = meshtal(HEAD6, m14.columns(), m24.columns(), m14.matrix(0, 1)).split("\n")
        # a tally is handed out only after its values were passed over: a cut
        # one never is, as in a full read
        for keep, before in ((len(lines) - 6, [14, 24]), (40, [14]), (17, [])):
            path = self.write("\n".join(lines[:keep]) + "\n")
            got = []
            with self.assertRaises(EOFError):
                for t in mesh.read(path, values=False):
                    got.append(t.number)
            self.assertEqual(got, before, keep)

    def test_errors_in_a_large_block_name_the_first_bad_line(self):
        big = Mesh(n=4, axes=(tuple(range(101)), tuple(range(51)), tuple(range(41))))
        lines = meshtal(HEAD6, Mesh(n=2).columns(), big.columns(), Mesh(n=6).columns()).split("\n")
        first = [k for k, line in enumerate(lines) if "Result" in line.split()][1] + 2  # 1-based, first row
        bad_rows = (first + 150000, first + 30000 + 150000)
        broken = list(lines)
        for at in bad_rows:
            broken[at - 1] = broken[at - 1].rsplit(None, 1)[0]
        cut = "\n".join(lines[:first + 169999]) + "\n" + lines[first + 169999][:20]  # row 170001 cut short
        for text, line, error in (("\n".join(broken), bad_rows[0], mesh.FormatError), (cut, first + 170000, EOFError)):
            path = self.write(text)
            for threads in (1, 4, None):
                got = []
                with self.assertRaises(error) as cm:
                    for t in mesh.read(path, threads=threads):
                        got.append(t.number)
                self.assertEqual(got, [2], threads)
                self.assertIn(cm.exception.lineno, (line, line + 1), (threads, str(cm.exception)))


# ---------------------------------------------------------------- bad input

class ErrorTest(MeshCase):

    def outcome(self, path):
        got = []
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                for t in mesh.read(path):
                    got.append(t)
        except (mesh.FormatError, EOFError) as e:
            return got, e
        return got, None

    def assertFormatError(self, text, lines, before, what=""):
        """The file raises FormatError naming it and one of `lines`, after
        yielding the tallies numbered `before`."""
        path = self.write(text)
        got, error = self.outcome(path)
        self.assertIsInstance(error, mesh.FormatError, "%s: no FormatError (%s, %r)" % (what, [t.number for t in got],
                                                                                        error))
        self.assertTrue(issubclass(mesh.FormatError, ValueError))
        message = str(error)
        self.assertIn(path, message, what)
        # what it expected, or what it counted against what the bins give
        self.assertTrue(re.search(r"expected|its (bins|cell counts) give", message), (what, message))
        numbers = [int(x) for x in re.findall(r"line (\d+)", message)]
        self.assertTrue(numbers and numbers[0] in lines, "%s: %r, expected line %s" % (what, message, lines))
        self.assertEqual([t.number for t in got], before, what)
        return got, error

    def assertCut(self, text, lines, before, what=""):
        """The file raises EOFError (the end of the file inside a tally)
        naming it and one of `lines`, after the tallies numbered `before`."""
        path = self.write(text)
        got, error = self.outcome(path)
        self.assertIsInstance(error, EOFError, "%s: no EOFError (%s, %r)" % (what, [t.number for t in got], error))
        self.assertIn(path, str(error), what)
        self.assertEqual((error.filename, error.lineno in lines), (path, True), (what, str(error), lines))
        self.assertEqual([t.number for t in got], before, what)
        return got, error

    def lineno(self, text, marker, nth=0):
        """The 1-based number of the line of `text` that begins with `marker` (the nth such)."""
        hits = [k + 1 for k, line in enumerate(text.split("\n")) if line.startswith(marker)]
        return hits[nth]

    def test_not_a_meshtal_file(self):
        for text in ("hello\nworld\nthis is not a meshtal file\nat all\n",
                     HEAD6 + "\n Some other table\n   1 2 3\n"):
            self.assertFormatError(text, range(1, 7), [], text[:20])

    @needs_numpy
    def test_tally_cut_short(self):
        m14, m24 = Mesh(n=14), Mesh(n=24, e=(0.0, 1.0, 2.0))
        full = meshtal(HEAD6, m14.columns(), m24.columns())
        lines = full.split("\n")
        start = self.lineno(full, " Mesh Tally Number        24")
        values = self.lineno(full, "   Energy")
        cases = [
            ("in the tally header", start + 1),
            ("in the bins", start + 5),
            ("after the bins", start + 8),
            ("after the column header", values),
            ("in the values", values + 7),
            ("before the Total rows", values + 12),
        ]
        for what, keep in cases:
            text = "\n".join(lines[:keep]) + "\n"
            _, error = self.assertCut(text, (keep, keep + 1), [14], what)
            self.assertIn("tally 24 ends", str(error), what)
        # the last row cut in the middle: without its line end the file ends
        # inside it; with one it is a broken row
        row = lines[values + 7]
        text = "\n".join(lines[:values + 7]) + "\n" + row[:len(row) - 12]
        self.assertCut(text, (values + 8,), [14], "a last row cut short")
        self.assertFormatError(text + "\n", (values + 8,), [14], "a short last row with its line end")
        # a number cut short keeps the row's words: shorter than the row before it
        text = "\n".join(lines[:values + 7]) + "\n" + row[:len(row) - 4]
        _, error = self.assertCut(text, (values + 8,), [14], "the last number cut short")
        self.assertIn("ends inside row", str(error))
        # whole, without the file's last line end: read
        text = "\n".join(lines[:values + 18])  # the header, then all 18 rows
        self.assertEqual([t.number for t in self.outcome(self.write(text))[0]], [14, 24])

    @needs_numpy
    def test_cut_after_every_line(self):
        # a file cut anywhere gives the complete tallies before the cut and
        # FormatError exactly where the plain reading finds the cut tally short
        m = Mesh(n=4, e=(0.0, 1.0, 2.0), T=(0.0, 1.0, 2.0), axes=((0, 1, 2), (0, 1), (0, 1, 2)))
        c = Mesh(n=14, geometry="rzt", axes=((0, 1, 2), (0, 1, 2), (0, 0.5, 1)))
        lines = meshtal(HEAD6, m.columns(cf=True), c.matrix(0, 2), m.cuv(True)[0], c.columns()).split("\n")
        for keep in range(1, len(lines) + 1):
            for end in ("\n", "") if lines[keep - 1].strip() else ("\n",):
                path = self.write("\n".join(lines[:keep]) + end, "cut.meshtal")
                got, error = self.outcome(path)
                want = []
                try:
                    for t in reference.read(path):
                        want.append(t)
                    expected = None
                except (reference.FormatError, reference.CutShort) as e:
                    expected = e
                label = "cut after line %d %r" % (keep, end)
                self.assertEqual([t.number for t in got], [t.number for t in want], label)
                for a, b in zip(got, want):
                    self.assertSameTally(a, b, label)
                self.assertEqual(error is None, expected is None, (label, error, expected))
                self.assertEqual(isinstance(error, EOFError), isinstance(expected, EOFError), (label, error, expected))
                if error is not None:
                    self.assertIn(error.lineno, (keep, keep + 1), (label, str(error)))

    @needs_numpy
    def test_matrix_and_cuv_cut_short(self):
        m14, m24 = Mesh(n=14), Mesh(n=24, e=(0.0, 1.0, 2.0), T=(0.0, 1.0, 2.0))
        for text24 in (m24.matrix(0, 1), m24.cuv(True)[0], m24.cuv(False)[0]):
            full = meshtal(HEAD6, m14.columns(), text24)
            lines = full.split("\n")
            filled = [k + 1 for k, line in enumerate(lines) if line.strip()]
            errors = [k + 1 for k, line in enumerate(lines) if line.strip() == "Relative Errors"]
            # without the last row; before the last table of errors; half-way
            keeps = [filled[-1] - 1, (errors[-1] - 1) if errors else filled[-1] - 40, len(lines) // 2 + 20]
            for keep in keeps:
                text = "\n".join(lines[:keep]) + "\n"
                what = "kept %d lines of %s" % (keep, text24[:60])
                # at the end of the file, and followed by the next tally
                self.assertCut(text, (keep, keep + 1), [14], what)
                self.assertFormatError(text + "\n" + m14.columns(), (keep, keep + 1, keep + 2), [14], what)

    @needs_numpy
    def test_row_with_too_few_numbers(self):
        m = Mesh(n=14, e=(0.0, 1.0, 2.0))
        full = meshtal(HEAD6, Mesh(n=4).matrix(0, 1), m.columns(cf=True), Mesh(n=24).columns())
        lines = full.split("\n")
        at = self.lineno(full, "   Energy") + 5
        for drop in (1, 2, 5):
            broken = list(lines)
            broken[at - 1] = broken[at - 1].rsplit(None, drop)[0]
            self.assertFormatError("\n".join(broken), (at,), [4], "%d numbers fewer" % drop)
        broken = list(lines)
        broken[at - 1] = ""  # a blank line: the block ends early
        self.assertFormatError("\n".join(broken), (at, at + 1), [4], "block ended by a blank line")
        matrix_row = self.lineno(full, "     Relative Errors") + 2
        broken = list(lines)
        broken[matrix_row - 1] = broken[matrix_row - 1].rsplit(None, 1)[0]
        self.assertFormatError("\n".join(broken), (matrix_row,), [], "matrix row")

    @needs_numpy
    def test_what_the_reader_does_not_know_is_passed_over_with_a_warning(self):
        m = Mesh(n=14)
        cases = [
            ("value header", m.columns().replace("     X         Y         Z     Result     Rel Error",
                                                 " Some table MCNP never wrote"), " Some table"),
            ("bin line", m.columns().replace("    Energy bin", "    Flavour bins: 1 2 3\n    Energy bin"),
             "    Flavour"),
            ("column", m.columns().replace("     X         Y", " Spin    X         Y"), " Spin"),
        ]
        for what, text, marker in cases:
            full = meshtal(HEAD6, Mesh(n=4).columns(), text, Mesh(n=24).columns())
            path = self.write(full)
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                got = [t.number for t in mesh.read(path)]
            self.assertEqual(got, [4, 24], what)
            warned = [str(w.message) for w in caught if issubclass(w.category, mesh.FormatWarning)]
            self.assertEqual(len(warned), 1, (what, warned))
            self.assertIn('"%s", line %d: tally 14 ' % (path, self.lineno(full, marker)), warned[0], what)

    @needs_numpy
    def test_value_that_is_no_number(self):
        m = Mesh(n=14, e=(0.0, 1.0, 2.0))
        for text in (m.columns(), m.columns(cf=True), m.matrix(0, 1), m.matrix(1, 2), m.cuv(True)[0]):
            broken = meshtal(HEAD6, Mesh(n=4).columns(), text.replace("2.50000E-03", "2.5000OE-03", 1),
                             Mesh(n=24).matrix(1, 2))
            at = [k + 1 for k, line in enumerate(broken.split("\n")) if "2.5000OE-03" in line]
            self.assertEqual(len(at), 1)
            self.assertFormatError(broken, at, [4], "a letter O in a number of %s" % text[:60])
            # a tally not asked for is passed over without converting its numbers
            got = self.read(self.write(broken), tallies=[4, 24])
            self.assertEqual([t.number for t in got], [4, 24])
            self.assertTrue(same_bits(got[1].result, Mesh(n=24).expected()[0]))

    def test_arguments_checked_at_the_call(self):
        path = self.write(meshtal(HEAD6, Mesh(n=4).columns()))
        for kwargs, error in ((dict(threads=0), ValueError), (dict(threads=-2), ValueError),
                              (dict(threads="4"), TypeError), (dict(tallies="14"), TypeError),
                              (dict(tallies=[1.5]), TypeError), (dict(tallies=object()), TypeError)):
            self.assertRaises(error, mesh.read, path, **kwargs)

    def test_missing_file(self):
        missing = os.path.join(self.tempdir(), "no such file")
        with self.assertRaises(EnvironmentError) as cm:
            list(mesh.read(missing))
        self.assertEqual(cm.exception.errno, errno.ENOENT)
        self.assertNotIsInstance(cm.exception, mesh.FormatError)

    def test_without_numpy_the_first_tally_raises_importerror(self):
        if HAVE_NUMPY:
            self.skipTest("a real numpy is there")
        path = self.write(meshtal(HEAD6, Mesh(n=4).columns()))
        self.assertRaises(ImportError, list, mesh.read(path))


class ModuleTest(unittest.TestCase):

    def test_module_imports(self):
        self.assertIsNone(IMPORT_ERROR)
        self.assertTrue(issubclass(mesh.FormatError, ValueError))
        self.assertTrue(callable(mesh.read))


@needs_numpy
class UnevenRowsTest(MeshCase):
    """Rows of one block written with numbers of other widths than MCNP's."""

    def test_two_short_words_are_not_taken_for_one(self):
        # "0.1495 64.0" is 11 bytes after a blank, the width of MCNP's
        # numbers: the Volume and Rslt * Vol words the reader does not parse
        # past the first group must still not shift the Result column.
        n = 40
        z = " ".join("%d.00" % k for k in range(n + 1))
        rows = ["   1.000E+00     0.500     0.500 %9.3f 1.00000E-01 1.00000E-01 1.00000E+00 1.00000E-01"
                % (k + 0.5) for k in range(n)]
        rows += ["2.0 0.5 0.5 %r 1.99765e-06 0.1495 64.0 0.000127849" % (k + 0.5) for k in range(n)]
        rows += ["Total 0.5 0.5 %r 0.1000019 0.1 1.0 0.1000019" % (k + 0.5) for k in range(n)]
        text = meshtal(HEAD6, " Mesh Tally Number        44\n neutron  mesh tally.\n\n"
                       " Tally bin boundaries:\n    X direction:      0.00      1.00\n"
                       "    Y direction:      0.00      1.00\n    Z direction: " + z + "\n"
                       "    Energy bin boundaries: 0.00E+00 1.00E+00 2.00E+00\n\n"
                       "   Energy         X         Y         Z     Result     Rel Error     Volume    Rslt * Vol\n"
                       + "\n".join(rows) + "\n\n")
        path = self.write(text)
        for threads in (1, 2):
            t, = self.read(path, threads=threads)
            self.assertArray(t.result.ravel(), [0.1] * n + [1.99765e-06] * n + [0.1000019] * n,
                             "result, threads=%d" % threads)
            self.assertArray(t.error.ravel(), [0.1] * n + [0.1495] * n + [0.1] * n, "error, threads=%d" % threads)

if __name__ == "__main__":
    unittest.main()
