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

Fewer entries are completed as MCNP does: no rotation entries give the
identity; six (x' and y') give z' = x' cross y'; three (x' alone) give y'
and z' perpendicular to it (MCNP chooses them arbitrarily; here y' is the
main axis least aligned with x', made perpendicular, and z' = x' cross y').
Missing displacement entries are 0. MCNP's five-entry form is not taken
(ValueError). The rotation must be orthonormal to within 1e-3, as MCNP
requires; it is then made exactly orthonormal (Gram-Schmidt, in the order
x', y', z').
"""
import math
import re

import numpy

# The card's name: TRn or *TRn, the number glued to the name as MCNP reads
# it ("tr 0 0 5" is a card of no number whose first entry is 0).
_CARD_NAME = re.compile(r"^\s*(\*?)tr\d*(?=[\s,]|$)", re.IGNORECASE)
_TOLERANCE = 1e-3


class Transform(object):
    """A rigid transformation from a mesh's own frame into the problem's frame."""

    def __init__(self, origin=(0.0, 0.0, 0.0), rotation=None):
        """origin: the mesh frame's origin in the problem frame; rotation: the 3x3 matrix
        whose columns are the mesh frame's axes in the problem frame (identity when None)."""
        self.origin = numpy.array(origin, dtype=numpy.float64).reshape(3)
        self.rotation = numpy.eye(3) if rotation is None else numpy.array(rotation, dtype=numpy.float64).reshape(3, 3)

    @classmethod
    def from_card(cls, card, degrees=False):
        """A Transform from a TR card: a string ("TR1 0 0 5 ...", "*tr2 ...", or the numbers
        alone) or a sequence of numbers (angles in degrees when degrees=True, as *TR).
        A Transform is returned as it is; None gives None."""
        if card is None or isinstance(card, Transform):
            return card
        if isinstance(card, (str, type(u""))):
            text = card.strip()
            name = _CARD_NAME.match(text)
            if name:
                degrees = degrees or bool(name.group(1))
                text = text[name.end():]
            try:
                values = [float(v) for v in text.replace(",", " ").split()]
            except ValueError:
                raise ValueError("transform %r: expected numbers after the card name" % (card,))
        else:
            values = [float(v) for v in card]
        return cls._from_entries(values, degrees, card)

    @classmethod
    def _from_entries(cls, values, degrees, card):
        n = len(values)
        if n > 13:
            raise ValueError("transform %r: %d entries, a TR card has at most 13" % (card, n))
        m = 1.0
        if n in (4, 7, 10, 13):
            m = values[-1]
            values = values[:-1]
            if m not in (1.0, -1.0):
                raise ValueError("transform %r: the last entry m must be 1 or -1 (got %g)" % (card, m))
        origin = (values[:3] + [0.0] * 3)[:3]
        b = values[3:]
        if len(b) not in (0, 3, 6, 9):
            raise ValueError("transform %r: %d rotation entries; give 0, 3, 6 or 9 "
                             "(the five-entry form is not taken)" % (card, len(b)))
        if degrees:
            b = [math.cos(math.radians(v)) for v in b]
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


def _complete(b, card):
    if not b:
        return numpy.eye(3)
    v = [numpy.array(b[k:k + 3], dtype=numpy.float64) for k in range(0, len(b), 3)]
    for k, vec in enumerate(v):
        if abs(numpy.linalg.norm(vec) - 1.0) > _TOLERANCE:
            raise ValueError("transform %r: the axis %s' = %s is not a unit vector"
                             % (card, "xyz"[k], " ".join("%g" % c for c in vec)))
    if len(v) == 1:
        x = v[0] / numpy.linalg.norm(v[0])
        guess = numpy.eye(3)[int(numpy.argmin(numpy.abs(x)))]
        y = guess - guess.dot(x) * x
        v.append(y / numpy.linalg.norm(y))
    for k in range(len(v)):
        for j in range(k):
            if abs(v[k].dot(v[j])) > _TOLERANCE:
                raise ValueError("transform %r: the axes %s' and %s' are not perpendicular"
                                 % (card, "xyz"[j], "xyz"[k]))
    x = v[0] / numpy.linalg.norm(v[0])
    y = v[1] - v[1].dot(x) * x
    y /= numpy.linalg.norm(y)
    z = numpy.cross(x, y)
    if len(v) == 3:
        if v[2].dot(z) < 0:
            raise ValueError("transform %r: the axes x', y', z' form a left-handed frame" % (card,))
    return numpy.column_stack([x, y, z])
