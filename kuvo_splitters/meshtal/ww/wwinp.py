"""MCNP's mesh-based WWINP file (also WWOUT and WWONE), read and written.

The file, as MCNP writes it (Fortran list of records, every real in 6g13.5
fields, six a line, each record starting a new line):

    if iv ni nr probid           4i10, 20x, a19: if = 1; iv = 2 with time
                                 bins, else 1; ni particle slots; nr = 10
                                 rectangular, 16 cylindrical or spherical
    nt(1..ni)                    7i10, only when iv = 2: time groups
    ne(1..ni)                    7i10: energy groups; 0 marks an empty slot
    nfx nfy nfz x0 y0 z0         fine meshes per axis and the origin
    ncx ncy ncz nwg              nr = 10: coarse meshes, nwg = 1 (xyz)
    ncx ncy ncz x1 y1 z1         nr = 16: x1 the point at the end of the
    x2 y2 z2 nwg                 axis, x2 the point at r_max on theta = 0;
                                 nwg = 2 cylinder, 3 sphere
    x0 (n p q) * ncx             per axis, a record each: the lower bound (the
    y0 (n p q) * ncy             origin's coordinate for xyz, 0 for r, z and
    z0 (n p q) * ncz             theta), then per coarse interval its count
                                 of fine meshes n, its upper bound p and the
                                 fine mesh ratio q (1)
    then per particle with ne > 0:
    t(1..nt)                     only when nt > 1: upper time bounds
    e(1..ne)                     upper energy bounds
    w(i, j, k; e; t)             lower bounds, fine index i fastest, then j,
                                 k, then energy, then time; a record (new
                                 line) per energy group

Cylinders hold r, z (from the origin, along the axis) and theta in
revolutions, as mesh tallies do. Other programs write the same records with
other number formats and line breaks, so the reader takes the numbers as
white-space separated tokens; the writer writes as MCNP does, so that a file
MCNP wrote reads and writes back to the same bytes.
"""
from __future__ import absolute_import, division

import io
import os
import re
import sys

from .windows import LETTERS, WeightWindows, coarse_of, fine_edges  # noqa: F401

# a Fortran real with D for the exponent, or an exponent without its letter
_FORTRAN = re.compile(r"^([+-]?(?:\d+\.?\d*|\.\d+))(?:[dDeE]([+-]?\d+)|([+-]\d+))$")


_NON_SPACE = re.compile(b"\\S")


if sys.version_info[0] == 2:
    def _text(b):
        return b
else:
    def _text(b):
        return b.decode("latin-1")


class FormatError(ValueError):
    """A WWINP file that breaks the format: the message names the file, the
    1-based line and what was expected there."""


def _float(token):
    """float() of a token, with Fortran's D exponents and exponents without
    a letter; None when it is no number."""
    try:
        return float(token)
    except ValueError:
        pass
    m = _FORTRAN.match(token)
    if m is None:
        return None
    exponent = m.group(2) if m.group(2) is not None else m.group(3)
    return float("%se%s" % (m.group(1), exponent))


class _Cursor(object):
    """Tokens of the file's bytes with the line each one stands on."""

    def __init__(self, data, name, pos=0):
        self.data, self.name, self.pos = data, name, pos
        self._line_at, self._line = 0, 1
        self.last_line = 1   # the line of the last token taken
        self.last_start = 0  # where it begins

    def line_of(self, pos):
        if pos < self._line_at:
            self._line_at, self._line = 0, 1
        self._line += self.data[self._line_at:pos].count(b"\n")
        self._line_at = pos
        return self._line

    def fail(self, pos, message):
        return FormatError("%s: line %d: %s" % (self.name, self.line_of(pos), message))

    def token(self, what):
        data, n = self.data, len(self.data)
        p = self.pos
        while p < n and data[p:p + 1].isspace():
            p += 1
        if p >= n:
            raise EOFError("%s: line %d: the file ends where %s was expected" % (self.name, self.line_of(n), what))
        q = p
        while q < n and not data[q:q + 1].isspace():
            q += 1
        self.pos = q
        self.last_start = p
        self.last_line = self.line_of(p)
        return _text(data[p:q])

    def starts_line(self):
        """Whether the last token taken is the first of its line."""
        p = self.last_start
        while p > 0 and self.data[p - 1:p] in (b" ", b"\t"):
            p -= 1
        return p == 0 or self.data[p - 1:p] in (b"\n", b"\r")

    def number(self, what):
        tok = self.token(what)
        v = _float(tok)
        if v is None:
            raise self.fail(self.last_start, "expected %s, found %r" % (what, tok))
        return v

    def count(self, what, minimum=0):
        tok = self.token(what)
        v = _float(tok)
        if v is None or v != int(v) or v < minimum:
            raise self.fail(self.last_start, "expected %s (a whole number%s), found %r"
                            % (what, " from %d" % minimum if minimum else "", tok))
        return int(v)


