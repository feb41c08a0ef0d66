"""The export package: VTK XML files loaded back by VTK's own readers, and
slice pictures decoded and looked at.

The VTK checks need Debian's python3-vtk9 (`import vtk`), the plot checks
matplotlib; both skip where these are missing, and everything skips under
the placeholder numpy. Tallies come from stand-ins built here (numpy arrays
with the documented attributes), from small meshtal fixtures and from the
corpus of real files, read by `export.source.read_tallies` (the mesh reader,
or the object reader where that is not built).
"""
from __future__ import division, print_function

import math
import os
import re
import sys
import unittest
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import helpers  # noqa: E402

HAS_NUMPY = helpers.has_numpy()
if HAS_NUMPY:
    import numpy

try:
    if not HAS_NUMPY:
        raise ImportError("no numpy")
    import vtk
    from vtk.util.numpy_support import vtk_to_numpy
except ImportError:
    vtk = None

try:
    if not HAS_NUMPY:
        raise ImportError("no numpy")
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.image
except ImportError:
    matplotlib = None

from kuvo_splitters.meshtal import export  # noqa: E402  (imports without numpy)

needs_numpy = unittest.skipUnless(HAS_NUMPY, "needs a real numpy")
needs_vtk = unittest.skipUnless(vtk is not None, "needs VTK's Python module (python3-vtk9)")
needs_mpl = unittest.skipUnless(matplotlib is not None, "needs matplotlib")

DEMO = os.path.join(helpers.ROOT, "examples", "demo.meshtal")


# ---------------------------------------------------------------- stand-in tallies

class StandIn(object):
    """A tally with the attributes of mesh.Tally, made of small arrays."""

    def __init__(self, geometry="xyz", shape=(3, 2, 4), e=(0.0, 1e36), T=None, totals="", seed=1, **kw):
        rng = numpy.random.RandomState(seed)
        self.number, self.particle, self.comment = 14, "neutron", "a <comment> & \"quotes\""
        self.probid, self.title, self.nps = "mcnp   version 6", " Demo title ", 2500000
        self.geometry, self.layout, self.cells, self.volume = geometry, "col", None, None
        self.origin = self.axis = self.vec = None
        letters = "xyz" if geometry == "xyz" else "rzt"
        spans = {"x": (-3.0, 7.0), "y": (0.0, 4.0), "z": (-10.0, 20.0), "r": (0.0, 5.0), "t": (0.0, 1.0)}
        self.edges = dict((c, numpy.linspace(spans[c][0], spans[c][1], n + 1)) for c, n in zip(letters, shape))
        self.edges["e"] = numpy.array(e, dtype=float)
        if T is not None:
            self.edges["T"] = numpy.array(T, dtype=float)
        self.totals = totals
        ne = len(e) - 1 + ("e" in totals)
        nt = (len(T) - 1 + ("T" in totals)) if T is not None else 1
        full = (ne, nt) + tuple(shape)
        self.result = rng.uniform(1.0, 2.0, full) * 10.0 ** rng.randint(-8, -2, full)
        self.error = rng.uniform(0.0, 0.5, full)
        if geometry == "rzt":
            self.origin = numpy.array([1.0, -2.0, 3.0])
            self.axis = numpy.array([0.0, 1.0, 1.0])
            self.vec = numpy.array([1.0, 0.0, 0.0])
        for k, v in kw.items():
            setattr(self, k, v)


def cuv_stand_in(geometry="xyz", **groups):
    """A cuv tally of 2 x 3 x 2 voxels holding 0 to 3 cells each; its cells
    table repeats the rows once per energy and time bin, as the file does."""
    t = StandIn(geometry, shape=(2, 3, 2), **groups)
    t.layout = "cuv"
    ngroups = t.result.shape[0] * t.result.shape[1]
    t.result = t.error = None
    counts = numpy.array([1, 2, 0, 3, 1, 1, 2, 1, 0, 1, 2, 1])
    voxel = numpy.tile(numpy.repeat(numpy.arange(12), counts), ngroups)
    n = len(voxel)
    t.cells = {"voxel": voxel, "cell": numpy.arange(n) % 4 + 10, "material": numpy.arange(n) % 3,
               "density": numpy.linspace(0.1, 1.0, n), "volume": numpy.linspace(1.0, 2.0, n),
               "result": numpy.linspace(1e-4, 1e-3, n), "error": numpy.linspace(0.01, 0.1, n)}
    return t


