"""TRn and *TRn cards as MCNP takes them, into analysis.Transform objects.

    TRn  o1 o2 o3  B1 ... B9  m        (*TRn: B1..B9 as angles in degrees)

B1 B2 B3 are the cosines of the auxiliary x' axis against the main x, y, z
(x' written in the main frame), B4..B6 those of y', B7..B9 those of z'. Seen
as a grid of three rows, a row is an auxiliary axis in main coordinates and a
column a main axis in auxiliary ones; the Transform's rotation (columns: the
auxiliary axes in the main frame) is the grid transposed. With m = 1 (the
default) o is the auxiliary origin in the main frame, main = o + R aux; with
m = -1 it is the main origin in the auxiliary frame, main = R (aux - o).

Which entries are given (J jumps an entry, a short card leaves the last ones
out) picks the form, as MCNP's manual lists them:

  nine      the whole grid; the only form that may be left-handed (a
            reflection), and it is taken as it is;
  six       two rows or two columns; the third by the cross product;
  five      one row and one column, sharing an element that must be less
            than 1 in size; the other four follow from the grid being a
            rotation (each element of a rotation is its own cofactor, which
            leaves one solution);
  three     one row or one column. MCNP completes the frame "in some
            arbitrary way" its manual does not give; here the next axis is
            the main (or auxiliary) axis least aligned with the given one,
            made perpendicular to it (the first such on a tie), and the third
            their cross product. A TransformWarning says that the mesh's turn
            about the given axis is a guess;
  none      the identity.

Cosines given to a few decimals are tidied as MCNP tidies them: vectors
whose entries are all 0 or +-1 are kept as they are, the others made
orthonormal to them (Gram-Schmidt, exact vectors first, then in card order),
the last one by the cross product with the card's handedness. A tidying of
more than about 0.001 radian gets a TransformWarning, never a refusal; a
grid that cannot be a frame (a zero or a repeated vector) is a FormatError.
*TR angles of 0, 90, 180 and 270 degrees give exact cosines.
"""
from __future__ import absolute_import, division

import math
import warnings

import numpy

from .errors import FormatError, TransformWarning
from .syntax import JUMPED

# MCNP warns when it moves a vector by more than about this many radians.
TIDY_WARNING = 1e-3
_EXACT_COSINES = {0.0: 1.0, 90.0: 0.0, 180.0: -1.0, 270.0: 0.0, 360.0: 1.0, -90.0: 0.0, -180.0: -1.0}


def _cos_degrees(v):
    if v in _EXACT_COSINES:
        return _EXACT_COSINES[v]
    return math.cos(math.radians(v))


def from_entries(entries, degrees, card):
    """(Transform, notes) from the expanded entries of a TR card (JUMPED for
    a jumped entry). `card` (a syntax.Card) names the card in errors."""
    from kuvo_splitters.meshtal.analysis.transform import Transform
    if len(entries) > 13:
        raise _error(card, "%d entries; a TR card has at most 13 (3 of displacement, 9 of rotation, m)"
                     % len(entries))
    e = list(entries) + [JUMPED] * (13 - len(entries))
    origin = numpy.array([0.0 if v is JUMPED else v for v in e[:3]])
    m = 1.0 if e[12] is JUMPED else e[12]
    if m not in (1.0, -1.0):
        raise _error(card, "the last entry m must be 1 or -1 (got %r)" % m)
    grid = [None if v is JUMPED else (_cos_degrees(v) if degrees else v) for v in e[3:12]]
    if degrees:
        for v in e[3:12]:
            if v is not JUMPED and not -360.0 <= v <= 360.0:
                raise _error(card, "an angle of %r degrees" % v)
    g = complete(grid, card)
    rotation = g.T
    if m == -1.0:
        origin = -rotation.dot(origin)
    t = Transform(origin, rotation)
    return t, m


def _error(card, what):
    return FormatError("%s: %s (card: %s %s)" % (card.where(), what, card.name, card.text), card.path, card.line)


def _warn(card, what):
    warnings.warn("%s: %s %s" % (card.where(), card.name, what), TransformWarning, stacklevel=4)


def complete(grid, card):
    """The 3x3 grid (rows: the auxiliary axes in the main frame) of nine
    cosines, None where not given, completed and tidied as the module's
    notes tell."""
    given = [[grid[3 * i + j] is not None for j in range(3)] for i in range(3)]
    count = sum(sum(r) for r in given)
    rows = [i for i in range(3) if all(given[i])]
    cols = [j for j in range(3) if all(given[i][j] for i in range(3))]
    a = numpy.array([[0.0 if v is None else v for v in grid[3 * i:3 * i + 3]] for i in range(3)])
    if count == 0:
        return numpy.eye(3)
    if count == 9:
        return _tidy(a, [0, 1, 2], card, keep_handedness=True)
    if count == 6 and len(rows) == 2:
        return _from_two(a, rows, card)
    if count == 6 and len(cols) == 2:
        return _from_two(a.T, cols, card).T
    if count == 5 and len(rows) == 1 and len(cols) == 1:
        return _from_row_and_column(a, rows[0], cols[0], card)
    if count == 3 and len(rows) == 1:
        return _from_one(a, rows[0], card, "x'y'z'"[2 * rows[0]:2 * rows[0] + 2] + " (a row)")
    if count == 3 and len(cols) == 1:
        return _from_one(a.T, cols[0], card, "xyz"[cols[0]] + " in the auxiliary frame (a column)").T
    raise _error(card, "%d rotation entries in a pattern MCNP does not take (give all nine, two rows or two "
                       "columns, one row and one column, one row or one column, or none)" % count)


