"""Weight windows as VTK data sets, written by the export package's writers.

The mesh is built as the export package builds a tally's (a RectilinearGrid
for xyz, a StructuredGrid of the cylinder in space for rzt, each theta bin
cut into segments of at most segment_degrees). A sphere (sph) is a
StructuredGrid of its cells in space, built here from the export package's
pieces: i runs along r, j along the polar angle phi (from the polar axis,
origin to x1), k along the azimuth theta (from vec, origin to x2, turning
towards axis x vec), each phi and theta bin cut into segments of at most
segment_degrees; a point at (r, phi, theta) is

    origin + r (sin phi cos theta vec + sin phi sin theta (axis x vec) + cos phi axis).

The file's angles are taken in the unit their last bound tells, as MCNP's
MESH card tells it (phi up to 0.5 revolutions, pi radians or 180 degrees;
theta up to 1, 2 pi or 360): see sphere_revolutions. The cell arrays are the
windows: "ww <particle>" for a particle's only group, "ww <particle> E<=e
MeV" (and " T<=t sh") for each group of several, and beside each its
neighbour ratio (ratios()), "ratio <particle> ...". Cells without a window
hold 0 in both.
"""
from __future__ import absolute_import, division

import math

from .generate import ratios as _ratios
from .windows import particle_name

VTK_GEOMETRIES = ("xyz", "rzt", "sph")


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


# (name, a full range in revolutions, in radians, in degrees): phi runs over
# half a revolution, theta over a whole one
_ANGLES = (("phi", 0.5, math.pi, 180.0), ("theta", 1.0, 2.0 * math.pi, 360.0))


def sphere_revolutions(edges, what, half, radians, degrees):
    """A spherical axis's edges in revolutions. The WWINP file does not say
    which unit its angles are in; MCNP's MESH card tells them by the last
    bound (0.5 / 3.14 / 180 for phi, 1 / 6.28 / 360 for theta), and so is the
    file read: a last bound up to the full range in revolutions is taken in
    revolutions, up to the one in radians (written as 3.14 or 3.1416) in
    radians, up to the one in degrees in degrees. A partial sphere in
    radians that ends below half a revolution's value (0.5 for phi) is
    therefore read in revolutions."""
    import numpy
    e = numpy.asarray(edges, dtype=numpy.float64)
    last = float(e[-1])
    if e[0] < 0:
        raise ValueError("the sphere's %s starts below 0 (%r)" % (what, float(e[0])))
    for full, per_rev in ((half, 1.0), (radians, 2.0 * math.pi), (degrees, 360.0)):
        if last <= full * (1.0 + 1e-4):  # five digits: 3.1416 is pi
            return numpy.minimum(e / per_rev, full / per_rev)
    raise ValueError("the sphere's %s ends at %r, beyond %r degrees" % (what, last, degrees))


def _sphere(windows, view, segment_degrees):
    """The StructuredGrid of a sphere's cells (see the module notes) and the
    order function taking a (n1, n2, n3) array to its cell values."""
    import numpy
    from ..export import dataset as export_dataset
    from ..export import frame as export_frame
    r_edges = numpy.asarray(windows.edges["r"], dtype=numpy.float64)
    revs = [sphere_revolutions(windows.edges[c], *angle) for c, angle in zip("pt", _ANGLES)]
    p_edges, p_bin = export_frame.theta_segments(revs[0], segment_degrees)
    t_edges, t_bin = export_frame.theta_segments(revs[1], segment_degrees)
    origin, a, u, w = export_frame.cylinder_frame(view, warn=False)
    nr, np_, nt = len(r_edges) - 1, len(p_bin), len(t_bin)
    ds = export_dataset.Dataset("StructuredGrid")
    ds.cells = (nr, np_, nt)
    phi = 2.0 * math.pi * p_edges
    theta = 2.0 * math.pi * t_edges

    def points(ctx):
        # (theta, phi, r, 3): r fastest, then phi, then theta
        direction = (numpy.sin(phi)[None, :, None] * (numpy.cos(theta)[:, None, None] * u +
                                                      numpy.sin(theta)[:, None, None] * w) +
                     numpy.cos(phi)[None, :, None] * a)
        return (origin + direction[:, :, None, :] * r_edges[None, None, :, None]).reshape(-1, 3)
    ds.points = export_dataset.Array("Points", "f8", (nr + 1) * (np_ + 1) * (nt + 1), points, components=3)
    ds.field = [f for f in export_dataset.field_arrays(view, (origin, a, u, w))
                if f.name in ("origin", "axis", "vec", "probid")]

    def order(values):
        cut = numpy.take(numpy.take(values, p_bin, axis=1), t_bin, axis=2)
        return numpy.ascontiguousarray(cut.transpose(2, 1, 0)).ravel()
    return ds, order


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
        raise ValueError("%s windows are not written as VTK files (xyz, rzt and sph are)" % windows.geometry)
    view = _MeshView(windows)
    options = export_dataset.Options(segment_degrees=segment_degrees)
    if windows.geometry == "sph":
        ds, order = _sphere(windows, view, options.segment_degrees)
    else:
        ds, _ = export_dataset.grid(view, options)
        ds.field = [a for a in ds.field if a.name in ("origin", "axis", "vec", "probid")]
        if windows.geometry == "xyz":
            def order(a):
                return numpy.ascontiguousarray(a.transpose(2, 1, 0)).ravel()
        else:
            _, seg_bin = export_frame.theta_segments(windows.edges["t"], options.segment_degrees)

            def order(a):
                return numpy.ascontiguousarray(numpy.take(a, seg_bin, axis=2).transpose(1, 2, 0)).ravel()
    ratio = _ratios(windows)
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
