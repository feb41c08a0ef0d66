"""A plain reading of meshtal files into numpy arrays, line by line, for the
mesh reader's tests: slow and simple on purpose, written from the file format.

A meshtal file holds a run header (the identification line naming the MCNP
version, the title, and the line ending with the number of histories; dumps
write only the last two), then one block per mesh tally:

    Mesh Tally Number        14          number line
    <comment lines>                      FC comment, before the particle line ...
     neutron  mesh tally.                the particle line ends in "mesh tally."
    <comment or modifier lines>          ... or the comment after it
                                         blank line
     Tally bin boundaries:
    [origin at ... axis in ... [VEC direction ...]]   cylinders only
        X direction: ...                 three spatial axes (R, Z, Theta for cylinders)
        [Time bin boundaries: ...]
        Energy bin boundaries: ...
    <value block>

The value block comes in one of three layouts:

- columns: a header line naming the columns (Energy, Time, the three
  coordinates, Result, Rel Error, and Volume, Rslt * Vol for "cf"), then one
  row per cell, the last coordinate fastest, energy groups slowest; a Total
  group follows the energy (time) groups when there are two or more of them;
- matrices (ij, ik, jk): "Energy Bin:" / "Time Bin:" / "Total ... Bin" group
  headings, then per bin of the third axis a table "A (across) by B (down)" of
  results and the same table of relative errors;
- cell under voxel (cuv): per-voxel counts of cells (listed with the first
  axis fastest, "loop x,y,z"; with Void_Record=on the count that includes the
  void cell comes first), then one row per (voxel, cell) with cell, material,
  density and volume before the coordinates, the voxels in the rows' usual
  order (last axis fastest), once per energy and time group.

D1SUNED (an MCNP derivative) adds:

- list axes in the bin block ("Daughter Nuclides list: 0.001 26059.002",
  "Parent Nuclides list:", "Cells list:", "Decay times:", and "Target tally :"
  of source importance meshes): the axis holds the labels instead of bins,
  with a Total group for two or more labels in column rows ("Nuclide bin"
  column: 1, 2, ..., Total). The list stands where the energy line stands, or
  where the time line stands when an energy line follows;
- matrix tables of a single group headed "Total Energy Bin";
- cells under voxels as "INDEX X Y Z Volume ncel" rows, each followed by
  ncel "cell fraction" lines and then a result line and an error line per
  cell;
- source importance meshes ("... source importance mesh."): "Tally target:"
  lines, "Tally norm:", then either tables per target tally (headed by
  "Tally target:" and "Tally norm:") or a GEOMETRY/IMESH pair and rows
  "INDEX X Y Z DX DY DZ Volume Vox. Cont.", each followed by one result line
  per energy bin, then one error line per energy bin (no Total).

A column block of several energy groups may leave out its Total rows when a
blank line or the next tally follows the last named group.

Arrays are laid out (ne, nt, n1, n2, n3). Numbers go through float(), with
Fortran exponents without E (2.50000-113) and negative numbers glued to the
column before them (426.800-1.33037E-04) taken apart first. A tally of a kind
not described here is passed over; the end of the file inside a tally (or a
last line without its line end that is shorter than the row before it, or
that does not read) raises CutShort; anything else that breaks the layout
raises FormatError with the line.
"""
import re

SPATIAL = {"xyz": ("x", "y", "z"), "rzt": ("r", "z", "t")}
BIN_LINES = (("X direction:", "x"), ("Y direction:", "y"), ("Z direction:", "z"), ("R direction:", "r"),
             ("Theta direction", "t"), ("Time bin boundaries:", "T"), ("Energy bin boundaries:", "e"))
AXIS_WORDS = {"x": "x", "y": "y", "z": "z", "r": "r", "th": "t", "theta": "t"}
MATRIX_HEADINGS = ("Energy Bin", "Time Bin", "Total Energy Bin", "Total Time Bin")
_FORTRAN = re.compile(r"^([+-]?(?:\d+\.?\d*|\.\d+))([+-]\d+)$")
_GLUED = re.compile(r"(?<=[0-9.])(?=[+-]\d*\.)")


