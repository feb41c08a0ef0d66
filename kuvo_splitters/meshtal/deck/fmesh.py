"""FMESH cards (and the DE, DF and FC cards of a mesh tally) as MCNP reads
them, and the fine boundaries MCNP forms from them.

    [*]FMESHn:p  GEOM=xyz|rec|rzt|cyl  ORIGIN=x y z  AXS=x y z  VEC=x y z
                 IMESH=c1 c2 ...  IINTS=n1 n2 ...   (likewise J, K, E and T)
                 ENORM= TNORM= FACTOR= OUT= TR= INC= TYPE= KCLEAR= TALLY=

The leading "*" makes the tally energy times weight (MeV/cm^2) instead of
flux. Each coarse value is the upper boundary of a coarse interval, which
holds INTS fine bins of equal width (default 1): interval k runs from
c(k-1) to c(k), with c(0) the origin's coordinate on a Cartesian axis, 0 for
the cylinder's r, z (measured from ORIGIN along AXS) and theta (in
revolutions, from VEC, the last value 1), 0 MeV for energy and -1e36
shakes (MCNP's minus infinity) for time. Its fine boundaries are
c(k-1) + (c(k) - c(k-1)) * m / n for m = 0..n-1, and c(k) itself exactly.

Defaults: GEOM xyz, ORIGIN 0 0 0, AXS 0 0 1, VEC 1 0 0; a cylinder without
KMESH has one theta interval (KMESH=1); without EMESH (TMESH) the energy
(time) bins are MCNP's own, which the file prints.
"""
from __future__ import absolute_import, division

import re

import numpy

from .errors import FormatError
from .syntax import JUMPED, expand

GEOMETRIES = {"xyz": "xyz", "rec": "xyz", "rzt": "rzt", "cyl": "rzt"}
OUT_FORMATS = ("col", "colsci", "cf", "cfsci", "ij", "ik", "jk", "none", "xdmf", "cuv")
TYPES = ("flux", "source")
TALLY_ALGORITHMS = ("hist", "fast_hist", "batch", "rma_batch")
MESHES = ("i", "j", "k", "e", "t")
KEYWORDS = ("geom", "origin", "axs", "vec", "imesh", "iints", "jmesh", "jints", "kmesh", "kints",
            "emesh", "eints", "enorm", "tmesh", "tints", "tnorm", "factor", "out", "tr", "inc", "type",
            "kclear", "tally")
DEFAULT_ORIGIN = (0.0, 0.0, 0.0)
DEFAULT_AXIS = (0.0, 0.0, 1.0)
DEFAULT_VEC = (1.0, 0.0, 0.0)
TIME_LOWEST = -1e36   # MCNP's minus infinity, as the file prints the first time bound

NAME = re.compile(r"^(\*?)fmesh(\d+)(?::(\S+))?$", re.IGNORECASE)


