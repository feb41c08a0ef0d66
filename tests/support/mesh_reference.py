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
- cell under voxel (cuv): per-voxel counts of cells, then one row per (voxel,
  cell) with cell, material, density and volume before the coordinates.

Arrays are laid out (ne, nt, n1, n2, n3). Numbers go through float(), with
Fortran exponents without E (2.50000-113) and negative numbers glued to the
column before them (426.800-1.33037E-04) taken apart first.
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


class DerivedTally(Exception):
    """A tally of a derived code (nuclide, cell or decay-time bins)."""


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
        tokens.extend(_GLUED.split(t))
    return tokens


class _Lines(object):
    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        text = data.decode("latin-1")
        self.lines = text.replace("\r\n", "\n").replace("\r", "\n").split("\n")
        if self.lines and self.lines[-1] == "":
            self.lines.pop()
        self.path = path
        self.i = 0
        self.convert = True

    def more(self):
        return self.i < len(self.lines)

    def peek(self):
        return self.lines[self.i] if self.more() else None

    def take(self, what):
        if not self.more():
            self.fail(what + " (end of file)", self.i + 1)
        self.i += 1
        return self.lines[self.i - 1]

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
            self.fail("a number, got %r" % token, lineno)

    def fail(self, what, lineno=None):
        raise FormatError(self.path, self.i if lineno is None else lineno, "expected " + what)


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
        if not _is_tally_start(line):
            src.fail("'Mesh Tally Number'")
        n = int(line.split()[3])
        src.convert = tallies is None or n in tallies
        try:
            t = _tally(src, numpy, n, src.convert)
        except DerivedTally:
            while src.more() and not _is_tally_start(src.peek()):
                src.i += 1
            continue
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


def _tally(src, numpy, n, wanted):
    head = []
    while True:
        line = src.take("the particle line")
        if line.strip() == "Tally bin boundaries:":
            break
        head.append(line)
    at = [k for k, l in enumerate(head) if l.rstrip().endswith("mesh tally.")]
    if not at:
        src.fail("a particle line")
    words = head[at[0]].split()
    particle = "neutron" if "neutron" in words else "photon" if "photon" in words else "unknown"
    if at[0] == 0:
        comment = head[1] if len(head) > 1 else ""
    else:
        comment = "\n".join(head[:at[0]])

    edges, origin, axis, vec = {}, None, None, None
    while src.more() and src.peek().strip() and not src.peek().startswith(("Void_Record", "Number_of")):
        line = src.take("a bin line")
        s = line.strip()
        if "origin at" in s:
            origin = _numbers_after(s.split("axis in")[0].replace(",", " "), "origin at")
            axis = _numbers_after(s.split("direction")[0].replace(",", " "), "axis in")
            if "VEC direction" in s:
                vec = _numbers_after(s, "VEC direction")
            continue
        for start, key in BIN_LINES:
            if s.startswith(start):
                edges[key] = numpy.array(_numbers_after(s, ":"), dtype=numpy.float64)
                break
        else:
            raise DerivedTally()
    geometry = "rzt" if "r" in edges else "xyz"
    names = SPATIAL[geometry]
    for key in names + ("e",):
        if key not in edges:
            src.fail("the %s bin boundaries" % key)
    if (origin is None) != (geometry == "xyz"):
        src.fail("an origin line for a cylindrical mesh")
    shape3 = tuple(len(edges[k]) - 1 for k in names)
    ne_bins = len(edges["e"]) - 1
    nt_bins = len(edges["T"]) - 1 if "T" in edges else 1
    totals = ("e" if ne_bins >= 2 else "") + ("T" if "T" in edges and nt_bins >= 2 else "")
    ne = ne_bins + ("e" in totals)
    nt = nt_bins + ("T" in totals)
    t = Tally(number=n, particle=particle, comment=comment, geometry=geometry, edges=edges, totals=totals,
              origin=None if origin is None else numpy.array(origin), axis=None if axis is None else numpy.array(axis),
              vec=None if vec is None else numpy.array(vec), volume=None, cells=None, result=None, error=None)
    src.skip_blank()
    first = src.peek()
    if first is None:
        src.fail("a value block", src.i + 1)
    s = first.strip()
    if s.startswith(("Void_Record", "Number_of")):
        _cuv(src, numpy, t, names, shape3, ne, nt)
    elif s.startswith(MATRIX_HEADINGS):
        _matrix(src, numpy, t, names, shape3, (ne_bins, nt_bins), ne, nt, "T" in edges)
    elif "Result" in s.split():
        _columns(src, numpy, t, names, shape3, ne, nt)
    else:
        src.fail("a value block", src.i + 1)
    return t if wanted else None