class FormatError(ValueError):
    def __init__(self, path, lineno, what):
        ValueError.__init__(self, '"%s", line %d: %s' % (path, lineno, what))
        self.filename = path
        self.lineno = lineno


class CutShort(EOFError):
    """The file ends inside a tally."""

    def __init__(self, path, lineno, what):
        EOFError.__init__(self, '"%s", line %d: %s' % (path, lineno, what))
        self.filename = path
        self.lineno = lineno


class DerivedTally(Exception):
    """A tally of a kind this reading does not know."""

LIST_LINES = (("Daughter Nuclides list:", "nuclide"), ("Parent Nuclides list:", "parent nuclide"),
              ("Cells list:", "cell"), ("Decay times:", "decay time"), ("Target tally :", "target tally"))


class Tally(object):
    def __init__(self, **kw):
        self.__dict__.update(kw)

    def __repr__(self):
        return "<reference Tally %d %s %s>" % (self.number, self.geometry, self.layout)


def number(token):
    """float() of a meshtal number, also with a Fortran exponent without E."""
    try:
        return float(token)
    except ValueError:
        m = _FORTRAN.match(token)
        if not m:
            raise
        return float(m.group(1) + "e" + m.group(2))


def split_row(line):
    """The numbers of a row: white-space tokens, cut where a sign starts a new
    number (a sign after a digit, followed by a mantissa with a point); the
    sign of a Fortran exponent is followed by digits only and stays."""
    tokens = []
    for t in line.split():
        cuts = [0] + [m.start() for m in _GLUED.finditer(t)] + [len(t)]  # re.split of 2.7 keeps empty matches
        tokens.extend(t[a:b] for a, b in zip(cuts, cuts[1:]))
    return tokens


class _Lines(object):
    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        text = data.decode("latin-1")
        self.lines = text.replace("\r\n", "\n").replace("\r", "\n").split("\n")
        # the last line has its line end when the split leaves "" after it
        self.open_end = not (self.lines and self.lines[-1] == "")
        if not self.open_end:
            self.lines.pop()
        self.path = path
        self.i = 0
        self.convert = True
        self.tally = None  # the number of the tally being read, for a cut

    def more(self):
        return self.i < len(self.lines)

    def peek(self):
        return self.lines[self.i] if self.more() else None

    def take(self, what):
        if not self.more():
            if self.tally is not None:
                raise CutShort(self.path, len(self.lines), "tally %d ends: %s" % (self.tally, what))
            self.fail(what + " (end of file)", self.i + 1)
        self.i += 1
        return self.lines[self.i - 1]

    def cut_last(self, index):
        """Line `index` (0-based) is the file's last, without its line end."""
        return self.open_end and index == len(self.lines) - 1

    def check_row(self, index, ok, before=None, strict=True):
        """A row at line `index` that did not read (`ok` false), or that is
        the last line without its line end: a cut unless the layout's rows
        may end the file so (`strict` false: columns), then only when
        shorter than the row before it."""
        if self.cut_last(index) and (strict or not ok or (before is not None and len(self.lines[index]) < len(before))):
            raise CutShort(self.path, index + 1, "tally %s ends inside a row" % self.tally)
        if not ok:
            self.fail("a value row", index + 1)

    def skip_blank(self):
        while self.more() and not self.lines[self.i].strip():
            self.i += 1

    def number(self, token, lineno):
        """A value of the block; not converted in a tally not asked for."""
        if not self.convert:
            return 0.0
        try:
            return number(token)
        except ValueError:
            self.check_row(lineno - 1, False)
            self.fail("a number, got %r" % token, lineno)

    def fail(self, what, lineno=None):
        lineno = self.i if lineno is None else lineno
        if self.tally is not None and self.cut_last(lineno - 1):
            raise CutShort(self.path, lineno, "tally %d ends inside a line" % self.tally)
        raise FormatError(self.path, lineno, "expected " + what)


def _is_tally_start(line):
    return line is not None and line.split()[:3] == ["Mesh", "Tally", "Number"]


def _numbers_after(line, marker):
    return [number(t) for t in split_row(line.split(marker, 1)[1])]


