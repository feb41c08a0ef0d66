"""Weight windows as VTK data sets, written by the export package's writers.

The mesh is built as the export package builds a tally's (a RectilinearGrid
for xyz, a StructuredGrid of the cylinder in space for rzt, each theta bin
cut into segments of at most segment_degrees); the cell arrays are the
windows: "ww <particle>" for a particle's only group, "ww <particle> E<=e
MeV" (and " T<=t sh") for each group of several, and beside each its
neighbour ratio (ratios()), "ratio <particle> ...". Cells without a window
hold 0 in both.
"""
from __future__ import absolute_import, division

from .generate import ratios as _ratios
from .windows import particle_name

VTK_GEOMETRIES = ("xyz", "rzt")


class _MeshView(object):
    """The attributes of a tally that the export package's grid reads."""

    def __init__(self, windows):
        self.geometry = windows.geometry
        self.edges = windows.edges
        self.origin, self.axis, self.vec = windows.origin, windows.axis, windows.vec
        self.number = 0
        self.particle = ", ".join(particle_name(p) for p in windows.particles)
        self.comment = self.title = ""
        self.probid = windows.probid
        self.nps = self.layout = None
        self.result = self.error = self.volume = self.cells = None
        self.extra = {}


def _label(value):
    return "%.6g" % value


def array_names(windows):
    """[(name, particle, energy index, time index, ratio?)] in file order."""
    found = []
    for p in windows.particles:
        ne, nt = windows.lower[p].shape[:2]
        for ie in range(ne):
            for it in range(nt):
                suffix = ""
                if ne > 1:
                    suffix += " E<=%s MeV" % _label(windows.energies[p][ie])
                if nt > 1 and windows.times is not None and windows.times.get(p) is not None:
                    suffix += " T<=%s sh" % _label(windows.times[p][it])
                base = particle_name(p) + suffix
                found.append(("ww " + base, p, ie, it, False))
                found.append(("ratio " + base, p, ie, it, True))
    return found


def dataset(windows, segment_degrees=10.0):
    """The export package's Dataset of the windows."""
    import numpy
    from ..export import dataset as export_dataset
    from ..export import frame as export_frame
    if windows.geometry not in VTK_GEOMETRIES:
        raise ValueError("%s windows are not written as VTK files (xyz and rzt are)" % windows.geometry)
    view = _MeshView(windows)
    options = export_dataset.Options(segment_degrees=segment_degrees)
    ds, _ = export_dataset.grid(view, options)
    ds.field = [a for a in ds.field if a.name in ("origin", "axis", "vec", "probid")]
    ratio = _ratios(windows)
    if windows.geometry == "xyz":
        def order(a):
            return numpy.ascontiguousarray(a.transpose(2, 1, 0)).ravel()
    else:
        _, seg_bin = export_frame.theta_segments(windows.edges["t"], options.segment_degrees)

        def order(a):
            return numpy.ascontiguousarray(numpy.take(a, seg_bin, axis=2).transpose(1, 2, 0)).ravel()
    n1, n2, n3 = ds.cells
    ncells = n1 * n2 * n3
    for name, p, ie, it, is_ratio in array_names(windows):
        source = ratio[p] if is_ratio else windows.lower[p]
        ds.cell_data.append(export_dataset.Array(name, "f8", ncells,
                                                 (lambda ctx, a=source[ie, it]: order(a))))
    if ds.cell_data:
        ds.scalars = ds.cell_data[0].name
    return ds


def write_vtk(windows, path, segment_degrees=10.0, format="xml", byte_order=None, compressor=None, level=None):
    """See ww.write_vtk."""
    from ..export import compression, output, vtk_xml
    from .wwinp import read
    from .windows import WeightWindows
    if not isinstance(windows, WeightWindows):
        windows = read(windows)
    if format not in ("xml", "legacy"):
        raise ValueError("format must be 'xml' or 'legacy', not %r" % (format,))
    if byte_order is None:
        byte_order = "big" if format == "legacy" else "little"
    if byte_order not in vtk_xml.BYTE_ORDERS:
        raise ValueError("byte_order must be 'little' or 'big', not %r" % (byte_order,))
    if format == "legacy" and (byte_order != "big" or compressor is not None):
        raise ValueError("VTK's legacy files are big-endian and not compressed")
    codec = None if compressor is None else compression.codec(compressor, level)
    ds = dataset(windows, segment_degrees)
    final = vtk_xml.target_path(path, ds.kind, format)
    output.check_target(final)
    outputs = output.Outputs()
    try:
        tmp = outputs.add(final)
        try:
            if format == "legacy":
                from ..export import vtk_legacy
                vtk_legacy.write_dataset(ds, tmp)
            else:
                vtk_xml.write_dataset(ds, tmp, vtk_xml.BYTE_ORDERS[byte_order], codec)
        except (IOError, OSError) as e:
            raise output.naming(e, final)
        return outputs.commit()
    finally:
        outputs.discard()
