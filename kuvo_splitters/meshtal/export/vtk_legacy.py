"""VTK's legacy format (.vtk) of a Dataset (see dataset.py), for programs
that read no XML.

    # vtk DataFile Version 4.2
    <title line>
    BINARY
    DATASET RECTILINEAR_GRID | STRUCTURED_GRID | POLYDATA | UNSTRUCTURED_GRID
    FIELD FieldData n             the field data, each array as below
    DIMENSIONS ni nj nk           (grids: points along i, j, k)
    X_COORDINATES n double ...    (or POINTS n double, VERTICES / CELLS)
    CELL_DATA n                   (or POINT_DATA n)
    FIELD FieldData k
    <name> <components> <tuples> double|int|vtktypeint64|unsigned_char|string
    <binary values>

Binary values are big-endian, the only byte order of the legacy format; a
name's spaces and other special characters are written as %XX (VTK decodes
them). A string is written as its length (one byte 0xC0 | n below 64, two
bytes 0x8000 | n below 2**14, four 0x40000000 | n below 2**30, else eight)
and its bytes. The format has no compression.
"""
from __future__ import absolute_import

import io
import struct

from . import vtk_xml as _xml

TYPES = {"f8": "double", "i8": "vtktypeint64", "i4": "int", "u1": "unsigned_char"}
DATASETS = {"RectilinearGrid": "RECTILINEAR_GRID", "StructuredGrid": "STRUCTURED_GRID", "PolyData": "POLYDATA",
            "UnstructuredGrid": "UNSTRUCTURED_GRID"}


def encode_name(name):
    out = []
    for ch in _xml.utf8(name):
        c = ch if isinstance(ch, int) else ord(ch)
        if c <= 32 or c >= 127 or c in (37,):      # space, controls, beyond ASCII, '%'
            out.append("%%%02X" % c)
        else:
            out.append(chr(c))
    return "".join(out) or "unnamed"


def string_record(value):
    data = _xml.string_bytes(value)
    n = len(data)
    if n < 1 << 6:
        head = struct.pack(">B", 0xC0 | n)
    elif n < 1 << 14:
        head = struct.pack(">H", 0x8000 | n)
    elif n < 1 << 30:
        head = struct.pack(">I", 0x40000000 | n)
    else:
        head = struct.pack(">Q", n)
    return head + data


class _Writer(object):
    def __init__(self, f):
        self.f = f
        self.ctx = _xml.Context(">", None, views=True)

    def text(self, line):
        self.f.write(_xml.utf8(line + "\n"))

    def values(self, array):
        for piece in _xml.pieces_of(array, self.ctx):
            # a buffered file: every write takes all it is given
            if isinstance(piece, _xml.Rows):
                for v in piece.views:
                    self.f.write(v)
            elif piece.nbytes:
                self.f.write(_xml._bytes_view(piece))
        self.f.write(b"\n")

    def field(self, name, arrays):
        self.text("FIELD %s %d" % (name, len(arrays)))
        for a in arrays:
            if a.code == "str":
                self.text("%s 1 1 string" % encode_name(a.name))
                self.f.write(string_record(a.make(self.ctx)) + b"\n")
            else:
                self.text("%s %d %d %s" % (encode_name(a.name), a.components, a.ntuples, TYPES[a.code]))
                self.values(a)


def write_dataset(ds, path):
    with io.open(path, "wb") as f:
        w = _Writer(f)
        w.text("# vtk DataFile Version 4.2")
        title = "mesh tally"
        for a in ds.field:
            if a.name == "tally":
                title = "mesh tally %s" % int(list(a.make(None))[0])
        w.text(title)
        w.text("BINARY")
        w.text("DATASET %s" % DATASETS[ds.kind])
        if ds.field:
            w.field("FieldData", ds.field)
        if ds.cells is not None:
            w.text("DIMENSIONS %d %d %d" % tuple(n + 1 for n in ds.cells))
        if ds.coordinates is not None:
            for c, a in zip("XYZ", ds.coordinates):
                w.text("%s_COORDINATES %d double" % (c, a.ntuples))
                w.values(a)
        if ds.points is not None:
            w.text("POINTS %d double" % ds.points.ntuples)
            w.values(ds.points)
        if ds.topology:
            _topology(w, ds)
        if ds.cell_data:
            w.text("CELL_DATA %d" % _cell_count(ds))
            w.field("CellArrays", ds.cell_data)
        if ds.point_data:
            w.text("POINT_DATA %d" % ds.npoints)
            w.field("PointArrays", ds.point_data)


def _cell_count(ds):
    if ds.cells is not None:
        n1, n2, n3 = ds.cells
        return n1 * n2 * n3
    return ds.ncells


def _topology(w, ds):
    """Every cell of these data sets is one vertex: the pairs (1, point id)
    as 32-bit integers, and for an UnstructuredGrid the cell types."""
    import numpy
    n = ds.ncells
    pairs = numpy.empty((n, 2), dtype=">i4")
    pairs[:, 0] = 1
    pairs[:, 1] = numpy.arange(n)
    w.text("%s %d %d" % ("VERTICES" if ds.kind == "PolyData" else "CELLS", n, 2 * n))
    w.f.write(_xml._bytes_view(pairs))
    w.f.write(b"\n")
    if ds.kind == "UnstructuredGrid":
        w.text("CELL_TYPES %d" % n)
        w.f.write(_xml._bytes_view(numpy.full(n, 1, dtype=">i4")))
        w.f.write(b"\n")