def read(path, tallies=None):
    """Yields a Tally per mesh tally of the file, in file order; `tallies` a
    collection of numbers or None for all."""
    import numpy
    src = _Lines(path)
    probid, title, nps = _run_header(src)
    while True:
        src.skip_blank()
        if not src.more():
            return
        line = src.take("a tally")
        if src.cut_last(src.i - 1) and "Mesh Tally Number".startswith(line.strip()[:17]):
            raise CutShort(src.path, src.i, "the file ends inside a tally header")
        if not _is_tally_start(line):
            src.fail("'Mesh Tally Number'")
        n = int(line.split()[3])
        src.convert = tallies is None or n in tallies
        src.tally = n
        try:
            t = _tally(src, numpy, n, src.convert)
        except DerivedTally:
            while src.more() and not _is_tally_start(src.peek()):
                src.i += 1
            continue
        finally:
            src.tally = None
        if t is not None:
            t.probid, t.title, t.nps = probid, title, nps
            yield t


def _run_header(src):
    first = src.take("the run header")
    second = src.take("the run header")
    if "histories" in second.split():
        probid, title, last = "", first, second
    else:
        probid, title, last = first, second, src.take("the number of histories")
        if "histories" not in last.split():
            src.fail("the number of histories")
    try:
        nps = int(number(last.split()[-1]))
    except (ValueError, IndexError):
        src.fail("the number of histories")
    return probid, title, nps


def _particle(line):
    """The particle line's words before "mesh tally." (or "cell-under-voxel
    mesh tally.", "source importance mesh."), less "This is a"."""
    words = line.split()
    for tail in (["cell-under-voxel", "mesh", "tally."], ["mesh", "tally."], ["source", "importance", "mesh."]):
        if words[-len(tail):] == tail:
            words = words[:-len(tail)]
            break
    if words[:3] in (["This", "is", "a"], ["This", "is", "an"]):
        words = words[3:]
    return " ".join(words) or "unknown"


