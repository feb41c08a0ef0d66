"""Weight windows from mesh tallies, and the operations on them."""
from __future__ import absolute_import, division

from .windows import WeightWindows, particle_number
from .wwinp import coarse_of

METHODS = ("gvr", "magic")
MAGIC_RATIO = 3.0


def _probid(tally):
    text = getattr(tally, "probid", "") or ""
    if "probid =" in text:
        text = text.split("probid =", 1)[1]
    return text.strip()


def _group_indices(tally, letter, choice, what):
    """[(index into the tally's axis, upper bound)] of the groups to take."""
    edges = tally.edges.get(letter)
    nbins = 1 if edges is None else len(edges) - 1
    size = tally.result.shape[0 if letter == "e" else 1]
    has_total = size == nbins + 1
    if edges is None:
        return [(0, None)]
    if choice == "total":
        if has_total or nbins == 1:
            return [(size - 1, float(edges[-1]))]
        raise ValueError("tally %s has %d %s bins and no Total" % (tally.number, nbins, what))
    if choice == "all":
        return [(i, float(edges[i + 1])) for i in range(nbins)]
    if isinstance(choice, int) and not isinstance(choice, bool):
        if not 0 <= choice < nbins:
            raise ValueError("tally %s has %d %s bins: no bin %d" % (tally.number, nbins, what, choice))
        return [(choice, float(edges[choice + 1]))]
    raise ValueError("%s must be 'total', 'all' or a bin number from 0, not %r" % (what, choice))


