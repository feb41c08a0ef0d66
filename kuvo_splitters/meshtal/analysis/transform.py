"""MCNP TR transformations: where a mesh defined with TR=n lies in the problem.

A meshtal file gives a mesh in its own (auxiliary) frame and does not print
the TR card that placed it. The card, as the user wrote it in the input:

    TRn  o1 o2 o3  xx' yx' zx'  xy' yy' zy'  xz' yz' zz'  m
    *TRn o1 o2 o3  (the nine entries as angles in degrees)  m

(o1, o2, o3) is the displacement; the nine entries are the cosines between
the main axes and the auxiliary ones, so that (xx', yx', zx') is the
auxiliary x' axis written in the main frame, and so on. With m = 1 (the
default) the displacement is the auxiliary origin in the main frame:

    main = o + A aux,            A = [x' y' z'] (columns);

with m = -1 it is the main origin in the auxiliary frame:

    main = A (aux - o).

The card is taken as it stands in an input file: on several lines (the
continuation lines of MCNP's input, a line ending in "&"), with "$"
comments and comment lines ("c" in the first five columns), entries
separated by blanks or commas, "nJ" jumping n entries (their defaults
kept) and "nR" repeating the entry before it n times.

Fewer rotation entries are completed as MCNP does: none give the identity;
two of the axes (x', y', z', as columns), or two rows, give the third by a
cross product; one axis (or row) gives the other two perpendicular to it
(MCNP chooses them arbitrarily; here the next one is the main axis least
aligned with it, made perpendicular, and the last their cross product).
Without J, a card of 4, 7 or 10 entries ends in m. MCNP's five-entry form
is not taken (ValueError). The rotation must be orthonormal to within 1e-3,
as MCNP requires; it is then made exactly orthonormal (Gram-Schmidt in the
order x', y', z'). A left-handed matrix (a reflection) is taken in the full
nine-entry form only, as MCNP takes it.
"""
import math
import re

import numpy

# The card's name: TRn or *TRn, the number glued to the name as MCNP reads
# it ("tr 0 0 5" is a card of no number whose first entry is 0).
_CARD_NAME = re.compile(r"^\s*(\*?)tr\d*(?=[\s,]|$)", re.IGNORECASE)
_COMMENT_LINE = re.compile(r"^ {0,4}c(\s|$)", re.IGNORECASE)
_JUMP = re.compile(r"^(\d*)j$", re.IGNORECASE)
_REPEAT = re.compile(r"^(\d*)r$", re.IGNORECASE)
_TOLERANCE = 1e-3


def _card_text(card):
    """The card's entries as one line: comment lines and "$" comments left
    out, the lines (and "&" continuations) joined."""
    kept = []
    for line in card.replace("\t", " ").splitlines():
        if _COMMENT_LINE.match(line):
            continue
        line = line.split("$", 1)[0].rstrip()
        if line.endswith("&"):
            line = line[:-1]
        kept.append(line)
    return " ".join(kept)


def _entries(text, card):
    """The entries of the card's text: floats, and None for each jumped one."""
    values = []
    for word in text.replace(",", " ").split():
        jump, repeat = _JUMP.match(word), _REPEAT.match(word)
        if jump:
            values += [None] * int(jump.group(1) or 1)
        elif repeat:
            if not values or values[-1] is None:
                raise ValueError("transform %r: %r repeats no number before it" % (card, word))
            values += [values[-1]] * int(repeat.group(1) or 1)
        else:
            try:
                values.append(float(word))
            except ValueError:
                raise ValueError("transform %r: expected numbers (or nJ, nR) after the card name, not %r"
                                 % (card, word))
    return values


