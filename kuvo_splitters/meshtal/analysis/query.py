"""Values of a tally at points and along lines, and per-group statistics."""
from __future__ import absolute_import, division

import math

import numpy

from . import bins, datasets, fields
from .transform import Transform


def _points(points):
    p = numpy.asarray(points, dtype=numpy.float64)
    if p.ndim == 0 or p.shape[-1] != 3:
        raise ValueError("points: expected an array of shape (n, 3) (x, y, z in cm), got shape %s" % (p.shape,))
    return p


def mesh_coordinates(t, points):
    """The points (n, 3), given in the mesh's own frame, as the mesh's three
    coordinates: (x, y, z), or for a cylinder (r, z, theta) with theta in
    revolutions in [0, 1). The cylinder is placed as the VTK writer places
    it (export/frame.py): its origin, axis and vec, theta 0 along vec made
    perpendicular to the axis, turning counter-clockwise seen from the tip
    of the axis; without vec (MCNP5) the x direction (y for an axis along x)."""
    p = numpy.asarray(points, dtype=numpy.float64)
    if t.geometry == "xyz":
        return p[..., 0], p[..., 1], p[..., 2]
    from kuvo_splitters.meshtal.export import frame
    origin, a, u, w = frame.cylinder_frame(t)
    d = p - origin
    z = d.dot(a)
    cu = d.dot(u)
    cw = d.dot(w)
    r = numpy.hypot(cu, cw)
    theta = numpy.arctan2(cw, cu)
    theta /= 2.0 * math.pi
    numpy.mod(theta, 1.0, out=theta)
    return r, z, theta


def voxel_index(t, points):
    """The flat voxel index (into (n1, n2, n3), C order) of each point of
    the mesh frame, -1 outside the mesh."""
    c = mesh_coordinates(t, points)
    letters = fields.spatial_letters(t.geometry)
    n = [len(t.edges[k]) - 1 for k in letters]
    i = bins.bin_index(t.edges[letters[0]], c[0])
    j = bins.bin_index(t.edges[letters[1]], c[1])
    k = bins.bin_index(t.edges[letters[2]], c[2])
    flat = i * (n[1] * n[2])
    flat += j * n[2]
    flat += k
    flat[(i < 0) | (j < 0) | (k < 0)] = -1
    return flat


def at(t, points, energy="total", time="total", transform=None):
    """(result, error) of the tally at points in the problem frame.

    points: (n, 3) (or (..., 3)) in cm. transform: the TR card that placed
    the mesh (a string "TR1 ...", the numbers, or a Transform); None (the
    default) takes the tally's own (tally.transform, set by mesh.read(...,
    input=DECK); none when it has none), False none: the mesh is then
    defined in the problem frame. The points are brought into the mesh
    frame by Transform.to_local. Cylinders: see mesh_coordinates.
    energy, time: as for analysis.group ("total", an energy in MeV or a time
    in shakes). Bins are (lower, upper] as MCNP's: a point on a boundary
    belongs to the bin below it, a point on the first boundary to the first
    bin; points outside the mesh get NaN for both. Returns two float64
    arrays of the points' shape without the last axis.
    """
    p = _points(points)
    t = fields.as_tally(t)
    result, error = bins.group(t, energy, time)
    if transform is None:
        tr = getattr(t, "transform", None)
    else:
        tr = None if transform is False else Transform.from_card(transform)
    if tr is not None:
        p = tr.to_local(p)
    flat = voxel_index(t, p.reshape(-1, 3))
    return _gather(result, flat, p.shape[:-1]), _gather(error, flat, p.shape[:-1])


def _gather(values, flat, shape):
    out = numpy.take(values.reshape(-1), flat, mode="clip")
    out[flat < 0] = numpy.nan
    return out.reshape(shape)


def line(t, start, end, n, energy="total", time="total", transform=None):
    """n points evenly along the segment from `start` to `end` (both ends
    included), for profiles: returns (points (n, 3), result (n,), error (n,))
    as at() gives them (start and end in the problem frame; transform as
    for at). The distance along the line of each point is
    numpy.linalg.norm(points - start, axis=1)."""
    a = numpy.asarray(start, dtype=numpy.float64).reshape(3)
    b = numpy.asarray(end, dtype=numpy.float64).reshape(3)
    n = int(n)
    if n < 1:
        raise ValueError("line: n must be at least 1, not %d" % n)
    f = numpy.linspace(0.0, 1.0, n) if n > 1 else numpy.zeros(1)
    pts = a + f[:, None] * (b - a)
    result, error = at(t, pts, energy=energy, time=time, transform=transform)
    return pts, result, error


# ---------------------------------------------------------------- statistics

STAT_KEYS = ("energy", "time", "voxels", "nonzero", "min", "max", "sum", "max_error", "mean_error",
             "below_0.1", "below_0.05")


def group_label(t, letter, index):
    """How group `index` of axis `letter` is named: "total", its label, or
    the text "low-high" of its boundaries ("" for an axis without bins)."""
    n_all = t.result.shape["eT".index(letter)] if t.result is not None else fields.group_count(
        t.edges, t.labels, t.totals, letter)
    if letter in t.totals and index == n_all - 1:
        return "total"
    if letter in t.labels:
        return t.labels[letter][index]
    if letter in t.edges:
        e = t.edges[letter]
        return "%.5g-%.5g" % (e[index], e[index + 1])
    return ""


def stats(t):
    """Statistics of each energy and time group (Total groups included), a
    list of dicts in group order (energy outermost), with the keys

        energy, time     the group: "total", "low-high" or its label
        voxels           voxels in the mesh
        nonzero          voxels with a finite result other than 0
        min, max, sum    of the finite results (NaN when there are none)
        max_error        largest relative error of the non-zero voxels
        mean_error       mean relative error of the non-zero voxels
        below_0.1        fraction of the non-zero voxels with error < 0.1
        below_0.05       fraction of the non-zero voxels with error < 0.05

    (the error numbers NaN for a group without non-zero voxels)."""
    if datasets.is_dataset(t):  # a Dataset of the statistics, lazy like t
        return datasets.math().stats(t)
    t = fields.as_tally(t)
    if t.result is None:
        raise ValueError("tally %s has no per-voxel result (layout %r)" % (t.number, t.layout))
    rows = []
    ne, nt = t.result.shape[:2]
    for ie in range(ne):
        for it in range(nt):
            row = _group_stats(t.result[ie, it].reshape(-1), t.error[ie, it].reshape(-1))
            row["energy"] = group_label(t, "e", ie)
            row["time"] = group_label(t, "T", it)
            rows.append(row)
    return rows


def _group_stats(x, r):
    finite = numpy.isfinite(x)
    nonzero = finite & (x != 0)
    count = int(numpy.count_nonzero(nonzero))
    values = x[finite] if not finite.all() else x
    nan = float("nan")
    row = {"voxels": int(x.size), "nonzero": count,
           "min": float(values.min()) if values.size else nan,
           "max": float(values.max()) if values.size else nan,
           "sum": float(values.sum()) if values.size else nan}
    if count:
        errors = r[nonzero]
        row.update({"max_error": float(errors.max()), "mean_error": float(errors.mean()),
                    "below_0.1": float(numpy.count_nonzero(errors < 0.1)) / count,
                    "below_0.05": float(numpy.count_nonzero(errors < 0.05)) / count})
    else:
        row.update({"max_error": nan, "mean_error": nan, "below_0.1": nan, "below_0.05": nan})
    return row