def from_tally(tally, method="gvr", ratio=5.0, softening=1.0, max_error=None, total_only=False, scale=1.0,
               particle=None, time=None, transform=None):
    """Mesh-based weight windows from a mesh tally (the mesh reader's Tally,
    or any object with its geometry, edges, origin, axis, vec, result and
    error), one set of windows per energy group.

    Global variance reduction (method="gvr", as F4Enix and iWW-GVR): in each
    energy group, normalised to that group's own maximum flux phi_max,

        w = (phi / phi_max) * 2 / (S + 1),    S = ratio,

    the lower bound whose window (upper bound S times the lower) holds the
    source weight 1 in its middle where the flux is highest. method="magic"
    is the same with S = 3, w = phi / (2 phi_max) (PyNE's magic).

    softening: a power s applied after normalisation, w -> w**s (one value,
        or one per energy group), as F4Enix does; s < 1 flattens the windows.
        mckit-meshes softens the flux before normalising it, w = (phi**s /
        phi_max**s) * 2 / (S + 1): there the factor 2 / (S + 1) is not
        raised to s, so its windows are these times (2 / (S + 1))**(1 - s),
        lower than these for s < 1.
    max_error: voxels whose relative error R is above it get 0 (no window),
        as do voxels with phi <= 0; phi_max is the largest flux of the
        voxels that keep a window.
    total_only: one group from the tally's Total (or only) energy bin, its
        upper bound the top energy bound.
    scale: multiplies every window at the end.
    particle: MCNP's number (1 neutron, 2 photon, ...) or a name; by
        default the tally's particle.
    time: None or "total" for the Total (or only) time bin, windows without
        time bins; "all" for windows of every time bin; a bin number from 0.

    transform: where the mesh lies in the problem. None (the default)
        takes the tally's own (its TR card, from mesh.read(input=DECK)); a
        TR card or an analysis.Transform replaces it; False keeps the mesh's
        own frame.

    Energies are the groups' upper bounds. Cylindrical tallies give
    cylindrical windows placed by the tally's origin, axis and vec, moved
    into the problem by the transform: its displacement moves the origin,
    its rotation turns the axis and vec (a reflecting TR card, which turns
    theta the other way round, gives theta as 1 - theta, its bins
    reversed). A rectangular WWINP mesh has no directions, only an origin:
    a transform that only moves it, or turns the mesh onto the problem's
    axes (a rotation or reflection whose matrix holds only 0 and +-1: axes
    swapped or reversed), gives the same windows exactly, on edges moved
    (and reordered) into the problem frame; any other rotation of a
    rectangular mesh cannot be written and raises ValueError.
    """
    import numpy
    if method not in METHODS:
        raise ValueError("method must be 'gvr' or 'magic', not %r" % (method,))
    s_ratio = MAGIC_RATIO if method == "magic" else float(ratio)
    if not s_ratio >= 1.0:
        raise ValueError("ratio (the upper over the lower bound of a window) must be at least 1, not %r" % (ratio,))
    geometry = getattr(tally, "geometry", None)
    if geometry not in ("xyz", "rzt"):
        raise ValueError("tally %s: weight windows from %r meshes are not made (xyz or rzt)"
                         % (getattr(tally, "number", "?"), geometry))
    if tally.result is None:
        raise ValueError("tally %s has no values (read with values=True)" % tally.number)
    if particle is None:
        particle = getattr(tally, "particle", None)
        if not particle:
            raise ValueError("tally %s names no particle: give particle=" % tally.number)
    number = particle_number(particle)
    egroups = _group_indices(tally, "e", "total" if total_only else "all", "energy")
    tgroups = _group_indices(tally, "T", "total" if time is None else time, "time")
    soft = numpy.atleast_1d(numpy.asarray(softening, dtype=numpy.float64))
    if soft.size == 1:
        soft = numpy.repeat(soft, len(egroups))
    if soft.size != len(egroups):
        raise ValueError("softening: %d values for %d energy groups" % (soft.size, len(egroups)))
    if max_error is not None and tally.error is None:
        raise ValueError("tally %s has no relative errors for max_error" % tally.number)
    factor = 2.0 / (s_ratio + 1.0)
    letters = "xyz" if geometry == "xyz" else "rzt"
    shape = tuple(len(tally.edges[c]) - 1 for c in letters)
    lower = numpy.zeros((len(egroups), len(tgroups)) + shape, dtype=numpy.float64)
    for a, (ie, _) in enumerate(egroups):
        for b, (it, _) in enumerate(tgroups):
            phi = numpy.asarray(tally.result[ie, it], dtype=numpy.float64)
            keep = phi > 0
            if max_error is not None:
                keep &= numpy.asarray(tally.error[ie, it]) <= max_error
            if not keep.any():
                continue
            phi_max = phi[keep].max()
            w = lower[a, b]
            numpy.divide(phi, phi_max, out=w, where=keep)
            w *= factor
            if soft[a] != 1.0:
                numpy.power(w, soft[a], out=w, where=keep)
            if scale != 1.0:
                w *= scale
            w[~keep] = 0.0
    energies = [e for _, e in egroups]
    if energies == [None]:
        energies = [100.0]
    times = None
    if len(tgroups) > 1 or (time not in (None, "total") and tgroups[0][1] is not None):
        times = {number: [t for _, t in tgroups]}
    edges = dict((c, numpy.asarray(tally.edges[c], dtype=numpy.float64)) for c in letters)
    placement = _placement(tally, transform)
    if geometry == "xyz":
        if placement is not None:
            edges, lower = _rectangular_in_problem_frame(tally, placement, edges, lower)
        origin = [edges[c][0] for c in letters]
        axis = vec = None
    else:
        origin = numpy.asarray(tally.origin if tally.origin is not None else (0.0, 0.0, 0.0), dtype=numpy.float64)
        axis, vec = _cylinder_directions(tally)
        if placement is not None:
            origin = placement.to_main(origin)
            axis, vec = placement.direction_to_main(axis), placement.direction_to_main(vec)
            if numpy.linalg.det(placement.rotation) < 0:
                # a reflection: theta, right-handed about the new axis from
                # the new vec, runs the other way round
                edges["t"] = 1.0 - edges["t"][::-1]
                lower = numpy.ascontiguousarray(lower[..., ::-1])
    coarse = dict((c, coarse_of(edges[c])) for c in letters)
    return WeightWindows(geometry, edges, {number: lower}, {number: energies}, origin=origin, axis=axis, vec=vec,
                         coarse=coarse, times=times, probid=_probid(tally))


def _placement(tally, transform):
    """The Transform that places the windows (None: the mesh's own frame)."""
    if transform is False:
        return None
    if transform is None:
        return getattr(tally, "transform", None)
    from kuvo_splitters.meshtal.analysis.transform import Transform
    return Transform.from_card(transform)