def _numbers():
    from . import _numbers as numbers
    return numbers


def _read_block(cur, count, what, record=0):
    """count numbers from the cursor into a new float64 array (records of
    `record` numbers, each starting a line, where the file is so laid out)."""
    import numpy
    out = numpy.empty(count, dtype=numpy.float64)
    parse = _numbers().parse
    data, got = cur.data, 0
    while got < count:
        n, pos = parse(data, cur.pos, out, got, count - got, record if got == 0 else 0)
        got += n
        cur.pos = pos
        if got == count:
            break
        if _NON_SPACE.search(data, pos) is None:
            raise EOFError("%s: line %d: the file ends after %d of the %d %s"
                           % (cur.name, cur.line_of(len(data)), got, count, what))
        tok = cur.token(what)
        v = _float(tok)
        if v is None:
            raise cur.fail(cur.last_start, "expected %s (value %d of %d), found %r" % (what, got + 1, count, tok))
        out[got] = v
        got += 1
    return out


# Files from this size on are mapped rather than read: the parser's threads
# then take the pages straight from the page cache.
MAP_BYTES = 1 << 20


def _contents(f):
    """The bytes of an open file: a read-only mapping of a large one (Python
    3, whose mappings give the buffer the parser takes), else its bytes."""
    if sys.version_info[0] >= 3:
        import mmap
        try:
            size = os.fstat(f.fileno()).st_size
            if size >= MAP_BYTES:
                return mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        except (OSError, ValueError, AttributeError, io.UnsupportedOperation):
            pass
    return f.read()


