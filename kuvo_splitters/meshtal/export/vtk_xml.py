"""VTK XML files of a mesh tally, for ParaView and VTK's own readers.

One file per tally, in VTK's XML format with every array in one appended
block of raw little-endian binary (no base64), each array preceded by its
byte count as UInt64 (header_type="UInt64"):

- "xyz": a RectilinearGrid (.vtr) whose x, y and z coordinates are the edges;
- "rzt": a StructuredGrid (.vts) of the cylinder in space (see frame.py):
  point index i runs along r, j along theta, k along z; each theta bin is cut
  into segments of at most `segment_degrees`, every segment carrying its
  bin's values.

VTK numbers the cells with i fastest, then j, then k; the tally's arrays are
(ne, nt, n1, n2, n3) with n3 fastest, so every array is written transposed.

Cell data: "result" and "error" (relative error) for the Total bin, or the
only bin, of energy and of time; a "result ..." and "error ..." pair for every
other combination of energy and time bin, named by the bins' bounds
("result E 0.1..1 MeV", "error E 0.1..1 MeV T total", ...); "volume" where
the tally has volumes. Field data: "tally" (the number), "particle",
"comment", "title", "probid", "nps", "layout", and for cylinders "origin",
"axis" and "vec" as used (vec after the choice for MCNP5).

cuv tallies (cells under voxels) get the voxel grid with "cells", the number
of cells each voxel holds, and result/error/volume where the file gives them
per voxel, plus a second file, `<name>_cells.vtu`: an UnstructuredGrid of one
vertex per (voxel, cell) row, at the voxel's centre, with the table's columns
as point data ("cell", "material", "density", "volume", "result", "error",
"voxel", ...).
"""
from __future__ import absolute_import, division

import io
import os
import struct
import sys

from . import bins as _bins
from . import frame as _frame

PY2 = sys.version_info[0] == 2

EXTENSIONS = {"xyz": ".vtr", "rzt": ".vts"}
CELLS_SUFFIX = "_cells.vtu"
VTK_SUFFIXES = (".vtr", ".vts", ".vtu", ".vtp", ".vti", ".vtk")
VTK_VERTEX = 1

_TYPES = {"f8": "Float64", "f4": "Float32", "i8": "Int64", "i4": "Int32", "u1": "UInt8", "i1": "Int8",
          "u8": "UInt64", "u4": "UInt32", "i2": "Int16", "u2": "UInt16"}


def _xml_attr(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("\n", "&#10;").replace("\r", "&#13;").replace("\t", "&#9;"))


def _text(value):
    """A str of the value (bytes decoded as latin-1, which never fails)."""
    if value is None:
        return ""
    if isinstance(value, bytes) and not PY2:
        return value.decode("latin-1")
    return value if isinstance(value, str) else str(value)


def _utf8(text):
    if PY2:
        if isinstance(text, unicode):  # noqa: F821
            return text.encode("utf-8")
        return text
    return text.encode("utf-8", "replace")


class _Blocks(object):
    """The appended data: each block is known by its byte count and a
    function that makes its bytes, so that only one transposed copy of a
    large array exists at a time."""

    def __init__(self):
        self.items = []
        self.offset = 0

    def add(self, nbytes, make):
        at = self.offset
        self.items.append((nbytes, make))
        self.offset += 8 + nbytes
        return at


class Rows(object):
    """A piece of an array given as a list of buffers (see _bytes_view),
    written one after the other straight from where they lie (os.writev): a
    segment's row of values is the same row of its bin, so the repeats of a
    bin's row are the same buffer listed again, never copied."""

    __slots__ = ("views", "nbytes")

    def __init__(self, views):
        self.views = views
        self.nbytes = sum(len(v) for v in views)


