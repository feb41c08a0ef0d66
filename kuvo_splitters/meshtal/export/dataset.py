"""What goes into a VTK file of a tally, whatever the file's format.

A `Dataset` describes one VTK data set: its kind (RectilinearGrid,
StructuredGrid, PolyData, UnstructuredGrid), its geometry, and its arrays,
each an `Array` that knows its size and makes its values when the file is
written (so that only a slab of a large transposed array exists at a time).
The XML writer (vtk_xml) and the legacy writer (vtk_legacy) both write it.

Geometry:
- "xyz": a RectilinearGrid whose x, y, z coordinates are the edges; moved by
  a transform that turns the mesh, a StructuredGrid of the moved points;
- "rzt": a StructuredGrid of the cylinder in space (see frame.py): point index
  i runs along r, j along theta, k along z; each theta bin is cut into
  segments of at most `segment_degrees`, every segment carrying its bin's
  values.
VTK numbers cells i fastest, then j, then k; the tally's arrays are
(ne, nt, n1, n2, n3) with n3 fastest, so every array is written transposed.

Cell data, for the energy and time bins chosen (all by default): "result"
and "error" (relative error) for the Total bin, or the only bin, of energy
and of time; a "result ..." and "error ..." pair for every other combination,
named by the bins ("result E 0.1..1 MeV", "error E 0.1..1 MeV T total",
"result nuclide 26059.002" on a derived code's list axis). The source
importance ("srcimp") names its result "importance" and adds its
"contribution" arrays. "volume" where the tally has volumes; "cells" (cells
per voxel) for cuv tallies. Field data: "tally", "particle", "comment",
"title", "probid", "nps", "layout", and for cylinders "origin", "axis" and
"vec" as used; "tr_displacement" and "tr_rotation" when a transform moved
the mesh.
"""
from __future__ import absolute_import, division

from . import bins as _bins
from . import frame as _frame

VTK_VERTEX = 1
GEOMETRIES = ("xyz", "rzt")


class Array(object):
    """One array of a data set: `make(ctx)` gives its values, as one array
    (or list) or as a generator of pieces in order (arrays, or Rows made in
    the file's byte order). code: "f8", "i8", "i4", "u1" or "str" (a string
    of field data; `make` then gives the text)."""

    __slots__ = ("name", "code", "ntuples", "components", "make")

    def __init__(self, name, code, ntuples, make, components=1):
        self.name, self.code, self.ntuples, self.make, self.components = name, code, ntuples, make, components


class Dataset(object):
    def __init__(self, kind):
        self.kind = kind
        self.cells = None          # grids: (n1, n2, n3) in VTK's i, j, k
        self.coordinates = None    # RectilinearGrid: [x, y, z] Arrays
        self.points = None         # the others: an Array of 3 components
        self.npoints = self.ncells = 0
        self.field, self.cell_data, self.point_data = [], [], []
        self.scalars = None        # the active scalars (cell data of grids, point data of points)
        self.topology = []         # PolyData verts or UnstructuredGrid cells: Arrays


class Options(object):
    """The choices of one write (see write_vtk)."""

    def __init__(self, segment_degrees=_frame.SEGMENT_DEGREES, energy=None, time=None, total_only=False,
                 error=True, scale=1.0, transform=None, by_value=False, tally=None):
        self.segment_degrees = _frame.check_segment_degrees(segment_degrees)
        self.energy, self.time, self.by_value = energy, time, by_value
        self.total_only, self.error = bool(total_only), bool(error)
        try:
            self.scale = float(scale)
        except (TypeError, ValueError):
            raise ValueError("scale must be a number, not %r" % (scale,))
        if self.scale != self.scale or self.scale in (float("inf"), -float("inf")):
            raise ValueError("scale must be finite, not %r" % (scale,))
        self.transform = _frame.tally_transform(tally, transform)


# ---------------------------------------------------------------- checks and names

def check(tally):
    """(geometry, edges of the three axes, their bin counts)."""
    geometry = getattr(tally, "geometry", None)
    if geometry not in GEOMETRIES:
        raise ValueError("tally %s: geometry %r, expected 'xyz' or 'rzt'" % (getattr(tally, "number", "?"), geometry))
    import numpy
    edges = [numpy.asarray(tally.edges[c], dtype=numpy.float64) for c in letters_of(tally)]
    shape = tuple(len(e) - 1 for e in edges)
    for name, a in (("result", tally.result), ("error", tally.error),
                    ("contribution", extra_of(tally).get("contribution"))):
        # the voxel contribution of a source importance mesh is one per voxel (n1, n2, n3)
        if a is not None and tuple(a.shape[-3:] if name == "contribution" else a.shape[2:]) != shape:
            raise ValueError("tally %s: %s has shape %s, the edges make %s"
                             % (tally.number, name, tuple(a.shape), shape))
    return geometry, edges, shape