def _tally(src, numpy, n, wanted):
    head = []
    while True:
        line = src.take("the particle line")
        if line.strip() == "Tally bin boundaries:":
            break
        head.append(line)
    srcimp = [k for k, l in enumerate(head) if l.rstrip().endswith("source importance mesh.")]
    if src.cut_last(src.i - 1):
        raise CutShort(src.path, src.i, "tally %d ends inside its header" % n)
    at = [k for k, l in enumerate(head) if l.rstrip().endswith("mesh tally.")] or srcimp
    if not at:
        src.fail("a particle line")
    particle = _particle(head[at[0]])
    body = [l for l in head[at[0] + 1:] if not l.startswith("Tally target:")]
    if at[0] == 0:
        comment = body[0] if body else ""
    else:
        comment = "\n".join(head[:at[0]])
    targets = [int(l.split(":")[1]) for l in head if l.startswith("Tally target:")]

    edges, origin, axis, vec = {}, None, None, None
    lists, norms, counts = [], [], {}
    while src.more() and src.peek().strip() and not src.peek().startswith(("Void_Record", "Number_of")):
        s = src.peek().strip()
        if ("e" in edges or lists) and not any(s.startswith(w) for w in ("Tally norm:",) + tuple(
                a for a, _ in LIST_LINES + BIN_LINES)):
            break  # the value block follows the bin lines without a blank line
        line = src.take("a bin line")
        if src.cut_last(src.i - 1):
            raise CutShort(src.path, src.i, "tally %d ends inside its bin block" % n)
        if "origin at" in s:
            words = s.replace(",", " ").split()
            def three(after):
                i = words.index(after) + 1
                while True:
                    try:
                        return [number(w) for w in words[i:i + 3]]
                    except ValueError:
                        i += 1
            origin, axis = three("at"), three("in")
            vec = three("VEC") if "VEC" in words else None
            continue
        if s.startswith("Tally norm:"):
            norms.append(number(s.split(":")[1]))
            continue
        if s.startswith(("Energy bin number:", "Target tally number:")):
            counts[s.split(":")[0]] = int(s.split(":")[1])
            continue
        for start, kind in LIST_LINES:
            if s.startswith(start):
                lists.append((kind, s[len(start):].split()))
                break
        else:
            for start, key in BIN_LINES:
                if s.startswith(start):
                    edges[key] = numpy.array(_numbers_after(s, ":"), dtype=numpy.float64)
                    break
            else:
                raise DerivedTally()
    if not src.more() or (src.cut_last(src.i) and not src.peek().strip() and not ("e" in edges or lists)):
        raise CutShort(src.path, min(src.i + 1, len(src.lines)), "tally %d ends inside its bin block" % n)
    geometry = "rzt" if "r" in edges else "xyz"
    names = SPATIAL[geometry]
    kinds, labels = {"e": "energy", "T": "time"}, {}
    if len(lists) > 2 or (lists and "e" in edges and (len(lists) > 1 or "T" in edges)):
        raise DerivedTally()
    if lists and "e" not in edges:
        kind, items = lists.pop()
        kinds["e"], labels["e"] = kind, items
    if lists:
        if "T" in edges:
            raise DerivedTally()
        kinds["T"], labels["T"] = lists[0]
    if "e" not in edges and "e" not in labels:
        raise DerivedTally()
    if kinds["e"] == "target tally":
        targets = [int(x) for x in labels["e"]]
    for key in names:
        if key not in edges:
            src.fail("the %s bin boundaries" % key)
    if (origin is None) != (geometry == "xyz"):
        src.fail("an origin line for a cylindrical mesh")
    if "Energy bin number" in counts and "e" in edges and counts["Energy bin number"] != len(edges["e"]) - 1:
        src.fail("as many energy bins as 'Energy bin number:' says")
    shape3 = tuple(len(edges[k]) - 1 for k in names)

    def groups(key):
        if key in labels:
            return len(labels[key])
        return len(edges[key]) - 1 if key in edges else 1
    ne_bins, nt_bins = groups("e"), groups("T")
    totals = ("e" if ne_bins >= 2 and not srcimp else "") + ("T" if nt_bins >= 2 else "")
    ne = ne_bins + ("e" in totals)
    nt = nt_bins + ("T" in totals)
    t = Tally(number=n, particle=particle, comment=comment, geometry=geometry, edges=edges, totals=totals,
              origin=None if origin is None else numpy.array(origin), axis=None if axis is None else numpy.array(axis),
              vec=None if vec is None else numpy.array(vec), volume=None, cells=None, result=None, error=None,
              kinds=kinds, labels=labels, extra={})
    src.skip_blank()
    first = src.peek()
    if first is None:
        src.take("a value block")
    s = first.strip()
    words = s.split()
    if src.cut_last(src.i):
        raise CutShort(src.path, src.i + 1, "tally %d ends inside its value block" % n)
    if srcimp:
        t.extra = {"targets": tuple(targets)}
        if words == ["GEOMETRY", "IMESH"]:
            _importance_rows(src, numpy, t, names, shape3, ne)
            t.extra["norm"] = numpy.array(norms, dtype=numpy.float64)
        elif s.startswith("Tally target:") and "e" in labels:
            t.extra["norm"] = _matrix(src, numpy, t, names, shape3, (ne_bins, nt_bins), ne, nt, "T" in edges,
                                      targets=targets)
            t.layout = "srcimp"
        else:
            raise DerivedTally()
    elif words == ["INDEX", "X", "Y", "Z", "Volume", "ncel"] and ne * nt == 1:
        _voxel_cells(src, numpy, t, names, shape3)
    elif s.startswith(("Void_Record", "Number_of")):
        _cuv(src, numpy, t, names, shape3, ne, nt)
    elif s.startswith(MATRIX_HEADINGS) and not labels:
        _matrix(src, numpy, t, names, shape3, (ne_bins, nt_bins), ne, nt, "T" in edges)
    elif "Result" in words:
        _columns(src, numpy, t, names, shape3, ne, nt)
    else:
        raise DerivedTally()
    for key in t.labels:
        if key in t.totals:
            t.labels[key] = tuple(t.labels[key]) + ("total",)
        t.labels[key] = tuple(t.labels[key])
    return t if wanted else None