class _Document(object):
    def __init__(self):
        self.lines = []
        self.blocks = _Blocks()
        self.sink = None

    def line(self, text):
        self.lines.append(text)

    def array(self, name, dtype_code, ntuples, make, components=1, tag="DataArray"):
        """An appended array: `make()` gives its values, as one array (or
        list) or as a generator of pieces in order (arrays, or Rows)."""
        import numpy
        dtype = numpy.dtype("<" + dtype_code)
        nbytes = ntuples * components * dtype.itemsize

        def produce():
            data = make()
            pieces = data if _is_generator(data) else [data]
            done = 0
            for piece in pieces:
                if not isinstance(piece, Rows):
                    piece = numpy.ascontiguousarray(piece, dtype=dtype)
                done += piece.nbytes
                yield piece
            if done != nbytes:
                raise AssertionError("array %r: %d bytes, expected %d" % (name, done, nbytes))

        at = self.blocks.add(nbytes, produce)
        comp = ' NumberOfComponents="%d"' % components if components != 1 else ""
        self.line('<%s type="%s" Name="%s"%s NumberOfTuples="%d" format="appended" offset="%d"/>'
                  % (tag, _TYPES[dtype_code], _xml_attr(name), comp, ntuples, at))

    def string(self, name, value):
        data = _utf8(_text(value)).replace(b"\0", b" ") + b"\0"
        at = self.blocks.add(len(data), lambda: [data])
        self.line('<Array type="String" Name="%s" NumberOfTuples="1" format="appended" offset="%d"/>'
                  % (_xml_attr(name), at))

    def write(self, path, kind):
        head = ['<?xml version="1.0"?>',
                '<VTKFile type="%s" version="1.0" byte_order="LittleEndian" header_type="UInt64">' % kind]
        head = _utf8("\n".join(head + self.lines + ['<AppendedData encoding="raw">']) + "\n_")
        tail = _utf8("\n</AppendedData>\n</VTKFile>\n")
        with io.open(path, "wb", buffering=0) as f:
            self.sink = _Sink(f, self.blocks.offset >= THREADED_BYTES)
            try:
                self.sink.put(head)
                for nbytes, make in self.blocks.items:
                    self.sink.put(struct.pack("<Q", nbytes))
                    for piece in make():
                        self.sink.put(piece)
                self.sink.put(tail)
                self.sink.close()
            finally:
                self.sink.abort()
                self.sink = None

    def scratch(self, shape, dtype):
        """A buffer of this shape for the next piece, lent by the file's
        sink (see _Sink.buffer); it must be the next piece given."""
        import numpy
        dtype = numpy.dtype(dtype)
        count = 1
        for n in shape:
            count *= n
        nbytes = count * dtype.itemsize
        return self.sink.buffer(nbytes)[:nbytes].view(dtype).reshape(shape)


# Pieces made in scratch buffers are slabs of about this many bytes: small
# enough to stay in the cache between being made and being written.
SLAB_BYTES = 1 << 20
# Views gathered before one os.writev.
BATCH_BYTES = 4 << 20
SCRATCH_BUFFERS = 4
# Batches handed to the writing thread and not yet written, at most.
QUEUED_BATCHES = 8
# Rows of at least this many bytes are written as views of the bin's row.
ROW_VIEW_BYTES = 2048
# Files of more array bytes than this are written by a thread of their own
# while the next pieces are made (numpy's copies and the file's writes both
# run without the interpreter lock).
THREADED_BYTES = 8 << 20
try:
    IOV_MAX = min(1024, os.sysconf("SC_IOV_MAX"))
except (AttributeError, ValueError, OSError):
    IOV_MAX = 16
if IOV_MAX <= 0:
    IOV_MAX = 16


