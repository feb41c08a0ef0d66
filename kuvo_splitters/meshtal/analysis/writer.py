"""Tallies written as a meshtal file in MCNP's column layout.

    write(path, tallies, exact=False, title=None, probid=None)

The file is what MCNP writes for FMESH output in columns: the run header
(problem id line, title, histories), then per tally its number, particle
line, comment, bin boundaries (a cylinder's origin line first: MCNP6's with
VEC, MCNP5's without when the tally has no vec), the column header and one
row per voxel and group: Energy and Time columns when the axis has several
groups (Total rows as MCNP labels them), the bin centres, Result and Rel
Error, and Volume and Rslt * Vol when the tally has volumes (the "cf"
layout). Groups run energy outermost, then time, then the voxels with the
last mesh axis fastest.

By default the numbers take MCNP's widths: boundaries with two decimals
(theta three, energies and times "%.2E"), centres "%10.3f", values "%.5E"
(five-digit mantissas). exact=True writes every number as repr() of its
float, so that both readers (meshtal.read and mesh.read) give back every
bit. A wider number than its column gets a space before it, so that no two
numbers run together.

The file is written under a temporary name in the target folder and renamed
when it is whole: a failure leaves no file behind and no old file changed.
"""
from __future__ import absolute_import, division

import os
import sys
import tempfile

import numpy

from . import fields

PY3 = sys.version_info[0] >= 3
# Rows formatted with one % operation per block.
ROWS_PER_BLOCK = 4096


def _encode(text):
    if PY3 or isinstance(text, unicode):  # noqa: F821 (Python 2)
        return text.encode("utf-8")
    return text


class _Format(object):
    """The number formats of one writing mode."""

    def __init__(self, exact):
        self.exact = exact

    def boundaries(self, values, spec):
        if self.exact:
            return "".join(" %r" % float(v) for v in values)
        return _fit(spec, values)

    def one(self, v, spec):
        return (" %r" % float(v)) if self.exact else _fit(spec, [v])


def _fit(spec, values):
    """values in `spec`, each with a space before it where it fills its width."""
    out = []
    for v in values:
        s = spec % v
        out.append(s if s.startswith(" ") else " " + s)
    return "".join(out)


def _decimals(values, least, kind="f"):
    """The fewest digits after the point, from `least` on, at which `values`
    (increasing) print in "%.{d}f" (kind "f") or "%.{d}E" (kind "E") as
    numbers that read back distinct and in order: MCNP's two decimals print
    a 1 mm mesh as 0.00 0.00 0.00, which no reader can take back."""
    v = [float(x) for x in values]
    for d in range(least, 17):
        spec = "%%.%d%s" % (d, kind)
        back = [float(spec % x) for x in v]
        if all(a < b for a, b in zip(back, back[1:])):
            return d
    return 17


class _Digits(object):
    """The digits of one tally's numbers in MCNP's widths, widened where that
    width would not tell its bins apart: boundaries with two decimals (theta
    three), centres with three (one more than the boundaries when those
    widen, and more where centres would print alike), energies and times "%.2E" in the header and "%.3E" in the rows
    (one more than the header when it widens)."""

    def __init__(self, t):
        self.bounds = {}
        self.centres = {}
        for c in fields.spatial_letters(t.geometry):
            least = 3 if c == "t" else 2
            d = _decimals(t.edges[c], least)
            e = numpy.asarray(t.edges[c], dtype=numpy.float64)
            self.bounds[c] = d
            self.centres[c] = _decimals(0.5 * (e[:-1] + e[1:]), 3 if d == least else d + 1)
        self.groups = {}
        self.rows = {}
        for c in "eT":
            if c in t.edges:
                m = _decimals(t.edges[c], 2, "E")
                self.groups[c] = m
                self.rows[c] = max(3, m + 1)

    def bound_spec(self, c):
        return "%%10.%df" % self.bounds[c]

    def group_spec(self, c):
        return "%%.%dE" % self.groups[c]


_LETTER = {"x": "X", "y": "Y", "z": "Z", "r": "R", "t": "Th"}
_COLUMN_HEADS = {
    "": {"xyz": "        X         Y         Z", "rzt": "        R         Z         Th"},
    "e": {"xyz": "   Energy         X         Y         Z", "rzt": "   Energy         R         Z         Th"},
    "T": {"xyz": "      Time         X         Y         Z", "rzt": "      Time         R         Z         Th"},
    "eT": {"xyz": "   Energy     Time          X         Y         Z",
           "rzt": "   Energy     Time          R         Z         Th"},
}
_VALUE_HEAD = "     Result     Rel Error"
_VOLUME_HEAD = "     Volume    Rslt * Vol"
# The widths of the three centre columns after the group columns, as MCNP
# writes them (value rows; a Total row shifts the first by one place when
# there is one group column).
_CENTRE_WIDTHS = {"": (11, 10, 10), "e": (10, 10, 10), "T": (10, 10, 10), "eT": (9, 10, 10)}