def _all_numbers(tokens):
    try:
        [number(x) for x in tokens]
        return True
    except ValueError:
        return False


def _centre_voxel(src, edges, names, centre, lineno):
    """The (i, j, k) of the voxel that holds a row's centre."""
    where = []
    for key, c in zip(names, centre):
        e = edges[key]
        hits = [i for i in range(len(e) - 1) if e[i] <= c <= e[i + 1]]
        if not hits:
            src.fail("a centre inside the mesh", lineno)
        where.append(hits[0])
    return tuple(where)


def _importance_rows(src, numpy, t, names, shape3, ne):
    src.take("GEOMETRY IMESH")
    t.extra["imesh"] = tuple(int(x) for x in src.take("the GEOMETRY and IMESH numbers").split())
    src.skip_blank()
    if src.take("the row header").split() != "INDEX X Y Z DX DY DZ Volume Vox. Cont.".split():
        src.fail("the row header")
    shape = (ne, 1) + shape3
    t.result, t.error = numpy.zeros(shape), numpy.zeros(shape)
    t.volume, contribution = numpy.zeros(shape3), numpy.zeros(shape3)
    nvox = shape3[0] * shape3[1] * shape3[2]
    seen = set()
    for k in range(nvox):
        if src.more() and (not src.peek().strip() or _is_tally_start(src.peek())):
            src.fail("%d voxel rows" % nvox, src.i + 1)
        row = split_row(src.take("a voxel row"))
        src.check_row(src.i - 1, len(row) == 9 and _all_numbers(row))
        where = _centre_voxel(src, t.edges, names, [number(x) for x in row[1:4]], src.i) if t.geometry == "xyz" \
            else numpy.unravel_index(int(row[0]) - 1, shape3)
        if where in seen:
            src.fail("each voxel once", src.i)
        seen.add(where)
        t.volume[where] = number(row[7])
        contribution[where] = number(row[8])
        values = []
        for g in range(2 * ne):
            line = src.take("the values of a voxel")
            src.check_row(src.i - 1, len(line.split()) == 1)
            values.append(src.number(line.strip(), src.i))
        for g in range(ne):
            t.result[(g, 0) + tuple(where)] = values[g]
            t.error[(g, 0) + tuple(where)] = values[ne + g]
    t.extra["contribution"] = contribution
    t.layout = "srcimp"


def _voxel_cells(src, numpy, t, names, shape3):
    src.take("the row header")
    nvox = shape3[0] * shape3[1] * shape3[2]
    t.volume = numpy.zeros(shape3)
    voxel, cell, fraction, result, error = [], [], [], [], []
    for k in range(nvox):
        if src.more() and (not src.peek().strip() or _is_tally_start(src.peek())):
            src.fail("%d voxel rows" % nvox, src.i + 1)
        row = split_row(src.take("a voxel row"))
        src.check_row(src.i - 1, len(row) == 6 and _all_numbers(row))
        where = _centre_voxel(src, t.edges, names, [number(x) for x in row[1:4]], src.i) if t.geometry == "xyz" \
            else numpy.unravel_index(int(row[0]) - 1, shape3)
        t.volume[where] = number(row[4])
        flat = int(numpy.ravel_multi_index(where, shape3))
        ncel = int(row[5])
        for c in range(ncel):
            line = src.take("a cell line").split()
            src.check_row(src.i - 1, len(line) == 2 and _all_numbers(line))
            voxel.append(flat)
            cell.append(int(line[0]))
            fraction.append(number(line[1]))
        for c in range(ncel):
            for out in (result, error):
                line = src.take("a cell's value")
                src.check_row(src.i - 1, len(line.split()) == 1)
                out.append(src.number(line.strip(), src.i))
    t.cells = {"voxel": numpy.array(voxel, dtype=numpy.int64), "cell": numpy.array(cell, dtype=numpy.int64),
               "fraction": numpy.array(fraction), "result": numpy.array(result), "error": numpy.array(error)}
    t.layout = "cuv"


LIST_COLUMNS = ("Nuclide_bin", "Parent_bin", "Cell_bin", "Decay_bin")


