"""The value type of mesh-based weight windows."""
from __future__ import absolute_import, division

GEOMETRIES = ("xyz", "rzt", "sph")
LETTERS = {"xyz": "xyz", "rzt": "rzt", "sph": "rpt"}
PARTICLE_NAMES = {1: "neutron", 2: "photon", 3: "electron"}
NAME_PARTICLES = {"neutron": 1, "n": 1, "photon": 2, "p": 2, "electron": 3, "e": 3}


def particle_number(particle):
    """MCNP's number of a particle: 1 neutron, 2 photon, 3 electron, ...
    from a number or a tally's particle name ("neutron", "photon")."""
    if isinstance(particle, int) and not isinstance(particle, bool):
        if particle < 1:
            raise ValueError("particle numbers start at 1 (neutron), not %d" % particle)
        return particle
    name = str(particle).strip().lower()
    if name in NAME_PARTICLES:
        return NAME_PARTICLES[name]
    first = name.split()[0] if name.split() else name
    if first in NAME_PARTICLES:
        return NAME_PARTICLES[first]
    raise ValueError("particle %r: give its MCNP number (1 neutron, 2 photon, 3 electron, ...)" % (particle,))


def particle_name(number):
    return PARTICLE_NAMES.get(number, "particle %d" % number)


def fine_edges(start, triplets):
    """The fine-mesh boundaries of an axis: each coarse interval cut into
    its count of equal fine meshes."""
    import numpy
    parts = [numpy.array([start], dtype=numpy.float64)]
    lower = start
    for n, upper, _ in triplets:
        parts.append(numpy.linspace(lower, upper, int(n) + 1)[1:])
        parts[-1][-1] = upper
        lower = upper
    return numpy.concatenate(parts)


def coarse_of(edges):
    """(lower bound, [(fine count, upper bound, 1.0), ...]) of fine edges:
    each run of fine meshes that fine_edges makes back exactly from one
    coarse interval is one."""
    import numpy
    edges = numpy.asarray(edges, dtype=numpy.float64)
    triplets = []
    i, n = 0, len(edges) - 1
    while i < n:
        j = i + 1
        while j < n and numpy.array_equal(fine_edges(edges[i], [(j + 1 - i, edges[j + 1], 1.0)]), edges[i:j + 2]):
            j += 1
        triplets.append((j - i, float(edges[j]), 1.0))
        i = j
    return float(edges[0]), triplets