def write(path, tallies, exact=False, title=None, probid=None):
    """Write `tallies` (one Tally or an iterable of them) to `path` as a meshtal
    file in MCNP's column layout (see the module notes); returns `path`.

    title, probid: the run header's lines (without line ends); by default
    those of the first tally. probid "" writes the two-line run header
    (title and histories). All tallies must have the same nps (the file has
    one); tallies without per-voxel values (cuv), with an axis of labels
    instead of energy or time boundaries, or with several energy or time
    groups and no Total group (which MCNP always writes, and the readers
    expect) cannot be written (ValueError).
    """
    from kuvo_splitters.meshtal import mesh
    if isinstance(tallies, mesh.Tally) or hasattr(tallies, "geometry"):
        tallies = [tallies]
    tallies = [fields.as_tally(t) for t in tallies]
    if not tallies:
        raise ValueError("write: no tallies given")
    for t in tallies:
        _check_writable(t)
    nps = set(t.nps for t in tallies)
    if len(nps) > 1:
        raise ValueError("write: the tallies have different nps (%s); a meshtal file has one"
                         % ", ".join(str(n) for n in sorted(nps)))
    first = tallies[0]
    head = _run_header(first.probid if probid is None else probid,
                       first.title if title is None else title, first.nps)
    fmt = _Format(exact)
    version = _version(first.probid if probid is None else probid)
    for t in tallies:
        if t.geometry == "rzt":
            _origin_line(t, fmt, version)  # refusals before anything is written
    return _atomic_write(path, lambda out: _write_all(out, head, tallies, fmt, version))


def _check_writable(t):
    why = why_not_writable(t)
    if why is not None:
        raise ValueError("write: tally %s %s" % (t.number, why))


# Layouts whose tallies have a value per voxel and group.
_PER_VOXEL = ("col", "cf", "ij", "ik", "jk")


def why_not_writable(t):
    """Why tally t cannot be written in MCNP's column layout (a text that
    follows "tally N"), or None when it can. A tally read with values=False
    is judged by its bins and layout."""
    if t.result is not None and t.error is not None:
        shape = t.result.shape
    elif t.result is None and t.error is None and getattr(t, "layout", None) in _PER_VOXEL + ("srcimp",) \
            and getattr(t, "cells", None) is None:
        shape = fields.array_shape(t.geometry, t.edges, t.labels, t.totals)
    else:
        return ("has no per-voxel result (layout %r); only such tallies can be written in columns" % (t.layout,))
    for letter in ("e", "T"):
        if letter in t.labels:
            return ("has a list of %s on axis %r, which MCNP's column layout cannot hold"
                    % (t.kinds.get(letter, letter), letter))
    if "e" not in t.edges:
        return "has no energy boundaries"
    for k, letter in enumerate("eT"):
        n = shape[k]
        if n > 1 and letter not in t.totals:
            return ("has %d %s groups and no Total group; MCNP writes one whenever an axis has several groups, and "
                    "both readers take the last group for it (analysis.collapse gives the sum of the groups)"
                    % (n, "energy" if letter == "e" else "time"))
    for letter in "eT":
        if letter in t.edges and letter in t.totals and len(t.edges[letter]) < 3:
            return ("has a Total %s group beside a single group, which MCNP does not write"
                    % ("energy" if letter == "e" else "time"))
    return None


def _run_header(probid, title, nps):
    lines = [] if probid == "" else [probid]
    lines.append(title)
    lines.append(" Number of histories used for normalizing tallies = %16.2f" % nps)
    return "\n".join(lines) + "\n"


def _write_all(out, head, tallies, fmt, version):
    out.write(_encode(head + "\n"))
    for t in tallies:
        _write_tally(out, t, fmt, version)