def slabs(n, layer_bytes):
    """[k0, k1) ranges over n layers of layer_bytes each, about SLAB_BYTES a
    range (at least one layer)."""
    step = max(1, SLAB_BYTES // max(1, layer_bytes))
    return [(k, min(n, k + step)) for k in range(0, n, step)]


class _Sink(object):
    """The bytes of one file, in order: pieces (bytes, arrays, Rows) are
    gathered as a list of buffers and written in batches, each with one
    os.writev where there is one, by a thread of its own when `threaded`.

    Scratch buffers come from a pool of SCRATCH_BUFFERS: one lent by
    buffer() is filled and given to put() as the next piece, goes out with
    its batch and comes back to the pool once that batch is written. Every
    other piece must stay unchanged until close(). An error of the thread
    comes out of put, buffer or close."""

    def __init__(self, f, threaded):
        self.f = f
        self.batch = []
        self.batch_bytes = 0
        self.batch_scratch = []
        self.lent = None
        self.made = 0
        self.error = None
        self.thread = None
        self.free = _queue_module().Queue()
        if threaded:
            import threading
            self.work = _queue_module().Queue(maxsize=QUEUED_BATCHES)
            self.thread = threading.Thread(target=self._run)
            self.thread.daemon = True
            self.thread.start()

    # -- the calling thread

    def buffer(self, nbytes):
        import numpy
        if self.lent is not None:
            raise AssertionError("a scratch buffer was lent and not written")
        buf = self._free_buffer()
        if buf is None and self.made < SCRATCH_BUFFERS:
            self.made += 1
        elif buf is None:
            self.flush()
            buf = self._wait_buffer()
        if buf is None or buf.nbytes < nbytes:
            buf = numpy.empty(max(nbytes, SLAB_BYTES), dtype=numpy.uint8)
        self.lent = buf
        return buf

    def put(self, piece):
        self._raise()
        if isinstance(piece, bytes):
            views = [piece] if piece else []
        elif isinstance(piece, Rows):
            views = piece.views
        else:
            views = [_bytes_view(piece)] if piece.nbytes else []
        self.batch.extend(views)
        self.batch_bytes += sum(len(v) for v in views)
        if self.lent is not None:
            self.batch_scratch.append(self.lent)
            self.lent = None
        if self.batch_bytes >= BATCH_BYTES or len(self.batch) >= IOV_MAX or self.batch_scratch:
            self.flush()

    def flush(self):
        if not self.batch and not self.batch_scratch:
            return
        item = (self.batch, self.batch_scratch)
        self.batch, self.batch_bytes, self.batch_scratch = [], 0, []
        if self.thread is None:
            self._write(item)
            self._raise()
        else:
            while True:
                self._raise()
                try:
                    self.work.put(item, timeout=0.05)
                    return
                except _queue_module().Full:
                    if not self.thread.is_alive():
                        raise IOError("the file's writer thread ended")

    def close(self):
        """Writes what is left and waits for the thread."""
        self.flush()
        self._stop()
        self._raise()

    def abort(self):
        """Stops the thread without writing what is left."""
        self.batch, self.batch_scratch = [], []
        self._stop()

    def _stop(self):
        if self.thread is not None:
            self.work.put(None)
            while self.thread.is_alive():
                self.thread.join(0.05)
            self.thread = None

    def _raise(self):
        if self.error is not None:
            error, self.error = self.error, None
            raise error

    def _free_buffer(self):
        try:
            return self.free.get_nowait()
        except _queue_module().Empty:
            return None

    def _wait_buffer(self):
        while True:
            self._raise()
            try:
                return self.free.get(timeout=0.05)
            except _queue_module().Empty:
                if self.thread is None or not self.thread.is_alive():
                    raise AssertionError("no scratch buffer comes back")

    # -- the writing thread (or the calling one)

    def _write(self, item):
        views, scratch = item
        try:
            if self.error is None:
                _write_all(self.f, views)
        except BaseException as e:  # handed to the calling thread
            self.error = e
        for buf in scratch:
            self.free.put(buf)

    def _run(self):
        while True:
            item = self.work.get()
            if item is None:
                return
            self._write(item)


def _queue_module():
    try:
        import queue
    except ImportError:  # Python 2.7
        import Queue as queue
    return queue


def _is_generator(x):
    return hasattr(x, "__next__") or (PY2 and hasattr(x, "next") and not hasattr(x, "__len__"))


def _bytes_view(array):
    """The bytes of a C-contiguous array as a buffer whose len() is its byte count."""
    if PY2:
        return buffer(array)  # noqa: F821
    return memoryview(array).cast("B")


def _write_all(f, views):
    """Writes the buffers in order, all of each (a short write goes on where it stopped)."""
    writev = getattr(os, "writev", None)
    if writev is None:
        for v in views:
            while len(v):
                n = f.write(v)
                if not n:
                    raise IOError("%s: nothing written" % getattr(f, "name", "file"))
                v = v[n:]
        return
    fd = f.fileno()
    views = list(views)
    i = 0
    while i < len(views):
        n = writev(fd, views[i:i + IOV_MAX])
        if n <= 0:
            raise IOError("%s: nothing written" % getattr(f, "name", "file"))
        while n and i < len(views):
            if n >= len(views[i]):
                n -= len(views[i])
                i += 1
            else:
                views[i] = memoryview(views[i])[n:]
                n = 0


# ---------------------------------------------------------------- what goes in

def _check(tally):
    geometry = getattr(tally, "geometry", None)
    if geometry not in EXTENSIONS:
        raise ValueError("tally %s: geometry %r, expected 'xyz' or 'rzt'" % (getattr(tally, "number", "?"), geometry))
    letters = "xyz" if geometry == "xyz" else "rzt"
    import numpy
    edges = [numpy.asarray(tally.edges[c], dtype=numpy.float64) for c in letters]
    shape = tuple(len(e) - 1 for e in edges)
    for name in ("result", "error"):
        a = getattr(tally, name)
        if a is not None and tuple(a.shape[2:]) != shape:
            raise ValueError("tally %s: %s has shape %s, the edges make %s"
                             % (tally.number, name, tuple(a.shape), shape))
    return geometry, edges, shape


def cell_arrays(tally):
    """[(name, e index, t index)] of the result/error pairs to write."""
    if tally.result is None:
        return []
    eg = _bins.groups(tally, "e")
    tg = _bins.groups(tally, "T")
    main = (_bins.main_group(tally, "e"), _bins.main_group(tally, "T"))
    pairs = []
    if main[0] is not None and main[1] is not None:
        pairs.append(("", main[0].index, main[1].index))
    for ge in eg:
        for gt in tg:
            if (ge.index, gt.index) == (main[0] and main[0].index, main[1] and main[1].index):
                continue
            parts = [g.label() for g, n in ((ge, len(eg)), (gt, len(tg))) if n > 1]
            pairs.append((" " + " ".join(parts), ge.index, gt.index))
    return pairs


def _field_data(doc, tally, frame=None):
    doc.line("<FieldData>")
    doc.array("tally", "i8", 1, lambda: [int(tally.number)])
    for name in ("particle", "comment", "title", "probid"):
        doc.string(name, getattr(tally, name, ""))
    nps = getattr(tally, "nps", None)
    if nps is not None:
        doc.array("nps", "i8" if _integral(nps) else "f8", 1, lambda: [nps])
    layout = getattr(tally, "layout", None)
    if layout is not None:
        doc.string("layout", layout)
    if frame is not None:
        origin, a, u, _ = frame
        for name, v in (("origin", origin), ("axis", a), ("vec", u)):
            doc.array(name, "f8", 1, (lambda v=v: v), components=3)
    doc.line("</FieldData>")


def _integral(x):
    try:
        return int(x) == x and abs(x) < 2 ** 63
    except (TypeError, ValueError, OverflowError):
        return False


def _cells_table(tally):
    cells = getattr(tally, "cells", None)
    return cells if cells else None


def group_count(tally):
    """(ne, nt): the energy and time bins of the tally, Totals included."""
    return len(_bins.groups(tally, "e")), len(_bins.groups(tally, "T"))


def _voxel_counts(tally, ncells):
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


def _grid_cell_data(doc, tally, order, ncells):
    """The cell data; `order(array3d, dtype)` yields an (n1, n2, n3) array
    in VTK's cell order, `ncells` values, in slabs."""
    pairs = cell_arrays(tally)
    first = "result" if pairs and pairs[0][0] == "" else None
    doc.line("<CellData%s>" % (' Scalars="%s"' % first if first else ""))
    for suffix, ie, it in pairs:
        for name in ("result", "error"):
            arr = getattr(tally, name)
            doc.array(name + suffix, "f8", ncells, (lambda arr=arr, ie=ie, it=it: order(arr[ie, it], "<f8")))
    if getattr(tally, "volume", None) is not None:
        doc.array("volume", "f8", ncells, lambda: order(tally.volume, "<f8"))
    if _cells_table(tally) is not None:
        n1, n2, n3 = _shape(tally)
        doc.array("cells", "i4", ncells,
                  lambda: order(_voxel_counts(tally, n1 * n2 * n3).reshape(n1, n2, n3), "<i4"))
    doc.line("</CellData>")


def _shape(tally):
    letters = "xyz" if tally.geometry == "xyz" else "rzt"
    return tuple(len(tally.edges[c]) - 1 for c in letters)


# ---------------------------------------------------------------- the writers

def _rows_along_first(a, dtype):
    """(n1, n2, n3) -> a new C-contiguous (n2, n3, n1): the values along the
    first axis made rows."""
    import numpy
    return numpy.ascontiguousarray(numpy.asarray(a).transpose(1, 2, 0), dtype=dtype)


def target_path(path, geometry):
    """The path to write: `path` itself when it ends in the right extension,
    `path` + the extension when it ends in none of VTK's."""
    path = os.fspath(path) if hasattr(os, "fspath") else path
    ext = EXTENSIONS[geometry]
    low = path.lower()
    if low.endswith(ext):
        return path
    for other in VTK_SUFFIXES:
        if low.endswith(other):
            raise ValueError("%s: a %s tally is written as a %s file" % (path, geometry, ext))
    return path + ext


def cells_path(path):
    stem = path[:-4] if path.lower()[-4:] in EXTENSIONS.values() else path
    return stem + CELLS_SUFFIX


def write_vtk(tally, path, segment_degrees=_frame.SEGMENT_DEGREES):
    """Write a tally as a VTK XML file (.vtr for "xyz", .vts for "rzt"; the
    extension is added when `path` has none). A cuv tally also gets
    `<name>_cells.vtu`. Returns the list of paths written."""
    import numpy
    geometry, edges, shape = _check(tally)
    path = target_path(path, geometry)
    doc = _Document()
    frame = None
    if geometry == "xyz":
        nx, ny, nz = shape
        extent = "0 %d 0 %d 0 %d" % (nx, ny, nz)

        def order(a, dtype):
            # (nx, ny, nz) -> (nz, ny, nx), in slabs of z
            a = numpy.asarray(a)
            for k0, k1 in slabs(nz, nx * ny * 8):
                out = doc.scratch((k1 - k0, ny, nx), dtype)
                numpy.copyto(out, a[:, :, k0:k1].transpose(2, 1, 0), casting="unsafe")
                yield out
        doc.line('<RectilinearGrid WholeExtent="%s">' % extent)
        _field_data(doc, tally)
        doc.line('<Piece Extent="%s">' % extent)
        _grid_cell_data(doc, tally, order, nx * ny * nz)
        doc.line("<Coordinates>")
        for letter, e in zip("xyz", edges):
            doc.array(letter, "f8", len(e), (lambda e=e: e))
        doc.line("</Coordinates>")
        doc.line("</Piece>")
        doc.line("</RectilinearGrid>")
        kind = "RectilinearGrid"
    else:
        r_edges, z_edges, t_edges = edges
        seg_edges, seg_bin = _frame.theta_segments(t_edges, segment_degrees)
        frame = _frame.cylinder_frame(tally)
        nr, nz, nt = shape
        nseg = len(seg_bin)
        seg_bins = [int(b) for b in seg_bin]
        extent = "0 %d 0 %d 0 %d" % (nr, nseg, nz)

        def order(a, dtype):
            # (nr, nz, nt) -> (nz, nseg, nr): k = z slowest, i = r fastest. The
            # bins' rows along r are made once, (nz, nt, nr); each segment then
            # lists its bin's row again, as a view when rows are long enough to
            # be written from where they lie, else copied into slabs.
            rows = _rows_along_first(a, dtype)
            if rows.itemsize * nr >= ROW_VIEW_BYTES and nz * nt:
                views = [_bytes_view(rows[k, b]) for k in range(nz) for b in range(nt)]
                for k0, k1 in slabs(nz, nseg * nr * rows.itemsize):
                    yield Rows([views[k * nt + b] for k in range(k0, k1) for b in seg_bins])
            else:
                for k0, k1 in slabs(nz, nseg * nr * rows.itemsize):
                    out = doc.scratch((k1 - k0, nseg, nr), dtype)
                    numpy.take(rows[k0:k1], seg_bin, axis=1, out=out, mode="clip")
                    yield out

        def points():
            ring = _frame.CylinderPoints(tally, r_edges, seg_edges)
            for k0, k1 in slabs(nz + 1, (nseg + 1) * (nr + 1) * 24):
                yield ring.at(z_edges[k0:k1], out=doc.scratch((k1 - k0, nseg + 1, nr + 1, 3), "<f8"))
        doc.line('<StructuredGrid WholeExtent="%s">' % extent)
        _field_data(doc, tally, frame)
        doc.line('<Piece Extent="%s">' % extent)
        _grid_cell_data(doc, tally, order, nr * nseg * nz)
        doc.line("<Points>")
        npts = (nr + 1) * (nseg + 1) * (nz + 1)
        doc.array("Points", "f8", npts, points, components=3)
        doc.line("</Points>")
        doc.line("</Piece>")
        doc.line("</StructuredGrid>")
        kind = "StructuredGrid"
    doc.write(path, kind)
    written = [path]
    if _cells_table(tally) is not None:
        written.append(_write_cells(tally, cells_path(path), edges, frame))
    return written


def _voxel_centres(tally, edges, frame):
    import numpy
    mids = [0.5 * (e[:-1] + e[1:]) for e in edges]
    g1, g2, g3 = numpy.meshgrid(mids[0], mids[1], mids[2], indexing="ij")
    if tally.geometry == "xyz":
        return numpy.stack([g1.ravel(), g2.ravel(), g3.ravel()], axis=1)
    origin, a, u, w = frame
    angle = 2.0 * numpy.pi * g3.ravel()
    r = g1.ravel()[:, None]
    return origin + g2.ravel()[:, None] * a + r * (numpy.cos(angle)[:, None] * u + numpy.sin(angle)[:, None] * w)


def _write_cells(tally, path, edges, frame):
    import numpy
    cells = tally.cells
    voxel = numpy.asarray(cells["voxel"], dtype=numpy.int64)
    n = len(voxel)
    centres = _voxel_centres(tally, edges, frame)
    if n and (voxel.min() < 0 or voxel.max() >= len(centres)):
        raise ValueError("tally %s: voxel index out of the mesh in the cells table" % tally.number)
    doc = _Document()
    doc.line("<UnstructuredGrid>")
    _field_data(doc, tally, frame)
    doc.line('<Piece NumberOfPoints="%d" NumberOfCells="%d">' % (n, n))
    doc.line("<PointData>")
    ne, nt = group_count(tally)
    if ne * nt > 1 and n % (ne * nt) == 0:
        # which energy and time bin each row is of (indices into the axes, the Totals last)
        per_group = n // (ne * nt)
        row = numpy.arange(n, dtype=numpy.int64) // per_group
        if ne > 1:
            doc.array("energy_bin", "i8", n, lambda: row // nt)
        if nt > 1:
            doc.array("time_bin", "i8", n, lambda: row % nt)
    for name in sorted(cells, key=lambda k: (k != "result", k != "error", k)):
        col = numpy.asarray(cells[name])
        if col.ndim != 1 or len(col) != n:
            continue
        code = "f8" if col.dtype.kind == "f" else "i8" if col.dtype.kind in "iub" else None
        if code is None:
            continue
        doc.array(name, code, n, (lambda col=col: col))
    doc.line("</PointData>")
    doc.line("<Points>")
    doc.array("Points", "f8", n, lambda: centres[voxel], components=3)
    doc.line("</Points>")
    doc.line("<Cells>")
    doc.array("connectivity", "i8", n, lambda: numpy.arange(n, dtype=numpy.int64))
    doc.array("offsets", "i8", n, lambda: numpy.arange(1, n + 1, dtype=numpy.int64))
    doc.array("types", "u1", n, lambda: numpy.full(n, VTK_VERTEX, dtype=numpy.uint8))
    doc.line("</Cells>")
    doc.line("</Piece>")
    doc.line("</UnstructuredGrid>")
    doc.write(path, "UnstructuredGrid")
    return path
