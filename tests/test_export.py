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
import shutil
import sys
import tempfile
import time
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

needs_numpy = unittest.skipUnless(HAS_NUMPY, "needs numpy")


class SubTests(object):
    """subTest where unittest has none (Python 2.7): the cases run one after the other."""
    if not hasattr(unittest.TestCase, "subTest"):
        import contextlib

        @contextlib.contextmanager
        def subTest(self, *args, **kwargs):
            yield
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
    """The data set VTK's own reader of the file's kind reads (XML by
    extension; legacy .vtk through vtkDataSetReader)."""
    readers = {".vtr": vtk.vtkXMLRectilinearGridReader, ".vts": vtk.vtkXMLStructuredGridReader,
               ".vtu": vtk.vtkXMLUnstructuredGridReader, ".vtp": vtk.vtkXMLPolyDataReader,
               ".vtk": vtk.vtkDataSetReader}
    reader = readers[os.path.splitext(path)[1]]()
    reader.SetFileName(path)
    if path.endswith(".vtk"):
        reader.ReadAllScalarsOn()
        reader.ReadAllFieldsOn()
    reader.Update()
    if reader.GetErrorCode() != 0:
        raise AssertionError("VTK could not read %s (error code %d)" % (path, reader.GetErrorCode()))
    out = reader.GetOutput()
    if out is None or out.GetNumberOfPoints() == 0 and os.path.getsize(path) > 0 and path.endswith(".vtk"):
        raise AssertionError("VTK read no points from %s" % path)
    return out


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
    edges = tally.edges.get(letter)
    if text == "total":
        assert letter in tally.totals, "a Total named for %s, the tally has none" % letter
        return len(edges) - 1
    lo, hi = [float(v) for v in text.split()[0].split("..")]
    found = [i for i in range(len(edges) - 1)
             if abs(edges[i] - lo) <= 1e-5 * abs(lo) and abs(edges[i + 1] - hi) <= 1e-5 * abs(hi)]
    assert len(found) == 1, (text, list(edges))
    return found[0]


QUANTITIES = ("result", "error", "importance", "contribution")


def _list_group(tally, letter, words):
    """(index, words left) of a list axis named '<kind> <label>' at the start of words."""
    kind = tally.kinds[letter].split()
    labels = list(tally.labels[letter])
    if words[:len(kind)] != kind or len(words) <= len(kind):
        return None, words
    label = words[len(kind)]
    if label == "total":
        assert letter in tally.totals
        return len(labels) - 1 if labels[-1] == "total" else len(labels), words[len(kind) + 1:]
    return labels.index(label), words[len(kind) + 1:]


def parse_name(tally, name):
    """(quantity, e index or None, T index or None) of an array named as the
    user guide (docs/export.md) says: 'result', 'error E 0.1..1 MeV T total', 'result nuclide 26059.002'."""
    words = name.split()
    quantity, words = words[0], words[1:]
    assert quantity in QUANTITIES, name
    found = {}
    for letter, tag, unit in (("e", "E", "MeV"), ("T", "T", "sh")):
        labels = (getattr(tally, "labels", None) or {}).get(letter)
        if labels is not None:
            i, words = _list_group(tally, letter, words)
            found[letter] = i
        elif words[:1] == [tag]:
            if words[1] == "total":
                found[letter] = group_of(tally, letter, "total")
                words = words[2:]
            else:
                assert words[2] == unit, name
                found[letter] = group_of(tally, letter, words[1] + " " + unit)
                words = words[3:]
        else:
            found[letter] = None
    assert not words, "left over in %r: %r" % (name, words)
    return quantity, found["e"], found["T"]


def expected_groups(tally):
    ne, nt = tally.result.shape[:2]
    return set((ie, it) for ie in range(ne) for it in range(nt))


def check_cell_arrays(test, tally, arrays, values_at, groups=None, scale=1.0, errors=True):
    """Every result/error array names its bins; its cells equal the tally's
    values there (`values_at(a3d)` gives a 3-D array's value for each VTK
    cell), times `scale` for results. `groups`: the (e, T) indices that must
    be there, each once (default all); no error arrays when not `errors`."""
    source = {"result": tally.result, "importance": tally.result, "error": tally.error,
              "contribution": (getattr(tally, "extra", None) or {}).get("contribution")}
    # the voxel contribution of a source importance mesh given once per voxel: one array, as the volume
    per_voxel = source["contribution"] is not None and source["contribution"].ndim == 3
    if per_voxel:
        test.assertTrue(numpy.array_equal(arrays["contribution"], values_at(source["contribution"])))
        source["contribution"] = None
    arrays_of = tally.result if tally.result is not None else source["contribution"]
    ne, nt = arrays_of.shape[:2]
    seen = dict((q, set()) for q in QUANTITIES)
    for name, got in arrays.items():
        if name in ("volume", "cells") or (per_voxel and name == "contribution"):
            continue
        quantity, ie, it = parse_name(tally, name)
        if ie is None:
            test.assertTrue(ne == 1 or "e" in tally.totals, "%s: no energy bin named, several without a Total" % name)
            ie = ne - 1
        if it is None:
            test.assertTrue(nt == 1 or "T" in tally.totals, "%s: no time bin named, several without a Total" % name)
            it = nt - 1
        plain = name == quantity
        test.assertEqual(plain, (ie == ne - 1 and (ne == 1 or "e" in tally.totals)
                                 and it == nt - 1 and (nt == 1 or "T" in tally.totals)), name)
        test.assertNotIn((ie, it), seen[quantity], name)
        seen[quantity].add((ie, it))
        factor = 1.0 if quantity == "error" else scale
        want = values_at(numpy.asarray(source[quantity][ie, it]) * factor if factor != 1.0
                         else source[quantity][ie, it])
        test.assertTrue(numpy.array_equal(got, want), "%s of tally %s differs" % (name, tally.number))
    want_groups = expected_groups(tally) if groups is None else set(groups)
    rname = "importance" if getattr(tally, "layout", None) == "srcimp" else "result"
    if tally.result is not None:
        # every combination of energy and time bin asked for once, Totals included
        test.assertEqual(seen[rname], want_groups)
        test.assertEqual(seen["error"], want_groups if errors else set())
    if source["contribution"] is not None:
        test.assertEqual(seen["contribution"], want_groups)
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