class FMesh(object):
    """One FMESH card as read.

    number, particle ('n', 'p', ...), energy_weighted (True for *FMESH),
    geometry ('xyz' or 'rzt', GEOM's words rec and cyl as these),
    origin, axis, vec (tuples of 3, None where the card leaves them out; the
    properties placed_origin, placed_axis and placed_vec give MCNP's
    default then), coarse {'i', 'j', 'k', 'e', 't': tuple of coarse values or
    None}, ints {same keys: tuple of fine counts or None}, enorm, tnorm
    (bool), factor (float), out (str or None), tr (int or None), inc
    ((low, high), high None for infinite; or None), type ('flux' or
    'source'), kclear (int), tally (str or None), comment (the FC card's
    text, '' without), de, df (DoseCard or None), card (the syntax.Card),
    path and line where it starts."""

    def __init__(self, card):
        self.card, self.path, self.line = card, card.path, card.line
        m = NAME.match(card.name)
        self.energy_weighted = bool(m.group(1))
        self.number = int(m.group(2))
        self.particle = (m.group(3) or "").lower()
        self.geometry = "xyz"
        self.origin = self.axis = self.vec = None
        self.coarse = dict.fromkeys(MESHES)
        self.ints = dict.fromkeys(MESHES)
        self.enorm = self.tnorm = False
        self.factor = 1.0
        self.out = self.tally = None
        self.tr = None
        self.inc = None
        self.type = "flux"
        self.kclear = 0
        self.comment = ""
        self.de = self.df = None
        self.given = []
        self._read(card)

    # ------------------------------------------------------------ reading

    def _fail(self, what):
        c = self.card
        return FormatError("%s: %s (card: %s %s)" % (c.where(), what, c.name, c.text), c.path, c.line)

    def _read(self, card):
        if not self.particle:
            raise self._fail("FMESH needs a particle designator (FMESH%d:n, say)" % self.number)
        if self.number % 10 != 4:
            raise self._fail("a mesh tally number must end in 4, not %d" % self.number)
        groups = []
        for token in card.entries:
            if token.lower() in KEYWORDS:
                groups.append((token.lower(), []))
            elif not groups:
                raise self._fail("%r before any keyword" % token)
            else:
                groups[-1][1].append(token)
        for key, values in groups:
            if key in self.given:
                raise self._fail("%s given twice" % key.upper())
            self.given.append(key)
            getattr(self, "_" + key if key not in MESH_KEYS else "_mesh")(key, values)
        cylinder = self.geometry == "rzt"
        if not cylinder:
            for key in ("axs", "vec"):
                if key in self.given:
                    raise self._fail("%s is for a cylindrical mesh (GEOM=cyl)" % key.upper())
        if cylinder and self.coarse["k"] is None:
            self.coarse["k"] = (1.0,)
        if self.coarse["e"] and self.coarse["e"][0] == 0.0 and len(self.coarse["e"]) > 1:
            # "EMESH 0 1 20": the lowest bound written out, as MCNP's own
            # default "0, E" is; it makes no bin of its own
            self.coarse["e"] = self.coarse["e"][1:]
            if self.ints["e"] is not None and len(self.ints["e"]) == len(self.coarse["e"]) + 1:
                self.ints["e"] = self.ints["e"][1:]
        for axis in MESHES:
            c, n = self.coarse[axis], self.ints[axis]
            if c is None:
                if axis in "ijk":
                    raise self._fail("%sMESH missing: every spatial axis needs its coarse meshes" % axis.upper())
                if n is not None:
                    raise self._fail("%sINTS without %sMESH" % (axis.upper(), axis.upper()))
                continue
            if n is None:
                self.ints[axis] = (1,) * len(c)
            elif len(n) != len(c):
                raise self._fail("%sINTS has %d entries, %sMESH %d: one fine count per coarse mesh"
                                 % (axis.upper(), len(n), axis.upper(), len(c)))
            low = self._lowest(axis)
            previous = low
            for v in c:
                if not v > previous:
                    raise self._fail("%sMESH must increase from %r: %r follows %r"
                                     % (axis.upper(), low, v, previous))
                previous = v
        if cylinder and abs(self.coarse["k"][-1] - 1.0) > 1e-9:
            raise self._fail("the last KMESH of a cylinder must be 1 (theta in revolutions), not %r"
                             % self.coarse["k"][-1])
        if cylinder:
            a = numpy.array(self.placed_axis)
            v = numpy.array(self.placed_vec)
            if not a.dot(a) > 0:
                raise self._fail("AXS has no length")
            if not v.dot(v) > 0:
                raise self._fail("VEC has no length")
            if self.vec is not None and self.vec_parallel():
                raise self._fail("AXS and VEC are parallel: they leave theta = 0 undefined")

    def _numbers(self, key, values, count=None):
        try:
            got = expand(values)
        except ValueError as e:
            raise self._fail("%s: %s" % (key.upper(), e))
        if any(v is JUMPED for v in got):
            raise self._fail("%s: J (jump) has no default to take here" % key.upper())
        if count is not None and len(got) != count:
            raise self._fail("%s takes %d numbers, not %d" % (key.upper(), count, len(got)))
        if not got:
            raise self._fail("%s without a value" % key.upper())
        return tuple(got)

    def _word(self, key, values, choices=None):
        if len(values) != 1:
            raise self._fail("%s takes one word, not %d" % (key.upper(), len(values)))
        w = values[0].lower()
        if choices is not None and w not in choices:
            raise self._fail("%s=%s: expected one of %s" % (key.upper(), values[0], ", ".join(choices)))
        return w

    def _integer(self, key, values):
        (v,) = self._numbers(key, values, 1)
        if v != int(v):
            raise self._fail("%s takes a whole number, not %r" % (key.upper(), v))
        return int(v)

    def _geom(self, key, values):
        self.geometry = GEOMETRIES[self._word(key, values, sorted(GEOMETRIES))]

    def _origin(self, key, values):
        self.origin = self._numbers(key, values, 3)

    def _axs(self, key, values):
        self.axis = self._numbers(key, values, 3)

    def _vec(self, key, values):
        self.vec = self._numbers(key, values, 3)

    def _mesh(self, key, values):
        axis = key[0]
        got = self._numbers(key, values)
        if key.endswith("ints"):
            for v in got:
                if v != int(v) or v < 1:
                    raise self._fail("%s: fine counts are whole numbers of 1 or more, not %r" % (key.upper(), v))
            self.ints[axis] = tuple(int(v) for v in got)
        else:
            self.coarse[axis] = got

    def _enorm(self, key, values):
        self.enorm = self._word(key, values, ("yes", "no")) == "yes"

    def _tnorm(self, key, values):
        self.tnorm = self._word(key, values, ("yes", "no")) == "yes"

    def _factor(self, key, values):
        (self.factor,) = self._numbers(key, values, 1)

    def _out(self, key, values):
        self.out = self._word(key, values, OUT_FORMATS)

    def _tr(self, key, values):
        self.tr = self._integer(key, values)

    def _inc(self, key, values):
        if not 1 <= len(values) <= 2:
            raise self._fail("INC takes a low and a high collision count, or one")
        low = self._integer(key, values[:1])
        high = low
        if len(values) == 2:
            high = None if values[1].lower() == "infinite" else self._integer(key, values[1:])
        self.inc = (low, high)

    def _type(self, key, values):
        self.type = self._word(key, values, TYPES)

    def _kclear(self, key, values):
        self.kclear = self._integer(key, values)

    def _tally(self, key, values):
        self.tally = self._word(key, values, TALLY_ALGORITHMS)

    # ------------------------------------------------------------ geometry

    @property
    def placed_origin(self):
        return self.origin if self.origin is not None else DEFAULT_ORIGIN

    @property
    def placed_axis(self):
        return self.axis if self.axis is not None else DEFAULT_AXIS

    @property
    def placed_vec(self):
        return self.vec if self.vec is not None else DEFAULT_VEC

    def vec_parallel(self):
        """Whether AXS and VEC (as placed) are parallel: for a card without
        VEC, an axis along x (an MCNP 5 input, which had no VEC)."""
        a = numpy.array(self.placed_axis, dtype=numpy.float64)
        v = numpy.array(self.placed_vec, dtype=numpy.float64)
        return numpy.linalg.norm(numpy.cross(a, v)) <= 1e-12 * numpy.linalg.norm(a) * numpy.linalg.norm(v)

    def _lowest(self, axis):
        if axis == "e":
            return 0.0
        if axis == "t":
            return TIME_LOWEST
        if self.geometry == "xyz":
            return float(self.placed_origin["ijk".index(axis)])
        return 0.0

    def letters(self):
        return "xyz" if self.geometry == "xyz" else "rzt"

    def edges(self):
        """The fine boundaries: a dict of float64 arrays, the spatial axes by
        their letters ('x', 'y', 'z' or 'r', 'z', 't'), 'e' and 'T' where
        the card gives EMESH and TMESH."""
        out = {}
        for axis, letter in zip("ijk", self.letters()):
            out[letter] = fine_bounds(self._lowest(axis), self.coarse[axis], self.ints[axis])
        if self.coarse["e"] is not None:
            out["e"] = fine_bounds(0.0, self.coarse["e"], self.ints["e"])
        if self.coarse["t"] is not None:
            out["T"] = fine_bounds(TIME_LOWEST, self.coarse["t"], self.ints["t"])
        return out

    def __repr__(self):
        return "<deck.FMesh %s%d:%s %s, line %d>" % ("*" if self.energy_weighted else "", self.number,
                                                    self.particle, self.geometry, self.line)


