"""The attributes of `mesh.Tally` as a value: checked keywords for its
constructor, equality, the state that pickles, and the arithmetic operators.

The Tally type (mesh/tally.cpp) calls these functions; they hold what needs
numpy, so that the compiled type stays a plain holder of its fields.

    mesh.Tally(number=14, geometry="xyz",
               edges={"x": [0, 1, 2], "y": [0, 1], "z": [0, 1], "e": [0, 20]},
               result=r, error=e)          # r, e: float64 (1, 1, 2, 1, 1)

Defaults: particle "unknown", comment, probid and title "", nps 0,
kinds {"e": "energy", "T": "time"}, labels {}, totals "", layout "col",
extra {}, the rest None (transform: the analysis.Transform of the mesh's
TR card, which mesh.read(..., input=DECK) sets). number, geometry and edges
are required.
"""
from __future__ import absolute_import, division

import numbers

import numpy

# The attributes, in the order of the type's fields.
NAMES = ("number", "particle", "comment", "probid", "title", "nps", "geometry", "origin", "axis", "vec",
         "edges", "result", "error", "volume", "layout", "cells", "totals", "kinds", "labels", "extra",
         "transform")
REQUIRED = ("number", "geometry", "edges")
GEOMETRIES = {"xyz": "xyz", "rzt": "rzt"}
LAYOUTS = ("col", "cf", "ij", "ik", "jk", "cuv", "srcimp")
TOTALS = ("", "e", "T", "eT")
DEFAULT_KINDS = (("e", "energy"), ("T", "time"))

try:
    _TEXT = (str, unicode)  # noqa: F821 (Python 2)
except NameError:
    _TEXT = (str,)


def _defaults():
    return {"particle": "unknown", "comment": "", "probid": "", "title": "", "nps": 0,
            "origin": None, "axis": None, "vec": None, "result": None, "error": None, "volume": None,
            "layout": "col", "cells": None, "totals": "", "kinds": dict(DEFAULT_KINDS), "labels": {},
            "extra": {}, "transform": None}


def _text(name, value):
    if not isinstance(value, _TEXT):
        raise TypeError("%s: expected a str, not %s" % (name, type(value).__name__))
    return value


def _integer(name, value):
    if isinstance(value, bool) or not isinstance(value, (numbers.Integral, numpy.integer)):
        if isinstance(value, (float, numpy.floating)) and float(value).is_integer():
            return int(value)
        raise TypeError("%s: expected an int, not %r" % (name, value))
    return int(value)


def _vector(name, value):
    if value is None:
        return None
    a = numpy.array(value, dtype=numpy.float64)
    if a.shape != (3,):
        raise ValueError("%s: expected 3 numbers, got an array of shape %s" % (name, a.shape))
    return a


def _float_array(name, value, ndim=None):
    try:
        a = numpy.ascontiguousarray(value, dtype=numpy.float64)
    except (TypeError, ValueError) as e:
        raise ValueError("%s: not an array of numbers (%s)" % (name, e))
    if ndim is not None and a.ndim != ndim:
        raise ValueError("%s: expected a %d-dimensional array, got shape %s" % (name, ndim, a.shape))
    return a


def spatial_letters(geometry):
    return "xyz" if geometry == "xyz" else "rzt"


def group_count(edges, labels, totals, letter):
    """The length of the leading axis `letter` ("e" or "T") of the arrays."""
    if letter in labels:
        return len(labels[letter])
    if letter in edges:
        return max(len(edges[letter]) - 1, 0) + (1 if letter in totals else 0)
    return 1


def array_shape(geometry, edges, labels, totals):
    """(ne, nt, n1, n2, n3) of result and error for these bins."""
    spatial = tuple(len(edges[c]) - 1 for c in spatial_letters(geometry))
    return (group_count(edges, labels, totals, "e"), group_count(edges, labels, totals, "T")) + spatial