def _column_names(header):
    words = header.replace("Rel Error", "Rel_Error").replace("Rslt * Vol", "Rslt*Vol").split()
    return words


def _read_rows(src, ncols, count):
    """`count` rows of `ncols` numbers each (as tokens), with their line numbers."""
    rows = []
    for k in range(count):
        if not src.more() or not src.peek().strip():
            src.fail("%d more value rows" % (count - k), src.i + 1)
        line = src.take("a value row")
        tokens = split_row(line)
        if len(tokens) != ncols:
            src.fail("%d numbers in a row" % ncols)
        rows.append(Row(tokens, src.i))
    return rows


class Row(list):
    """The tokens of a row, with its line number."""

    def __init__(self, tokens, lineno):
        list.__init__(self, tokens)
        self.lineno = lineno


def _group_index(token, k, nbins, total, src, lineno):
    """A row's energy (time) group k, checked against its first column."""
    if (token == "Total") != (total and k == nbins):
        src.fail("the group %d in the first columns" % k, lineno)


def _columns(src, numpy, t, names, shape3, ne, nt):
    header = src.take("a column header")
    cols = _column_names(header)
    for word in cols:
        if word not in ("Energy", "Time", "X", "Y", "Z", "R", "Th", "Result", "Rel_Error", "Volume", "Rslt*Vol"):
            raise DerivedTally()
    has_e, has_t = "Energy" in cols, "Time" in cols
    ncells = shape3[0] * shape3[1] * shape3[2]
    count = ne * nt * ncells
    if (not has_e and ne > 1) or (not has_t and nt > 1):
        src.fail("an Energy / Time column for several groups", src.i)
    first_row = src.i + 1
    rows = _read_rows(src, len(cols), count)
    if src.more() and src.peek().strip() and not _is_tally_start(src.peek()):
        src.fail("the end of the value block", src.i + 1)
    ir, iv = cols.index("Result"), cols.index("Rel_Error")
    vals = numpy.array([[src.number(r[ir], r.lineno), src.number(r[iv], r.lineno)] for r in rows],
                       dtype=numpy.float64)
    for k, r in enumerate(rows):
        ie, it = k // (nt * ncells), (k // ncells) % nt
        if has_e:
            _group_index(r[cols.index("Energy")], ie, ne - 1, "e" in t.totals, src, first_row + k)
        if has_t:
            _group_index(r[cols.index("Time")], it, nt - 1, "T" in t.totals, src, first_row + k)
    shape = (ne, nt) + shape3
    t.result = numpy.ascontiguousarray(vals[:, 0].reshape(shape))
    t.error = numpy.ascontiguousarray(vals[:, 1].reshape(shape))
    t.layout = "col"
    if "Volume" in cols:
        iw = cols.index("Volume")
        t.volume = numpy.array([src.number(r[iw], r.lineno) for r in rows[:ncells]],
                               dtype=numpy.float64).reshape(shape3)
        t.layout = "cf"


def _matrix(src, numpy, t, names, shape3, nbins, ne, nt, has_time):
    shape = (ne, nt) + shape3
    result = numpy.zeros(shape)
    error = numpy.zeros(shape)
    ie, it, islice = -1, 0 if not has_time else -1, -1
    layout = nslice = None
    done = set()
    while True:
        src.skip_blank()
        line = src.peek()
        if line is None or _is_tally_start(line):
            break
        s = line.strip()
        lineno = src.i + 1
        if s.startswith("Total Energy Bin"):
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
            if src.peek() is None or src.peek().strip() != "Relative Errors":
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
        src.fail("a table", src.i + 1)
    if len(done) != ne * nt * nslice:
        src.fail("%d tables, found %d" % (ne * nt * nslice, len(done)), src.i + 1)
    t.result, t.error, t.layout = result, error, layout


def _table(src, numpy, nacross, ndown):
    """A table: the line of the across centres, then `ndown` rows of the down
    centre and `nacross` numbers. Returned as (ndown, nacross)."""
    heads = src.take("the across centres")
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
        s = src.peek().strip() if src.more() else ""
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
