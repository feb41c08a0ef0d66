"""deck.fmesh_card: the FMESH card (and TR card) of a tally, for a new deck.

Each axis's boundaries are written as coarse meshes with fine counts: a run
of boundaries that fmesh.fine_bounds forms again to the bit from its two ends
becomes one coarse mesh of that many bins, any other boundary a coarse mesh
of its own. Numbers are written with repr, which float() reads back to the
same bits, so the card read back gives the same boundaries exactly.
"""
from __future__ import absolute_import

import numpy

from .fmesh import TIME_LOWEST, subdivide

LINE_WIDTH = 78
_PARTICLES = {"neutron": "n", "photon": "p", "electron": "e", "positron": "f", "proton": "h",
              "deuteron": "d", "triton": "t", "alpha": "a"}


def coarse_runs(edges):
    """(coarse values, fine counts) that fine_bounds(edges[0], ...) turns
    into `edges` exactly."""
    e = numpy.asarray(edges, dtype=numpy.float64)
    widths = numpy.diff(e)
    coarse, counts = [], []
    s = 0
    last = len(e) - 1
    while s < last:
        # the longest run of nearly equal widths, then the longest part of
        # it whose boundaries subdivide() forms again to the bit (one bin
        # always does)
        w = widths[s]
        end = s + 1
        while end < last and abs(widths[end] - w) <= 1e-9 * abs(w):
            end += 1
        while end > s + 1 and not numpy.array_equal(subdivide(e[s], e[end], end - s), e[s + 1:end + 1]):
            end -= 1
        coarse.append(float(e[end]))
        counts.append(end - s)
        s = end
    return coarse, counts


def _num(v):
    v = float(v)
    if v == int(v) and abs(v) < 1e15:
        return "%d" % int(v)
    return repr(v)


def _keyword(name, values):
    """name=v1 v2 ... as separate words (a line is cut between any two)."""
    texts = [v if isinstance(v, str) else _num(v) for v in values]
    return ["%s=%s" % (name, texts[0])] + texts[1:]


def _meshes(key, edges):
    coarse, counts = coarse_runs(edges)
    return _keyword(key + "MESH", coarse) + _keyword(key + "INTS", ["%d" % n for n in counts])


def _wrap(words):
    lines, line = [], ""
    for w in words:
        if line and len(line) + 1 + len(w) > LINE_WIDTH:
            lines.append(line)
            line = "     " + w
        else:
            line = w if not line else line + " " + w
    lines.append(line)
    return "\n".join(lines)


def fmesh_card(tally, tr_number=None):
    """The text of an FMESH card that deck.read takes back to the tally's
    geometry (every boundary to the bit; origin, axis, vec; the energy and
    time bins where they are not MCNP's defaults), after the TR card of
    its transform when it has one (numbered tr_number, else the
    transform's own number, else 1). Lines of at most 78 columns,
    continued by five blanks. ValueError for a tally MCNP cannot mesh so
    (a cylinder whose r, z or theta does not start at 0, or whose theta
    does not end at 1 revolution)."""
    g = tally.geometry
    edges = tally.edges
    star = "*" if (getattr(tally, "extra", None) or {}).get("energy_weighted") else ""
    particle = _PARTICLES.get(str(getattr(tally, "particle", "")).split(" ")[-1].lower(), "n")
    words = ["%sFMESH%d:%s" % (star, tally.number, particle)]
    if g == "xyz":
        words += ["GEOM=xyz"] + _keyword("ORIGIN", [edges[c][0] for c in "xyz"])
        letters = "xyz"
    else:
        for c in "rzt":
            if edges[c][0] != 0.0:
                raise ValueError("tally %s: its %s bins start at %r; an FMESH cylinder's start at 0"
                                 % (tally.number, c, float(edges[c][0])))
        if edges["t"][-1] != 1.0:
            raise ValueError("tally %s: its theta bins end at %r revolutions, an FMESH cylinder's at 1"
                             % (tally.number, float(edges["t"][-1])))
        origin = numpy.zeros(3) if tally.origin is None else tally.origin
        axis = numpy.array([0.0, 0.0, 1.0]) if tally.axis is None else tally.axis
        words += ["GEOM=cyl"] + _keyword("ORIGIN", origin) + _keyword("AXS", axis)
        if tally.vec is not None:
            words += _keyword("VEC", tally.vec)
        letters = "rzt"
    for key, letter in zip("IJK", letters):
        words += _meshes(key, edges[letter])
    e = edges.get("e")
    if e is not None and e[0] == 0.0 and not (len(e) == 2 and e[1] >= 1e36):
        words += _meshes("E", e)
    t = edges.get("T")
    if t is not None and t[0] == TIME_LOWEST:
        words += _meshes("T", t)
    text = ""
    tr = getattr(tally, "transform", None)
    if tr is not None:
        n = tr_number if tr_number is not None else getattr(tr, "number", None) or 1
        grid = numpy.asarray(tr.rotation).T.reshape(-1)
        text = _wrap(["TR%d" % n] + [_num(v) for v in tr.origin] + [_num(v) for v in grid]) + "\n"
        words.append("TR=%d" % n)
    return text + _wrap(words) + "\n"