MESH_KEYS = ("imesh", "iints", "jmesh", "jints", "kmesh", "kints", "emesh", "eints", "tmesh", "tints")


def fine_bounds(low, coarse, counts):
    """The fine boundaries of one axis: each coarse interval (from `low`,
    then from the coarse value before) cut into its count of equal bins,
    every coarse value kept exactly. float64 array."""
    pieces = [numpy.array([float(low)])]
    previous = float(low)
    for c, n in zip(coarse, counts):
        pieces.append(subdivide(previous, float(c), int(n)))
        previous = float(c)
    return numpy.concatenate(pieces)


def subdivide(low, high, n):
    """The n fine boundaries above `low` of the interval low..high cut into
    n equal bins: low + (high - low) * m / n for m = 1..n-1, then high."""
    out = numpy.empty(n, dtype=numpy.float64)
    out[:-1] = low + (high - low) * numpy.arange(1, n, dtype=numpy.float64) / n
    out[-1] = high
    return out


class DoseCard(object):
    """A DEn or DFn card as read: name ('DE' or 'DF'), number, interpolation
    ('log', 'lin' or None), values (a tuple of floats, shorthands expanded;
    None for DF's keyword form IU= FAC= IC=), keywords (dict, that form's),
    entries (the tokens as written), path and line."""

    def __init__(self, card, name, number):
        self.name, self.number, self.path, self.line = name, number, card.path, card.line
        self.entries = tuple(card.entries)
        tokens = list(card.entries)
        self.interpolation = None
        if tokens and tokens[0].lower() in ("log", "lin"):
            self.interpolation = tokens.pop(0).lower()
        self.keywords = {}
        self.values = None
        if tokens and tokens[0].lower() in ("iu", "fac", "ic"):
            key = None
            for t in tokens:
                if t.lower() in ("iu", "fac", "ic"):
                    key = t.lower()
                else:
                    self.keywords[key] = t
        else:
            try:
                self.values = tuple(expand(tokens))
            except ValueError as e:
                raise FormatError("%s: %s%d: %s (card: %s %s)" % (card.where(), name, number, e, card.name, card.text),
                                  card.path, card.line)

    def __repr__(self):
        return "<deck.DoseCard %s%d %s>" % (self.name, self.number, self.values or self.keywords)
