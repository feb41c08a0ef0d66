"""Where a cylindrical mesh lies in space, and its theta bins cut into segments.

MCNP places an "rzt" mesh by its origin (the centre of the bottom face), the
axis direction and `vec`, the direction of theta = 0 (MCNP6 writes it on the
origin line as "VEC direction"; MCNP5 writes none). A point of the mesh at
radius r, height z along the axis and theta t (in revolutions) is

    origin + z * a + r * (cos(2 pi t) * u + sin(2 pi t) * w)

with a the unit axis, u the unit part of vec perpendicular to a, and
w = a x u (theta turns counter-clockwise seen from the tip of the axis).

Without vec (MCNP5 prints none, whatever the input said), u is the x
direction made perpendicular to the axis, MCNP's own default VEC = (1, 0, 0);
when the axis lies along x (where the input must have given a VEC, which the
file does not show), the y direction. Both are guesses, and a
ThetaZeroWarning says so.

A `transform` (an MCNP TR card, see analysis.transform) moves the mesh from
its own frame into the problem's: the origin as a point, axis and vec as
directions.
"""
from __future__ import absolute_import, division

import math
import warnings


from .errors import ThetaZeroWarning  # noqa: F401


# segment_degrees is kept within these bounds: below the lower one a file
# would grow without being any rounder on a screen.
MIN_SEGMENT_DEGREES = 0.1
MAX_SEGMENT_DEGREES = 360.0


def check_segment_degrees(value):
    try:
        value = float(value)
    except (TypeError, ValueError):
        raise ValueError("segment_degrees must be a number of degrees, not %r" % (value,))
    if not MIN_SEGMENT_DEGREES <= value <= MAX_SEGMENT_DEGREES:
        raise ValueError("segment_degrees must lie in %g..%g degrees, not %r"
                         % (MIN_SEGMENT_DEGREES, MAX_SEGMENT_DEGREES, value))
    return value


def as_transform(transform):
    """A Transform (analysis.transform) from a TR card, or None."""
    if transform is None:
        return None
    from kuvo_splitters.meshtal.analysis.transform import Transform
    return Transform.from_card(transform)


def tally_transform(tally, transform):
    """The transform a writer applies: `transform` as given (a TR card or a
    Transform), the tally's own (its TR card, mesh.read(..., input=DECK))
    when None, none when False."""
    if transform is False:
        return None
    if transform is None:
        return getattr(tally, "transform", None)
    return as_transform(transform)


def is_identity_rotation(transform):
    import numpy
    return transform is None or numpy.array_equal(transform.rotation, numpy.eye(3))

# A theta bin is cut into segments of at most this many degrees, so that its
# arcs look round (a single bin of one whole revolution is common): a whole
# revolution becomes 36 segments, whose chords stray 0.4% of the radius from
# the arc (1.3 pixels on a cylinder 700 pixels across). Every segment is a
# cell of its own in the VTK file, so the files grow with 1 / SEGMENT_DEGREES.
SEGMENT_DEGREES = 10.0
# Segments of a whole revolution, at least (whatever segment_degrees says).
MIN_SEGMENTS_PER_REVOLUTION = 3
# Slice pictures draw polar maps with finer segments: they cost nothing there.
PLOT_SEGMENT_DEGREES = 5.0


def _unit(v, what):
    import numpy
    v = numpy.asarray(v, dtype=numpy.float64).reshape(3)
    n = math.sqrt(float(numpy.dot(v, v)))
    if not 0.0 < n < float("inf"):
        raise ValueError("the %s of the cylinder has no direction: %r" % (what, list(v)))
    return v / n


def cylinder_frame(tally, transform=None, warn=True):
    """(origin, a, u, w) as float64 arrays of 3 (see the module notes), in
    the problem's frame when a transform (a Transform) is given."""
    import numpy
    origin = numpy.zeros(3) if tally.origin is None else numpy.asarray(tally.origin, dtype=numpy.float64).reshape(3)
    a = _unit([0.0, 0.0, 1.0] if tally.axis is None else tally.axis, "axis")
    candidates = [] if tally.vec is None else [("vec", tally.vec)]
    candidates += [("x", [1.0, 0.0, 0.0]), ("y", [0.0, 1.0, 0.0])]
    for name, v in candidates:
        v = numpy.asarray(v, dtype=numpy.float64).reshape(3)
        perp = v - numpy.dot(v, a) * a
        n = math.sqrt(float(numpy.dot(perp, perp)))
        if n > 1e-9 * max(1.0, math.sqrt(float(numpy.dot(v, v)))):
            u = perp / n
            break
    if name != "vec" and warn:
        if name == "x":
            why = "MCNP's default VEC 1 0 0 (an input's own VEC would not show in the file)"
        else:
            why = "the axis lies along x, so the input gave a VEC that the file does not show"
        warnings.warn("tally %s: the file gives no VEC (MCNP5): theta = 0 is taken along %s, a guess: %s"
                      % (getattr(tally, "number", "?"), name, why), ThetaZeroWarning, stacklevel=3)
    w = numpy.cross(a, u)
    if transform is not None:
        # w moved as a direction too (not a x u again): a reflecting TR card
        # turns theta the other way round in the problem's frame
        origin = transform.to_main(origin)
        a, u, w = transform.direction_to_main(a), transform.direction_to_main(u), transform.direction_to_main(w)
    return origin, a, u, w