def _column_names(header):
    words = header.replace("Rel Error", "Rel_Error").replace("Rslt * Vol", "Rslt*Vol")
    for c in LIST_COLUMNS:
        words = words.replace(c.replace("_", " "), c)
    return words.split()


def _read_rows(src, ncols, count, fewer=None, strict=True):
    """`count` rows of `ncols` numbers each (as tokens), with their line
    numbers; or `fewer` of them when a blank line or the next tally follows
    those."""
    rows = []
    for k in range(count):
        if not src.more():
            raise CutShort(src.path, len(src.lines), "tally %s ends after %d of %d rows" % (src.tally, k, count))
        if not src.peek().strip() or _is_tally_start(src.peek()):
            if k == fewer:
                break
            src.fail("%d more value rows" % (count - k), src.i + 1)
        line = src.take("a value row")
        tokens = split_row(line)
        src.check_row(src.i - 1, len(tokens) == ncols, src.lines[src.i - 2] if rows else None, strict)
        rows.append(Row(tokens, src.i))
    return rows


class Row(list):
    """The tokens of a row, with its line number."""

    def __init__(self, tokens, lineno):
        list.__init__(self, tokens)
        self.lineno = lineno


def _group_index(token, k, nbins, total, src, lineno, listed=False):
    """A row's energy (time) group k, checked against its first column (a
    list axis's column numbers its labels from 1)."""
    if (token == "Total") != (total and k == nbins):
        src.fail("the group %d in the first columns" % k, lineno)
    if listed and token != "Total" and token != str(k + 1):
        src.fail("label %d in the list column" % (k + 1), lineno)


def _columns(src, numpy, t, names, shape3, ne, nt):
    header = src.take("a column header")
    cols = _column_names(header)
    for word in cols:
        if word not in ("Energy", "Time", "X", "Y", "Z", "R", "Th", "Result", "Rel_Error", "Volume",
                        "Rslt*Vol") + LIST_COLUMNS:
            raise DerivedTally()
    if "Result" not in cols or "Rel_Error" not in cols:
        raise DerivedTally()
    # the leading columns, in order: energy (or the list at its place), then time
    lead = cols[:cols.index(names[0].upper() if names[0] != "t" else "Th")]
    if "e" in t.labels:
        lead = ["Energy" if c in LIST_COLUMNS else c for c in lead]
    elif "T" in t.labels:
        lead = ["Time" if c in LIST_COLUMNS else c for c in lead]
    cols = lead + cols[len(lead):]
    has_e, has_t = "Energy" in cols, "Time" in cols
    ncells = shape3[0] * shape3[1] * shape3[2]
    count = ne * nt * ncells
    if (not has_e and ne > 1) or (not has_t and nt > 1):
        src.fail("an Energy / Time column for several groups", src.i)
    first_row = src.i + 1
    fewer = (ne - 1) * nt * ncells if "e" in t.totals else None
    rows = _read_rows(src, len(cols), count, fewer, strict=False)
    if len(rows) == fewer:
        t.totals = t.totals.replace("e", "")
        ne -= 1
    if src.more() and src.peek().strip() and not _is_tally_start(src.peek()):
        src.fail("the end of the value block", src.i + 1)
    ir, iv = cols.index("Result"), cols.index("Rel_Error")
    vals = numpy.array([[src.number(r[ir], r.lineno), src.number(r[iv], r.lineno)] for r in rows],
                       dtype=numpy.float64)
    for k, r in enumerate(rows):
        ie, it = k // (nt * ncells), (k // ncells) % nt
        if has_e:
            _group_index(r[cols.index("Energy")], ie, ne - 1, "e" in t.totals, src, first_row + k, "e" in t.labels)
        if has_t:
            _group_index(r[cols.index("Time")], it, nt - 1, "T" in t.totals, src, first_row + k, "T" in t.labels)
    shape = (ne, nt) + shape3
    t.result = numpy.ascontiguousarray(vals[:, 0].reshape(shape))
    t.error = numpy.ascontiguousarray(vals[:, 1].reshape(shape))
    t.layout = "col"
    if "Volume" in cols:
        iw = cols.index("Volume")
        t.volume = numpy.array([src.number(r[iw], r.lineno) for r in rows[:ncells]],
                               dtype=numpy.float64).reshape(shape3)
        t.layout = "cf"