def _atomic_write(path, fill):
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", suffix=".part", dir=folder)
    try:
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)
        try:
            with os.fdopen(fd, "wb") as out:
                fd = None
                fill(out)
        except (IOError, OSError) as e:
            if getattr(e, "filename", None) or not e.errno:
                raise
            # a write's error names no file ("[Errno 27] File too large"): name the one asked for
            raise type(e)(e.errno, e.strerror, path)
        os.rename(tmp, path)
        tmp = None
    finally:
        if fd is not None:
            os.close(fd)
        if tmp is not None:
            try:
                os.remove(tmp)
            except OSError:
                pass
    return path


def _tally_header(t, fmt, version, digits):
    lines = [" Mesh Tally Number %9d" % t.number]
    comment = t.comment or ""
    particle = " %-8s mesh tally." % t.particle
    if "\n" in comment:
        # several comment lines stand before the particle line
        lines += comment.split("\n") + [particle, ""]
    else:
        lines += [particle, comment]
    lines.append(" Tally bin boundaries:")
    if t.geometry == "rzt":
        lines.append(_origin_line(t, fmt, version))
    letters = fields.spatial_letters(t.geometry)
    for c in letters:
        name = "Theta direction (revolutions)" if c == "t" else "%s direction" % c.upper()
        lines.append("    %s:%s" % (name, fmt.boundaries(t.edges[c], digits.bound_spec(c))))
    if "T" in t.edges:
        lines.append("    Time bin boundaries: " + fmt.boundaries(t.edges["T"], digits.group_spec("T")))
    lines.append("    Energy bin boundaries:" + fmt.boundaries(t.edges["e"], digits.group_spec("e")))
    lines.append("")
    return lines


def _version(probid):
    """The MCNP version the problem id line names (5, 6 or 0), by the readers' rule."""
    low = probid.lower()
    return 6 if "version 6" in low else 5 if "version 5" in low else 0


def _origin_line(t, fmt, version):
    """The cylinder's origin line in the layout the file's version calls for:
    MCNP6's ("origin at ... axis in ... direction, VEC direction ...", the VEC
    part left out when the tally has no vec), MCNP5's ("Cylinder origin at
    ..., axis in ... direction", which has no VEC); a file of neither version
    takes MCNP5's for a tally without vec, MCNP6's for one with."""
    origin = numpy.zeros(3) if t.origin is None else t.origin
    axis = numpy.array([0.0, 0.0, 1.0]) if t.axis is None else t.axis

    def numbers(v, spec):
        return " ".join("%r" % float(c) for c in v) if fmt.exact else _fit(spec, v)

    if version == 5 and t.vec is not None:
        raise ValueError("write: tally %s has a VEC direction, which the origin line of an MCNP5 file (its probid "
                         "line says version 5) cannot hold; give another probid" % t.number)
    if version == 5 or (version == 0 and t.vec is None):
        return "  Cylinder origin at %s, axis in %s direction" % (numbers(origin, "%10.2E"), numbers(axis, " %.6E"))
    line = "               origin at %s axis in %s direction" % (numbers(origin, "%10.2E"), numbers(axis, "%10.2E"))
    if t.vec is not None:
        line += ", VEC direction %s" % numbers(t.vec, "%10.2E")
    return line


def _group_columns(t):
    """Which group columns the rows have: "", "e", "T" or "eT"."""
    ne, nt = t.result.shape[:2]
    return ("e" if ne > 1 else "") + ("T" if nt > 1 else "")


def _group_text(t, letter, index, fmt, width, columns, digits):
    """The Energy or Time column of group `index`: its upper boundary, or Total."""
    n = t.result.shape["eT".index(letter)]
    wider = digits.rows.get(letter, 3) - 3  # a widened column: the Total text keeps to it
    if letter in t.totals and index == n - 1:
        if letter == "T" and columns == "eT":
            return " " * wider + "  Total    "
        return " " * wider + "    Total  "
    upper = t.edges[letter][index + 1] if letter in t.edges else float(index + 1)
    if fmt.exact:
        return " %r" % float(upper)
    return _fit("%%%d.%dE" % (11 + wider, 3 + wider), [upper]).rjust(width + wider)