def theta_segments(t_edges, segment_degrees=SEGMENT_DEGREES):
    """Cut theta bins (edges in revolutions) into segments of at most
    segment_degrees. Returns (segment edges in revolutions, float64 array of
    nseg + 1; the bin of each segment, int64 array of nseg)."""
    import numpy
    t_edges = numpy.asarray(t_edges, dtype=numpy.float64)
    segment_degrees = check_segment_degrees(segment_degrees)
    step = segment_degrees / 360.0
    widths = numpy.abs(numpy.diff(t_edges))
    # never fewer than MIN_SEGMENTS_PER_REVOLUTION a revolution: a segment of
    # 180 degrees has its four corners of a z layer on one line, one of 360
    # its first and last on one point, either a cell of no volume
    counts = numpy.maximum(numpy.ceil(widths / step - 1e-9),
                           numpy.ceil(widths * MIN_SEGMENTS_PER_REVOLUTION - 1e-9))
    counts = numpy.maximum(counts, 1).astype(numpy.int64)
    edges = [t_edges[:1]]
    for i, n in enumerate(counts):
        frac = numpy.arange(1, n + 1, dtype=numpy.float64) / n
        piece = t_edges[i] + frac * (t_edges[i + 1] - t_edges[i])
        piece[-1] = t_edges[i + 1]
        edges.append(piece)
    seg_bin = numpy.repeat(numpy.arange(len(counts), dtype=numpy.int64), counts)
    return numpy.concatenate(edges), seg_bin


class CylinderPoints(object):
    """The points of the grid r x t x z in space, r fastest, then theta, then
    z (VTK's point order with i = r, j = theta, k = z). Every z layer is the
    same ring of points moved along the axis, so the ring is made once."""

    def __init__(self, tally, r_edges, t_edges, frame=None):
        import numpy
        self.origin, self.a, u, w = cylinder_frame(tally) if frame is None else frame
        r = numpy.asarray(r_edges, dtype=numpy.float64)
        angle = 2.0 * math.pi * numpy.asarray(t_edges, dtype=numpy.float64)
        radial = numpy.cos(angle)[:, None] * u + numpy.sin(angle)[:, None] * w      # (nt, 3)
        # ring[t, i, c] = radial[t, c] * r[i], one coordinate at a time (one
        # product broadcast with the 3 coordinates innermost loops 3 numbers
        # at a time: four times slower, as slow as the rest of the grid)
        self.ring = numpy.empty((len(radial), len(r), 3))
        for c in range(3):
            numpy.multiply.outer(radial[:, c], r, out=self.ring[:, :, c])

    def at(self, z_edges, out=None):
        """The layers at these heights: float64 (nz, nt, nr, 3), in `out` when given."""
        import numpy
        z = numpy.asarray(z_edges, dtype=numpy.float64)
        nt, nr = self.ring.shape[:2]
        shift = self.origin + z[:, None] * self.a                                     # (nz, 3)
        if out is None:
            out = numpy.empty((len(z),) + self.ring.shape)
        # A layer is the ring plus its shift, one row of r at a time seen as
        # nr * 3 numbers: the shift repeated nr times makes that one long
        # contiguous addition (broadcasting the 3 coordinates innermost would
        # loop 3 numbers at a time).
        rows = numpy.tile(shift, (1, nr)).reshape(len(z), 1, nr * 3)
        numpy.add(self.ring.reshape(1, nt, nr * 3), rows, out=out.reshape(len(z), nt, nr * 3))
        return out


def cylinder_points(tally, r_edges, z_edges, t_edges, frame=None):
    """All the points of the grid (see CylinderPoints): float64 (n, 3)."""
    return CylinderPoints(tally, r_edges, t_edges, frame).at(z_edges).reshape(-1, 3)


class BoxPoints(object):
    """The points of a Cartesian grid x fastest, then y, then z, moved by a
    transform (VTK's point order of a StructuredGrid): every z layer is the
    same plane of points moved along the rotated z axis."""

    def __init__(self, x_edges, y_edges, transform):
        import numpy
        x = numpy.asarray(x_edges, dtype=numpy.float64)
        y = numpy.asarray(y_edges, dtype=numpy.float64)
        rot = transform.rotation
        self.plane = x[None, :, None] * rot[:, 0] + y[:, None, None] * rot[:, 1]     # (ny, nx, 3)
        self.origin, self.zaxis = transform.origin, rot[:, 2]

    def at(self, z_edges, out=None):
        import numpy
        z = numpy.asarray(z_edges, dtype=numpy.float64)
        if out is None:
            out = numpy.empty((len(z),) + self.plane.shape)
        shift = self.origin + z[:, None] * self.zaxis                                # (nz, 3)
        numpy.add(self.plane[None], shift[:, None, None, :], out=out)
        return out