def read_file(path, tallies=None):
    from kuvo_splitters.meshtal.export import source
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return list(source.read_tallies(path, tallies))


def mesh_built():
    from kuvo_splitters.meshtal.export import source
    return source.mesh_module() is not None


# ---------------------------------------------------------------- what VTK reads back

def load_vtk(path):
    readers = {".vtr": vtk.vtkXMLRectilinearGridReader, ".vts": vtk.vtkXMLStructuredGridReader,
               ".vtu": vtk.vtkXMLUnstructuredGridReader}
    reader = readers[os.path.splitext(path)[1]]()
    reader.SetFileName(path)
    reader.Update()
    if reader.GetErrorCode() != 0:
        raise AssertionError("VTK could not read %s (error code %d)" % (path, reader.GetErrorCode()))
    return reader.GetOutput()


def cell_arrays(data):
    cd = data.GetCellData()
    return dict((cd.GetArrayName(i), vtk_to_numpy(cd.GetArray(i))) for i in range(cd.GetNumberOfArrays()))


def field_data(data):
    fd = data.GetFieldData()
    found = {}
    for i in range(fd.GetNumberOfArrays()):
        a = fd.GetAbstractArray(i)
        if a.IsA("vtkStringArray"):
            found[a.GetName()] = a.GetValue(0)
        else:
            found[a.GetName()] = vtk_to_numpy(a)
    return found


def group_of(tally, letter, text):
    """The index along the energy/time axis of the arrays named by `text`
    ("total" or "a..b" with a unit), from the tally's own edges."""
    labels = (getattr(tally, "labels", None) or {}).get(letter)
    if labels is not None:  # a list axis: "total", or "<kind> <label>"
        return list(labels).index(text if text == "total" else text.split()[-1])
    edges = tally.edges.get(letter)
    if text == "total":
        assert letter in tally.totals, "a Total named for %s, the tally has none" % letter
        return len(edges) - 1
    lo, hi = [float(v) for v in text.split()[0].split("..")]
    found = [i for i in range(len(edges) - 1)
             if abs(edges[i] - lo) <= 1e-5 * abs(lo) and abs(edges[i + 1] - hi) <= 1e-5 * abs(hi)]
    assert len(found) == 1, (text, list(edges))
    return found[0]


# a list axis of a derived code names its bins by kind and label: "result nuclide 26059.002"
NAME = re.compile(r"^(result|error)(?: E (total|\S+\.\.\S+ MeV)| ((?:nuclide|parent nuclide|cell|decay time|"
                  r"target tally) \S+))?(?: T (total|\S+\.\.\S+ sh))?$")


def expected_groups(tally):
    ne, nt = tally.result.shape[:2]
    return set((ie, it) for ie in range(ne) for it in range(nt))


def check_cell_arrays(test, tally, arrays, values_at):
    """Every result/error array names its bins; its cells equal the tally's
    values there (`values_at(a3d)` gives a 3-D array's value for each VTK cell)."""
    seen = {"result": set(), "error": set()}
    for name, got in arrays.items():
        if name in ("volume", "cells"):
            continue
        m = NAME.match(name)
        test.assertTrue(m, "array name %r" % name)
        quantity, etext, listed, ttext = m.groups()
        etext = etext or listed
        ne, nt = tally.result.shape[:2]
        if etext is None and ttext is None:
            ie = ne - 1 if "e" in tally.totals or ne == 1 else None
            it = nt - 1 if "T" in tally.totals or nt == 1 else None
            test.assertIsNotNone(ie, "result without a Total energy bin")
            test.assertIsNotNone(it, "result without a Total time bin")
        else:
            ie = group_of(tally, "e", etext) if etext else 0
            it = group_of(tally, "T", ttext) if ttext else 0
            test.assertEqual(etext is None, ne == 1, name)
            test.assertEqual(ttext is None, nt == 1, name)
        test.assertNotIn((ie, it), seen[quantity], name)
        seen[quantity].add((ie, it))
        want = values_at(getattr(tally, quantity)[ie, it])
        test.assertTrue(numpy.array_equal(got, want), "%s of tally %s differs" % (name, tally.number))
    if tally.result is not None:
        # every combination of energy and time bin once, Totals included
        test.assertEqual(seen["result"], expected_groups(tally))
        test.assertEqual(seen["error"], expected_groups(tally))
    if tally.volume is not None:
        test.assertTrue(numpy.array_equal(arrays["volume"], values_at(tally.volume)))
    else:
        test.assertNotIn("volume", arrays)


