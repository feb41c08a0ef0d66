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
    one); tallies without per-voxel values (cuv) or with an axis of labels
    instead of energy or time boundaries cannot be written (ValueError).
    """
    from kuvo_splitters.meshtal import mesh
    if isinstance(tallies, mesh.Tally) or hasattr(tallies, "geometry"):
        tallies = [tallies]
    tallies = list(tallies)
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
    return _atomic_write(path, lambda out: _write_all(out, head, tallies, fmt))


def _check_writable(t):
    if t.result is None or t.error is None:
        raise ValueError("write: tally %s has no per-voxel result (layout %r); only such tallies can be written "
                         "in columns" % (t.number, t.layout))
    for letter in ("e", "T"):
        if letter in t.labels:
            raise ValueError("write: tally %s has a list of %s on axis %r, which MCNP's column layout cannot hold"
                             % (t.number, t.kinds.get(letter, letter), letter))
    if "e" not in t.edges:
        raise ValueError("write: tally %s has no energy boundaries" % t.number)


def _run_header(probid, title, nps):
    lines = [] if probid == "" else [probid]
    lines.append(title)
    lines.append(" Number of histories used for normalizing tallies = %16.2f" % nps)
    return "\n".join(lines) + "\n"


def _write_all(out, head, tallies, fmt):
    out.write(_encode(head + "\n"))
    for t in tallies:
        _write_tally(out, t, fmt)


def _atomic_write(path, fill):
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", suffix=".part", dir=folder)
    try:
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)
        with os.fdopen(fd, "wb") as out:
            fd = None
            fill(out)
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


def _tally_header(t, fmt):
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
        lines.append(_origin_line(t, fmt))
    letters = fields.spatial_letters(t.geometry)
    for c in letters:
        name = "Theta direction (revolutions)" if c == "t" else "%s direction" % c.upper()
        lines.append("    %s:%s" % (name, fmt.boundaries(t.edges[c], "%10.3f" if c == "t" else "%10.2f")))
    if "T" in t.edges:
        lines.append("    Time bin boundaries: " + fmt.boundaries(t.edges["T"], "%.2E"))
    lines.append("    Energy bin boundaries:" + fmt.boundaries(t.edges["e"], "%.2E"))
    lines.append("")
    return lines


def _origin_line(t, fmt):
    """MCNP6's origin line with VEC, MCNP5's without when the tally has no vec."""
    origin = numpy.zeros(3) if t.origin is None else t.origin
    axis = numpy.array([0.0, 0.0, 1.0]) if t.axis is None else t.axis

    def numbers(v, spec):
        return " ".join("%r" % float(c) for c in v) if fmt.exact else _fit(spec, v)

    if t.vec is None:
        return "  Cylinder origin at %s, axis in %s direction" % (numbers(origin, "%10.2E"), numbers(axis, " %.6E"))
    return ("               origin at %s axis in %s direction, VEC direction %s"
            % (numbers(origin, "%10.2E"), numbers(axis, "%10.2E"), numbers(t.vec, "%10.2E")))


def _group_columns(t):
    """Which group columns the rows have: "", "e", "T" or "eT"."""
    ne, nt = t.result.shape[:2]
    return ("e" if ne > 1 else "") + ("T" if nt > 1 else "")


def _group_text(t, letter, index, fmt, width, columns):
    """The Energy or Time column of group `index`: its upper boundary, or Total."""
    n = t.result.shape["eT".index(letter)]
    if letter in t.totals and index == n - 1:
        if letter == "T" and columns == "eT":
            return "  Total    "
        return "    Total  "
    upper = t.edges[letter][index + 1] if letter in t.edges else float(index + 1)
    if fmt.exact:
        return " %r" % float(upper)
    return _fit("%11.3E", [upper]).rjust(width)


def _write_tally(out, t, fmt):
    lines = _tally_header(t, fmt)
    columns = _group_columns(t)
    cf = t.volume is not None
    value_head = _VALUE_HEAD[1:] if t.geometry == "rzt" else _VALUE_HEAD
    lines.append(_COLUMN_HEADS[columns][t.geometry] + value_head + (_VOLUME_HEAD if cf else ""))
    out.write(_encode("\n".join(lines) + "\n"))
    letters = fields.spatial_letters(t.geometry)
    centres = [0.5 * (t.edges[c][:-1] + t.edges[c][1:]) for c in letters]
    n1, n2, n3 = t.result.shape[2:]
    # the centre of each voxel, C order
    grid = [numpy.broadcast_to(centres[0][:, None, None], (n1, n2, n3)).reshape(-1),
            numpy.broadcast_to(centres[1][None, :, None], (n1, n2, n3)).reshape(-1),
            numpy.broadcast_to(centres[2][None, None, :], (n1, n2, n3)).reshape(-1)]
    volume = t.volume.reshape(-1) if cf else None
    ne, nt = t.result.shape[:2]
    for ie in range(ne):
        for it in range(nt):
            prefix = ""
            total_row = False
            if "e" in columns:
                prefix += _group_text(t, "e", ie, fmt, 11, columns)
                total_row |= "e" in t.totals and ie == ne - 1
            if "T" in columns:
                prefix += _group_text(t, "T", it, fmt, 11, columns)
                total_row |= "T" in t.totals and it == nt - 1 and columns == "T"
            widths = list(_CENTRE_WIDTHS[columns])
            if total_row and len(columns) == 1:
                widths[0] += 1
            row = _row_format(prefix, widths, centres, fmt, cf)
            _write_rows(out, row, grid, t.result[ie, it].reshape(-1), t.error[ie, it].reshape(-1), volume)
    out.write(b"\n")


def _row_format(prefix, widths, centres, fmt, cf):
    prefix = prefix.replace("%", "%%")
    if fmt.exact:
        # every number as repr(), in columns of one width (the longest repr of
        # a centre; 24 characters hold any float's) so that the rows of a
        # block have one shape, as MCNP's have
        specs = ["%%%dr" % (1 + max(len(repr(float(v))) for v in c)) for c in centres]
        return prefix + "".join(specs) + " %24r %24r" + (" %24r %24r" if cf else "") + "\n"
    specs = []
    for w, c in zip(widths, centres):
        # a column wide enough for every centre, with a space before each
        longest = max(len("%.3f" % v) for v in (c.min(), c.max())) if len(c) else 0
        specs.append("%%%d.3f" % max(w, longest + 1))
    return prefix + "".join(specs) + " %11.5E %11.5E" + (" %11.5E %11.5E" if cf else "") + "\n"


def _write_rows(out, row, grid, result, error, volume):
    n = result.size
    columns = grid + [result, error]
    if volume is not None:
        columns += [volume, result * volume]
    width = len(columns)
    block = numpy.empty((min(ROWS_PER_BLOCK, n), width))
    for start in range(0, n, ROWS_PER_BLOCK):
        stop = min(start + ROWS_PER_BLOCK, n)
        b = block[:stop - start]
        for k, c in enumerate(columns):
            b[:, k] = c[start:stop]
        out.write(_encode((row * (stop - start)) % tuple(b.ravel().tolist())))