def checked(kwargs):
    """All attributes of a Tally from the constructor's keywords: each
    converted (arrays to float64, C order; origin, axis, vec to 3 numbers),
    the defaults filled in, the shapes checked against the bins.
    TypeError for an unknown or missing keyword, or a value of the wrong
    type; ValueError naming the attribute whose value does not fit."""
    unknown = sorted(k for k in kwargs if k not in NAMES)
    if unknown:
        raise TypeError("Tally() got unexpected keyword argument%s %s (the attributes are %s)"
                        % ("s" if len(unknown) > 1 else "", ", ".join(repr(k) for k in unknown), ", ".join(NAMES)))
    missing = [k for k in REQUIRED if kwargs.get(k) is None]
    if missing:
        raise TypeError("Tally() needs the keyword argument%s %s" % ("s" if len(missing) > 1 else "",
                                                                      ", ".join(repr(k) for k in missing)))
    f = _defaults()
    # kinds, labels and extra given as None take their defaults (the signature's None)
    f.update((k, v) for k, v in kwargs.items() if not (v is None and k in ("kinds", "labels", "extra")))

    f["number"] = _integer("number", f["number"])
    f["nps"] = _integer("nps", f["nps"])
    if f["nps"] < 0:
        raise ValueError("nps: must not be negative (got %d)" % f["nps"])
    for name in ("particle", "comment", "probid", "title", "geometry", "layout", "totals"):
        _text(name, f[name])
    if f["geometry"] not in GEOMETRIES:
        raise ValueError("geometry: expected 'xyz' or 'rzt', not %r" % (f["geometry"],))
    if f["layout"] not in LAYOUTS:
        raise ValueError("layout: expected one of %s, not %r" % (", ".join(LAYOUTS), f["layout"]))
    if f["totals"] not in TOTALS:
        raise ValueError("totals: expected '', 'e', 'T' or 'eT', not %r" % (f["totals"],))
    cylinder = f["geometry"] == "rzt"
    for name in ("origin", "axis", "vec"):
        f[name] = _vector(name, f[name])
        if f[name] is not None and not cylinder:
            raise ValueError("%s: only a cylindrical ('rzt') mesh has one" % name)

    f["edges"] = _edges(f["edges"], f["geometry"])
    f["kinds"] = _kinds(f["kinds"])
    f["labels"] = _labels(f["labels"])
    if not isinstance(f["extra"], dict):
        raise TypeError("extra: expected a dict, not %s" % type(f["extra"]).__name__)
    if f["transform"] is not None:
        from .transform import Transform
        if not isinstance(f["transform"], Transform):
            raise TypeError("transform: expected an analysis.Transform or None, not %s"
                            % type(f["transform"]).__name__)

    shape = array_shape(f["geometry"], f["edges"], f["labels"], f["totals"])
    for name in ("result", "error"):
        if f[name] is not None:
            f[name] = _float_array(name, f[name])
            if f[name].shape != shape:
                raise ValueError("%s: shape %s does not match the bins (ne, nt, n1, n2, n3) = %s"
                                 % (name, f[name].shape, shape))
    if (f["result"] is None) != (f["error"] is None):
        raise ValueError("%s: missing (%s is given; a tally has both or neither)"
                         % (("error", "result") if f["error"] is None else ("result", "error")))
    if f["volume"] is not None:
        f["volume"] = _float_array("volume", f["volume"])
        if f["volume"].shape != shape[2:]:
            raise ValueError("volume: shape %s does not match the spatial bins %s" % (f["volume"].shape, shape[2:]))
    if f["cells"] is not None:
        f["cells"] = _cells(f["cells"])
    return f


def _edges(edges, geometry):
    if not isinstance(edges, dict):
        raise TypeError("edges: expected a dict of axis letter -> boundaries, not %s" % type(edges).__name__)
    letters = spatial_letters(geometry)
    missing = [c for c in letters if c not in edges]
    if missing:
        raise ValueError("edges: a %r mesh needs the boundaries of %s" % (geometry, ", ".join(repr(c) for c in missing)))
    allowed = letters + "eT"
    out = {}
    for letter, values in edges.items():
        if letter not in allowed:
            raise ValueError("edges: unknown axis %r for a %r mesh (expected %s)"
                             % (letter, geometry, ", ".join(repr(c) for c in allowed)))
        a = _float_array("edges[%r]" % letter, values, ndim=1)
        if len(a) < (2 if letter in letters else 1):
            raise ValueError("edges[%r]: %d boundaries; an axis needs at least 2" % (letter, len(a)))
        out[letter] = a
    return out


def _kinds(kinds):
    if not isinstance(kinds, dict):
        raise TypeError("kinds: expected a dict, not %s" % type(kinds).__name__)
    out = dict(DEFAULT_KINDS)
    for letter, word in kinds.items():
        if letter not in ("e", "T"):
            raise ValueError("kinds: keys are 'e' and 'T', not %r" % (letter,))
        out[letter] = _text("kinds[%r]" % letter, word)
    return out


def _labels(labels):
    if not isinstance(labels, dict):
        raise TypeError("labels: expected a dict, not %s" % type(labels).__name__)
    out = {}
    for letter, values in labels.items():
        if letter not in ("e", "T"):
            raise ValueError("labels: keys are 'e' and 'T', not %r" % (letter,))
        out[letter] = tuple(_text("labels[%r]" % letter, v) for v in values)
    return out


def _cells(cells):
    if not isinstance(cells, dict):
        raise TypeError("cells: expected a dict of 1-D arrays, not %s" % type(cells).__name__)
    out = {}
    rows = None
    for key, values in cells.items():
        a = numpy.asarray(values)
        if a.ndim != 1:
            raise ValueError("cells[%r]: expected a 1-D array, got shape %s" % (key, a.shape))
        if rows is not None and len(a) != rows:
            raise ValueError("cells[%r]: %d rows, the other columns have %d" % (key, len(a), rows))
        rows = len(a)
        out[key] = a
    return out