def _is_exact(v):
    return all(c in (0.0, 1.0, -1.0) for c in v) and abs(sum(c * c for c in v) - 1.0) == 0.0


def _tidy(a, order, card, keep_handedness):
    """Rows `order` of `a` (each given) made orthonormal, exact rows first;
    the last row by the cross product, with the handedness of `a` when
    keep_handedness (else right-handed)."""
    order = sorted(order, key=lambda i: (not _is_exact(a[i]), order.index(i)))
    det = numpy.linalg.det(a) if keep_handedness else 1.0
    if keep_handedness and abs(det) < 1e-6:
        raise _error(card, "the nine cosines do not make a frame (their vectors lie in one plane)")
    out = numpy.zeros((3, 3))
    done = []
    for i in order[:2]:
        v = a[i].copy()
        n = numpy.linalg.norm(v)
        if n < 1e-6:
            raise _error(card, "the vector %s is zero" % _name(i))
        v /= n
        for j in done:
            v -= v.dot(out[j]) * out[j]
        r = numpy.linalg.norm(v)
        if r < 1e-6:
            raise _error(card, "the vectors %s and %s are parallel" % (_name(done[0]), _name(i)))
        out[i] = v / r
        done.append(i)
    last = [k for k in range(3) if k not in done][0]
    # rows cyclic (0 1 2, 1 2 0, 2 0 1): row k = row i x row j
    i, j = (last + 1) % 3, (last + 2) % 3
    out[last] = numpy.cross(out[i], out[j]) * (1.0 if det > 0 else -1.0)
    moved = max(_moved(a[k], out[k]) for k in order)
    if moved > TIDY_WARNING:
        _warn(card, "has cosines %.3g radian away from a frame; MCNP tidies them, as taken here" % moved)
    return out


def _moved(given, tidied):
    """How far a tidied vector lies from the one given: the angle between
    them, or the given length's departure from 1 where that is larger."""
    n = numpy.linalg.norm(given)
    angle = math.acos(max(-1.0, min(1.0, given.dot(tidied) / n)))
    return max(angle, abs(n - 1.0))


def _name(i):
    return "xyz"[i] + "'"


def _from_two(a, rows, card):
    return _tidy(a, rows, card, keep_handedness=False)


def _from_row_and_column(a, r, c, card):
    s = a[r, c]
    if not abs(s) < 1.0:
        raise _error(card, "the element shared by the row and the column given must be less than 1 in size (got %r)"
                     % s)
    # cyclic renumbering of rows and columns puts the shared element first,
    # leaving the handedness as it is
    ri = [(r + k) % 3 for k in range(3)]
    ci = [(c + k) % 3 for k in range(3)]
    b = a[numpy.ix_(ri, ci)]
    u = b[0] / numpy.linalg.norm(b[0])
    v = b[:, 0] / numpy.linalg.norm(b[:, 0])
    s = 0.5 * (u[0] + v[0])
    ra, rb = u[1], u[2]
    p, q = v[1], v[2]
    d = 1.0 - s * s
    g = numpy.array([[s, ra, rb],
                     [p, -(s * ra * p + rb * q) / d, (ra * q - s * rb * p) / d],
                     [q, (rb * p - s * ra * q) / d, -(ra * p + s * rb * q) / d]])
    out = numpy.zeros((3, 3))
    out[numpy.ix_(ri, ci)] = g
    tidy = _tidy(out, [r, (r + 1) % 3], card, keep_handedness=False)
    moved = numpy.abs(tidy[:, c] - out[:, c] / numpy.linalg.norm(out[:, c])).max()
    if moved > TIDY_WARNING:
        _warn(card, "has a row and a column %.3g apart from one frame; MCNP tidies them so, as taken here" % moved)
    return tidy


def _from_one(a, i, card, what):
    v = a[i] / numpy.linalg.norm(a[i]) if numpy.linalg.norm(a[i]) > 1e-6 else None
    if v is None:
        raise _error(card, "the vector %s is zero" % _name(i))
    if abs(numpy.linalg.norm(a[i]) - 1.0) > TIDY_WARNING:
        _warn(card, "has a vector of length %.6g; MCNP normalizes it, as taken here" % numpy.linalg.norm(a[i]))
    k = int(numpy.argmin(numpy.abs(v)))
    e = numpy.eye(3)[k]
    nxt = e - e.dot(v) * v
    nxt /= numpy.linalg.norm(nxt)
    out = numpy.zeros((3, 3))
    out[i] = v
    out[(i + 1) % 3] = nxt
    out[(i + 2) % 3] = numpy.cross(v, nxt)
    _warn(card, "gives one vector only (%s): the frame is completed about it by a choice of this reader, "
                "MCNP's own is not documented, so the mesh's turn about that axis is a guess" % what)
    return out