def check_vtr(test, tally, path, **kw):
    data = load_vtk(path)
    nx, ny, nz = [len(tally.edges[c]) - 1 for c in "xyz"]
    test.assertEqual(data.GetDimensions(), (nx + 1, ny + 1, nz + 1))
    for c, coords in zip("xyz", (data.GetXCoordinates(), data.GetYCoordinates(), data.GetZCoordinates())):
        test.assertTrue(numpy.array_equal(vtk_to_numpy(coords), numpy.asarray(tally.edges[c])), c)
    ids = numpy.arange(nx * ny * nz)
    i, j, k = ids % nx, (ids // nx) % ny, ids // (nx * ny)      # VTK: x fastest
    check_cell_arrays(test, tally, cell_arrays(data), lambda a3: numpy.asarray(a3)[i, j, k], **kw)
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
    test.assertTrue(paths[1].endswith("_cells.vtk" if paths[0].endswith(".vtk") else "_cells.vtu"), paths)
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


def check_vts(test, tally, path, segment_degrees=10.0, **kw):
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
    # round arcs: no segment wider than segment_degrees, so that many cells around
    dims = data.GetDimensions()
    nseg = dims[1] - 1
    test.assertGreaterEqual(nseg, int(math.ceil((t[-1] - t[0]) * 360.0 / segment_degrees - 1e-6)))
    # each cell's centre finds its own bin, whose values it carries
    ir, iz, it = cylinder_cell_bins(test, tally, data)
    check_cell_arrays(test, tally, cell_arrays(data), lambda a3: numpy.asarray(a3)[ir, iz, it], **kw)
    check_field_data(test, tally, data)
    fd = field_data(data)
    test.assertTrue(numpy.allclose(fd["vec"], u) and numpy.allclose(fd["axis"], a))
    return data


def check_written(test, tally, paths, legacy=False, **kw):
    """The file of a tally's voxels read back: every value, every point.
    kw: what check_cell_arrays expects (groups, scale, errors)."""
    if tally.geometry == "xyz":
        test.assertTrue(paths[0].endswith(".vtk" if legacy else ".vtr"), paths)
        return check_vtr(test, tally, paths[0], **kw)
    test.assertTrue(paths[0].endswith(".vtk" if legacy else ".vts"), paths)
    return check_vts(test, tally, paths[0], **kw)


def quiet_write(tally, path, **kw):
    """write_vtk without the warning of a guessed theta 0."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", export.ThetaZeroWarning)
        return export.write_vtk(tally, path, **kw)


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
                check_written(self, t, quiet_write(t, self.out("c")))

    def test_cylinders_read_back(self):
        frames = [("vec", {}), ("MCNP5: no vec", dict(vec=None)),
                  ("no vec, axis along x", dict(vec=None, axis=numpy.array([2.0, 0.0, 0.0]))),
                  ("vec not perpendicular", dict(vec=numpy.array([1.0, 1.0, 0.0])))]
        for label, kw in frames + self.CASES[1:4]:
            shape = (3, 2, 3) if "volume" not in kw else (3, 2, 4)
            t = StandIn("rzt", shape=shape, **kw)
            with self.subTest(label):
                check_written(self, t, quiet_write(t, self.out("c")))

    def test_one_whole_revolution_is_cut_round(self):
        t = StandIn("rzt", shape=(2, 1, 1))
        data = check_vts(self, t, quiet_write(t, self.out("ring"))[0])
        self.assertEqual(data.GetDimensions()[1] - 1, 36)
        partial = StandIn("rzt", shape=(2, 1, 1))
        partial.edges["t"] = numpy.array([0.1, 0.35])
        check_vts(self, partial, quiet_write(partial, self.out("quarter"))[0])

    def test_coarse_segments_keep_their_volume(self):
        # a segment of 180 degrees is flat, one of 360 a line: never fewer than three a revolution
        t = StandIn("rzt", shape=(2, 1, 1))
        half = StandIn("rzt", shape=(2, 1, 2))
        for label, tally, degrees, want in (("whole, 360", t, 360.0, 3), ("whole, 180", t, 180.0, 3),
                                            ("halves, 180", half, 180.0, 4), ("whole, 90", t, 90.0, 4)):
            with self.subTest(label):
                path = quiet_write(tally, self.out("coarse"), segment_degrees=degrees)[0]
                data = check_vts(self, tally, path, segment_degrees=degrees)
                self.assertEqual(data.GetDimensions()[1] - 1, want)
                sizes = vtk.vtkCellSizeFilter()
                sizes.SetInputData(data)
                sizes.Update()
                volume = vtk_to_numpy(sizes.GetOutput().GetCellData().GetArray("Volume"))
                self.assertTrue((volume > 0).all(), volume)

    def test_pieces_written_through_the_pool_and_the_thread(self):
        # long rows along r go out as views of the bin's row, short ones are
        # copied into scratch slabs; tiny slabs cycle the pool of scratch
        # buffers many times, and a writer thread of its own writes them: a
        # buffer taken again before its bytes were written shows as wrong cells;
        # written at their offsets by several threads, an array at a wrong
        # offset or a piece written twice shows the same way
        from kuvo_splitters.meshtal.export import vtk_xml
        writers = [("the calling thread", 1 << 60, vtk_xml.SLAB_BYTES, 2), ("a writer thread, small slabs", 0, 4096, 1),
                   ("arrays at their offsets, small slabs", 0, 4096, 3)]
        tallies = [("long rows along r", StandIn("rzt", shape=(300, 3, 2), e=(0.0, 1.0, 20.0), totals="e")),
                   ("short rows along r", StandIn("rzt", shape=(7, 4, 3), T=(0.0, 1.0, 2.0))),
                   ("Cartesian", StandIn("xyz", shape=(40, 6, 9), e=(0.0, 1.0, 20.0), totals="e"))]
        saved = vtk_xml.THREADED_BYTES, vtk_xml.SLAB_BYTES, vtk_xml.ARRAY_WRITERS
        try:
            for label, threaded_bytes, slab_bytes, array_writers in writers:
                vtk_xml.THREADED_BYTES, vtk_xml.SLAB_BYTES, vtk_xml.ARRAY_WRITERS = \
                    threaded_bytes, slab_bytes, array_writers
                for name, t in tallies:
                    with self.subTest(writer=label, tally=name):
                        check_written(self, t, quiet_write(t, self.out(name.replace(" ", "_"))))
        finally:
            vtk_xml.THREADED_BYTES, vtk_xml.SLAB_BYTES, vtk_xml.ARRAY_WRITERS = saved

    def test_an_error_while_the_arrays_are_written_at_their_offsets(self):
        # one thread fails half way through its array: the error comes out of
        # write_vtk, the other thread stops, and no file is left behind
        from kuvo_splitters.meshtal.export import frame, vtk_xml
        t = StandIn("rzt", shape=(300, 3, 2), e=(0.0, 1.0, 20.0), totals="e")
        folder = self.tempdir()
        real = frame.CylinderPoints.at
        calls = []

        def fail_on_the_second(self_, z_edges, out=None):
            calls.append(1)
            if len(calls) == 2:
                raise IOError(28, "No space left on device")
            return real(self_, z_edges, out)
        saved = vtk_xml.THREADED_BYTES, vtk_xml.SLAB_BYTES, vtk_xml.ARRAY_WRITERS
        vtk_xml.THREADED_BYTES, vtk_xml.SLAB_BYTES, vtk_xml.ARRAY_WRITERS = 0, 4096, 2
        frame.CylinderPoints.at = fail_on_the_second
        try:
            with self.assertRaises(IOError) as caught:
                quiet_write(t, os.path.join(folder, "t"))
        finally:
            frame.CylinderPoints.at = real
            vtk_xml.THREADED_BYTES, vtk_xml.SLAB_BYTES, vtk_xml.ARRAY_WRITERS = saved
        self.assertEqual(caught.exception.errno, 28)
        self.assertEqual(caught.exception.filename, os.path.join(folder, "t.vts"))
        self.assertEqual(os.listdir(folder), [])

    def test_several_tallies_side_by_side(self):
        from kuvo_splitters.meshtal.export import vtk_xml
        tallies = [StandIn("rzt", shape=(300, 3, 2), e=(0.0, 1.0, 20.0), totals="e", seed=2),
                   StandIn("xyz", shape=(40, 6, 9), seed=3), StandIn("xyz", shape=(2, 3, 2), seed=4),
                   cuv_stand_in()]
        for k, t in enumerate(tallies):
            t.number = 10 * (k + 1)
        for workers in (1, 3):
            with self.subTest(workers=workers):
                folder = os.path.join(self.tempdir(), "w%d" % workers)
                os.mkdir(folder)
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", export.ThetaZeroWarning)
                    paths = export.write_vtk_all(tallies, lambda t: os.path.join(folder, "t%d" % t.number),
                                                 workers=workers)
                self.assertEqual(paths, [os.path.join(folder, n) for n in
                                         ("t10.vts", "t20.vtr", "t30.vtr", "t40.vtr", "t40_cells.vtu")])
                for t, path in zip(tallies[:3], paths):
                    check_written(self, t, [path])
                self.assertEqual(sorted(os.listdir(folder)), sorted(os.path.basename(p) for p in paths))
        # all or nothing: a choice no tally can meet, and a write that fails half way
        folder = os.path.join(self.tempdir(), "none")
        os.mkdir(folder)
        self.assertRaises(ValueError, export.write_vtk_all, tallies[1:3], [os.path.join(folder, "a"),
                                                                           os.path.join(folder, "b")], energy=3)
        real = vtk_xml.write_dataset

        def fail_on_the_second(ds, path, *args, **kw):
            if ds.cells == (40, 6, 9):
                raise IOError(28, "No space left on device")
            return real(ds, path, *args, **kw)
        vtk_xml.write_dataset = fail_on_the_second
        try:
            with self.assertRaises(IOError) as caught:
                export.write_vtk_all(tallies[1:3], [os.path.join(folder, "a"), os.path.join(folder, "b")], workers=2)
        finally:
            vtk_xml.write_dataset = real
        self.assertEqual(caught.exception.filename, os.path.join(folder, "a.vtr"))
        self.assertEqual(os.listdir(folder), [])

    def test_raw_appended_little_endian_uint64_header(self):
        t = StandIn("xyz")
        path = quiet_write(t, self.out("raw"))[0]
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
        self.assertEqual(quiet_write(t, self.out("a")), [self.out("a.vts")])
        self.assertEqual(quiet_write(t, self.out("b.vts")), [self.out("b.vts")])
        self.assertRaises(ValueError, export.write_vtk, t, self.out("c.vtr"))
        self.assertFalse(os.path.exists(self.out("c.vtr")))

    def test_cuv_grid_counts_cells_and_table_is_a_point_set(self):
        files = (dict(), dict(format="legacy"), dict(compressor="zlib", byte_order="big"))
        for geometry in ("xyz", "rzt"):
            for groups in (dict(), dict(e=(0.0, 1.0, 20.0), totals="e"), dict(T=(0.0, 1.0, 2.0, 3.0))):
                for how in files:
                    t = cuv_stand_in(geometry, **groups)
                    with self.subTest(geometry=geometry, groups=groups, file=how):
                        paths = quiet_write(t, self.out("cuv_" + geometry), **how)
                        self.assertNotIn("result", cell_arrays(load_vtk(paths[0])))
                        check_cuv(self, t, paths)


# ---------------------------------------------------------------- the options of write_vtk

def available_compressors():
    from kuvo_splitters.meshtal.export import compression
    return [None] + compression.available()


def moved(tally, transform):
    """A copy of a cylinder whose origin, axis and vec are moved by hand: the
    tally a transform of the original must write."""
    t = StandIn.__new__(StandIn)
    for name in ("number", "particle", "comment", "probid", "title", "nps", "geometry", "edges", "totals", "layout",
                 "result", "error", "volume", "cells", "origin", "axis", "vec"):
        setattr(t, name, getattr(tally, name))
    rot, shift = transform
    t.origin = rot.dot(tally.origin) + shift
    t.axis = rot.dot(tally.axis)
    # without vec, theta 0 is guessed in the mesh's own frame (MCNP's VEC is
    # read there), and then turned with it
    t.vec = rot.dot(frame_of(tally)[1] if tally.vec is None else tally.vec)
    return t


# TR1 1 2 3  0 1 0  -1 0 0  0 0 1: the mesh's x' along y, y' along -x, z' along z,
# its origin at (1, 2, 3): a point (a, b, c) of the mesh lies at (1 - b, 2 + a, 3 + c).
TURN = "TR1 1 2 3  0 1 0  -1 0 0  0 0 1"
TURN_BY_HAND = (numpy.array([[0.0, -1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]]) if HAS_NUMPY else None,
                numpy.array([1.0, 2.0, 3.0]) if HAS_NUMPY else None)


@needs_numpy
@needs_vtk
class TestWriteOptions(helpers.TempDirMixin, unittest.TestCase):
    """Every option that changes the bytes, read back by VTK's own readers
    with every value checked."""

    def out(self, name):
        return os.path.join(self.tempdir(), name)

    def tallies(self):
        return [("xyz", StandIn("xyz", e=(0.0, 0.1, 1.0, 20.0), totals="e")),
                ("rzt", StandIn("rzt", shape=(3, 2, 3), e=(0.0, 1.0, 20.0), T=(0.0, 5.0, 9.0), totals="eT"))]

    def test_formats_byte_orders_and_compressors(self):
        cases = [("xml", order, comp) for order in ("little", "big") for comp in available_compressors()]
        cases.append(("legacy", "big", None))
        for geometry, t in self.tallies():
            for fmt, order, comp in cases:
                with self.subTest(geometry=geometry, format=fmt, byte_order=order, compressor=comp):
                    paths = quiet_write(t, self.out("%s_%s_%s_%s" % (geometry, fmt, order, comp)), format=fmt,
                                        byte_order=order, compressor=comp)
                    check_written(self, t, paths, legacy=(fmt == "legacy"))
                    head = helpers.read_bytes(paths[0])[:2000]
                    if fmt == "xml":
                        self.assertIn(('byte_order="%s"' % ("LittleEndian" if order == "little" else "BigEndian"))
                                      .encode("ascii"), head)
                        if comp is not None:
                            name = {"zlib": b"vtkZLibDataCompressor", "lz4": b"vtkLZ4DataCompressor",
                                    "lzma": b"vtkLZMADataCompressor"}[comp]
                            self.assertIn(b'compressor="' + name + b'"', head)
                        else:
                            self.assertNotIn(b"compressor=", head)
                    else:
                        self.assertTrue(head.startswith(b"# vtk DataFile Version"), head[:40])

    def test_compressed_arrays_of_many_blocks(self):
        from kuvo_splitters.meshtal.export import compression
        saved = compression.BLOCK_BYTES
        compression.BLOCK_BYTES = 1000     # arrays of several blocks, the last one short
        try:
            t = StandIn("rzt", shape=(40, 5, 3), e=(0.0, 1.0, 20.0), totals="e")
            for comp in available_compressors()[1:]:
                with self.subTest(compressor=comp):
                    check_written(self, t, quiet_write(t, self.out("blocks_%s" % comp), compressor=comp, level=1))
        finally:
            compression.BLOCK_BYTES = saved

    def test_choice_of_bins_errors_and_scale(self):
        t = StandIn("xyz", e=(0.0, 0.1, 1.0, 20.0), T=(0.0, 5.0, 9.0), totals="eT")
        # (energy, time, total_only, error, scale, by_value) -> the (e, T) indices written
        cases = [(dict(), expected_groups(t)),
                 (dict(total_only=True), {(3, 2)}),
                 (dict(energy=1), {(1, 0), (1, 1), (1, 2)}),
                 (dict(energy=[0, "total"], time="total"), {(0, 2), (3, 2)}),
                 (dict(energy=0.5, time=6.0, by_value=True), {(1, 1)}),
                 (dict(energy=2, total_only=True), {(2, 2)}),
                 (dict(error=False, scale=2.5e3), expected_groups(t)),
                 (dict(time=-1, scale=-1.0, error=False), set((e, 1) for e in range(4)))]
        for kw, groups in cases:
            with self.subTest(**kw):
                check_written(self, t, quiet_write(t, self.out("choice"), **kw), groups=groups,
                              scale=kw.get("scale", 1.0), errors=kw.get("error", True))
        bad = [dict(energy=3), dict(energy=-4), dict(energy=30.0, by_value=True), dict(time="first"),
               dict(scale="x"), dict(scale=float("nan")), dict(segment_degrees=0.0), dict(segment_degrees=1e-9),
               dict(segment_degrees=400), dict(format="ascii"), dict(byte_order="middle"),
               dict(format="legacy", compressor="zlib"), dict(format="legacy", byte_order="little"),
               dict(compressor="gzip"), dict(compressor="zlib", level=12), dict(level=3)]
        for kw in bad:
            with self.subTest(bad=kw):
                self.assertRaises(ValueError, quiet_write, t, self.out("bad"), **kw)
                self.assertEqual(os.listdir(self.tempdir()), ["choice.vtr"])
        no_total = StandIn("xyz", e=(0.0, 0.1, 1.0))
        self.assertRaises(ValueError, quiet_write, no_total, self.out("none"), total_only=True)

    def test_transform_of_a_cartesian_mesh(self):
        t = StandIn("xyz", shape=(3, 2, 4))
        # a displacement alone keeps the rectilinear grid, its coordinates moved
        data = load_vtk(quiet_write(t, self.out("shifted"), transform="tr5 10 -20 0.5")[0])
        for c, coords, shift in zip("xyz", (data.GetXCoordinates(), data.GetYCoordinates(),
                                            data.GetZCoordinates()), (10.0, -20.0, 0.5)):
            self.assertTrue(numpy.array_equal(vtk_to_numpy(coords), t.edges[c] + shift), c)
        # a turn makes a structured grid of the turned points
        paths = quiet_write(t, self.out("turned"), transform=TURN)
        self.assertTrue(paths[0].endswith(".vts"))
        data = load_vtk(paths[0])
        nx, ny, nz = 3, 2, 4
        self.assertEqual(data.GetDimensions(), (nx + 1, ny + 1, nz + 1))
        pts = vtk_to_numpy(data.GetPoints().GetData())
        ids = numpy.arange(len(pts))
        a = t.edges["x"][ids % (nx + 1)]
        b = t.edges["y"][(ids // (nx + 1)) % (ny + 1)]
        c = t.edges["z"][ids // ((nx + 1) * (ny + 1))]
        by_hand = numpy.stack([1.0 - b, 2.0 + a, 3.0 + c], axis=1)
        self.assertTrue(numpy.allclose(pts, by_hand, rtol=0, atol=1e-12))
        ids = numpy.arange(nx * ny * nz)
        i, j, k = ids % nx, (ids // nx) % ny, ids // (nx * ny)
        check_cell_arrays(self, t, cell_arrays(data), lambda a3: numpy.asarray(a3)[i, j, k])
        fd = field_data(data)
        self.assertTrue(numpy.array_equal(fd["tr_displacement"][0], [1.0, 2.0, 3.0]))
        self.assertTrue(numpy.allclose(fd["tr_rotation"][0], [0, 1, 0, -1, 0, 0, 0, 0, 1]))

    def test_transform_of_a_cylinder(self):
        for label, kw in (("vec", {}), ("no vec", dict(vec=None))):
            t = StandIn("rzt", shape=(3, 2, 3), **kw)
            with self.subTest(label):
                path = quiet_write(t, self.out("cyl"), transform=TURN)[0]
                check_vts(self, moved(t, TURN_BY_HAND), path)
                # the same turn as *TR with angles in degrees
                same = quiet_write(t, self.out("cyl_degrees"),
                                   transform="*TR1 1 2 3  90 0 90  180 90 90  90 90 0")[0]
                check_vts(self, moved(t, TURN_BY_HAND), same)

    def test_point_queries_agree_with_the_written_geometry(self):
        # analysis.at with the same TR card finds, at each written cell's
        # centre, the value the file gives that cell
        from kuvo_splitters.meshtal import analysis
        from vtk.numpy_interface import dataset_adapter
        import vtk as vtk_module
        for geometry in ("xyz", "rzt"):
            t = StandIn(geometry, shape=(3, 2, 4) if geometry == "xyz" else (3, 2, 3))
            with self.subTest(geometry):
                data = load_vtk(quiet_write(t, self.out("placed_" + geometry), transform=TURN)[0])
                centres = vtk_module.vtkCellCenters()
                centres.SetInputData(data)
                centres.Update()
                points = vtk_to_numpy(centres.GetOutput().GetPoints().GetData())
                written = numpy.asarray(dataset_adapter.WrapDataObject(data).CellData["result"])
                got, _ = analysis.at(t, points, transform=TURN)
                self.assertFalse(numpy.isnan(got).any())
                self.assertTrue(numpy.array_equal(got, written))

    def test_theta_zero_guess_is_warned(self):
        cases = [("vec given", {}, None), ("MCNP5 along z", dict(vec=None, axis=numpy.array([0.0, 0.0, 1.0])), "x"),
                 ("MCNP5 along x", dict(vec=None, axis=numpy.array([1.0, 0.0, 0.0])), "y")]
        for label, kw, guess in cases:
            t = StandIn("rzt", shape=(2, 1, 2), **kw)
            with self.subTest(label), warnings.catch_warnings(record=True) as seen:
                warnings.simplefilter("always")
                export.write_vtk(t, self.out("w"))
                found = [w for w in seen if issubclass(w.category, export.ThetaZeroWarning)]
                if guess is None:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(len(found), 1)
                    self.assertIn("theta = 0 is taken along %s" % guess, str(found[0].message))
                    self.assertIn("tally 14", str(found[0].message))

    def test_points_cloud(self):
        for geometry, t in self.tallies():
            for how in (dict(), dict(compressor="zlib"), dict(format="legacy")):
                with self.subTest(geometry=geometry, **how):
                    if geometry == "xyz":
                        how = dict(how, transform=TURN)
                    paths = quiet_points(t, self.out("pts_%s" % geometry), energy=[1], **how)
                    self.assertTrue(paths[0].endswith(".vtk" if how.get("format") else ".vtp"))
                    data = load_vtk(paths[0])
                    n = int(numpy.prod(t.result.shape[2:]))
                    self.assertEqual((data.GetNumberOfPoints(), data.GetNumberOfVerts()), (n, n))
                    voxel = numpy.arange(n)
                    want = voxel_centres(t, voxel)
                    if geometry == "xyz":
                        want = want.dot(TURN_BY_HAND[0].T) + TURN_BY_HAND[1]
                    got = vtk_to_numpy(data.GetPoints().GetData())
                    self.assertTrue(numpy.allclose(got, want, rtol=1e-12, atol=1e-12))
                    pd = data.GetPointData()
                    arrays = dict((pd.GetArrayName(i), vtk_to_numpy(pd.GetArray(i)))
                                  for i in range(pd.GetNumberOfArrays()))
                    nt = t.result.shape[1]
                    check_cell_arrays(self, t, arrays, lambda a3: numpy.asarray(a3).ravel(),
                                      groups=set((1, k) for k in range(nt)))

    def test_list_axes_and_source_importance(self):
        # a derived code's tally as plain attributes: nuclides on the energy axis,
        # and the source importance with its contributions
        t = StandIn("xyz", e=(0.0, 1.0, 2.0, 3.0), totals="e")
        del t.edges["e"]
        t.kinds = {"e": "nuclide", "T": "time"}
        t.labels = {"e": ("26059.002", "27060.003", "24051.001", "total")}
        cases = [("nuclides", t, dict(), expected_groups(t)),
                 ("one nuclide", t, dict(energy="27060.003"), {(1, 0)})]
        imp = StandIn("rzt", shape=(3, 2, 3), e=(0.0, 1.0, 20.0), totals="e")
        imp.layout = "srcimp"
        imp.volume = numpy.linspace(1.0, 2.0, 18).reshape(3, 2, 3)
        imp.extra = {"targets": (14, 24), "norm": numpy.array([1.5, 2.5]),
                     "contribution": imp.result * 0.25}
        cases.append(("source importance", imp, dict(), expected_groups(imp)))
        for label, tally, kw, groups in cases:
            with self.subTest(label):
                paths = quiet_write(tally, self.out("derived"), **kw)
                data = check_written(self, tally, paths, groups=groups)
                names = set(cell_arrays(data))
                if tally is t:
                    self.assertIn("result nuclide 27060.003" if kw else "result nuclide 26059.002", names)
                    self.assertTrue(all(" E " not in n for n in names), names)
                else:
                    self.assertTrue({"importance", "error", "contribution", "volume"} <= names, names)
                    fd = field_data(data)
                    self.assertEqual(list(fd["targets"]), [14, 24])
                    self.assertEqual(list(fd["norm"]), [1.5, 2.5])
        self.assertRaises(ValueError, quiet_write, t, self.out("x"), energy="99999.000")


def quiet_points(tally, path, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", export.ThetaZeroWarning)
        return export.write_points(tally, path, **kw)


@needs_numpy
class TestWholeFilesOnly(SubTests, helpers.TempDirMixin, unittest.TestCase):
    """A file is there whole under its name, or not at all: errors and
    interruptions leave no temporary file, and the message names the file
    asked for."""

    def listing(self):
        return sorted(os.listdir(self.tempdir()))

    def fail_during_write(self, error, geometry="rzt", **kw):
        from kuvo_splitters.meshtal.export import vtk_xml
        t = StandIn(geometry, shape=(300, 3, 2) if geometry == "rzt" else (40, 30, 20))
        target = os.path.join(self.tempdir(), "t")
        calls = [0]
        real = vtk_xml._write_all

        def failing(f, views):
            calls[0] += 1
            if calls[0] == 3:
                raise error
            return real(f, views)
        vtk_xml._write_all = failing
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                with self.assertRaises(type(error)) as caught:
                    export.write_vtk(t, target, **kw)
        finally:
            vtk_xml._write_all = real
        return caught.exception

    def test_full_disk_and_ctrl_c_leave_nothing(self):
        import errno
        for kw in (dict(), dict(compressor="zlib"), dict(format="legacy")):
            for geometry in ("xyz", "rzt"):
                if kw.get("format") == "legacy":
                    continue     # the legacy writer writes through its file: below
                with self.subTest(geometry=geometry, **kw):
                    e = self.fail_during_write(OSError(errno.ENOSPC, "No space left on device"), geometry, **kw)
                    want = os.path.join(self.tempdir(), "t" + (".vtr" if geometry == "xyz" else ".vts"))
                    self.assertEqual(e.filename, want)
                    self.assertIn("No space left on device", str(e))
                    self.assertEqual(self.listing(), [])
                    self.fail_during_write(KeyboardInterrupt(), geometry, **kw)
                    self.assertEqual(self.listing(), [])

    def test_a_disk_too_full_for_the_whole_file_is_found_before_writing(self):
        # the raw file's size is known: its blocks are allocated first, where the file system can
        import errno
        if not hasattr(os, "posix_fallocate"):
            self.skipTest("no posix_fallocate")
        from kuvo_splitters.meshtal.export import vtk_xml
        calls = []
        real_fallocate, real_write = os.posix_fallocate, vtk_xml._write_all

        def full(fd, offset, length):
            raise OSError(errno.ENOSPC, "No space left on device")

        def counted(f, views):
            calls.append(len(views))
            return real_write(f, views)
        os.posix_fallocate, vtk_xml._write_all = full, counted
        try:
            with self.assertRaises(OSError) as caught:
                quiet_write(StandIn("rzt", shape=(30, 3, 2)), os.path.join(self.tempdir(), "t"))
            self.assertEqual((caught.exception.errno, caught.exception.filename),
                             (errno.ENOSPC, os.path.join(self.tempdir(), "t.vts")))
            self.assertEqual((calls, self.listing()), ([], []))
            # a file system that cannot allocate ahead is written as it comes
            os.posix_fallocate = lambda fd, offset, length: (_ for _ in ()).throw(
                OSError(errno.EOPNOTSUPP, "Operation not supported"))
            t = StandIn("rzt", shape=(30, 3, 2))
            check_written(self, t, quiet_write(t, os.path.join(self.tempdir(), "u")))
        finally:
            os.posix_fallocate, vtk_xml._write_all = real_fallocate, real_write

    def test_an_existing_file_is_replaced_only_when_the_new_one_is_whole(self):
        import errno
        path = os.path.join(self.tempdir(), "t.vts")
        with open(path, "wb") as f:
            f.write(b"old")
        self.fail_during_write(OSError(errno.EIO, "Input/output error"))
        self.assertEqual(helpers.read_bytes(path), b"old")
        self.assertEqual(self.listing(), ["t.vts"])

    def test_bad_targets(self):
        t = StandIn("xyz")
        os.mkdir(os.path.join(self.tempdir(), "taken.vtr"))
        for path in ("", os.path.join(self.tempdir(), "taken.vtr"), os.path.join(self.tempdir(), "no", "dir"),
                     self.tempdir() + os.sep):
            with self.subTest(path=path):
                self.assertRaises(export.OutputError, export.write_vtk, t, path)
                self.assertRaises(export.OutputError, export.write_csv, t, path or "")
        self.assertEqual(self.listing(), ["taken.vtr"])

    def test_tally_to_vtk_of_a_failed_write(self):
        if not mesh_built():
            self.skipTest("needs the mesh reader")
        import errno
        from kuvo_splitters.meshtal.export import vtk_xml
        (t,) = read_file(DEMO, [24])
        real = vtk_xml._write_all

        def failing(f, views):
            raise OSError(errno.ENOSPC, "No space left on device")
        vtk_xml._write_all = failing
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                self.assertRaises(OSError, t.to_vtk, os.path.join(self.tempdir(), "d24"))
        finally:
            vtk_xml._write_all = real
        self.assertEqual(self.listing(), [])
        self.assertRaises(ValueError, t.to_vtk, "")


@needs_numpy
class TestCsv(SubTests, helpers.TempDirMixin, unittest.TestCase):
    def rows(self, path):
        import csv
        with open(path) as f:
            return list(csv.reader(f))

    def test_every_value_bit_for_bit(self):
        t = StandIn("rzt", shape=(3, 2, 4), e=(0.0, 0.1, 20.0), T=(0.0, 5.0, 9.0), totals="e")
        t.result[0, 0, 0, 0, 0] = 1.0 / 3.0
        t.result[0, 0, 0, 0, 1] = 5e-324
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            path = export.write_csv(t, os.path.join(self.tempdir(), "t"))[0]
        self.assertTrue(path.endswith("t.csv"))
        rows = self.rows(path)
        head, body = rows[0], rows[1:]
        self.assertEqual(head[:6], ["energy_bin", "energy_low", "energy_high", "time_bin", "time_low", "time_high"])
        self.assertEqual(head[6:15], ["r_low", "r_high", "r", "z_low", "z_high", "z", "theta_low", "theta_high",
                                      "theta"])
        self.assertEqual(head[15:], ["point_x", "point_y", "point_z", "result", "error"])
        ne, nt = 3, 2
        nvox = 3 * 2 * 4
        self.assertEqual(len(body), ne * nt * nvox)
        col = dict((name, k) for k, name in enumerate(head))
        for n, row in enumerate(body):
            ie, it, v = n // (nt * nvox), (n // nvox) % nt, n % nvox
            i, j, k = numpy.unravel_index(v, (3, 2, 4))
            self.assertEqual(row[col["energy_bin"]], "total" if ie == 2 else str(ie + 1))
            self.assertEqual(row[col["time_bin"]], str(it + 1))
            for name, want in (("result", t.result[ie, it, i, j, k]), ("error", t.error[ie, it, i, j, k]),
                               ("r_low", t.edges["r"][i]), ("z_high", t.edges["z"][j + 1]),
                               ("theta", 0.5 * (t.edges["t"][k] + t.edges["t"][k + 1]))):
                self.assertEqual(float(row[col[name]]), float(want), (n, name))
                self.assertEqual(repr(float(row[col[name]])), repr(float(want)))
            if ie < 2:
                self.assertEqual(float(row[col["energy_high"]]), t.edges["e"][ie + 1])
            else:
                self.assertEqual(row[col["energy_low"]], "")
        self.assertEqual(body[0][col["result"]], repr(1.0 / 3.0))
        self.assertEqual(float(body[1][col["result"]]), 5e-324)

    def test_threaded_rows_are_the_python_rows(self):
        # the rows of export._table and those made in Python, byte for byte:
        # blocks of 32768 rows on one thread and on several, and calls of a few rows
        from kuvo_splitters.meshtal.export import table
        if table._rows_module() is None:
            self.skipTest("export._table is not built")
        big = StandIn("xyz", shape=(40, 30, 41), e=(0.0, 1.0, 20.0), totals="e")
        big.result[0, 0, 0, 0, :6] = [0.0, -0.0, 1e16, 1e-5, 123456.0, float("inf")]
        cyl = StandIn("rzt", shape=(3, 2, 4), T=(0.0, 5.0, 9.0), volume=numpy.linspace(1.0, 2.0, 24).reshape(3, 2, 4))
        saved = table.ROW_THREADS, table.FAST_ROWS_AT_ONCE, table._rows_module
        try:
            for label, t, threads, at_once, kw in (("one thread", big, 1, 1 << 18, dict(scale=3.0)),
                                                   ("threads", big, 8, 1 << 18, dict(transform=TURN)),
                                                   ("a few rows a call", cyl, 4, 5, dict())):
                with self.subTest(label):
                    table.ROW_THREADS, table.FAST_ROWS_AT_ONCE = threads, at_once
                    table._rows_module = saved[2]
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore")
                        fast = export.write_csv(t, os.path.join(self.tempdir(), "fast.csv"), **kw)[0]
                        table._rows_module = lambda: None
                        slow = export.write_csv(t, os.path.join(self.tempdir(), "slow.csv"), **kw)[0]
                    self.assertEqual(helpers.read_bytes(fast), helpers.read_bytes(slow))
        finally:
            table.ROW_THREADS, table.FAST_ROWS_AT_ONCE, table._rows_module = saved
        # the cylinder's centres by rings are those of the whole formula, bit for bit
        from kuvo_splitters.meshtal.export import dataset, frame
        edges = [numpy.asarray(cyl.edges[c], float) for c in "rzt"]
        fr = frame.cylinder_frame(cyl)
        whole = dataset.voxel_centres(cyl, edges, fr, None)
        columns = dataset.voxel_centre_columns(cyl, edges, fr, None)
        self.assertTrue(all(numpy.array_equal(whole[:, c], columns[c]) for c in range(3)))

    def test_cuv_tally_is_refused(self):
        path = os.path.join(self.tempdir(), "cuv.csv")
        with self.assertRaises(ValueError) as caught:
            export.write_csv(cuv_stand_in(), path)
        self.assertIn("cell-under-voxel", str(caught.exception))
        self.assertFalse(os.path.exists(path))

    def test_choices_and_list_axes(self):
        t = StandIn("xyz", shape=(2, 1, 2), e=(0.0, 1.0, 2.0), totals="e")
        del t.edges["e"]
        t.kinds = {"e": "nuclide", "T": "time"}
        t.labels = {"e": ("26059.002", "27060.003", "total")}
        path = export.write_csv(t, os.path.join(self.tempdir(), "n.csv"), energy="27060.003", error=False,
                                scale=2.0, transform=TURN)[0]
        rows = self.rows(path)
        self.assertEqual(rows[0], ["nuclide", "x_low", "x_high", "x", "y_low", "y_high", "y", "z_low", "z_high", "z",
                                   "point_x", "point_y", "point_z", "result"])
        self.assertEqual([r[0] for r in rows[1:]], ["27060.003"] * 4)
        self.assertEqual([float(r[-1]) for r in rows[1:]], list(t.result[1, 0].ravel() * 2.0))
        x, y, z = [float(v) for v in rows[1][3:10:3]]
        self.assertEqual([float(v) for v in rows[1][10:13]], [1.0 - y, 2.0 + x, 3.0 + z])


@needs_numpy
class TestCompressedLayout(helpers.TempDirMixin, unittest.TestCase):
    """VTK's compressed appended arrays taken apart here, without VTK: each
    array's header of UInt64 block sizes in the file's byte order, its blocks
    decompressed one by one, give the bytes of the raw file's same array."""

    def arrays_of(self, path):
        """{array name: bytes} of an appended XML file, raw or compressed."""
        import struct
        import zlib
        data = helpers.read_bytes(path)
        head = data[:data.index(b"<AppendedData")].decode("utf-8")
        start = data.index(b"_", data.index(b"<AppendedData")) + 1
        order = "<" if 'byte_order="LittleEndian"' in head else ">"
        m = re.search(r'compressor="(\w+)"', head)
        found = {}
        for name, offset in re.findall(r'Name="([^"]*)"[^>]*offset="(\d+)"', head):
            at = start + int(offset)
            if m is None:
                (n,) = struct.unpack(order + "Q", data[at:at + 8])
                found[name] = data[at + 8:at + 8 + n]
                continue
            nblocks, block, last = struct.unpack(order + "3Q", data[at:at + 24])
            sizes = struct.unpack(order + "%dQ" % nblocks, data[at + 24:at + 24 + 8 * nblocks])
            at += 24 + 8 * nblocks
            pieces = []
            for k, size in enumerate(sizes):
                chunk = data[at:at + size]
                at += size
                if m.group(1) == "vtkZLibDataCompressor":
                    piece = zlib.decompress(chunk)
                elif m.group(1) == "vtkLZMADataCompressor":
                    import lzma
                    piece = lzma.decompress(chunk)
                else:
                    import lz4.block
                    piece = lz4.block.decompress(chunk, uncompressed_size=last if (k == nblocks - 1 and last)
                                                 else block)
                self.assertEqual(len(piece), last if (k == nblocks - 1 and last) else block, name)
                pieces.append(piece)
            found[name] = b"".join(pieces)
        return found

    def test_blocks_give_the_raw_bytes(self):
        from kuvo_splitters.meshtal.export import compression
        saved = compression.BLOCK_BYTES
        compression.BLOCK_BYTES = 4096
        try:
            t = StandIn("rzt", shape=(30, 4, 3), e=(0.0, 1.0, 20.0), totals="e")
            d = self.tempdir()
            for order in ("little", "big"):
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    raw = self.arrays_of(export.write_vtk(t, os.path.join(d, "raw_" + order), byte_order=order)[0])
                    for comp in compression.available():
                        packed = export.write_vtk(t, os.path.join(d, "%s_%s" % (comp, order)), compressor=comp,
                                                  byte_order=order)[0]
                        got = self.arrays_of(packed)
                        self.assertEqual(sorted(got), sorted(raw))
                        for name in raw:
                            self.assertEqual(got[name], raw[name], (comp, order, name))
                dtype = numpy.dtype(("<" if order == "little" else ">") + "f8")
                # the raw bytes themselves: the first cell of "result" is the first bin's value
                self.assertEqual(numpy.frombuffer(raw["result"][:8], dtype)[0], t.result[-1, 0, 0, 0, 0])
        finally:
            compression.BLOCK_BYTES = saved

    def test_missing_compressors_say_what_is_needed(self):
        from kuvo_splitters.meshtal.export import compression
        for name, needs in (("lzma", "lzma module"), ("lz4", "python3-lz4")):
            if name in compression.available():
                compression.Codec(name)
            else:
                with self.assertRaises(ValueError) as caught:
                    export.write_vtk(StandIn("xyz"), os.path.join(self.tempdir(), "x"), compressor=name)
                self.assertIn(needs, str(caught.exception))
                self.assertEqual(os.listdir(self.tempdir()), [])


def deflate_module():
    try:
        from kuvo_splitters.meshtal.export import _deflate
        return _deflate
    except ImportError:
        return None


@needs_numpy
@unittest.skipIf(deflate_module() is None, "export._deflate not built (no zlib headers)")
class TestDeflatePool(unittest.TestCase):
    """The pool of threads that compresses zlib blocks: the blocks of a
    window of several buffers, each a zlib stream of its own; the buffers
    held until collected or closed; a process made by fork gets a pool of
    its own."""

    def test_blocks_of_windows_over_several_buffers(self):
        import zlib
        _deflate = deflate_module()
        rng = numpy.random.RandomState(5)
        values = numpy.repeat(rng.rand(3000), 3)
        parts = [values[:1001], b"", bytearray(b"xyz" * 50), memoryview(values[1001:].tobytes()), b"q"]
        whole = b"".join(memoryview(p).tobytes() for p in parts)
        pool = _deflate.Compressor(4)
        self.addCleanup(pool.close)
        # (start, length, block size, level)
        cases = [(0, -1, 1000, 1), (0, -1, 1 << 16, 6), (8007, 9000, 777, 1), (5, 0, 100, 1), (len(whole) - 1, 1, 64, 0),
                 (3, len(whole) - 3, 4096, 9)]
        tickets = [(case, pool.submit(parts, case[2], case[3], case[0], case[1])) for case in cases]
        for (start, length, block, level), ticket in reversed(tickets):   # in any order
            stop = len(whole) if length < 0 else start + length
            want = whole[start:stop]
            got = pool.collect(ticket)
            self.assertEqual(len(got), -(-len(want) // block), (start, length, block))
            for k, b in enumerate(got):
                self.assertEqual(zlib.decompress(b), want[k * block:(k + 1) * block], (start, length, block, k))

    def test_errors_and_the_buffers_let_go(self):
        _deflate = deflate_module()
        pool = _deflate.Compressor(2)
        held = bytearray(b"a" * 100000)
        for args, error in [(([held], 0, 1), ValueError), (([held], 10, 10), ValueError),
                            (([held], 10, 1, 100001), ValueError), (([held], 10, 1, 5, 99996), ValueError),
                            (([held, 3], 10, 1), TypeError), ((held, 10, 1), TypeError)]:
            with self.assertRaises(error, msg=repr(args[1:])):
                pool.submit(*args)
        del held[:1]                       # nothing holds it after the failed submissions
        ticket = pool.submit([held], 4096, 1)
        with self.assertRaises(BufferError):
            del held[:1]                   # held by the pool until collected
        self.assertEqual(len(pool.collect(ticket)), 25)
        del held[:1]
        with self.assertRaises(KeyError):
            pool.collect(ticket)
        pool.submit([held], 4096, 1)       # never collected: the pool's close lets go of it
        pool.close()
        del held[:1]
        with self.assertRaises(ValueError):
            pool.submit([held], 4096, 1)

    @unittest.skipUnless(hasattr(os, "fork"), "needs fork")
    def test_a_forked_child_compresses_with_a_pool_of_its_own(self):
        # The parent's pool is made before the fork; the child writes the same
        # file with a pool of its own, drops the parent's (whose threads it
        # lacks) and ends through the interpreter's own shutdown: no hang, and
        # the same bytes.
        import subprocess
        d = tempfile.mkdtemp(prefix="kuvo-fork-")
        self.addCleanup(shutil.rmtree, d, True)
        script = """
import os, sys, warnings
sys.path[:0] = [%r, %r, %r]
from test_export import StandIn
from kuvo_splitters.meshtal import export
warnings.simplefilter("ignore")
t = StandIn("rzt", shape=(6, 4, 3), e=(0.0, 1.0, 20.0), totals="e")
export.write_vtk(t, os.path.join(%r, "parent"), compressor="zlib", level=1)
pid = os.fork()
if pid == 0:
    export.write_vtk(t, os.path.join(%r, "child"), compressor="zlib", level=1)
    sys.exit(0)
_, status = os.waitpid(pid, 0)
sys.exit(0 if status == 0 else 3)
""" % (helpers.ROOT, os.path.join(helpers.ROOT, "tests"), os.path.join(helpers.ROOT, "tests", "support"), d, d)
        proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.time() + 120
        while proc.poll() is None:
            if time.time() > deadline:
                proc.kill()
                proc.communicate()
                self.fail("the forked child (or its parent) hung")
            time.sleep(0.05)
        out, err = proc.communicate()
        self.assertEqual(proc.returncode, 0, err.decode("utf-8", "replace"))
        self.assertEqual(helpers.read_bytes(os.path.join(d, "child.vts")),
                         helpers.read_bytes(os.path.join(d, "parent.vts")))

    def test_a_pool_inherited_through_fork_refuses_work(self):
        _deflate = deflate_module()
        pool = _deflate.Compressor(2)
        self.addCleanup(pool.close)
        pid = os.fork() if hasattr(os, "fork") else None
        if pid is None:
            self.skipTest("needs fork")
        if pid == 0:
            code = 1
            try:
                pool.submit([b"abc"], 64, 1)
            except ValueError as e:
                code = 0 if "forked" in str(e) else 2
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        self.assertEqual(status, 0)


class TestSignatures(unittest.TestCase):
    def test_help_shows_the_arguments(self):
        try:
            from inspect import signature
        except ImportError:
            self.skipTest("no inspect.signature (Python 2.7)")
        for func, first in ((export.write_vtk, "tally, path, segment_degrees=10.0"),
                            (export.plot, "tally, axis=None, at=None, index=None"),
                            (export.write_csv, "tally, path, energy=None"),
                            (export.write_points, "tally, path, energy=None")):
            self.assertTrue(str(signature(func)).startswith("(" + first), str(signature(func)))
            self.assertTrue(func.__doc__)
        if HAS_NUMPY and mesh_built():
            from kuvo_splitters.meshtal import mesh
            self.assertTrue(str(signature(mesh.Tally.to_vtk)).startswith("(self, /, path, segment_degrees=10.0,"))
            self.assertTrue(str(signature(mesh.Tally.plot)).startswith("(self, /, axis=None, at=None"))


@needs_numpy
class TestTransformCards(unittest.TestCase):
    """MCNP TR cards as users write them, points checked by hand: TR1 below
    turns the mesh a quarter turn about z (x' along y, y' along -x) and puts its
    origin at (1, 2, 3), so that (a, b, c) of the mesh is (1 - b, 2 + a, 3 + c)."""

    POINTS = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [2.0, 3.0, 4.0]]
    BY_HAND = [[1.0, 3.0, 3.0], [0.0, 2.0, 3.0], [-2.0, 4.0, 7.0]]

    def card(self, text):
        from kuvo_splitters.meshtal.analysis.transform import Transform
        return Transform.from_card(text)

    def test_cards(self):
        same = [TURN, "tr1 1 2 3 0 1 0 -1 0 0 0 0 1 1",            # m = 1 written out
                "TR1 1 2 3  0 1 0  -1 0 0",                          # z' completed as x' cross y'
                "*TR1 1 2 3  90 0 90  180 90 90  90 90 0",           # angles in degrees
                [1, 2, 3, 0, 1, 0, -1, 0, 0, 0, 0, 1]]
        for card in same:
            got = self.card(card).to_main(self.POINTS)
            self.assertTrue(numpy.allclose(got, self.BY_HAND, rtol=0, atol=1e-12), (card, got))
        # m = -1: the displacement is the main origin in the mesh's frame
        inverse = self.card(TURN + " -1")
        self.assertTrue(numpy.allclose(inverse.to_main([[1.0, 2.0, 3.0], [2.0, 2.0, 3.0]]),
                                       [[0.0, 0.0, 0.0], [0.0, 1.0, 0.0]], rtol=0, atol=1e-12))
        # directions turn without the displacement
        self.assertTrue(numpy.allclose(self.card(TURN).direction_to_main([[1.0, 0.0, 0.0]]), [[0.0, 1.0, 0.0]]))
        # the card's number is glued to its name: "tr 0 0 5" has no number, three entries
        self.assertTrue(numpy.array_equal(self.card("tr 0 0 5").origin, [0.0, 0.0, 5.0]))
        self.assertTrue(numpy.array_equal(self.card("TR12 0 0 5").origin, [0.0, 0.0, 5.0]))
        for bad in ("TR1 0 0 0 2 0 0", "TR1 0 0 0 1 0 0 1 0 0", "TR1 0 0 0 1 0", "TR1 0 0 0 0 0 0 0 0 0 0 0 0 2",
                    "TR1 a b c", "TR1 0 0 0  1 0 0  0 1 0  0 -1 0"):
            self.assertRaises(ValueError, self.card, bad)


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
                paths = quiet_write(t, out)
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
            self.skipTest(helpers.ABSENT % "all")
        done = 0
        for path in files:
            try:
                read_file(path)
            except ValueError:
                # a file the reader refuses is the reader's tests' concern
                # (the object reader, where the mesh reader is not built, refuses more)
                continue
            done += len(self.write_and_check(path))
        self.assertGreater(done, 30 if helpers.FULL_CORPUS else 15)  # of 19 tallies in tests/data/real

    def test_corpus_fragments(self):
        if not mesh_built():
            self.skipTest("the fragments hold layouts only the mesh reader reads")
        frags = helpers.corpus_fragments()
        if not frags:
            self.skipTest(helpers.ABSENT % "fragments/")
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
            made = [quiet_write(t, os.path.join(d, "a%d" % t.number)),
                    t.to_vtk(os.path.join(d, "b%d" % t.number)),
                    mesh.write_vtk(t, os.path.join(d, "c%d" % t.number))]
            contents = set(helpers.read_bytes(p[0]) for p in made)
            self.assertEqual(len(contents), 1, made)

    def test_cuv_cell_counts_follow_the_file(self):
        # The file lists the cells per voxel with x fastest ("loop x,y,z"),
        # which is VTK's cell order: the grid's "cells" array is that list.
        frag = os.path.join(helpers.CORPUS, "fragments", "meshtal__fmesh_604.msht")
        if not mesh_built():
            self.skipTest("needs the mesh reader")
        if not os.path.isfile(frag):
            self.skipTest(helpers.ABSENT % "fragments/meshtal__fmesh_604.msht")
        text = helpers.read_bytes(frag).decode("latin-1")
        path = self.write(helpers.HEAD6 + "\n" + text)
        block = text.split("Number_of_material_cells_per_voxel")[1].split("\n\n")[0]
        listed = [int(v) for v in block.split("\n", 1)[1].split()]
        (t,) = read_file(path)
        paths = quiet_write(t, os.path.join(self.tempdir(), "cuv"))
        self.assertEqual(list(cell_arrays(load_vtk(paths[0]))["cells"]), listed)
        points = load_vtk(paths[1])
        self.assertEqual(points.GetNumberOfPoints(), sum(listed))


@needs_numpy
class TestSliceChoice(unittest.TestCase):
    def test_snap(self):
        from kuvo_splitters.meshtal.export.slices import snap
        edges = [0.0, 10.0, 15.0, 30.0]
        # MCNP's bins are (lower, upper]: a boundary is in the bin it closes
        cases = [(dict(), 1), (dict(at=0.0), 0), (dict(at=9.999), 0), (dict(at=10.0), 0), (dict(at=10.001), 1),
                 (dict(at=15.0), 1), (dict(at=30.0), 2), (dict(index=2), 2), (dict(index=-1), 2),
                 (dict(index=0), 0)]
        for kw, want in cases:
            self.assertEqual(snap(edges, **kw), want, kw)
            # the same bins seen along a world axis that runs the other way
            self.assertEqual(snap([-e for e in edges], **dict((k, -v if k == "at" else v) for k, v in kw.items())),
                             want, kw)
        for kw in (dict(at=-0.1), dict(at=30.5), dict(index=3), dict(index=-4), dict(at=1.0, index=1)):
            self.assertRaises(ValueError, snap, edges, **kw)

    def test_energy_and_time_by_value_on_boundaries(self):
        from kuvo_splitters.meshtal.export import bins
        t = StandIn("xyz", e=(0.0, 1.0, 20.0), T=(0.0, 5.0, 9.0), totals="e")
        for letter, value, want in (("e", 0.0, 0), ("e", 1.0, 0), ("e", 1.0000001, 1), ("e", 20.0, 1),
                                    ("T", 5.0, 0), ("T", 5.5, 1), ("T", "9", 1)):
            self.assertEqual(bins.choose(t, letter, value, by_value=True).bin, want, (letter, value))
        self.assertRaises(ValueError, bins.choose, t, "e", 20.5, True)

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
        labels = [" ".join(a.get_ylabel().split()) for a in axes[1:] if a.get_ylabel()]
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
        title = export.picture.title_of(fig)
        self.assertIn("tally 14", title)
        self.assertIn("neutron", title)
        self.assertIn("z bin 3 of 4", title)         # index 2 is the third bin
        self.assertIn(t.comment, title)
        # the file states no unit: the comment is shown, no unit asserted
        self.assertEqual(self.bar_label(fig), 'result: a <comment> & "quotes" [log scale]')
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
        self.assertEqual(self.bar_label(fig), "relative error (\u03c3 / result)")
        self.assertEqual(fig.axes[0].get_xlabel(), "r, from the axis (cm)")
        # the axis (0 1 1) is oblique: heights from the origin, said so
        self.assertIn("height along the axis", fig.axes[0].get_ylabel())
        self.assertIn("theta bin 2 of 2", export.picture.title_of(fig))

    def drawn(self, fig):
        fig.canvas.draw()
        return fig.canvas.get_renderer()

    def bar_axes(self, fig):
        bars = [a for a in fig.axes[1:] if a.get_ylabel()]
        self.assertEqual(len(bars), 1)
        return bars[0]

    def test_colour_bar_ticks(self):
        for label, lo, hi in (("less than a decade", 2e-5, 5e-5), ("a factor 1.2", 1.0e-3, 1.2e-3),
                              ("many decades", 1e-12, 1e-2)):
            t = StandIn("xyz", shape=(5, 4, 3))
            t.result[...] = numpy.geomspace(lo, hi, 60).reshape(1, 1, 5, 4, 3)
            with self.subTest(label):
                fig = export.plot(t, axis="z", index=1, size=self.SIZE, dpi=80)
                self.drawn(fig)
                bar = self.bar_axes(fig)
                ticks = [(tk.get_position()[1], tk.get_text()) for tk in bar.get_yticklabels() if tk.get_text()]
                self.assertGreaterEqual(len(ticks), 3, ticks)
                shown = t.result[0, 0, :, :, 1]
                for _, text in ticks:
                    self.assertTrue(shown.min() * 0.999 <= float(text) <= shown.max() * 1.001, (text, ticks))

    def test_range_when_nothing_is_positive(self):
        from matplotlib.collections import QuadMesh
        t = StandIn("xyz", shape=(4, 3, 2))
        cases = [("all zero", 0.0, (0.0, 1.0), "all zero"),
                 ("all negative", None, None, "no positive values, linear scale")]
        for label, fill, limits, note in cases:
            if fill is None:
                t.result[...] = -numpy.linspace(1e-6, 4e-6, 24).reshape(1, 1, 4, 3, 2)
                limits = (float(t.result[0, 0, :, :, 1].min()), float(t.result[0, 0, :, :, 1].max()))
            else:
                t.result[...] = fill
            with self.subTest(label):
                fig = export.plot(t, axis="z", index=1, size=self.SIZE, dpi=80)
                mesh = [c for c in fig.axes[0].collections if isinstance(c, QuadMesh)][0]
                self.assertEqual((mesh.norm.vmin, mesh.norm.vmax), limits)
                self.assertIn(note, self.bar_label(fig))

    def test_nothing_clipped(self):
        part = StandIn("rzt", shape=(4, 3, 6))
        part.edges["t"] = numpy.linspace(0.0, 0.3, 7)
        part.result[0, 0, 0, 1, :3] = 0.0
        part.result[0, 0, 1, 1, 2] = -1e-6
        flat = StandIn("xyz", shape=(6, 5, 3))
        flat.result[0, 0, 0, 0, 1] = 0.0
        for label, t, kw in (("part of a revolution", part, dict(axis="z")), ("Cartesian", flat, dict(axis="z")),
                             ("whole revolution", StandIn("rzt", shape=(3, 2, 8)), dict(axis="z"))):
            for size in (self.SIZE, (800, 600), (400, 600)):
                with self.subTest(label, size=size):
                    fig = export.plot(t, size=size, dpi=80, **kw)
                    renderer = self.drawn(fig)
                    w, h = fig.canvas.get_width_height()
                    boxes = [a.get_tightbbox(renderer) for a in fig.axes]
                    legend = fig.axes[0].get_legend()
                    if legend is not None:
                        boxes.append(legend.get_window_extent(renderer))
                    for box in boxes:
                        self.assertTrue(box.x0 >= -1 and box.y0 >= -1 and box.x1 <= w + 1 and box.y1 <= h + 1,
                                        "%s outside %dx%d" % (box, w, h))

    def test_cylinder_maps_in_world_coordinates(self):
        t = StandIn("rzt", shape=(3, 4, 2))
        t.origin, t.axis, t.vec = numpy.array([5.0, 6.0, -50.0]), numpy.array([0.0, 0.0, 2.0]), None
        fig, img = self.picture(t, axis="t", index=0)
        ax = fig.axes[0]
        self.assertEqual(ax.get_ylabel(), "z (cm)")
        self.assertEqual(ax.get_ylim(), (-60.0, -30.0))           # z from -10..20 above the origin at -50
        hot = self.hot_tally("rzt", (3, 4, 2), hot=(2, 3, 0), zero=(0, 0, 0))
        hot.origin, hot.axis = t.origin, t.axis
        fig, img = self.picture(hot, axis="t", index=0)
        r, z = hot.edges["r"], hot.edges["z"]
        from matplotlib import cm
        self.assertColour(self.colour_at(fig, img, 0.5 * (r[2] + r[3]), -50.0 + 0.5 * (z[3] + z[4])),
                          cm.get_cmap("viridis")(1.0), "hot cell at its world height")
        down = StandIn("rzt", shape=(3, 4, 2), axis=numpy.array([-1.0, 0.0, 0.0]))
        fig = export.plot(down, axis="t", size=self.SIZE, dpi=80)
        self.assertEqual(" ".join(fig.axes[0].get_ylabel().split()), "x (cm), the mesh's z along the cylinder's axis")
        self.assertEqual(fig.axes[0].get_ylim(), (1.0 - 20.0, 1.0 + 10.0))

    def error_bars(self, ax):
        """(x, low, high) of the error bars drawn."""
        from matplotlib.container import ErrorbarContainer
        bars = [c for c in ax.containers if isinstance(c, ErrorbarContainer)]
        self.assertEqual(len(bars), 1)
        segments = bars[0].lines[2][0].get_segments()
        return [(s[0][0], min(s[0][1], s[1][1]), max(s[0][1], s[1][1])) for s in segments]

    def test_profile_of_a_one_dimensional_tally(self):
        t = StandIn("rzt", shape=(12, 1, 1), axis=numpy.array([0.0, 0.0, 1.0]))
        t.comment = "radial flux"
        fig, img = self.picture(t)                 # a map of 12 x 1 x 1 makes no sense: a profile
        ax = fig.axes[0]
        self.assertEqual(ax.get_xlabel(), "r, from the axis (cm)")
        self.assertEqual(ax.get_yscale(), "log")
        self.assertIn("profile along r", export.picture.title_of(fig))
        self.assertIn("radial flux", export.picture.title_of(fig))
        r = t.edges["r"]
        got = self.error_bars(ax)
        self.assertEqual(len(got), 12)
        for k, (x, lo, hi) in enumerate(got):
            v, e = t.result[0, 0, k, 0, 0], t.error[0, 0, k, 0, 0]
            self.assertAlmostEqual(x, 0.5 * (r[k] + r[k + 1]))
            self.assertAlmostEqual(hi / v, 1 + e, places=9)
            self.assertAlmostEqual(lo / v, max(1 - e, 1e-9), places=6)
        # a profile across a 3-D mesh, the other axes chosen
        cube = StandIn("xyz", shape=(4, 3, 5))
        fig = export.plot_profile(cube, axis="z", at={"x": 0.0}, index={"y": 2}, size=self.SIZE, dpi=80)
        got = self.error_bars(fig.axes[0])
        ix = 1     # x = 0 lies in the second of the bins -3..7
        self.assertEqual([round(hi / (1 + cube.error[0, 0, ix, 2, k]), 15) for k, (_, _, hi) in enumerate(got)],
                         [round(v, 15) for v in cube.result[0, 0, ix, 2, :]])
        self.assertIn("x bin 2 of 4", export.picture.title_of(fig))
        self.assertIn("y bin 3 of 3", export.picture.title_of(fig))

    def test_spectrum_of_one_voxel(self):
        t = StandIn("xyz", shape=(1, 1, 1), e=(0.0, 0.01, 0.1, 1.0, 20.0), totals="e")
        fig, img = self.picture(t)
        ax = fig.axes[0]
        self.assertEqual((ax.get_xscale(), ax.get_yscale()), ("log", "log"))
        self.assertEqual(ax.get_xlabel(), "energy (MeV)")
        self.assertIn("energy spectrum", export.picture.title_of(fig))
        self.assertIn("total %.3g" % t.result[4, 0, 0, 0, 0], export.picture.title_of(fig))
        got = self.error_bars(ax)
        self.assertEqual(len(got), 4)
        for k, (x, lo, hi) in enumerate(got):
            self.assertAlmostEqual(hi, t.result[k, 0, 0, 0, 0] * (1 + t.error[k, 0, 0, 0, 0]))
        # nuclides: by label
        n = StandIn("xyz", shape=(2, 2, 2), e=(0.0, 1.0, 2.0, 3.0), totals="e")
        del n.edges["e"]
        n.kinds = {"e": "nuclide", "T": "time"}
        n.labels = {"e": ("26059.002", "27060.003", "24051.001", "total")}
        fig = export.plot_spectrum(n, index=(1, 0, 1), size=self.SIZE, dpi=80)
        ax = fig.axes[0]
        self.assertEqual([tk.get_text() for tk in ax.get_xticklabels()], ["26059.002", "27060.003", "24051.001"])
        self.assertEqual([round(hi / (1 + n.error[k, 0, 1, 0, 1]), 15) for k, (_, _, hi) in
                          enumerate(self.error_bars(ax))], [round(v, 15) for v in n.result[:3, 0, 1, 0, 1]])
        fig = export.plot(n, axis="z", energy="27060.003", size=self.SIZE, dpi=80)
        self.assertIn("nuclide 27060.003 (2 of 3)", export.picture.title_of(fig))

    def test_cylinder_positions_in_the_coordinates_shown(self):
        from kuvo_splitters.meshtal.export.picture import title_of
        # the mesh's z runs -10..20 above an origin at z = -50: the pictures show -60..-30
        t = StandIn("rzt", shape=(3, 4, 2), origin=numpy.array([0.0, 0.0, -50.0]), axis=numpy.array([0.0, 0.0, 1.0]))
        fig = export.plot(t, axis="z", at=-45.0, size=self.SIZE, dpi=80)    # -45 closes the second bin
        self.assertIn("z bin 2 of 4: -52.5..-45 cm", title_of(fig))
        self.assertRaises(ValueError, export.plot, t, axis="z", at=5.0)     # a height above the origin
        fig = export.plot_profile(t, axis="r", at={"z": -31.0, "t": 0.2}, size=self.SIZE, dpi=80)
        self.assertIn("z bin 4 of 4", title_of(fig))
        fig = export.plot_spectrum(t, at=(1.0, -59.0, 0.7), size=self.SIZE, dpi=80)
        self.assertIn("z bin 1 of 4", title_of(fig))
        # along -x, from x = 1: the picture calls the height x, and so may the user
        down = StandIn("rzt", shape=(3, 4, 2), origin=numpy.array([1.0, 0.0, 0.0]), axis=numpy.array([-1.0, 0.0, 0.0]))
        for axis in ("x", "z"):
            with self.subTest(axis=axis):
                fig = export.plot(down, axis=axis, at=-8.0, size=self.SIZE, dpi=80)   # mesh z 9: the third bin
                self.assertIn("x (the mesh's z) bin 3 of 4: -11.5..-4 cm", title_of(fig))
                fig = export.plot_profile(down, axis=axis, index={"r": 0, "t": 0}, size=self.SIZE, dpi=80)
                self.assertIn("profile along x (the mesh's z)", title_of(fig))
                self.assertEqual(fig.axes[0].get_xlim(), (-19.0, 11.0))
        fig = export.plot_profile(down, axis="r", at={"x": -8.0}, index={"t": 0}, size=self.SIZE, dpi=80)
        self.assertIn("x (the mesh's z) bin 3 of 4", title_of(fig))

    def test_no_unit_asserted(self):
        for comment, want in (("Tritium Production [atoms/cc/n_s]", "result: Tritium Production [atoms/cc/n_s]"),
                              ("", "result (the file states no unit)")):
            t = StandIn("xyz", shape=(3, 2, 2), comment=comment)
            for draw in (lambda: export.plot(t, axis="z", size=self.SIZE, dpi=80),
                         lambda: export.plot_profile(t, axis="x", size=self.SIZE, dpi=80),
                         lambda: export.plot_spectrum(t, index=(0, 0, 0), size=self.SIZE, dpi=80)):
                fig = draw()
                labels = [" ".join(a.get_ylabel().split()) for a in fig.axes]
                self.assertTrue(any(label.startswith(want) for label in labels), labels)
                self.assertFalse(any("1/cm" in label for label in labels), labels)

    def test_guessed_theta_zero_on_every_picture(self):
        from kuvo_splitters.meshtal.export.picture import title_of
        t = StandIn("rzt", shape=(3, 4, 2), vec=None)
        pictures = [export.plot(t, axis=c, size=self.SIZE, dpi=80) for c in "rzt"]
        pictures += [export.plot_profile(t, axis="r", size=self.SIZE, dpi=80),
                     export.plot_spectrum(t, index=(0, 0, 0), size=self.SIZE, dpi=80)]
        for fig in pictures:
            self.assertIn("a guess: the file gives no VEC", " ".join(title_of(fig).split()))
        t.vec = numpy.array([1.0, 0.0, 0.0])
        self.assertNotIn("guess", title_of(export.plot(t, axis="t", size=self.SIZE, dpi=80)))

    def test_spectrum_edges_as_the_file_gives_them(self):
        from matplotlib.patches import StepPatch
        t = StandIn("xyz", shape=(1, 1, 1), e=(0.0, 0.01, 0.1, 1.0, 20.0, 1e36), totals="e")
        for log in (True, False):
            with self.subTest(log=log):
                fig = export.plot(t, log=log, size=self.SIZE, dpi=80)
                ax = fig.axes[0]
                notes = export.picture.notes_of(fig)
                self.assertIn("bin 5 is 20..1e+36 (an open last bound), drawn out of the frame", notes)
                steps = [p for p in ax.patches if isinstance(p, StepPatch)][0]
                drawn = steps.get_data().edges
                lo, hi = ax.get_xlim()
                # the inner edges where the file puts them; the open bounds beyond the frame
                self.assertEqual(list(drawn[1:-1]), [0.01, 0.1, 1.0, 20.0])
                self.assertGreater(drawn[-1], hi)
                self.assertTrue(hi < 1e30)
                if log:
                    self.assertEqual((lo, hi), (0.001, 200.0))
                    self.assertLess(drawn[0], lo)
                    self.assertIn("bin 1 is 0..0.01: its lower edge 0 has no place on a log axis, "
                                  "drawn out of the frame", notes)
                else:
                    self.assertEqual(drawn[0], 0.0)
                    self.assertEqual(lo, 0.0)
                xs = [x for x, _, _ in self.error_bars(ax)]
                self.assertEqual(len(xs), 5)
                self.assertTrue(all(lo < x < hi for x in xs), (xs, lo, hi))

    def test_all_zero_lines_have_a_range_about_zero(self):
        spectrum = StandIn("xyz", shape=(1, 1, 1), e=(0.0, 0.01, 0.1, 1.0, 20.0), totals="e")
        profile = StandIn("rzt", shape=(12, 1, 1))
        for label, t, note, xlim in (("spectrum", spectrum, "all 4 bins are zero", (0.001, 20.0)),
                                     ("profile", profile, "all 12 bins are zero", (0.0, 5.0))):
            t.result[...] = 0.0
            with self.subTest(label):
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    fig = export.plot(t, size=self.SIZE, dpi=80)
                ax = fig.axes[0]
                self.assertEqual(ax.get_ylim(), (-1.0, 1.0))
                self.assertEqual(ax.get_yscale(), "linear")
                self.assertEqual(tuple(round(v, 12) for v in ax.get_xlim()), xlim)
                self.assertIn(note, export.picture.notes_of(fig))

    def test_single_voxel_of_one_energy_bin_is_a_spectrum(self):
        from kuvo_splitters.meshtal.export.picture import title_of
        t = StandIn("xyz", shape=(1, 1, 1))          # one bin 0..1e36, as MCNP writes a mesh without EMESH
        fig = export.plot(t, size=self.SIZE, dpi=80)
        ax = fig.axes[0]
        self.assertIn("energy spectrum", title_of(fig))
        self.assertEqual([x.get_text() for x in ax.get_xticklabels()], ["0..1e+36 MeV"])
        (x, lo, hi), = self.error_bars(ax)
        self.assertAlmostEqual(hi, t.result[0, 0, 0, 0, 0] * (1 + t.error[0, 0, 0, 0, 0]))

    def test_small_pictures_keep_their_text_apart(self):
        cyl = StandIn("rzt", shape=(6, 5, 4), axis=numpy.array([1.0, 0.0, 0.0]), vec=None)
        box = StandIn("xyz", shape=(30, 20, 3))
        spec = StandIn("xyz", shape=(1, 1, 1), e=(0.0, 0.01, 0.1, 1.0, 20.0, 1e36), totals="e")
        cases = [("cylinder across theta", cyl, dict(axis="t")), ("polar", cyl, dict(axis="z")),
                 ("Cartesian", box, dict(axis="z")), ("profile", box, dict(axis="z", index=0)),
                 ("spectrum", spec, dict())]
        for size in ((200, 150), (320, 240)):
            for label, t, kw in cases:
                with self.subTest(label, size=size):
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore")
                        if label == "profile":
                            fig = export.plot_profile(t, axis="x", index={"y": 0, "z": 0}, size=size, dpi=100)
                        else:
                            fig = export.plot(t, size=size, dpi=100, **kw)
                    renderer = self.drawn(fig)
                    w, h = fig.canvas.get_width_height()
                    boxes = [a.get_tightbbox(renderer) for a in fig.axes] + [x.get_window_extent(renderer) for x in (fig._suptitle, getattr(fig, "_supxlabel", None)) if x is not None]
                    for b in boxes:
                        self.assertTrue(b.x0 >= -1 and b.y0 >= -1 and b.x1 <= w + 1 and b.y1 <= h + 1,
                                        "%s outside %dx%d" % (b, w, h))
                    for ax in fig.axes:
                        if ax.name == "polar":
                            continue
                        for ticks, vertical in ((ax.get_xticklabels(), False), (ax.get_yticklabels(), True)):
                            shown = sorted((t.get_window_extent(renderer) for t in ticks
                                            if t.get_text() and t.get_visible()),
                                           key=lambda e: e.y0 if vertical else e.x0)
                            shown = [e for e in shown if (ax.get_window_extent().y0 - 2 <= e.y0 and
                                                          e.y1 <= ax.get_window_extent().y1 + 2)
                                     if vertical] if vertical else [
                                     e for e in shown if ax.get_window_extent().x0 - 30 <= e.x0 and
                                     e.x1 <= ax.get_window_extent().x1 + 30]
                            for a, b in zip(shown, shown[1:]):
                                gap = b.y0 - a.y1 if vertical else b.x0 - a.x1
                                self.assertGreaterEqual(gap, 0, "%s: ticks overlap: %s %s" % (label, a, b))

    def test_picture_format_follows_the_name(self):
        t = StandIn("xyz", shape=(3, 2, 2))
        magic = {"png": b"\x89PNG", "jpg": b"\xff\xd8\xff", "pdf": b"%PDF", "svg": b"<?xml"}
        for ext, start in magic.items():
            path = os.path.join(self.tempdir(), "pic." + ext)
            export.plot(t, axis="z", path=path, size=self.SIZE, dpi=80)
            self.assertTrue(helpers.read_bytes(path).startswith(start), ext)
        self.assertEqual(sorted(os.listdir(self.tempdir())), sorted("pic." + e for e in magic))


if __name__ == "__main__":
    unittest.main()