def read(path):
    """The WeightWindows of a mesh-based WWINP file (any writer's: the
    numbers are read free-format). A file that breaks the format raises
    FormatError (a ValueError) naming the file, the line and what was
    expected; a file that ends early raises EOFError."""
    import numpy
    with open(path, "rb") as f:
        data = _contents(f)
    name = str(path)
    end = data.find(b"\n")
    first = data[:] if end < 0 else data[:end]
    first = first.rstrip(b"\r")
    cur = _Cursor(data, name)
    heads = first.split()
    if len(heads) < 4:
        if end < 0 and len(heads) < 4:
            raise EOFError("%s: line 1: the file ends in its first line (if iv ni nr expected)" % name)
        raise cur.fail(0, "expected 'if iv ni nr probid', found %r" % _text(first))
    values = []
    for what, tok in zip(("the file type if", "the time flag iv", "the particle count ni", "the mesh word count nr"),
                         heads[:4]):
        v = _float(_text(tok))
        if v is None or v != int(v):
            raise cur.fail(0, "expected %s (a whole number), found %r" % (what, _text(tok)))
        values.append(int(v))
    _, iv, ni, nr = values
    if iv not in (1, 2):
        raise cur.fail(0, "the time flag iv is %d, expected 1 (no time bins) or 2" % iv)
    if ni < 1:
        raise cur.fail(0, "the particle count ni is %d, expected at least 1" % ni)
    if nr not in (10, 16):
        raise cur.fail(0, "nr is %d, expected 10 (rectangular) or 16 (cylindrical or spherical)" % nr)
    if len(first[:40].split()) == 4 and not first[40:60].strip():
        probid = _text(first[60:])
    else:
        # a free-format header: the text after the fourth number
        rest = first
        for tok in heads[:4]:
            rest = rest[rest.index(tok) + len(tok):]
        probid = _text(rest.strip())
    cur.pos = len(first) if end < 0 else end + 1
    nt = [cur.count("the time groups of particle %d" % (i + 1), 1) for i in range(ni)] if iv == 2 else [1] * ni
    ne = [cur.count("the energy groups of particle %d" % (i + 1)) for i in range(ni)]
    nf = [cur.count("the fine meshes of axis %d" % (i + 1), 1) for i in range(3)]
    nf_line = cur.last_line
    origin = [cur.number("the origin's %s" % c) for c in "xyz"]
    nc = [cur.count("the coarse meshes of axis %d" % (i + 1), 1) for i in range(3)]
    nc_line = cur.last_line
    points = None
    if nr == 16:
        points = ([cur.number("x1, the end of the axis") for _ in range(3)],
                  [cur.number("x2, the point on theta = 0") for _ in range(3)])
    nwg_tok = cur.number("the geometry nwg")
    if nwg_tok not in ((1,) if nr == 10 else (2, 3)):
        raise cur.fail(cur.last_start, "the geometry nwg is %s, expected %s with nr = %d"
                       % (_shown(nwg_tok), "1" if nr == 10 else "2 or 3", nr))
    geometry = {1: "xyz", 2: "rzt", 3: "sph"}[int(nwg_tok)]
    letters = LETTERS[geometry]
    edges, coarse = {}, {}
    for axis, c in enumerate(letters):
        start = cur.number("the lower bound of the %s axis" % c)
        triplets, held = [], 0
        for k in range(nc[axis]):
            what = "the fine mesh count of coarse interval %d of the %s axis" % (k + 1, c)
            tok = cur.token(what)
            v = _float(tok)
            if v is None or v != int(v) or v < 1:
                if k and cur.starts_line():
                    raise cur.fail(cur.last_start, "%d coarse intervals announced on line %d, the %s axis holds %d"
                                   % (nc[axis], nc_line, c, k))
                raise cur.fail(cur.last_start, "expected %s (a whole number from 1), found %r" % (what, tok))
            upper = cur.number("the upper bound of coarse interval %d of the %s axis" % (k + 1, c))
            ratio = cur.number("the fine mesh ratio of coarse interval %d of the %s axis" % (k + 1, c))
            lower = triplets[-1][1] if triplets else start
            if not upper > lower:
                raise cur.fail(cur.last_start, "the %s axis's coarse bound %s is not above %s"
                               % (c, _shown(upper), _shown(lower)))
            triplets.append((int(v), upper, ratio))
            held += int(v)
        if held != nf[axis]:
            raise cur.fail(cur.last_start, "the %s axis's coarse intervals hold %d fine meshes, line %d announced %d"
                           % (c, held, nf_line, nf[axis]))
        coarse[c] = (start, triplets)
        edges[c] = fine_edges(start, triplets)
    shape = tuple(nf)
    nft = nf[0] * nf[1] * nf[2]
    lower, energies = {}, {}
    times = {} if iv == 2 else None
    for i in range(ni):
        if ne[i] == 0:
            continue
        p = i + 1
        t = None
        if iv == 2 and nt[i] > 1:
            t = _read_block(cur, nt[i], "upper time bounds of particle %d" % p)
        e = _read_block(cur, ne[i], "upper energy bounds of particle %d" % p)
        w = _read_block(cur, nt[i] * ne[i] * nft, "lower bounds of particle %d" % p, nft)
        # file order (time, energy, k, j, i) -> (energy, time, i, j, k)
        # (a view: the file's order is kept in memory, and written back as it is)
        lower[p] = w.reshape((nt[i], ne[i], shape[2], shape[1], shape[0])).transpose(1, 0, 4, 3, 2)
        energies[p] = e
        if times is not None:
            times[p] = t
    left = _NON_SPACE.search(data, cur.pos)
    if left is not None:
        at = left.start()
        raise cur.fail(at, "more numbers after the last lower bounds (%d particle slots announced on line 1)" % ni)
    axis = vec = None
    if points is not None:
        o = numpy.array(origin)
        axis = numpy.array(points[0]) - o
        vec = numpy.array(points[1]) - o
        for what, v, line in (("x1", axis, nc_line), ("x2", vec, nc_line)):
            if not numpy.any(v):
                raise FormatError("%s: line %d: the point %s is the origin: no direction" % (name, line, what))
    ww = WeightWindows(geometry, edges, lower, energies, origin=origin, axis=axis, vec=vec, coarse=coarse,
                       times=times, probid=probid, slots=ni, points=points)
    if iv == 2:
        ww.empty_times = dict((i + 1, nt[i]) for i in range(ni) if ne[i] == 0)
    if end > 0 and data[end - 1:end] == b"\r":
        ww.newline = "\r\n"
    return ww