# ---------------------------------------------------------------- as a value

def state(tally):
    """Every attribute of a tally, by name (the defaults for those an object
    with the attributes of a Tally lacks)."""
    defaults = _defaults()
    return dict((name, getattr(tally, name, defaults.get(name))) for name in NAMES)


def as_tally(t):
    """t itself when it is a mesh.Tally, else a Tally of its attributes (an
    object with those of a Tally, as export.source's RecordTally; the arrays
    are shared). Each analysis function takes its tallies through this."""
    from kuvo_splitters.meshtal import mesh
    if isinstance(t, mesh.Tally):
        return t
    from . import datasets
    if datasets.is_dataset(t):
        # a Dataset of to_xarray, merge or open_dataset: its tally (computed
        # here; a Dataset of several runs is refused, naming what to do)
        return datasets.from_xarray(t)
    missing = [name for name in REQUIRED if getattr(t, name, None) is None]
    if missing:
        raise TypeError("expected a mesh.Tally (or an object with its attributes), not %s (no %s)"
                        % (type(t).__name__, ", ".join(missing)))
    f = state(t)
    if f["vec"] is not None and numpy.size(f["vec"]) == 0:
        f["vec"] = None   # the object reader's empty VEC
    return mesh.Tally(**f)


def rebuild(fields):
    """The Tally that pickle keeps as its state (see Tally.__reduce__)."""
    from kuvo_splitters.meshtal import mesh
    return mesh.Tally(**fields)


def same(a, b):
    """Values equal as the attributes of two tallies are compared: arrays by
    shape and value (NaN equal to NaN, the dtype not compared), dicts by
    their keys and values, sequences item by item, the rest by ==."""
    if isinstance(a, numpy.ndarray) or isinstance(b, numpy.ndarray):
        if a is None or b is None:
            return False
        x, y = numpy.asarray(a), numpy.asarray(b)
        if x.shape != y.shape:
            return False
        if x.dtype.kind in "fc" or y.dtype.kind in "fc":
            return bool(numpy.all((x == y) | (numpy.isnan(x) & numpy.isnan(y))))
        return bool(numpy.all(x == y))
    if isinstance(a, dict) or isinstance(b, dict):
        if not (isinstance(a, dict) and isinstance(b, dict)) or set(a) != set(b):
            return False
        return all(same(a[k], b[k]) for k in a)
    if isinstance(a, (tuple, list)) and isinstance(b, (tuple, list)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and isinstance(b, float) and a != a and b != b:
        return True
    return bool(a == b)


def equal(a, b):
    """True when every attribute of the two tallies is equal (see `same`)."""
    return all(same(getattr(a, name), getattr(b, name)) for name in NAMES)


# ---------------------------------------------------------------- operators

def _is_scalar(k):
    """A real number: Python's, numpy's scalars, or a 0-d numpy array of numbers."""
    if isinstance(k, numpy.ndarray):
        return k.ndim == 0 and k.dtype.kind in "iuf"
    return isinstance(k, (numbers.Real, numpy.number)) and not isinstance(k, (bool, numpy.bool_)) \
        and numpy.ndim(k) == 0


def _is_zero(k):
    return _is_scalar(k) and float(k) == 0.0


def operate(op, a, b):
    """The Tally's arithmetic: t + u, t - u (analysis.add, subtract), t * u
    (analysis.multiply), t * k, k * t (analysis.scale), t / u
    (analysis.ratio), t / k (scale by 1 / k), and 0 + t, t + 0 (t itself, so
    that sum() of tallies, which starts from 0, is their analysis.add).
    NotImplemented for any other pairing (a TypeError for the user)."""
    from . import arithmetic
    from kuvo_splitters.meshtal import mesh
    a_is = isinstance(a, mesh.Tally)
    b_is = isinstance(b, mesh.Tally)
    if op == "add" and a_is and b_is:
        return arithmetic.add(a, b)
    if op == "add" and (a_is and _is_zero(b) or b_is and _is_zero(a)):
        return a if a_is else b
    if op == "subtract" and a_is and b_is:
        return arithmetic.subtract(a, b)
    if op == "multiply":
        if a_is and b_is:
            return arithmetic.multiply(a, b)
        if a_is and _is_scalar(b):
            return arithmetic.scale(a, b)
        if b_is and _is_scalar(a):
            return arithmetic.scale(b, a)
    if op == "divide" and a_is:
        if b_is:
            return arithmetic.ratio(a, b)
        if _is_scalar(b):
            return arithmetic.scale(a, 1.0 / float(b))
    if op == "negative":
        return arithmetic.scale(a, -1.0)
    return NotImplemented