def _matrix(src, numpy, t, names, shape3, nbins, ne, nt, has_time, targets=None):
    """The tables of a tally; with `targets` (a source importance mesh) the
    groups are the target tallies, headed "Tally target:", and their norms
    are returned."""
    shape = (ne, nt) + shape3
    result = numpy.zeros(shape)
    error = numpy.zeros(shape)
    norms = numpy.zeros(ne)
    ie, it, islice = -1, 0 if not has_time else -1, -1
    layout = nslice = None
    done = set()
    while True:
        src.skip_blank()
        line = src.peek()
        if line is None or _is_tally_start(line) or (layout is not None and len(done) == ne * nt * nslice):
            break
        s = line.strip()
        lineno = src.i + 1
        if targets is not None and s.startswith("Tally target:"):
            ie, it, islice = ie + 1, 0, -1
            try:
                target = int(s.split(":")[1])
            except ValueError:
                target = None
            if ie >= ne or target != targets[ie]:
                src.fail("the tables of the target tallies in their order", lineno)
        elif targets is not None and s.startswith("Tally norm:"):
            try:
                norms[max(ie, 0)] = number(s.split(":")[1])
            except ValueError:
                src.fail("a number after 'Tally norm:'", lineno)
        elif s.startswith("Total Energy Bin"):
            ie, it, islice = ne - 1, -1 if has_time else 0, -1
        elif s.startswith("Energy Bin"):
            ie, it, islice = ie + 1, -1 if has_time else 0, -1
        elif s.startswith("Total Time Bin"):
            ie, it, islice = max(ie, 0), nt - 1, -1
        elif s.startswith("Time Bin"):
            ie, it, islice = max(ie, 0), it + 1, -1  # a single energy group may go without its heading
        elif " bin" in s.split(":")[0] and ":" in s:
            ie, islice = max(ie, 0), islice + 1
        elif s.startswith("Tally Results:"):
            m = re.match(r"Tally Results:\s+(\w+)\s+\(across\)\s+by\s+(\w+)\s+\(down\)", s)
            if not m:
                src.fail("'A (across) by B (down)'", lineno)
            across, down = AXIS_WORDS.get(m.group(1).lower()), AXIS_WORDS.get(m.group(2).lower())
            if across not in names or down not in names or across == down:
                src.fail("two axes of the mesh", lineno)
            ia, idn = names.index(across), names.index(down)
            isl = 3 - ia - idn
            this = {frozenset((0, 1)): "ij", frozenset((0, 2)): "ik", frozenset((1, 2)): "jk"}[frozenset((ia, idn))]
            if layout not in (None, this):
                src.fail("the same table axes throughout", lineno)
            layout, nslice = this, shape3[isl]
            if not (0 <= ie < ne and 0 <= it < nt and 0 <= islice < shape3[isl]):
                src.fail("a table inside the groups of the tally", lineno)
            if (ie, it, islice) in done:
                src.fail("each table once", lineno)
            done.add((ie, it, islice))
            src.i += 1
            table = _table(src, numpy, shape3[ia], shape3[idn])
            src.skip_blank()
            if src.peek() is None:
                src.take("'Relative Errors'")
            if src.peek().strip() != "Relative Errors":
                src.fail("'Relative Errors'", src.i + 1)
            src.i += 1
            errors = _table(src, numpy, shape3[ia], shape3[idn])
            index = [slice(None)] * 3
            index[isl] = islice
            # the table's rows run along `down`, its columns along `across`
            tr = table if idn < ia else table.T
            er = errors if idn < ia else errors.T
            result[(ie, it) + tuple(index)] = tr
            error[(ie, it) + tuple(index)] = er
            continue
        else:
            src.fail("a group heading or a table", lineno)
        src.i += 1
    if layout is None:
        src.take("a table")
        src.fail("a table", src.i + 1)
    if len(done) != ne * nt * nslice:
        if not src.more():
            raise CutShort(src.path, len(src.lines), "tally %s ends after %d tables" % (src.tally, len(done)))
        src.fail("%d tables, found %d" % (ne * nt * nslice, len(done)), src.i + 1)
    t.result, t.error, t.layout = result, error, layout
    return norms