def check_field_data(test, tally, data):
    fd = field_data(data)
    test.assertEqual(int(fd["tally"][0]), tally.number)
    test.assertEqual(fd["particle"], tally.particle)
    test.assertEqual(fd["comment"], tally.comment)
    test.assertEqual(fd["title"], tally.title)
    test.assertEqual(int(fd["nps"][0]), int(tally.nps))


def frame_of(tally):
    """The cylinder's unit axis a, theta-zero direction u and w = a x u, worked
    out here: vec (or x, MCNP's default, or y when the axis is along x) minus
    its part along the axis."""
    a = numpy.asarray(tally.axis, float) / numpy.linalg.norm(tally.axis)
    for v in ([] if tally.vec is None else [tally.vec]) + [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]:
        p = numpy.asarray(v, float) - numpy.dot(v, a) * a
        if numpy.linalg.norm(p) > 1e-6:
            u = p / numpy.linalg.norm(p)
            return a, u, numpy.cross(a, u)


def check_vtr(test, tally, path):
    data = load_vtk(path)
    nx, ny, nz = [len(tally.edges[c]) - 1 for c in "xyz"]
    test.assertEqual(data.GetDimensions(), (nx + 1, ny + 1, nz + 1))
    for c, coords in zip("xyz", (data.GetXCoordinates(), data.GetYCoordinates(), data.GetZCoordinates())):
        test.assertTrue(numpy.array_equal(vtk_to_numpy(coords), numpy.asarray(tally.edges[c])), c)
    ids = numpy.arange(nx * ny * nz)
    i, j, k = ids % nx, (ids // nx) % ny, ids // (nx * ny)      # VTK: x fastest
    check_cell_arrays(test, tally, cell_arrays(data), lambda a3: numpy.asarray(a3)[i, j, k])
    check_field_data(test, tally, data)
    return data


def cylinder_cell_bins(test, tally, data):
    """(r, z, theta) bin of every cell of a written cylinder, found from the
    cell's centre in space (VTK's own cell centres) for z and theta. The
    centre of a segment lies inside its arc (on the chords, by a fraction
    1 - cos(half the segment) of the radius, more than a narrow r bin's
    width), so the radius is the mean of its inner and outer corners'
    radii: the points of the cell's first corner and the next along r (VTK's
    point order, i fastest)."""
    r, z, t = [numpy.asarray(tally.edges[c], float) for c in "rzt"]
    origin = numpy.asarray(tally.origin, float)
    a, u, w = frame_of(tally)
    centres = vtk.vtkCellCenters()
    centres.SetInputData(data)
    centres.Update()
    c = vtk_to_numpy(centres.GetOutput().GetPoints().GetData()) - origin
    ch = c.dot(a)
    radial = c - ch[:, None] * a
    ni, nj, nk = [n - 1 for n in data.GetDimensions()]
    pts = vtk_to_numpy(data.GetPoints().GetData()) - origin
    pr = numpy.linalg.norm(pts - pts.dot(a)[:, None] * a, axis=1).reshape(nk + 1, nj + 1, ni + 1)
    cr = (0.5 * (pr[:-1, :-1, :-1] + pr[:-1, :-1, 1:])).ravel()
    ct = (numpy.arctan2(radial.dot(w), radial.dot(u)) / (2 * math.pi)) % 1.0
    ct = numpy.where(ct < t[0] - 1e-12, ct + 1.0, ct)
    ir = numpy.searchsorted(r, cr) - 1
    iz = numpy.searchsorted(z, ch) - 1
    it = numpy.searchsorted(t, ct) - 1
    n1, n2, n3 = len(r) - 1, len(z) - 1, len(t) - 1
    test.assertTrue(((0 <= ir) & (ir < n1) & (0 <= iz) & (iz < n2) & (0 <= it) & (it < n3)).all())
    return ir, iz, it


def voxel_centres(tally, voxel):
    """The centre in space of each flat voxel index, worked out here."""
    letters = "xyz" if tally.geometry == "xyz" else "rzt"
    edges = [numpy.asarray(tally.edges[c], float) for c in letters]
    idx = numpy.unravel_index(voxel, tuple(len(e) - 1 for e in edges))
    mid = [0.5 * (e[i] + e[i + 1]) for e, i in zip(edges, idx)]
    if tally.geometry == "xyz":
        return numpy.stack(mid, axis=1)
    a, u, w = frame_of(tally)
    angle = 2 * math.pi * mid[2]
    return (numpy.asarray(tally.origin, float) + mid[1][:, None] * a
            + mid[0][:, None] * (numpy.cos(angle)[:, None] * u + numpy.sin(angle)[:, None] * w))


def check_cuv(test, tally, paths):
    """The voxel grid counts each voxel's cells; the point set holds one
    point per row of the cells table, at its voxel's centre, with the
    table's columns."""
    test.assertEqual(len(paths), 2)
    test.assertTrue(paths[1].endswith("_cells.vtu"), paths)
    cells = tally.cells
    voxel = numpy.asarray(cells["voxel"])
    n = len(voxel)
    ne = len(tally.edges["e"]) - 1 + ("e" in tally.totals)
    nt = (len(tally.edges["T"]) - 1 + ("T" in tally.totals)) if "T" in tally.edges else 1
    letters = "xyz" if tally.geometry == "xyz" else "rzt"
    shape = tuple(len(tally.edges[c]) - 1 for c in letters)
    counts = numpy.zeros(shape, dtype=int)
    for v in voxel[:n // (ne * nt)]:
        counts[numpy.unravel_index(v, shape)] += 1
    grid = load_vtk(paths[0])
    if tally.geometry == "xyz":
        ids = numpy.arange(grid.GetNumberOfCells())
        nx, ny = shape[0], shape[1]
        want = counts[ids % nx, (ids // nx) % ny, ids // (nx * ny)]
    else:
        want = counts[cylinder_cell_bins(test, tally, grid)]
    test.assertTrue(numpy.array_equal(cell_arrays(grid)["cells"], want))
    check_field_data(test, tally, grid)
    points = load_vtk(paths[1])
    test.assertEqual((points.GetNumberOfPoints(), points.GetNumberOfCells()), (n, n))
    pd = points.GetPointData()
    for name, column in cells.items():
        test.assertTrue(numpy.array_equal(vtk_to_numpy(pd.GetArray(name)), column), name)
    if ne * nt > 1:
        group = numpy.arange(n) // (n // (ne * nt))
        if ne > 1:
            test.assertTrue(numpy.array_equal(vtk_to_numpy(pd.GetArray("energy_bin")), group // nt))
        if nt > 1:
            test.assertTrue(numpy.array_equal(vtk_to_numpy(pd.GetArray("time_bin")), group % nt))
    xyz = vtk_to_numpy(points.GetPoints().GetData())
    test.assertTrue(numpy.allclose(xyz, voxel_centres(tally, voxel), rtol=1e-12, atol=1e-9))
    check_field_data(test, tally, points)


def check_vts(test, tally, path):
    data = load_vtk(path)
    r, z, t = [numpy.asarray(tally.edges[c], float) for c in "rzt"]
    origin = numpy.asarray(tally.origin, float)
    a, u, w = frame_of(tally)
    pts = vtk_to_numpy(data.GetPoints().GetData())
    rel = pts - origin
    height = rel.dot(a)
    radius = numpy.linalg.norm(rel - height[:, None] * a, axis=1)
    scale = max(1.0, float(numpy.abs(pts).max()))
    test.assertTrue((radius >= r[0] - 1e-9 * scale).all() and (radius <= r[-1] + 1e-9 * scale).all())
    test.assertTrue((height >= z[0] - 1e-9 * scale).all() and (height <= z[-1] + 1e-9 * scale).all())
    # every point lies on one of the r edges, at one of the z edges
    test.assertTrue((numpy.abs(radius[:, None] - r[None, :]).min(axis=1) <= 1e-9 * scale).all())
    test.assertTrue((numpy.abs(height[:, None] - z[None, :]).min(axis=1) <= 1e-9 * scale).all())
    # round arcs: no segment wider than 10 degrees, so that many cells around
    dims = data.GetDimensions()
    nseg = dims[1] - 1
    test.assertGreaterEqual(nseg, int(math.ceil((t[-1] - t[0]) * 36 - 1e-6)))
    # each cell's centre finds its own bin, whose values it carries
    ir, iz, it = cylinder_cell_bins(test, tally, data)
    check_cell_arrays(test, tally, cell_arrays(data), lambda a3: numpy.asarray(a3)[ir, iz, it])
    check_field_data(test, tally, data)
    fd = field_data(data)
    test.assertTrue(numpy.allclose(fd["vec"], u) and numpy.allclose(fd["axis"], a))
    return data


def check_written(test, tally, paths):
    if tally.geometry == "xyz":
        test.assertTrue(paths[0].endswith(".vtr"))
        check_vtr(test, tally, paths[0])
    else:
        test.assertTrue(paths[0].endswith(".vts"))
        check_vts(test, tally, paths[0])


# ---------------------------------------------------------------- tests

class TestImport(unittest.TestCase):
    def test_package_imports_without_numpy_or_matplotlib(self):
        # write_vtk and plot import their helpers only when called
        for name in ("numpy", "matplotlib", "vtk"):
            self.assertNotIn(name, getattr(export, "__dict__"))
        self.assertTrue(callable(export.write_vtk) and callable(export.plot))


@needs_numpy
@needs_vtk
class TestWriteVtk(helpers.TempDirMixin, unittest.TestCase):
    CASES = [
        ("one bin", dict()),
        ("energy bins and Total", dict(e=(0.0, 0.1, 1.0, 20.0), totals="e")),
        ("energy bins, no Total", dict(e=(0.0, 0.1, 1.0))),
        ("time bins and Totals", dict(e=(0.0, 1.0, 20.0), T=(-1e36, 0.0, 1e5), totals="eT")),
        ("time bins only", dict(T=(0.0, 10.0, 100.0, 1e3), totals="T")),
        ("with volumes", dict(volume=numpy.arange(24.0).reshape(3, 2, 4) + 0.5 if HAS_NUMPY else None)),
    ]

    def out(self, name):
        return os.path.join(self.tempdir(), name)

    def test_cartesian_grids_read_back(self):
        for label, kw in self.CASES:
            t = StandIn("xyz", **kw)
            with self.subTest(label):
                check_written(self, t, export.write_vtk(t, self.out("c")))

    def test_cylinders_read_back(self):
        frames = [("vec", {}), ("MCNP5: no vec", dict(vec=None)),
                  ("no vec, axis along x", dict(vec=None, axis=numpy.array([2.0, 0.0, 0.0]))),
                  ("vec not perpendicular", dict(vec=numpy.array([1.0, 1.0, 0.0])))]
        for label, kw in frames + self.CASES[1:4]:
            shape = (3, 2, 3) if "volume" not in kw else (3, 2, 4)
            t = StandIn("rzt", shape=shape, **kw)
            with self.subTest(label):
                check_written(self, t, export.write_vtk(t, self.out("c")))

    def test_one_whole_revolution_is_cut_round(self):
        t = StandIn("rzt", shape=(2, 1, 1))
        data = check_vts(self, t, export.write_vtk(t, self.out("ring"))[0])
        self.assertEqual(data.GetDimensions()[1] - 1, 36)
        partial = StandIn("rzt", shape=(2, 1, 1))
        partial.edges["t"] = numpy.array([0.1, 0.35])
        check_vts(self, partial, export.write_vtk(partial, self.out("quarter"))[0])

    def test_pieces_written_through_the_pool_and_the_thread(self):
        # long rows along r go out as views of the bin's row, short ones are
        # copied into scratch slabs; tiny slabs cycle the pool of scratch
        # buffers many times, and a writer thread of its own writes them: a
        # buffer taken again before its bytes were written shows as wrong cells
        from kuvo_splitters.meshtal.export import vtk_xml
        writers = [("the calling thread", 1 << 60, vtk_xml.SLAB_BYTES), ("a writer thread, small slabs", 0, 4096)]
        tallies = [("long rows along r", StandIn("rzt", shape=(300, 3, 2), e=(0.0, 1.0, 20.0), totals="e")),
                   ("short rows along r", StandIn("rzt", shape=(7, 4, 3), T=(0.0, 1.0, 2.0))),
                   ("Cartesian", StandIn("xyz", shape=(40, 6, 9), e=(0.0, 1.0, 20.0), totals="e"))]
        saved = vtk_xml.THREADED_BYTES, vtk_xml.SLAB_BYTES
        try:
            for label, threaded_bytes, slab_bytes in writers:
                vtk_xml.THREADED_BYTES, vtk_xml.SLAB_BYTES = threaded_bytes, slab_bytes
                for name, t in tallies:
                    with self.subTest(writer=label, tally=name):
                        check_written(self, t, export.write_vtk(t, self.out(name.replace(" ", "_"))))
        finally:
            vtk_xml.THREADED_BYTES, vtk_xml.SLAB_BYTES = saved

    def test_raw_appended_little_endian_uint64_header(self):
        t = StandIn("xyz")
        path = export.write_vtk(t, self.out("raw"))[0]
        text = helpers.read_bytes(path)
        head = text[:text.index(b"<AppendedData")]
        self.assertIn(b'byte_order="LittleEndian"', head)
        self.assertIn(b'header_type="UInt64"', head)
        self.assertNotIn(b"base64", text[:text.index(b"_", text.index(b"<AppendedData"))])
        self.assertIn(b'encoding="raw"', text)
        self.assertNotIn(b'format="ascii"', head)
        self.assertNotIn(b'format="binary"', head)

    def test_path_gets_its_extension(self):
        t = StandIn("rzt", shape=(1, 1, 1))
        self.assertEqual(export.write_vtk(t, self.out("a")), [self.out("a.vts")])
        self.assertEqual(export.write_vtk(t, self.out("b.vts")), [self.out("b.vts")])
        self.assertRaises(ValueError, export.write_vtk, t, self.out("c.vtr"))
        self.assertFalse(os.path.exists(self.out("c.vtr")))

    def test_cuv_grid_counts_cells_and_table_is_a_point_set(self):
        for geometry in ("xyz", "rzt"):
            for groups in (dict(), dict(e=(0.0, 1.0, 20.0), totals="e"), dict(T=(0.0, 1.0, 2.0, 3.0))):
                t = cuv_stand_in(geometry, **groups)
                with self.subTest(geometry=geometry, groups=groups):
                    paths = export.write_vtk(t, self.out("cuv_" + geometry))
                    self.assertNotIn("result", cell_arrays(load_vtk(paths[0])))
                    check_cuv(self, t, paths)


class TestShortWrites(helpers.TempDirMixin, unittest.TestCase):
    """A write may take fewer bytes than it was given: the next one goes on
    where it stopped, with os.writev and with a file's own write."""
    PIECES = [b"<head>_", b"", b"\x01\x02\x03\x04\x05\x06\x07\x08", b"x" * 50, b"\n</tail>\n"]

    def test_every_byte_once_in_order(self):
        from kuvo_splitters.meshtal.export import vtk_xml
        want = b"".join(self.PIECES)
        real_writev = getattr(os, "writev", None)

        def short_writev(fd, views):
            return os.write(fd, b"".join(bytes(v) for v in views)[:7])

        class ShortFile(object):
            def __init__(self):
                self.data = b""

            def write(self, b):
                self.data += bytes(b[:5])
                return min(5, len(b))

        for how in ("writev", "write"):
            path = os.path.join(self.tempdir(), how)
            try:
                if how == "writev":
                    if real_writev is None:
                        continue
                    os.writev = short_writev
                    with open(path, "wb") as f:
                        vtk_xml._write_all(f, list(self.PIECES))
                    got = helpers.read_bytes(path)
                else:
                    if real_writev is not None:
                        del os.writev
                    f = ShortFile()
                    vtk_xml._write_all(f, list(self.PIECES))
                    got = f.data
            finally:
                if real_writev is not None:
                    os.writev = real_writev
            self.assertEqual(got, want, how)


@needs_numpy
@needs_vtk
class TestRealFiles(helpers.TempDirMixin, unittest.TestCase):
    def write_and_check(self, path):
        tallies = [t for t in read_file(path) if t.geometry in ("xyz", "rzt")]
        for t in tallies:
            with self.subTest(file=os.path.basename(path), tally=t.number):
                out = os.path.join(self.tempdir(), "%s_%s" % (os.path.basename(path), t.number))
                paths = export.write_vtk(t, out)
                if t.cells is not None:
                    check_cuv(self, t, paths)
                if t.result is not None:
                    check_written(self, t, paths)
        return tallies

    def test_demo_and_fixtures(self):
        self.assertEqual([t.number for t in self.write_and_check(DEMO)], [14, 24])
        fixture = self.write(helpers.meshtal(helpers.HEAD6, [
            helpers.cart_tally(34, e=(0.0, 1.0, 20.0), x=(0.0, 1.0, 3.0)),
            helpers.cyl_tally_v6(44)]))
        self.assertEqual([t.number for t in self.write_and_check(fixture)], [34, 44])

    def test_version5_cylinder_without_vec(self):
        fixture = self.write(helpers.meshtal(helpers.HEAD5, [helpers.cyl_tally_v5(54)]))
        (t,) = self.write_and_check(fixture)
        self.assertIsNone(t.vec)

    def test_corpus(self):
        files = helpers.corpus_files()
        if not files:
            self.skipTest("no corpus at %s" % helpers.CORPUS)
        done = 0
        for path in files:
            try:
                done += len(self.write_and_check(path))
            except ValueError:
                if mesh_built():
                    raise
                # the object reader refuses some real files the mesh reader reads
        self.assertGreater(done, 30)

    def test_corpus_fragments(self):
        if not mesh_built():
            self.skipTest("the fragments hold layouts only the mesh reader reads")
        frags = helpers.corpus_fragments()
        if not frags:
            self.skipTest("no corpus fragments")
        for frag in frags:
            path = self.write(helpers.HEAD6 + "\n" + helpers.read_bytes(frag).decode("latin-1"),
                              os.path.basename(frag))
            self.assertEqual(len(self.write_and_check(path)), 1, frag)


    def test_mesh_tally_spellings_write_the_same_file(self):
        if not mesh_built():
            self.skipTest("needs the mesh reader")
        from kuvo_splitters.meshtal import mesh
        d = self.tempdir()
        for t in read_file(DEMO):
            made = [export.write_vtk(t, os.path.join(d, "a%d" % t.number)),
                    t.to_vtk(os.path.join(d, "b%d" % t.number)),
                    mesh.write_vtk(t, os.path.join(d, "c%d" % t.number))]
            contents = set(helpers.read_bytes(p[0]) for p in made)
            self.assertEqual(len(contents), 1, made)

    def test_cuv_cell_counts_follow_the_file(self):
        # The file lists the cells per voxel with x fastest ("loop x,y,z"),
        # which is VTK's cell order: the grid's "cells" array is that list.
        frag = os.path.join(helpers.CORPUS, "fragments", "meshtal__fmesh_604.msht")
        if not os.path.isfile(frag) or not mesh_built():
            self.skipTest("needs the corpus fragment and the mesh reader")
        text = helpers.read_bytes(frag).decode("latin-1")
        path = self.write(helpers.HEAD6 + "\n" + text)
        block = text.split("Number_of_material_cells_per_voxel")[1].split("\n\n")[0]
        listed = [int(v) for v in block.split("\n", 1)[1].split()]
        (t,) = read_file(path)
        paths = export.write_vtk(t, os.path.join(self.tempdir(), "cuv"))
        self.assertEqual(list(cell_arrays(load_vtk(paths[0]))["cells"]), listed)
        points = load_vtk(paths[1])
        self.assertEqual(points.GetNumberOfPoints(), sum(listed))


@needs_numpy
class TestSliceChoice(unittest.TestCase):
    def test_snap(self):
        from kuvo_splitters.meshtal.export.slices import snap
        edges = [0.0, 10.0, 15.0, 30.0]
        cases = [(dict(), 1), (dict(at=0.0), 0), (dict(at=9.999), 0), (dict(at=10.0), 1),
                 (dict(at=30.0), 2), (dict(index=2), 2), (dict(index=-1), 2), (dict(index=0), 0)]
        for kw, want in cases:
            self.assertEqual(snap(edges, **kw), want, kw)
        for kw in (dict(at=-0.1), dict(at=30.5), dict(index=3), dict(index=-4), dict(at=1.0, index=1)):
            self.assertRaises(ValueError, snap, edges, **kw)

    def test_energy_and_time_bins(self):
        from kuvo_splitters.meshtal.export.slices import slice_values
        t = StandIn("xyz", e=(0.0, 1.0, 20.0), T=(0.0, 5.0, 9.0), totals="e")
        s = slice_values(t, "z", index=1, energy="total", time=1)
        self.assertTrue(numpy.array_equal(s["values"], t.result[2, 1, :, :, 1].T))
        s = slice_values(t, "x", index=-1, energy=0, time=0, error=True)
        self.assertTrue(numpy.array_equal(s["values"], t.error[0, 0, -1, :, :].T))
        self.assertEqual((s["h"], s["v"]), ("y", "z"))
        # several time bins and no Total: the user must choose
        self.assertRaises(ValueError, slice_values, t, "z", None, None, "total", "total")
        self.assertRaises(ValueError, slice_values, t, "z", None, None, 2, 0)
        self.assertRaises(ValueError, slice_values, t, "r")

    def test_default_axis_has_fewest_bins(self):
        from kuvo_splitters.meshtal.export.slices import default_axis
        self.assertEqual(default_axis(StandIn("xyz", shape=(4, 1, 3))), "y")
        self.assertEqual(default_axis(StandIn("xyz", shape=(4, 4, 4))), "z")
        self.assertEqual(default_axis(StandIn("rzt", shape=(4, 2, 2))), "t")


@needs_numpy
@needs_mpl
class TestPlot(helpers.TempDirMixin, unittest.TestCase):
    SIZE = (480, 360)

    def picture(self, tally, **kw):
        path = os.path.join(self.tempdir(), "slice.png")
        fig = export.plot(tally, path=path, size=self.SIZE, dpi=80, **kw)
        self.assertEqual(helpers.read_bytes(path)[:8], b"\x89PNG\r\n\x1a\n")
        img = matplotlib.image.imread(path)
        self.assertEqual(img.shape[:2], (self.SIZE[1], self.SIZE[0]))
        return fig, img

    def bar_label(self, fig):
        """The label of the figure's one colour bar (an axes of its own or inset in the map's)."""
        axes = fig.axes + [c for ax in fig.axes for c in getattr(ax, "child_axes", [])]
        labels = [a.get_ylabel() for a in axes[1:] if a.get_ylabel()]
        self.assertEqual(len(labels), 1, labels)
        return labels[0]

    def colour_at(self, fig, img, x, y):
        px, py = fig.axes[0].transData.transform((x, y))
        return img[int(round(img.shape[0] - py)), int(round(px)), :3]

    def assertColour(self, got, want, what):
        self.assertTrue(numpy.abs(numpy.asarray(got) - numpy.asarray(want)[:3]).max() < 0.02,
                        "%s: %s, expected %s" % (what, got, want))

    def hot_tally(self, geometry, shape, hot, zero):
        t = StandIn(geometry, shape=shape)
        t.result[...] = 1e-6
        t.result[(0, 0) + hot] = 1e-3
        t.result[(0, 0) + zero] = 0.0
        return t

    def test_hot_cell_of_a_cartesian_slice(self):
        from matplotlib import cm
        t = self.hot_tally("xyz", (5, 3, 4), hot=(3, 1, 2), zero=(4, 2, 2))
        fig, img = self.picture(t, axis="z", index=2)
        x, y = t.edges["x"], t.edges["y"]
        centre = lambda e, i: 0.5 * (e[i] + e[i + 1])  # noqa: E731
        top, bottom = cm.get_cmap("viridis")(1.0), cm.get_cmap("viridis")(0.0)
        self.assertColour(self.colour_at(fig, img, centre(x, 3), centre(y, 1)), top, "hot cell")
        self.assertColour(self.colour_at(fig, img, centre(x, 1), centre(y, 0)), bottom, "cold cell")
        self.assertColour(self.colour_at(fig, img, centre(x, 4), centre(y, 2)),
                          matplotlib.colors.to_rgba("#d0d0d0"), "zero cell")
        title = fig.axes[0].get_title()
        self.assertIn("tally 14", title)
        self.assertIn("neutron", title)
        self.assertIn("z bin 2", title)
        self.assertEqual(self.bar_label(fig), "result (log scale)")
        self.assertEqual((fig.axes[0].get_xlabel(), fig.axes[0].get_ylabel()), ("x (cm)", "y (cm)"))

    def test_hot_cell_of_a_polar_slice(self):
        from matplotlib import cm
        # hot: r bin 1, z bin 0, theta bin 2 of 4; zero: the next theta bin
        t = self.hot_tally("rzt", (3, 1, 4), hot=(1, 0, 2), zero=(1, 0, 3))
        fig, img = self.picture(t, axis="z")
        r, th = t.edges["r"], t.edges["t"]
        angle = math.pi * (th[2] + th[3])
        self.assertColour(self.colour_at(fig, img, angle, 0.5 * (r[1] + r[2])),
                          cm.get_cmap("viridis")(1.0), "hot cell")
        self.assertColour(self.colour_at(fig, img, angle + math.pi, 0.5 * (r[1] + r[2])),
                          cm.get_cmap("viridis")(0.0), "opposite cell")
        self.assertColour(self.colour_at(fig, img, angle + 0.5 * math.pi, 0.5 * (r[1] + r[2])),
                          matplotlib.colors.to_rgba("#d0d0d0"), "zero cell")

    def test_linear_error_map_of_a_cylinder(self):
        t = StandIn("rzt", shape=(3, 4, 2))
        fig, img = self.picture(t, axis="t", at=0.75, error=True, log=False)
        self.assertEqual(self.bar_label(fig), "relative error")
        self.assertEqual((fig.axes[0].get_xlabel(), fig.axes[0].get_ylabel()), ("r (cm)", "z (cm)"))
        self.assertIn("theta bin 1 of 2", fig.axes[0].get_title())


if __name__ == "__main__":
    unittest.main()