def _rectangular_in_problem_frame(tally, placement, edges, lower):
    """The edges and lower bounds (ne, nt, nx, ny, nz) of a rectangular
    mesh moved into the problem frame. A WWINP rectangular mesh lies along
    the problem's axes: only a rotation that maps the mesh's axes onto them
    (each row of the matrix one +-1, problem axis i = s_i * mesh axis j_i)
    keeps it a box of such a mesh; its edges along i are then o_i + s_i *
    (the mesh's edges along j_i), reversed for s_i = -1, and the values
    follow their axes."""
    import numpy
    rot = placement.rotation
    exact = numpy.all((rot == 0) | (numpy.abs(rot) == 1)) and numpy.all(numpy.count_nonzero(rot, axis=1) == 1) \
        and numpy.all(numpy.count_nonzero(rot, axis=0) == 1)
    if not exact:
        raise ValueError("tally %s: its TR transformation turns the rectangular mesh off the problem's axes "
                         "(rotation %s); a WWINP file's rectangular mesh has an origin but no directions, so these "
                         "windows cannot be written in the problem frame (only moved, or turned by quarter turns "
                         "onto its axes; a cylindrical mesh, whose axis and vec the file holds, can be turned freely)"
                         % (getattr(tally, "number", "?"),
                            " / ".join(" ".join("%.6g" % v for v in row) for row in rot)))
    source = [int(numpy.flatnonzero(rot[i])[0]) for i in range(3)]
    signs = [rot[i, source[i]] for i in range(3)]
    moved = {}
    w = numpy.transpose(lower, (0, 1) + tuple(2 + j for j in source))
    for i, c in enumerate("xyz"):
        e = edges["xyz"[source[i]]]
        if signs[i] > 0:
            moved[c] = placement.origin[i] + e
        else:
            moved[c] = placement.origin[i] - e[::-1]
            w = numpy.flip(w, axis=2 + i)
    return moved, numpy.ascontiguousarray(w)


def _cylinder_directions(tally):
    """The unit axis and theta = 0 direction of a cylindrical tally: vec's
    part across the axis (MCNP's default 1 0 0 when the file gives no VEC,
    0 1 0 when that lies along the axis)."""
    import numpy
    a = numpy.asarray((0.0, 0.0, 1.0) if tally.axis is None else tally.axis, dtype=numpy.float64)
    a = a / numpy.sqrt(numpy.dot(a, a))
    candidates = [] if tally.vec is None else [tally.vec]
    for v in candidates + [(1.0, 0.0, 0.0), (0.0, 1.0, 0.0)]:
        v = numpy.asarray(v, dtype=numpy.float64)
        across = v - numpy.dot(v, a) * a
        n = numpy.sqrt(numpy.dot(across, across))
        if n > 1e-9 * max(1.0, numpy.sqrt(numpy.dot(v, v))):
            return a, across / n
    raise ValueError("tally %s: no theta = 0 direction across the axis" % tally.number)


# ---------------------------------------------------------------- neighbours

def _pairs(shape, geometry, edges):
    """(axis, periodic) of the face neighbours: along each axis, and around
    a cylinder's full turn of theta as well."""
    found = []
    for axis in range(3):
        periodic = (geometry == "rzt" and axis == 2 and shape[2] > 1 and edges["t"][0] == 0.0
                    and edges["t"][-1] == 1.0)
        found.append((axis, periodic))
    return found