def letters_of(tally):
    return "xyz" if tally.geometry == "xyz" else "rzt"


def extra_of(tally):
    return getattr(tally, "extra", None) or {}


def result_name(tally):
    return "importance" if getattr(tally, "layout", None) == "srcimp" else "result"


def chosen_groups(tally, options):
    """[(suffix, e group, T group)] of the arrays to write: the plain names
    ("result", suffix "") for the Total or only bin of both axes."""
    eg = _bins.select(tally, "e", options.energy, options.by_value)
    tg = _bins.select(tally, "T", options.time, options.by_value)
    main = (_bins.main_group(tally, "e"), _bins.main_group(tally, "T"))
    main_index = (main[0] and main[0].index, main[1] and main[1].index)
    if options.total_only:
        if options.energy is None:
            if main[0] is None:
                raise ValueError("tally %s has several %s bins and no Total: choose the bins to write"
                                 % (tally.number, _bins.kind_of(tally, "e")))
            eg = [main[0]]
        if options.time is None:
            if main[1] is None:
                raise ValueError("tally %s has several %s bins and no Total: choose the bins to write"
                                 % (tally.number, _bins.kind_of(tally, "T")))
            tg = [main[1]]
    ne, nt = len(_bins.groups(tally, "e")), len(_bins.groups(tally, "T"))
    found = []
    for ge in eg:
        for gt in tg:
            if (ge.index, gt.index) == main_index:
                found.insert(0, ("", ge, gt))
                continue
            parts = [g.label() for g, n in ((ge, ne), (gt, nt)) if n > 1]
            found.append((" " + " ".join(parts), ge, gt))
    return found


def cell_quantities(tally, options):
    """[(name, 3-D array source, scale)] of the per-voxel arrays, in order."""
    found = []
    extra = extra_of(tally)
    contribution = extra.get("contribution")
    if tally.result is not None or contribution is not None:
        rname = result_name(tally)
        for suffix, ge, gt in chosen_groups(tally, options):
            if tally.result is not None:
                found.append((rname + suffix, (tally.result, ge.index, gt.index), options.scale))
                if options.error and tally.error is not None:
                    found.append(("error" + suffix, (tally.error, ge.index, gt.index), 1.0))
            if contribution is not None and contribution.ndim == 5:
                found.append(("contribution" + suffix, (contribution, ge.index, gt.index), options.scale))
    if contribution is not None and contribution.ndim == 3:
        found.append(("contribution", (contribution, None, None), options.scale))
    if getattr(tally, "volume", None) is not None:
        found.append(("volume", (tally.volume, None, None), 1.0))
    return found


def _values(source):
    arr, ie, it = source
    return arr if ie is None else arr[ie, it]


def field_arrays(tally, frame=None, transform=None):
    import numpy
    found = [Array("tally", "i8", 1, lambda ctx: [int(tally.number)])]
    for name in ("particle", "comment", "title", "probid"):
        found.append(Array(name, "str", 1, (lambda ctx, name=name: getattr(tally, name, "") or "")))
    nps = getattr(tally, "nps", None)
    if nps is not None:
        found.append(Array("nps", "i8" if _integral(nps) else "f8", 1, lambda ctx: [nps]))
    layout = getattr(tally, "layout", None)
    if layout is not None:
        found.append(Array("layout", "str", 1, lambda ctx: layout))
    if frame is not None:
        origin, a, u, _ = frame
        for name, v in (("origin", origin), ("axis", a), ("vec", u)):
            found.append(Array(name, "f8", 1, (lambda ctx, v=v: v), components=3))
    if transform is not None:
        found.append(Array("tr_displacement", "f8", 1, lambda ctx: transform.origin, components=3))
        # the mesh frame's x', y', z' axes in the problem frame, one after the other
        found.append(Array("tr_rotation", "f8", 1, lambda ctx: numpy.ascontiguousarray(transform.rotation.T),
                           components=9))
    extra = extra_of(tally)
    for key in ("targets", "norm"):
        if key in extra and extra[key] is not None:
            values = numpy.asarray(extra[key]).ravel()
            if values.size and values.dtype.kind in "iufb":
                code = "f8" if values.dtype.kind == "f" else "i8"
                found.append(Array(key, code, values.size, (lambda ctx, v=values: v)))
    return found