class WeightWindows(object):
    """Mesh-based weight windows, as MCNP's WWINP file holds them.

    geometry: "xyz", "rzt" (cylinder) or "sph" (sphere).
    edges: axis letter -> float64 fine-mesh boundaries: x, y, z; r, z, t for
        a cylinder (z from the origin along the axis, theta in revolutions,
        as tallies have them); r, p, t for a sphere, as the file holds them.
    origin: the corner (xyz), the bottom centre (rzt) or the centre (sph);
        axis and vec: unit vectors of the axis and of theta = 0 (cylinders
        and spheres; None for xyz).
    coarse: axis letter -> (origin coordinate, [(fine count, coarse bound,
        ratio), ...]) as the file's mesh records hold them (made from the
        edges when not given: each run of equal fine meshes one interval).
    lower: particle number (1 neutron, 2 photon, ...) -> float64 array
        (ne, nt, n1, n2, n3) of lower weight bounds; 0 means no window (a
        float64 array given is held, not copied; read() gives views of the
        file's order, time, energy, k, j, i).
    energies: particle -> float64 upper energy bounds (MeV), ne of them.
    times: None without time bins, else particle -> upper time bounds
        (shakes), nt of them (None for a particle of one time bin).
    probid: the file's problem id text, as it stands after column 60.
    slots: the number of particle slots of the file (at least the largest
        particle number; the others are written as empty padding).
    points: for cylinders and spheres read from a file, its x1 and x2
        points, written back as they were while axis and vec still point
        at them (else made from the origin, axis, vec and the edges).
    """

    __slots__ = ("geometry", "edges", "origin", "axis", "vec", "coarse", "lower", "energies", "times", "probid",
                 "slots", "points", "empty_times",
                 "newline")

    def __init__(self, geometry, edges, lower, energies, origin=(0.0, 0.0, 0.0), axis=None, vec=None, coarse=None,
                 times=None, probid="", slots=None, points=None):
        import numpy
        if geometry not in GEOMETRIES:
            raise ValueError("geometry %r, expected one of %s" % (geometry, ", ".join(GEOMETRIES)))
        self.geometry = geometry
        letters = LETTERS[geometry]
        missing = [c for c in letters if c not in edges]
        if missing:
            raise ValueError("%s windows need the edges %s; missing %s" % (geometry, ", ".join(letters),
                                                                           ", ".join(missing)))
        self.edges = {}
        for c in letters:
            e = numpy.array(edges[c], dtype=numpy.float64).ravel()
            if len(e) < 2 or numpy.any(numpy.diff(e) <= 0):
                raise ValueError("the %s edges must be at least two increasing values" % c)
            self.edges[c] = e
        self.origin = numpy.array(origin, dtype=numpy.float64).reshape(3)
        if geometry == "xyz":
            self.axis = self.vec = None
        else:
            self.axis = _unit(axis if axis is not None else (0.0, 0.0, 1.0), "axis")
            self.vec = _unit(vec if vec is not None else (1.0, 0.0, 0.0), "vec")
        shape = tuple(len(self.edges[c]) - 1 for c in letters)
        self.coarse = {}
        for c in letters:
            if coarse is not None and c in coarse:
                start, triplets = coarse[c]
                self.coarse[c] = (float(start), [(int(n), float(p), float(q)) for n, p, q in triplets])
                total = sum(n for n, _, _ in self.coarse[c][1])
                if total != shape[letters.index(c)]:
                    raise ValueError("the %s coarse intervals hold %d fine meshes, the edges %d"
                                     % (c, total, shape[letters.index(c)]))
            else:
                self.coarse[c] = coarse_of(self.edges[c])
        self.lower, self.energies = {}, {}
        self.times = None if times is None else {}
        for p in sorted(lower):
            number = particle_number(p)
            w = numpy.asarray(lower[p], dtype=numpy.float64)
            if w.ndim == 3:
                w = w.reshape((1, 1) + w.shape)
            if w.ndim != 5 or w.shape[2:] != shape:
                raise ValueError("particle %d: lower bounds of shape %s, expected (ne, nt) + %s"
                                 % (number, w.shape, shape))
            if p not in energies:
                raise ValueError("particle %d has lower bounds but no energies" % number)
            e = numpy.array(energies[p], dtype=numpy.float64).ravel()
            if len(e) != w.shape[0]:
                raise ValueError("particle %d: %d energy bounds for %d energy groups" % (number, len(e), w.shape[0]))
            self.lower[number] = w
            self.energies[number] = e
            if times is None:
                if w.shape[1] != 1:
                    raise ValueError("particle %d has %d time groups but no time bounds" % (number, w.shape[1]))
            else:
                t = times.get(p)
                t = None if t is None else numpy.array(t, dtype=numpy.float64).ravel()
                if (1 if t is None else len(t)) != w.shape[1]:
                    raise ValueError("particle %d: time bounds for %d time groups, expected %d"
                                     % (number, 0 if t is None else len(t), w.shape[1]))
                self.times[number] = t
        self.probid = probid or ""
        top = max(self.lower) if self.lower else 0
        self.slots = max(top, int(slots or 0))
        # x1 and x2 as a file held them (written back while axis and vec still match them)
        self.points = None if points is None else tuple(numpy.array(x, dtype=numpy.float64).reshape(3)
                                                         for x in points)
        # the time group counts a file gave its empty particle slots
        self.empty_times = None
        # the line end of the file read ("\r\n" from Windows), written back so
        self.newline = "\n"

    @property
    def shape(self):
        """(n1, n2, n3): the fine meshes along the three axes."""
        return tuple(len(self.edges[c]) - 1 for c in LETTERS[self.geometry])

    @property
    def particles(self):
        return sorted(self.lower)

    def __eq__(self, other):
        import numpy
        if not isinstance(other, WeightWindows):
            return NotImplemented

        def same(a, b):
            if a is None or b is None:
                return a is b
            return numpy.array_equal(a, b)
        if (self.geometry, self.probid, self.slots, self.particles) != \
                (other.geometry, other.probid, other.slots, other.particles):
            return False
        if self.coarse != other.coarse or (self.times is None) != (other.times is None):
            return False
        if not all(same(getattr(self, n), getattr(other, n)) for n in ("origin", "axis", "vec")):
            return False
        if not all(numpy.array_equal(self.edges[c], other.edges[c]) for c in self.edges):
            return False
        for p in self.particles:
            if not (numpy.array_equal(self.lower[p], other.lower[p]) and
                    numpy.array_equal(self.energies[p], other.energies[p])):
                return False
            if self.times is not None and not same(self.times[p], other.times[p]):
                return False
        return True

    def __ne__(self, other):
        eq = self.__eq__(other)
        return eq if eq is NotImplemented else not eq

    __hash__ = None

    def __getstate__(self):
        return dict((n, getattr(self, n)) for n in self.__slots__)

    def __setstate__(self, state):
        for n in self.__slots__:
            setattr(self, n, state[n])

    def __repr__(self):
        parts = []
        for p in self.particles:
            w = self.lower[p]
            parts.append("%s %d groups%s" % (particle_name(p), w.shape[0],
                                             " x %d times" % w.shape[1] if w.shape[1] > 1 else ""))
        return "<ww.WeightWindows %s %s: %s>" % (self.geometry, "x".join(str(n) for n in self.shape),
                                                 ", ".join(parts) or "no particles")

    def copy(self, lower=None):
        """A copy, with other lower bounds (particle -> array) when given."""
        import copy
        new = copy.copy(self)
        new.edges = dict((c, e.copy()) for c, e in self.edges.items())
        new.coarse = dict(self.coarse)
        new.energies = dict((p, e.copy()) for p, e in self.energies.items())
        new.times = None if self.times is None else dict(self.times)
        new.lower = dict((p, w.copy()) for p, w in (lower if lower is not None else self.lower).items())
        return new


def _unit(v, name):
    import numpy
    v = numpy.array(v, dtype=numpy.float64).reshape(3)
    n = numpy.sqrt(numpy.dot(v, v))
    if not n > 0:
        raise ValueError("%s must not be zero" % name)
    return v / n