def _write_tally(out, t, fmt, version):
    digits = _Digits(t)
    lines = _tally_header(t, fmt, version, digits)
    columns = _group_columns(t)
    cf = t.volume is not None
    value_head = _VALUE_HEAD[1:] if t.geometry == "rzt" else _VALUE_HEAD
    lines.append(_COLUMN_HEADS[columns][t.geometry] + value_head + (_VOLUME_HEAD if cf else ""))
    out.write(_encode("\n".join(lines) + "\n"))
    letters = fields.spatial_letters(t.geometry)
    centres = [0.5 * (t.edges[c][:-1] + t.edges[c][1:]) for c in letters]
    places = [digits.centres[c] for c in letters]
    shape = t.result.shape[2:]
    grid = _grid(centres, shape) if fmt.exact else None
    volume = t.volume.reshape(-1) if cf else None
    ne, nt = t.result.shape[:2]
    for ie in range(ne):
        for it in range(nt):
            prefix = ""
            total_row = False
            if "e" in columns:
                prefix += _group_text(t, "e", ie, fmt, 11, columns, digits)
                total_row |= "e" in t.totals and ie == ne - 1
            if "T" in columns:
                prefix += _group_text(t, "T", it, fmt, 11, columns, digits)
                total_row |= "T" in t.totals and it == nt - 1 and columns == "T"
            widths = list(_CENTRE_WIDTHS[columns])
            if total_row and len(columns) == 1:
                widths[0] += 1
            specs = _centre_specs(widths, centres, fmt, places)
            row = _row_format(prefix, specs, fmt, cf)
            values = _value_columns(t.result[ie, it].reshape(-1), t.error[ie, it].reshape(-1), volume)
            if fmt.exact:
                _write_rows(out, row, grid, values)
            else:
                _write_rows_fixed(out, row, prefix, specs, centres, shape, values)
    out.write(b"\n")


def _centre_specs(widths, centres, fmt, places):
    if fmt.exact:
        # every number as repr(), in columns of one width (the longest repr of
        # a centre; 24 characters hold any float's) so that the rows of a
        # block have one shape, as MCNP's have
        return ["%%%dr" % (1 + max(len(repr(float(v))) for v in c)) for c in centres]
    specs = []
    for w, c, d in zip(widths, centres, places):
        # a column wide enough for every centre, with a space before each
        # (the widest are at the ends of the sorted centres)
        longest = max(len("%.*f" % (d, v)) for v in (c.min(), c.max())) if len(c) else 0
        specs.append("%%%d.%df" % (max(w, longest + 1), d))
    return specs


def _row_format(prefix, specs, fmt, cf):
    prefix = prefix.replace("%", "%%")
    if fmt.exact:
        return prefix + "".join(specs) + " %24r %24r" + (" %24r %24r" if cf else "") + "\n"
    return prefix + "".join(specs) + " %11.5E %11.5E" + (" %11.5E %11.5E" if cf else "") + "\n"


def _value_columns(result, error, volume):
    columns = [result, error]
    if volume is not None:
        with numpy.errstate(over="ignore", invalid="ignore"):
            columns += [volume, result * volume]
    return columns


def _write_rows(out, row, grid, columns, start=0, stop=None):
    """Rows start..stop (voxel indices) by the % format `row`, a block at a time."""
    stop = columns[0].size if stop is None else stop
    columns = grid + columns
    block = numpy.empty((min(ROWS_PER_BLOCK, stop - start), len(columns)))
    for first in range(start, stop, ROWS_PER_BLOCK):
        last = min(first + ROWS_PER_BLOCK, stop)
        b = block[:last - first]
        for k, c in enumerate(columns):
            b[:, k] = c[first:last]
        out.write(_encode((row * (last - first)) % tuple(b.ravel().tolist())))


# ---------------------------------------------------------------- MCNP's widths, in bulk
#
# With MCNP's widths every row of a group has one length: the group columns
# are the same in each, the centres take few values (formatted once per
# axis), and a value in " %11.5E" is 12 characters unless it is negative,
# not finite or has a three-digit exponent. The rows are then put together
# as bytes in numpy arrays, the values' digits found by arithmetic; a row
# with a value of the other kinds, or one whose sixth digit is too close to
# a tie to be sure of it, is formatted by % instead. Either way every
# character is that of "%.5E" % value.

# Rows a block: 8192 keeps every temporary array below the size at which the
# allocator maps fresh pages for it (which made a block of 65536 twice as slow).
FIXED_BLOCK = 1 << 13


def _table(texts, dtype):
    return numpy.frombuffer("".join(texts).encode("ascii"), dtype=dtype)


