"""Where a cylindrical mesh lies in space, and its theta bins cut into segments.

MCNP places an "rzt" mesh by its origin (the centre of the bottom face), the
axis direction and `vec`, the direction of theta = 0 (MCNP6 writes it on the
origin line as "VEC direction"; MCNP5 writes none). A point of the mesh at
radius r, height z along the axis and theta t (in revolutions) is

    origin + z * a + r * (cos(2 pi t) * u + sin(2 pi t) * w)

with a the unit axis, u the unit part of vec perpendicular to a, and
w = a x u (theta turns counter-clockwise seen from the tip of the axis).

Without vec (MCNP5), u is the x direction made perpendicular to the axis,
MCNP's own default VEC = (1, 0, 0); when the axis lies along x, the y direction.
"""
from __future__ import absolute_import, division

import math

# A theta bin is cut into segments of at most this many degrees, so that its
# arcs look round (a single bin of one whole revolution is common): a whole
# revolution becomes 36 segments, whose chords stray 0.4% of the radius from
# the arc (1.3 pixels on a cylinder 700 pixels across). Every segment is a
# cell of its own in the VTK file, so the files grow with 1 / SEGMENT_DEGREES.
SEGMENT_DEGREES = 10.0
# Slice pictures draw polar maps with finer segments: they cost nothing there.
PLOT_SEGMENT_DEGREES = 5.0


def _unit(v, what):
    import numpy
    v = numpy.asarray(v, dtype=numpy.float64).reshape(3)
    n = math.sqrt(float(numpy.dot(v, v)))
    if not 0.0 < n < float("inf"):
        raise ValueError("the %s of the cylinder has no direction: %r" % (what, list(v)))
    return v / n


def cylinder_frame(tally):
    """(origin, a, u, w) as float64 arrays of 3 (see the module notes)."""
    import numpy
    origin = numpy.zeros(3) if tally.origin is None else numpy.asarray(tally.origin, dtype=numpy.float64).reshape(3)
    a = _unit([0.0, 0.0, 1.0] if tally.axis is None else tally.axis, "axis")
    candidates = [] if tally.vec is None else [tally.vec]
    candidates += [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]
    for v in candidates:
        v = numpy.asarray(v, dtype=numpy.float64).reshape(3)
        perp = v - numpy.dot(v, a) * a
        n = math.sqrt(float(numpy.dot(perp, perp)))
        if n > 1e-9 * max(1.0, math.sqrt(float(numpy.dot(v, v)))):
            u = perp / n
            break
    w = numpy.cross(a, u)
    return origin, a, u, w


def theta_segments(t_edges, segment_degrees=SEGMENT_DEGREES):
    """Cut theta bins (edges in revolutions) into segments of at most
    segment_degrees. Returns (segment edges in revolutions, float64 array of
    nseg + 1; the bin of each segment, int64 array of nseg)."""
    import numpy
    t_edges = numpy.asarray(t_edges, dtype=numpy.float64)
    if not segment_degrees > 0:
        raise ValueError("segment_degrees must be positive, not %r" % (segment_degrees,))
    step = segment_degrees / 360.0
    widths = numpy.abs(numpy.diff(t_edges))
    counts = numpy.maximum(numpy.ceil(widths / step - 1e-9), 1).astype(numpy.int64)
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

    def __init__(self, tally, r_edges, t_edges):
        import numpy
        self.origin, self.a, u, w = cylinder_frame(tally)
        r = numpy.asarray(r_edges, dtype=numpy.float64)
        angle = 2.0 * math.pi * numpy.asarray(t_edges, dtype=numpy.float64)
        radial = numpy.cos(angle)[:, None] * u + numpy.sin(angle)[:, None] * w      # (nt, 3)
        self.ring = radial[:, None, :] * r[None, :, None]                            # (nt, nr, 3)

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


def cylinder_points(tally, r_edges, z_edges, t_edges):
    """All the points of the grid (see CylinderPoints): float64 (n, 3)."""
    return CylinderPoints(tally, r_edges, t_edges).at(z_edges).reshape(-1, 3)