def _integral(x):
    try:
        return int(x) == x and abs(x) < 2 ** 63
    except (TypeError, ValueError, OverflowError):
        return False


def group_count(tally):
    """(ne, nt): the energy and time bins of the tally, Totals included."""
    return len(_bins.groups(tally, "e")), len(_bins.groups(tally, "T"))


def cells_table(tally):
    cells = getattr(tally, "cells", None)
    return cells if cells else None


def voxel_counts(tally, ncells):
    """How many cells each voxel holds. The cells table holds one row per
    row of the file: with several energy or time bins the (voxel, cell) rows
    come once per bin (energy outermost, then time), so the first bin's
    rows are counted."""
    import numpy
    voxel = numpy.asarray(tally.cells["voxel"], dtype=numpy.int64)
    ne, nt = group_count(tally)
    if len(voxel) % (ne * nt):
        raise ValueError("tally %s: %d rows in the cells table, not a multiple of its %d energy/time bins"
                         % (tally.number, len(voxel), ne * nt))
    return numpy.bincount(voxel[:len(voxel) // (ne * nt)], minlength=ncells)


# ---------------------------------------------------------------- slabs

# Pieces made in scratch buffers are slabs of about this many bytes: small
# enough to stay in the cache between being made and being written.
SLAB_BYTES = 1 << 20
# Rows of at least this many bytes are written as views of the bin's row.
ROW_VIEW_BYTES = 2048


def slabs(n, layer_bytes, slab_bytes=None):
    """[k0, k1) ranges over n layers of layer_bytes each, about SLAB_BYTES a
    range (at least one layer)."""
    step = max(1, (SLAB_BYTES if slab_bytes is None else slab_bytes) // max(1, layer_bytes))
    return [(k, min(n, k + step)) for k in range(0, n, step)]


class Rows(object):
    """A piece of an array given as a list of buffers (see bytes_view),
    written one after the other straight from where they lie (os.writev): a
    segment's row of values is the same row of its bin, so the repeats of a
    bin's row are the same buffer listed again, never copied."""

    __slots__ = ("views", "nbytes")

    def __init__(self, views, nbytes=None):
        self.views = views
        self.nbytes = sum(len(v) for v in views) if nbytes is None else nbytes


def bytes_view(array):
    """The bytes of a C-contiguous array as a buffer whose len() is its byte count."""
    import sys
    if sys.version_info[0] == 2:
        return buffer(array)  # noqa: F821
    return memoryview(array).cast("B")


def _rows_along_first(a, dtype, scale):
    """(n1, n2, n3) -> a new C-contiguous (n2, n3, n1): the values along the
    first axis made rows (times scale)."""
    import numpy
    a = numpy.asarray(a)
    if scale != 1.0:
        a = a * scale
    return numpy.ascontiguousarray(a.transpose(1, 2, 0), dtype=dtype)


# ---------------------------------------------------------------- the data sets

def grid(tally, options):
    """The Dataset of a tally's voxels, and the cylinder frame (or None)."""
    import numpy
    geometry, edges, shape = check(tally)
    transform = options.transform
    quantities = cell_quantities(tally, options)
    frame = None
    if geometry == "xyz":
        nx, ny, nz = shape
        rotated = not _frame.is_identity_rotation(transform)
        ds = Dataset("StructuredGrid" if rotated else "RectilinearGrid")
        ds.cells = shape

        def order(a, dtype, scale, ctx):
            # (nx, ny, nz) -> (nz, ny, nx), in slabs of z
            a = numpy.asarray(a)
            for k0, k1 in slabs(nz, nx * ny * 8, ctx.slab_bytes):
                out = ctx.scratch((k1 - k0, ny, nx), dtype)
                numpy.copyto(out, a[:, :, k0:k1].transpose(2, 1, 0), casting="unsafe")
                if scale != 1.0:
                    out *= scale
                yield out
        if rotated:
            box = _frame.BoxPoints(edges[0], edges[1], transform)
            z_edges = edges[2]

            def points(ctx):
                for k0, k1 in slabs(nz + 1, (nx + 1) * (ny + 1) * 24, ctx.slab_bytes):
                    yield box.at(z_edges[k0:k1], out=ctx.scratch((k1 - k0, ny + 1, nx + 1, 3), ctx.dtype("f8")))
            ds.points = Array("Points", "f8", (nx + 1) * (ny + 1) * (nz + 1), points, components=3)
        else:
            shift = transform.origin if transform is not None else numpy.zeros(3)
            ds.coordinates = [Array(c, "f8", len(e), (lambda ctx, e=e + s if s else e: e))
                              for c, e, s in zip("xyz", edges, shift)]
        ncells = nx * ny * nz
    else:
        r_edges, z_edges, t_edges = edges
        seg_edges, seg_bin = _frame.theta_segments(t_edges, options.segment_degrees)
        frame = _frame.cylinder_frame(tally, transform)
        nr, nz, nt = shape
        nseg = len(seg_bin)
        seg_bins = [int(b) for b in seg_bin]
        ds = Dataset("StructuredGrid")
        ds.cells = (nr, nseg, nz)

        def order(a, dtype, scale, ctx):
            # (nr, nz, nt) -> (nz, nseg, nr): k = z slowest, i = r fastest. Slab
            # by slab of z, the bins' rows along r are made into a scratch
            # buffer, (k1 - k0, nt, nr); each segment then lists its bin's row
            # again, as a view when rows are long enough to be written from
            # where they lie, else copied into the slab. Small pieces keep
            # the writer busy from the first slab on.
            a = numpy.asarray(a)
            itemsize = numpy.dtype(dtype).itemsize
            row_bytes = nr * itemsize
            if ctx.views and row_bytes >= ROW_VIEW_BYTES and nz * nt:
                for k0, k1 in slabs(nz, nseg * row_bytes, ctx.slab_bytes):
                    rows = ctx.scratch((k1 - k0, nt, nr), dtype)
                    numpy.copyto(rows, a[:, k0:k1, :].transpose(1, 2, 0), casting="unsafe")
                    if scale != 1.0:
                        rows *= scale
                    views = [bytes_view(rows[k, b]) for k in range(k1 - k0) for b in range(nt)]
                    yield Rows([views[k * nt + b] for k in range(k1 - k0) for b in seg_bins],
                               (k1 - k0) * nseg * row_bytes)
            else:
                rows = _rows_along_first(a, dtype, scale)
                for k0, k1 in slabs(nz, nseg * nr * rows.itemsize, ctx.slab_bytes):
                    out = ctx.scratch((k1 - k0, nseg, nr), dtype)
                    numpy.take(rows[k0:k1], seg_bin, axis=1, out=out, mode="clip")
                    yield out

        ring = _frame.CylinderPoints(tally, r_edges, seg_edges, frame)

        def points(ctx):
            for k0, k1 in slabs(nz + 1, (nseg + 1) * (nr + 1) * 24, ctx.slab_bytes):
                yield ring.at(z_edges[k0:k1], out=ctx.scratch((k1 - k0, nseg + 1, nr + 1, 3), ctx.dtype("f8")))
        ds.points = Array("Points", "f8", (nr + 1) * (nseg + 1) * (nz + 1), points, components=3)
        ncells = nr * nseg * nz
    ds.field = field_arrays(tally, frame, transform)
    for name, source, scale in quantities:
        ds.cell_data.append(Array(name, "f8", ncells,
                                  (lambda ctx, source=source, scale=scale:
                                   order(_values(source), ctx.dtype("f8"), scale, ctx))))
    if cells_table(tally) is not None:
        n1, n2, n3 = shape
        ds.cell_data.append(Array("cells", "i4", ncells, lambda ctx: order(
            voxel_counts(tally, n1 * n2 * n3).reshape(n1, n2, n3), ctx.dtype("i4"), 1.0, ctx)))
    if ds.cell_data and ds.cell_data[0].name in ("result", "importance"):
        ds.scalars = ds.cell_data[0].name
    return ds, frame


def voxel_centres(tally, edges, frame, transform):
    """The centre in space of every voxel, C order of (n1, n2, n3): (n, 3)."""
    import numpy
    mids = [0.5 * (e[:-1] + e[1:]) for e in edges]
    g1, g2, g3 = numpy.meshgrid(mids[0], mids[1], mids[2], indexing="ij")
    if tally.geometry == "xyz":
        found = numpy.stack([g1.ravel(), g2.ravel(), g3.ravel()], axis=1)
        return found if transform is None else transform.to_main(found)
    origin, a, u, w = frame
    angle = 2.0 * numpy.pi * g3.ravel()
    r = g1.ravel()[:, None]
    return origin + g2.ravel()[:, None] * a + r * (numpy.cos(angle)[:, None] * u + numpy.sin(angle)[:, None] * w)


def voxel_centre_columns(tally, edges, frame, transform):
    """The x, y and z of every voxel's centre in space (see voxel_centres),
    as three contiguous arrays of n1 * n2 * n3: a cylinder's from one ring of
    (r, theta) centres moved along the axis per z bin, without (n, 3)
    temporaries."""
    import numpy
    if tally.geometry == "xyz":
        found = voxel_centres(tally, edges, frame, transform)
        return [numpy.ascontiguousarray(found[:, c]) for c in range(3)]
    origin, a, u, w = frame
    mids = [0.5 * (e[:-1] + e[1:]) for e in edges]
    angle = 2.0 * numpy.pi * mids[2]
    n1, n2, n3 = len(mids[0]), len(mids[1]), len(mids[2])
    columns = []
    for c in range(3):
        ring = mids[0][:, None] * (numpy.cos(angle) * u[c] + numpy.sin(angle) * w[c])[None, :]     # (n1, n3)
        shift = origin[c] + mids[1] * a[c]                                                          # (n2,)
        out = numpy.empty((n1, n2, n3))
        numpy.add(ring[:, None, :], shift[None, :, None], out=out)
        columns.append(out.reshape(-1))
    return columns


def cells_points(tally, options, frame):
    """The cuv table as an UnstructuredGrid of one vertex per (voxel, cell)
    row at its voxel's centre, the table's columns as point data."""
    import numpy
    _, edges, _ = check(tally)
    cells = tally.cells
    voxel = numpy.asarray(cells["voxel"], dtype=numpy.int64)
    n = len(voxel)
    centres = voxel_centres(tally, edges, frame, options.transform)
    if n and (voxel.min() < 0 or voxel.max() >= len(centres)):
        raise ValueError("tally %s: voxel index out of the mesh in the cells table" % tally.number)
    ds = Dataset("UnstructuredGrid")
    ds.npoints = ds.ncells = n
    ds.field = field_arrays(tally, frame, options.transform)
    ne, nt = group_count(tally)
    if ne * nt > 1 and n % (ne * nt) == 0:
        # which energy and time bin each row is of (indices into the axes, the Totals last)
        per_group = n // (ne * nt)
        row = numpy.arange(n, dtype=numpy.int64) // per_group
        if ne > 1:
            ds.point_data.append(Array("energy_bin", "i8", n, lambda ctx: row // nt))
        if nt > 1:
            ds.point_data.append(Array("time_bin", "i8", n, lambda ctx: row % nt))
    for name in sorted(cells, key=lambda k: (k != "result", k != "error", k)):
        col = numpy.asarray(cells[name])
        if col.ndim != 1 or len(col) != n:
            continue
        code = "f8" if col.dtype.kind == "f" else "i8" if col.dtype.kind in "iub" else None
        if code is None or (name == "error" and not options.error):
            continue
        if name == "result" and options.scale != 1.0:
            col = col * options.scale
        ds.point_data.append(Array(name, code, n, (lambda ctx, col=col: col)))
    ds.points = Array("Points", "f8", n, lambda ctx: centres[voxel], components=3)
    ds.topology = [Array("connectivity", "i8", n, lambda ctx: numpy.arange(n, dtype=numpy.int64)),
                   Array("offsets", "i8", n, lambda ctx: numpy.arange(1, n + 1, dtype=numpy.int64)),
                   Array("types", "u1", n, lambda ctx: numpy.full(n, VTK_VERTEX, dtype=numpy.uint8))]
    return ds


def point_cloud(tally, options):
    """A PolyData of one vertex per voxel at its centre (C order of the
    tally's (n1, n2, n3)), the cell arrays of `grid` as point data."""
    import numpy
    geometry, edges, shape = check(tally)
    frame = _frame.cylinder_frame(tally, options.transform) if geometry == "rzt" else None
    centres = voxel_centres(tally, edges, frame, options.transform)
    n = len(centres)
    ds = Dataset("PolyData")
    ds.npoints = ds.ncells = n
    ds.field = field_arrays(tally, frame, options.transform)
    for name, source, scale in cell_quantities(tally, options):
        ds.point_data.append(Array(name, "f8", n, (lambda ctx, source=source, scale=scale:
                                                   numpy.asarray(_values(source)).ravel() * scale
                                                   if scale != 1.0 else numpy.asarray(_values(source)).ravel())))
    if cells_table(tally) is not None:
        ds.point_data.append(Array("cells", "i4", n, lambda ctx: voxel_counts(tally, n)))
    if ds.point_data and ds.point_data[0].name in ("result", "importance"):
        ds.scalars = ds.point_data[0].name
    ds.points = Array("Points", "f8", n, lambda ctx: centres, components=3)
    ds.topology = [Array("connectivity", "i8", n, lambda ctx: numpy.arange(n, dtype=numpy.int64)),
                   Array("offsets", "i8", n, lambda ctx: numpy.arange(1, n + 1, dtype=numpy.int64))]
    return ds