# " %11.5E" as three 4-byte words: " d.d", "dddd", "E+ee"; each word looked
# up whole in a table of its texts
_LEAD = _table([" %d.%d" % (k // 10, k % 10) for k in range(100)], numpy.uint32)
_TAIL = _table(["%04d" % k for k in range(10000)], numpy.uint32)
_EXPONENT = _table(["E%+03d" % k for k in range(-99, 100)], numpy.uint32)
_POWERS = 10.0 ** numpy.arange(-110, 111)    # _POWERS[110 + k] = 10^k


def _near_tie(scaled):
    """Where the rounding of scaled (about 1e5 to 1e6, a few units in the last
    place off the exact product) to an integer is not sure."""
    frac = scaled - numpy.floor(scaled)
    return numpy.abs(frac - 0.5) < 1e-6


def e5_bytes(values):
    """" %11.5E" of each value as a numpy array of 12-byte strings, and a
    mask of the values whose text is not that (negative, -0.0, not finite,
    exponents beyond 98, or a sixth digit within reach of a tie: give them
    to %)."""
    v = numpy.asarray(values, dtype=numpy.float64).reshape(-1)
    a = numpy.abs(v)
    finite = numpy.isfinite(v)
    with numpy.errstate(divide="ignore", invalid="ignore", over="ignore"):
        positive = finite & (a > 0)  # NaN compares False (numpy 1.16 warns of it)
        e = numpy.floor(numpy.log10(numpy.where(positive, a, 1.0))).astype(numpy.int64)
        special = ~finite | numpy.signbit(v) | (e > 98) | (e < -98)
        e[special] = 0
        scaled = numpy.where(positive & ~special, a, 0.0)
        scaled *= _POWERS[115 - e]          # 10^(5 - e): six digits before the point
        # a value whose six digits round up to 1000000 is a tie case too, when
        # the product landed on 999999.5 (99999.95, say, just below it)
        special |= _near_tie(scaled)
        low = positive & (scaled < 99999.5)
        e[low] -= 1
        scaled[low] *= 10.0
        high = scaled >= 999999.5
        e[high] += 1
        scaled[high] /= 10.0
    special |= _near_tie(scaled)
    m = numpy.rint(scaled).astype(numpy.int64)
    words = numpy.empty((v.size, 3), dtype=numpy.uint32)
    words[:, 0] = _LEAD[m // 10000]
    words[:, 1] = _TAIL[m % 10000]
    words[:, 2] = _EXPONENT[e + 99]
    return words.view("S12").reshape(-1), special


def _write_rows_fixed(out, row, prefix, specs, centres, shape, columns):
    n1, n2, n3 = shape
    texts = [[spec % c for c in centre] for spec, centre in zip(specs, centres)]
    if any(len(set(len(x) for x in column)) > 1 for column in texts):
        return _write_rows(out, row, _grid(centres, shape), columns)
    centre_text = [numpy.array([x.encode("ascii") for x in column]) for column in texts]
    layout = ([("group", "S%d" % len(prefix))] if prefix else [])
    layout += [("c%d" % k, "S%d" % len(texts[k][0])) for k in range(3)]
    layout += [("v%d" % k, "S12") for k in range(len(columns))] + [("end", "S1")]
    n = n1 * n2 * n3
    rows = numpy.empty(min(FIXED_BLOCK, n), dtype=numpy.dtype(layout))
    if prefix:
        rows["group"] = prefix.encode("ascii")
    rows["end"] = b"\n"
    grid = None
    for first in range(0, n, FIXED_BLOCK):
        last = min(first + FIXED_BLOCK, n)
        r = rows[:last - first]
        index = numpy.arange(first, last)
        r["c0"] = centre_text[0][index // (n2 * n3)]
        r["c1"] = centre_text[1][(index // n3) % n2]
        r["c2"] = centre_text[2][index % n3]
        bad = numpy.zeros(last - first, dtype=bool)
        for k, c in enumerate(columns):
            text, special = e5_bytes(c[first:last])
            r["v%d" % k] = text
            bad |= special
        if not bad.any():
            out.write(r.tobytes())
            continue
        # the rows of the other kinds by %, in file order
        if grid is None:
            grid = _grid(centres, shape)
        done = 0
        for k in numpy.flatnonzero(bad).tolist():
            if k > done:
                out.write(r[done:k].tobytes())
            _write_rows(out, row, grid, columns, first + k, first + k + 1)
            done = k + 1
        if done < last - first:
            out.write(r[done:].tobytes())


def _grid(centres, shape):
    """The centre of each voxel, C order (three flat arrays)."""
    n1, n2, n3 = shape
    return [numpy.broadcast_to(centres[0][:, None, None], shape).reshape(-1),
            numpy.broadcast_to(centres[1][None, :, None], shape).reshape(-1),
            numpy.broadcast_to(centres[2][None, None, :], shape).reshape(-1)]