def _neighbour_ratio(w, geometry, edges):
    """The largest ratio max(a/b, b/a) of each voxel of w (..., n1, n2, n3)
    to its face neighbours that have windows; 1 where it has none, 0 where
    the voxel has no window."""
    import numpy
    out = numpy.where(w > 0, 1.0, 0.0)
    for axis, periodic in _pairs(w.shape[-3:], geometry, edges):
        ax = w.ndim - 3 + axis
        n = w.shape[ax]
        if n < 2:
            continue
        lo = numpy.take(w, numpy.arange(n - 1), axis=ax)
        hi = numpy.take(w, numpy.arange(1, n), axis=ax)
        if periodic and n > 2:
            lo = numpy.concatenate([lo, numpy.take(w, [n - 1], axis=ax)], axis=ax)
            hi = numpy.concatenate([hi, numpy.take(w, [0], axis=ax)], axis=ax)
        both = (lo > 0) & (hi > 0)
        with numpy.errstate(divide="ignore", invalid="ignore"):
            r = numpy.where(both, numpy.maximum(lo / numpy.where(both, hi, 1.0), hi / numpy.where(both, lo, 1.0)),
                            0.0)
        m = r.shape[ax]
        first = [slice(None)] * w.ndim
        second = [slice(None)] * w.ndim
        if periodic and n > 2:
            # pair k joins voxel k and k + 1 (mod n)
            idx_lo = numpy.arange(m)
            idx_hi = (numpy.arange(m) + 1) % n
            for idx in (idx_lo, idx_hi):
                current = numpy.take(out, idx, axis=ax)
                sel = [slice(None)] * w.ndim
                sel[ax] = idx
                out[tuple(sel)] = numpy.maximum(current, r)
            continue
        first[ax] = slice(0, n - 1)
        second[ax] = slice(1, n)
        out[tuple(first)] = numpy.maximum(out[tuple(first)], r)
        out[tuple(second)] = numpy.maximum(out[tuple(second)], r)
    return out


def ratios(windows):
    """particle -> float64 (ne, nt, n1, n2, n3): each voxel's largest ratio
    max(a/b, b/a) to its six face neighbours (around the full turn of a
    cylinder's theta too), counting only neighbours with windows; 1 for a
    window with no such neighbour, 0 where the voxel has no window. Values
    above about 10 tend to make long histories."""
    return dict((p, _neighbour_ratio(w, windows.geometry, windows.edges)) for p, w in windows.lower.items())


def mitigate_long_histories(windows, max_ratio=10.0):
    """New windows where each voxel whose ratio to any of its six face
    neighbours (as `ratios` measures it, on the windows given) exceeds
    max_ratio gets 0, no window (F4Enix's operation)."""
    import numpy
    if not max_ratio >= 1.0:
        raise ValueError("max_ratio must be at least 1, not %r" % (max_ratio,))
    found = {}
    for p, r in ratios(windows).items():
        w = windows.lower[p].copy()
        w[r > max_ratio] = 0.0
        found[p] = numpy.ascontiguousarray(w)
    return windows.copy(lower=found)


def scale(windows, k):
    """New windows with every lower bound multiplied by k (> 0)."""
    k = float(k)
    if not k > 0 or k == float("inf"):
        raise ValueError("the scale must be a positive finite number, not %r" % (k,))
    return windows.copy(lower=dict((p, w * k) for p, w in windows.lower.items()))


def combine(*windows):
    """One WeightWindows holding the particles of several on the same mesh
    (slots ordered by particle number, empty padding slots between)."""
    import numpy
    if len(windows) == 1 and not isinstance(windows[0], WeightWindows):
        windows = tuple(windows[0])
    if not windows:
        raise ValueError("combine needs at least one WeightWindows")
    first = windows[0]
    lower, energies = {}, {}
    timed = first.times is not None
    times = {} if timed else None
    for k, w in enumerate(windows):
        if not isinstance(w, WeightWindows):
            raise TypeError("combine takes WeightWindows, not %s" % type(w).__name__)
        if w.geometry != first.geometry or any(not numpy.array_equal(w.edges[c], first.edges[c])
                                               for c in first.edges):
            raise ValueError("windows %d lie on another mesh than the first" % (k + 1))
        for name in ("origin", "axis", "vec"):
            a, b = getattr(w, name), getattr(first, name)
            if (a is None) != (b is None) or (a is not None and not numpy.allclose(a, b, rtol=0, atol=1e-12)):
                raise ValueError("windows %d: another %s than the first" % (k + 1, name))
        if (w.times is not None) != timed:
            raise ValueError("windows %d: time bins in some of the windows only" % (k + 1))
        for p in w.particles:
            if p in lower:
                raise ValueError("particle %d is in two of the windows" % p)
            lower[p], energies[p] = w.lower[p], w.energies[p]
            if timed:
                times[p] = w.times[p]
    return WeightWindows(first.geometry, first.edges, lower, energies, origin=first.origin, axis=first.axis,
                         vec=first.vec, coarse=first.coarse, times=times, probid=first.probid,
                         slots=max(w.slots for w in windows), points=first.points)