def _table(src, numpy, nacross, ndown):
    """A table: the line of the across centres, then `ndown` rows of the down
    centre and `nacross` numbers. Returned as (ndown, nacross)."""
    heads = src.take("the across centres")
    src.check_row(src.i - 1, True)
    if len(split_row(heads)) != nacross:
        src.fail("%d across centres" % nacross)
    rows = _read_rows(src, nacross + 1, ndown)
    return numpy.array([[src.number(x, r.lineno) for x in r[1:]] for r in rows], dtype=numpy.float64)


def _counts(src, nvox):
    src.take("a voxel count line")
    counts = []
    while len(counts) < nvox:
        line = src.take("%d voxel counts" % nvox)
        if not line.strip():
            src.fail("%d voxel counts" % nvox)
        counts.extend(int(x) for x in line.split())
    if len(counts) != nvox:
        src.fail("%d voxel counts" % nvox)
    return counts


def _cuv(src, numpy, t, names, shape3, ne, nt):
    nvox = shape3[0] * shape3[1] * shape3[2]
    void_on = False
    cells_count = material_count = None
    while True:
        if not src.more():
            src.take("the cells per voxel")
        s = src.peek().strip()
        if s.startswith("Void_Record="):
            void_on = s.split("=", 1)[1].strip().lower() == "on"
            src.i += 1
        elif s.startswith("Number_of_cells_per_voxel"):
            cells_count = _counts(src, nvox)
        elif s.startswith("Number_of_material_cells_per_voxel"):
            material_count = _counts(src, nvox)
        else:
            break
    counts = cells_count if void_on else material_count
    if counts is None:
        src.fail("the cells per voxel")
    src.skip_blank()
    cols = _column_names(src.take("a column header"))
    ncells = sum(counts)
    first_row = src.i + 1
    rows = _read_rows(src, len(cols), ne * nt * ncells)
    # the counts run with the first axis fastest ("loop x,y,z"), the rows
    # with the last axis fastest, as in the other layouts
    n1, n2, n3 = shape3
    voxel_of_row = []
    for v in range(nvox):
        i, j, l = v // (n2 * n3), (v // n3) % n2, v % n3
        voxel_of_row.extend([v] * counts[i + n1 * (j + n2 * l)])
    at = [cols.index(c) for c in (("X", "Y", "Z") if t.geometry == "xyz" else ("R", "Z", "Th"))]
    for k, r in enumerate(rows):
        v = voxel_of_row[k % ncells]
        where = (v // (n2 * n3), (v // n3) % n2, v % n3)
        for axis in range(3):
            e = t.edges[names[axis]]
            c = number(r[at[axis]])
            if not e[where[axis]] <= c <= e[where[axis] + 1]:
                src.fail("a row of voxel %s by the cell counts" % (where,), r.lineno)
    get = lambda name, conv: [conv(r[cols.index(name)], r.lineno) for r in rows]
    integer = lambda token, lineno: int(src.number(token, lineno))
    for k, r in enumerate(rows):
        if "Energy" in cols:
            _group_index(r[cols.index("Energy")], k // (nt * ncells), ne - 1, "e" in t.totals, src, first_row + k)
        if "Time" in cols:
            _group_index(r[cols.index("Time")], (k // ncells) % nt, nt - 1, "T" in t.totals, src, first_row + k)
    t.cells = {
        "voxel": numpy.array(voxel_of_row * (ne * nt), dtype=numpy.int64),
        "cell": numpy.array(get("Cell", integer), dtype=numpy.int64),
        "material": numpy.array(get("Mat", integer), dtype=numpy.int64),
        "density": numpy.array(get("Density", src.number), dtype=numpy.float64),
        "volume": numpy.array(get("Volume", src.number), dtype=numpy.float64),
        "result": numpy.array(get("Result", src.number), dtype=numpy.float64),
        "error": numpy.array(get("Rel_Error", src.number), dtype=numpy.float64),
    }
    t.layout = "cuv"