class Transform(object):
    """A rigid transformation from a mesh's own frame into the problem's frame."""

    def __init__(self, origin=(0.0, 0.0, 0.0), rotation=None):
        """origin: the mesh frame's origin in the problem frame; rotation: the 3x3 matrix
        whose columns are the mesh frame's axes in the problem frame (identity when None)."""
        self.origin = numpy.array(origin, dtype=numpy.float64).reshape(3)
        self.rotation = numpy.eye(3) if rotation is None else numpy.array(rotation, dtype=numpy.float64).reshape(3, 3)

    @classmethod
    def from_card(cls, card, degrees=False):
        """A Transform from a TR card: a string ("TR1 0 0 5 ...", "*tr2 ...", the
        numbers alone, or the card's lines as they stand in the input) or a
        sequence of numbers (None for an entry jumped; angles in degrees when
        degrees=True, as *TR). A Transform is returned as it is; None gives None."""
        if card is None or isinstance(card, Transform):
            return card
        if isinstance(card, (str, type(u""))):
            text = _card_text(card).strip()
            name = _CARD_NAME.match(text)
            if name:
                degrees = degrees or bool(name.group(1))
                text = text[name.end():]
            values = _entries(text, card)
        else:
            values = [None if v is None else float(v) for v in card]
        return cls._from_entries(values, degrees, card)

    @classmethod
    def _from_entries(cls, values, degrees, card):
        n = len(values)
        if n > 13:
            raise ValueError("transform %r: %d entries, a TR card has at most 13" % (card, n))
        m = None
        if n == 13 or (n in (4, 7, 10) and None not in values):
            m = values[-1]
            values = values[:-1]
        m = 1.0 if m is None else m
        if m not in (1.0, -1.0):
            raise ValueError("transform %r: the last entry m must be 1 or -1 (got %g)" % (card, m))
        origin = [0.0 if v is None else v for v in (values[:3] + [None] * 3)[:3]]
        b = (values[3:] + [None] * 9)[:9]
        if degrees:
            b = [None if v is None else math.cos(math.radians(v)) for v in b]
        rotation = _complete(b, card)
        if m == -1.0:
            # main = A (aux - o) = A aux + (-A o)
            origin = -rotation.dot(origin)
        return cls(origin, rotation)

    def to_main(self, points):
        """Points (..., 3) of the mesh frame in the problem frame."""
        p = numpy.asarray(points, dtype=numpy.float64)
        return p.dot(self.rotation.T) + self.origin

    def to_local(self, points):
        """Points (..., 3) of the problem frame in the mesh frame."""
        p = numpy.asarray(points, dtype=numpy.float64)
        return (p - self.origin).dot(self.rotation)

    def direction_to_main(self, vectors):
        """Directions (..., 3) of the mesh frame in the problem frame (no displacement)."""
        return numpy.asarray(vectors, dtype=numpy.float64).dot(self.rotation.T)

    def __repr__(self):
        return "Transform(origin=%r, rotation=%r)" % (self.origin.tolist(), self.rotation.tolist())

    def __eq__(self, other):
        return (isinstance(other, Transform) and numpy.array_equal(self.origin, other.origin)
                and numpy.array_equal(self.rotation, other.rotation))

    def __ne__(self, other):
        return not self == other

    __hash__ = None


_COLUMNS = [(0, 1, 2), (3, 4, 5), (6, 7, 8)]   # x', y', z' (the auxiliary axes in the main frame)
_ROWS = [(0, 3, 6), (1, 4, 7), (2, 5, 8)]      # the main axes in the auxiliary frame


def _complete(b, card):
    """The orthonormal 3x3 matrix (columns x', y', z') of the rotation entries
    b (9 slots, None where not given)."""
    given = frozenset(k for k, v in enumerate(b) if v is not None)
    if not given:
        return numpy.eye(3)
    for vectors, transposed in ((_COLUMNS, False), (_ROWS, True)):
        full = [j for j, slots in enumerate(vectors) if given.issuperset(slots)]
        if given != frozenset(k for j in full for k in vectors[j]):
            continue
        v = dict((j, numpy.array([b[k] for k in vectors[j]], dtype=numpy.float64)) for j in full)
        names = "xyz" if not transposed else ("x row", "y row", "z row")
        axes = _orthonormal(v, names, card)
        a = numpy.column_stack([axes[0], axes[1], axes[2]])
        return a.T if transposed else a
    count = len(given)
    if count == 5:
        raise ValueError("transform %r: 5 rotation entries; give 0, 3, 6 or 9 (the five-entry form is not "
                         "taken)" % (card,))
    raise ValueError("transform %r: %d rotation entries that are not whole axes; give 9, or two or one of the "
                     "axes x', y', z' (or of the matrix's rows)" % (card, count))


def _orthonormal(v, names, card):
    """Axes 0, 1, 2 from the given ones (a dict index -> vector): each unit,
    perpendicular, completed to a right-handed frame; three given may be
    left-handed (a reflection, which MCNP takes in the nine-entry form)."""
    label = lambda j: names[j] + ("'" if len(names[j]) == 1 else "")  # noqa: E731
    for j, vec in v.items():
        if abs(numpy.linalg.norm(vec) - 1.0) > _TOLERANCE:
            raise ValueError("transform %r: the axis %s = %s is not a unit vector"
                             % (card, label(j), " ".join("%g" % c for c in vec)))
    order = sorted(v)
    for i, j in [(i, j) for i in order for j in order if i < j]:
        if abs(v[i].dot(v[j])) > _TOLERANCE:
            raise ValueError("transform %r: the axes %s and %s are not perpendicular" % (card, label(i), label(j)))
    if len(order) == 1:
        # one axis: the next is the main axis least aligned with it, made perpendicular
        j = order[0]
        a = v[j] / numpy.linalg.norm(v[j])
        guess = numpy.eye(3)[int(numpy.argmin(numpy.abs(a)))]
        nxt = guess - guess.dot(a) * a
        v[(j + 1) % 3] = nxt / numpy.linalg.norm(nxt)
        order = sorted(v)
    # Gram-Schmidt in the order of the axes, the missing (or third) one by the
    # cross product of the other two in cyclic order
    first, second = (order[0], order[1]) if order[:2] != [0, 2] else (2, 0)
    a = v[first] / numpy.linalg.norm(v[first])
    c = v[second] - v[second].dot(a) * a
    c /= numpy.linalg.norm(c)
    third = 3 - first - second
    z = numpy.cross(a, c)
    if third in v:
        if abs(abs(v[third].dot(z)) - 1.0) > _TOLERANCE:
            raise ValueError("transform %r: the axes %s and %s are not perpendicular"
                             % (card, label(first), label(third)))
        if v[third].dot(z) < 0:
            z = -z  # a left-handed matrix: a reflection
    return {first: a, second: c, third: z}
