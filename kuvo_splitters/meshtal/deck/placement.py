"""A meshtal file's tallies placed by the deck that made them.

A meshtal file prints its bin boundaries to 2 decimals (theta to 3), and the
cylinder's origin, axis and VEC, the energies and the times to 3 significant
digits; it never prints the TR card that placed a mesh. The deck's FMESH
card has every boundary exactly. mesh.read(path, input=deck) hands each
tally to `place`, which

  - finds the tally's card (by number) and checks that the card's geometry,
    bin counts, boundaries, origin, axis and VEC give what the file printed,
    to the digits it printed;
  - where they agree, gives the tally the card's values (the boundaries as
    fmesh.fine_bounds forms them), its `transform` from the card's TR= (None
    without), and extra["energy_weighted"] (True for *FMESH);
  - where they do not (the deck did not make this file), leaves the tally as
    the file gave it, with a FormatWarning naming both values.

The file may print a cylinder's AXS and VEC as the card gave them or
normalized (VEC perhaps made perpendicular to AXS): each form is tried, and
the tally keeps the card's exact value in the form that matched.
"""
from __future__ import absolute_import, division

import copy
import math
import warnings

import numpy

from kuvo_splitters.meshtal.errors import FormatWarning

# Half a unit of the last printed digit (and a little for the binary
# rounding of the printed decimal): a boundary printed "%.2f" (theta "%.3f").
_FIXED_DECIMALS = {"x": 2, "y": 2, "z": 2, "r": 2, "t": 3}
_SIGNIFICANT = 3   # "%.2E": origin, axis, vec, energies, times
_SLACK = 1e-9


def fixed_tolerance(letter):
    return 0.5 * 10.0 ** -_FIXED_DECIMALS[letter] * (1.0 + _SLACK)


def agrees_significant(exact, printed):
    """Whether `exact` prints as `printed` to 3 significant digits."""
    exact, printed = float(exact), float(printed)
    if printed == 0.0:
        return abs(exact) < 0.5e-99
    e = math.floor(math.log10(abs(printed)))
    return abs(exact - printed) <= 0.5 * 10.0 ** (e - _SIGNIFICANT + 1) * (1.0 + _SLACK)


def agrees_fixed(exact, printed, letter):
    return abs(float(exact) - float(printed)) <= fixed_tolerance(letter) + _SLACK * abs(float(printed))


class Mismatch(Exception):
    pass


def placement(deck, display=None):
    """The callable mesh.read applies to each tally when given input=deck:
    tally -> the tally placed (see the module's notes). deck: a Deck or the
    path of an input file (read here, once)."""
    from . import reading
    if not hasattr(deck, "fmesh"):
        deck = reading.read(deck)
    name = display if display is not None else "?"

    def place(tally):
        return place_tally(tally, deck, name)
    return place


def place_tally(tally, deck, display="?"):
    """One tally placed by `deck` (see the module's notes)."""
    try:
        from kuvo_splitters.meshtal import mesh
    except ImportError:
        mesh = None
    card = deck.fmesh.get(tally.number)
    if card is None:
        _warn(display, tally, "the deck %s has no FMESH%d card: the tally is left as the file gives it"
              % (deck.path, tally.number))
        return tally
    try:
        update = _checked(tally, card, deck.transforms.get(card.tr))
    except Mismatch as e:
        _warn(display, tally, "the deck %s does not fit (%s, line %d): %s; the tally is left as the file gives it"
              % (deck.path, card.path, card.line, e))
        return tally
    extra = dict(getattr(tally, "extra", None) or {})
    extra["energy_weighted"] = card.energy_weighted
    update["extra"] = extra
    update["transform"] = deck.transforms[card.tr] if card.tr is not None else None
    if mesh is None or not isinstance(tally, mesh.Tally):
        # an object with a Tally's attributes (the object reader's, when the
        # compiled reader is not built): a copy with the card's
        placed = copy.copy(tally)
        for name, value in update.items():
            setattr(placed, name, value)
        return placed
    f = tally._state()
    f.update(update)
    return mesh.Tally(**f)


def _warn(display, tally, what):
    warnings.warn('"%s": tally %s: %s' % (display, tally.number, what), FormatWarning, stacklevel=3)


def _checked(tally, card, transform=None):
    """The attributes the card gives the tally, after checking them against
    the file's; Mismatch naming both values where they differ."""
    geometry = card.geometry
    if tally.geometry != geometry:
        raise Mismatch("the file's mesh is %r, the card's GEOM %r" % (tally.geometry, geometry))
    exact = card.edges()
    edges = dict(tally.edges)
    for letter in card.letters() + "eT":
        if letter not in exact:
            continue
        mine = exact[letter]
        printed = tally.edges.get(letter)
        if printed is None:
            if letter in (tally.labels or {}):
                continue  # a derived code's list axis: nothing to compare
            raise Mismatch("the card gives %s bins, the file none" % _axis_name(letter))
        printed = numpy.asarray(printed)
        if len(printed) != len(mine):
            raise Mismatch("%s: %d boundaries from the card, %d in the file"
                           % (_axis_name(letter), len(mine), len(printed)))
        for k, (a, b) in enumerate(zip(mine, printed)):
            good = agrees_fixed(a, b, letter) if letter in _FIXED_DECIMALS else agrees_significant(a, b)
            if not good:
                raise Mismatch("%s boundary %d is %r from the card, %r in the file"
                               % (_axis_name(letter), k, float(a), float(b)))
        edges[letter] = mine
    update = {"edges": edges}
    if geometry == "rzt":
        origin = numpy.array(card.placed_origin, dtype=numpy.float64)
        axis = numpy.array(card.placed_axis, dtype=numpy.float64)
        unit_axis = axis / numpy.linalg.norm(axis)
        vec = numpy.array(card.placed_vec, dtype=numpy.float64)
        perp = vec - vec.dot(unit_axis) * unit_axis
        vecs = [vec, vec / numpy.linalg.norm(vec), perp / max(numpy.linalg.norm(perp), 1e-300)]
        update["origin"] = _vector_agrees("ORIGIN", [origin], tally.origin, transform, True)
        update["axis"] = _vector_agrees("AXS", [axis, unit_axis], tally.axis, transform)
        if card.vec is None and card.vec_parallel():
            pass   # no VEC and an axis along x: theta = 0 is the file's (or the frame's guess)
        elif tally.vec is None:
            update["vec"] = vec     # an MCNP 5 file prints no VEC
        else:
            update["vec"] = _vector_agrees("VEC", vecs, tally.vec, transform)
    return update


def _vector_agrees(what, forms, printed, transform=None, point=False):
    """The first of `forms` (the card's vector as given, then normalized
    ...) that prints as `printed`, or whose image in the problem's frame
    by the mesh's TR card does (a file that prints the placed cylinder);
    the form itself (in the mesh's frame) is returned. Mismatch otherwise."""
    if printed is None:
        return forms[0]
    candidates = [(v, v) for v in forms]
    if transform is not None:
        move = transform.to_main if point else transform.direction_to_main
        candidates += [(move(v), v) for v in forms]
    for shown, kept in candidates:
        if all(agrees_significant(a, b) for a, b in zip(shown, printed)):
            return kept
    raise Mismatch("%s is %s from the card, %s in the file" % (what, _show(forms[0]), _show(printed)))


def _show(v):
    return "(%s)" % ", ".join("%r" % float(c) for c in v)


def _axis_name(letter):
    return {"x": "X", "y": "Y", "z": "Z", "r": "R", "t": "theta", "e": "energy", "T": "time"}[letter]