def _shown(v):
    return repr(int(v)) if v == int(v) else repr(v)


def _ints(values):
    """7i10 records: seven integers of ten columns a line."""
    lines = []
    for k in range(0, len(values), 7):
        lines.append("".join("%10d" % v for v in values[k:k + 7]))
    return "\n".join(lines) + "\n"


def _reals(values):
    import numpy
    return _numbers().format(numpy.ascontiguousarray(values, dtype=numpy.float64))


def _points(ww):
    """x1 and x2 as the file holds them: the points at the end of the axis
    and at r_max on theta = 0 (those read, while the windows still lie where
    they said)."""
    import numpy
    stored = getattr(ww, "points", None)
    if stored is not None:
        x1, x2 = (numpy.asarray(x, dtype=numpy.float64) for x in stored)
        a, u = x1 - ww.origin, x2 - ww.origin
        if (numpy.array_equal(a / numpy.sqrt(numpy.dot(a, a)), ww.axis) and
                numpy.array_equal(u / numpy.sqrt(numpy.dot(u, u)), ww.vec)):
            return x1, x2
    r_max = ww.edges["r"][-1]
    length = ww.edges["z"][-1] if ww.geometry == "rzt" else r_max
    return ww.origin + ww.axis * length, ww.origin + ww.vec * r_max


def dumps(ww):
    """The bytes of the WWINP file of `ww`."""
    import numpy
    if not isinstance(ww, WeightWindows):
        raise TypeError("write takes WeightWindows, not %s" % type(ww).__name__)
    letters = LETTERS[ww.geometry]
    ni = max([ww.slots] + ww.particles)
    iv = 1 if ww.times is None else 2
    nr = 10 if ww.geometry == "xyz" else 16
    probid = ww.probid or ""
    out = [("%10d%10d%10d%10d" % (1, iv, ni, nr) + (" " * 20 + probid if probid else "")).encode("latin-1")
           + b"\n"]
    padding = getattr(ww, "empty_times", None) or {}
    if iv == 2:
        out.append(_ints([ww.lower[p].shape[1] if p in ww.lower else padding.get(p, 1)
                          for p in range(1, ni + 1)]).encode("ascii"))
    out.append(_ints([ww.lower[p].shape[0] if p in ww.lower else 0 for p in range(1, ni + 1)]).encode("ascii"))
    shape = ww.shape
    nc = [len(ww.coarse[c][1]) for c in letters]
    head = list(shape) + list(ww.origin) + nc
    if nr == 16:
        x1, x2 = _points(ww)
        head += list(x1) + list(x2)
    head.append({"xyz": 1, "rzt": 2, "sph": 3}[ww.geometry])
    out.append(_reals(head))
    for c in letters:
        start, triplets = ww.coarse[c]
        out.append(_reals([start] + [x for t in triplets for x in t]))
    for p in range(1, ni + 1):
        if p not in ww.lower:
            continue
        w = ww.lower[p]
        ne, nt = w.shape[:2]
        if ww.times is not None and ww.times.get(p) is not None and nt > 1:
            out.append(_reals(ww.times[p]))
        out.append(_reals(ww.energies[p]))
        for it in range(nt):
            for ie in range(ne):
                # (i, j, k) with i fastest
                group = numpy.ascontiguousarray(w[ie, it].transpose(2, 1, 0))
                out.append(_reals(group.ravel()))
    text = b"".join(out)
    if getattr(ww, "newline", "\n") == "\r\n":
        text = text.replace(b"\n", b"\r\n")
    return text


def write(path, windows):
    """Write `windows` (WeightWindows) as MCNP's WWINP file at `path`; returns
    the path. Every real in MCNP's 6g13.5 fields, or wider where five digits
    do not carry it, so that the file reads back to the same windows."""
    import os
    text = dumps(windows)
    directory = os.path.dirname(os.path.abspath(path))
    tmp = os.path.join(directory, ".%s.tmp%d" % (os.path.basename(path), os.getpid()))
    try:
        with open(tmp, "wb") as f:
            f.write(text)
        os.rename(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.remove(tmp)
        raise
    return path
