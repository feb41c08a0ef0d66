"""Shared pieces of the reader tests.

- where things are (the repository, tests/data, the corpus of real files);
- temporary files written byte for byte, and a count of the descriptors that
  this process holds open on a file (from /proc/self/fd);
- rebinding names of the module for one test and restoring them after;
- a recording Timer class and a recording line source;
- a small pure-Python reader that follows the documented reading algorithm
  line by line (`Reference`), used as the oracle for whole files;
- small builders of meshtal text in the layout MCNP writes.

Importable as `helpers` once tests/support is on sys.path (each test module
puts it there).
"""
from __future__ import print_function

import contextlib
import math
import os
import re
import shutil
import sys
import tempfile

PY2 = sys.version_info[0] == 2
HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
ROOT = os.path.dirname(TESTS)
DATA = os.path.join(TESTS, "data")
# The real files: the project's full collection in ../shared/corpus where
# the repository sits in the project's own checkout, else the permissively
# licensed ones that travel with it in tests/data/real (see its README).
SHARED_CORPUS = os.path.normpath(os.path.join(ROOT, "..", "shared", "corpus"))
REAL_FILES = os.path.join(DATA, "real")
FULL_CORPUS = os.path.isdir(SHARED_CORPUS)
CORPUS = SHARED_CORPUS if FULL_CORPUS else REAL_FILES
# The one reason a test gives when a real file it needs is not here.
ABSENT = "real files absent: %s (../shared/corpus is not beside the repository)"

if PY2:
    integer_types = (int, long)  # noqa: F821
else:
    integer_types = (int,)

READER_NAMES = ("_read_head", "_skip_empty_lines", "_read_tally_head", "_read_tally_bins", "_read_tally_vals")


def module():
    import kuvo_splitters.meshtal.meshtal as m
    return m


# ---------------------------------------------------------------- files

def data_path(name):
    return os.path.join(DATA, name)


def corpus_files():
    """The real files of the corpus (not the fragments), sorted; [] when absent."""
    if not os.path.isdir(CORPUS):
        return []
    return sorted(os.path.join(CORPUS, n) for n in os.listdir(CORPUS)
                  if n != "README.md" and os.path.isfile(os.path.join(CORPUS, n)))


def corpus_fragments():
    d = os.path.join(CORPUS, "fragments")
    if not os.path.isdir(d):
        return []
    return sorted(os.path.join(d, n) for n in os.listdir(d))


def corpus_file(name):
    """The path of a real file by its corpus name (it may be absent: see real_file)."""
    return os.path.join(CORPUS, name)


def has_real_files(*names):
    return all(os.path.isfile(corpus_file(n)) for n in names)


def real_file(test, name):
    """The path of a real file, or the test skips with ABSENT."""
    path = corpus_file(name)
    if not os.path.isfile(path):
        test.skipTest(ABSENT % name)
    return path


def needs_real_files(*names):
    """Skips a test (or class) unless all the named real files are here."""
    import unittest
    return unittest.skipUnless(has_real_files(*names), ABSENT % ", ".join(names))


def needs_full_corpus(obj):
    """Skips a test (or class) whose checks are about the whole collection of
    ../shared/corpus (its count of tallies, its layouts, its fragments)."""
    import unittest
    return unittest.skipUnless(FULL_CORPUS, ABSENT % "the full collection")(obj)


def corpus_dir():
    """The folder of the real MCNP files, or None when absent."""
    return CORPUS if os.path.isdir(CORPUS) else None


def has_numpy():
    """True when a real numpy is importable (not the placeholder of tests/support)."""
    try:
        import numpy
    except ImportError:
        return False
    return not getattr(numpy, "__kuvo_placeholder__", False)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def to_bytes(content):
    if isinstance(content, bytes):
        return content
    return content.encode("utf-8")


class TempDirMixin(object):
    """unittest mixin: self.write(content) puts bytes into a new file of a
    temporary directory that goes away after the test."""

    def tempdir(self):
        d = getattr(self, "_tempdir", None)
        if d is None:
            d = self._tempdir = tempfile.mkdtemp(prefix="meshtal-test-")
            self.addCleanup(shutil.rmtree, d, True)
            self.addCleanup(delattr, self, "_tempdir")
        return d

    def write(self, content, name=None):
        d = self.tempdir()
        if name is None:
            self._count = getattr(self, "_count", 0) + 1
            name = "f%03d.meshtal" % self._count
        path = os.path.join(d, name)
        with open(path, "wb") as f:
            f.write(to_bytes(content))
        return path


def fds_on(path):
    """How many descriptors of this process are open on `path`."""
    target = os.path.realpath(path)
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(os.path.join("/proc/self/fd", fd)) == target:
                count += 1
        except OSError:
            pass
    return count


def rss_kib():
    """Resident set size of this process in KiB, from /proc/self/statm."""
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE") // 1024


# ---------------------------------------------------------------- names

_MISSING = object()


@contextlib.contextmanager
def rebound(target, **names):
    """Bind the given names on `target` (a module) for the body, then put the
    old bindings back (or remove names that were not there)."""
    saved = dict((k, getattr(target, k, _MISSING)) for k in names)
    try:
        for k, v in names.items():
            setattr(target, k, v)
        yield target
    finally:
        for k, v in saved.items():
            if v is _MISSING:
                if hasattr(target, k):
                    delattr(target, k)
            else:
                setattr(target, k, v)


def passthrough(func):
    """A thin Python wrapper that calls `func` with the same arguments."""
    def wrapper(*args, **kwargs):
        return func(*args, **kwargs)
    wrapper.__name__ = getattr(func, "__name__", "wrapper")
    return wrapper


def error_of(func, *args, **kwargs):
    """(type, message) of the exception that func(*args) raises."""
    try:
        func(*args, **kwargs)
    except Exception as e:
        return type(e), str(e)
    raise AssertionError("%r raised nothing" % (func,))


def float_error(token):
    return error_of(float, token)


def int_error(token):
    return error_of(int, token)


def make_timer_class(log):
    """A Timer stand-in: every instance appends ("new", args) on creation,
    ("active", value) when `active` is set and ("lap", args, kwargs) per lap."""
    class RecordingTimer(object):
        instances = []

        def __init__(self, *args, **kwargs):
            log.append(("new", args, kwargs))
            RecordingTimer.instances.append(self)

        def __setattr__(self, name, value):
            if name == "active":
                log.append(("active", value))
            object.__setattr__(self, name, value)

        def lap(self, *args, **kwargs):
            log.append(("lap", args, kwargs))
            return 12345
    return RecordingTimer


def laps(log):
    return [entry[1] for entry in log if entry[0] == "lap"]


class LineProxy(object):
    """A line source that hands on the lines of another and keeps them."""

    def __init__(self, source):
        self.source = source
        self.taken = []

    def __iter__(self):
        return self

    def __next__(self):
        line = next(self.source)
        self.taken.append(line)
        return line

    next = __next__


def recording(name, func, events):
    """Wrap a block reader: it gets a LineProxy around `fi`; after the call,
    (name, l1, lines taken) is appended to `events`."""
    def wrapper(fi, l1=None, *rest, **kwargs):
        proxy = LineProxy(fi)
        try:
            return func(proxy, l1, *rest, **kwargs)
        finally:
            events.append((name, l1, list(proxy.taken)))
    return wrapper


# ---------------------------------------------------------------- outcome of a stream

def drain(stream):
    """Consume a stream: (records, None) when it ended quietly, or
    (records, (exception type, message)) when it ended with an exception."""
    records = []
    while True:
        try:
            records.append(next(stream))
        except StopIteration:
            return records, None
        except Exception as e:
            return records, (type(e), str(e))


BUILTIN_MODULES = ("exceptions", "builtins", "__builtin__")


def check_outcome(test, outcome, label=""):
    """A reading ended in records of the documented shape, and either quietly
    or with an exception of the interpreter's own."""
    records, error = outcome
    for r in records:
        test.assertEqual((type(r), len(r)), (tuple, 7), label)
        bins, val, h, probid, tit, nps, head = r
        test.assertIs(type(bins), dict, label)
        for key, bounds in bins.items():
            test.assertTrue(isinstance(key, str) and len(key) == 1, label)
            test.assertIn(type(bounds), (tuple, list), label)
            for b in bounds:
                test.assertTrue(type(b) is float or (key == "T" or key == "e") and b == "t", (label, key, b))
        test.assertIs(type(val), tuple, label)
        if val != (None, None):
            for pair in val:
                test.assertIs(type(pair), tuple, label)
                test.assertTrue(len(pair) <= 2 and all(type(x) is float for x in pair), (label, pair))
        test.assertIs(type(h), str, label)
        test.assertIs(type(probid), str, label)
        test.assertIs(type(tit), str, label)
        test.assertIn(type(nps), integer_types, label)
        test.assertEqual((type(head), len(head)), (tuple, 3), label)
        test.assertIn(type(head[0]), integer_types, label)
        test.assertIn(head[1], ("neutron", "photon", "unknown"), label)
        test.assertIs(type(head[2]), str, label)
        for k in (3, 4, 5):
            test.assertIs(r[k], records[0][k], label)
    if error is not None:
        test.assertIn(error[0].__module__, BUILTIN_MODULES, (label, error))


def canon(obj):
    """A comparable form of a record that keeps the types (tuple, list, int,
    long, float, str) and compares floats by repr, so that nan equals nan."""
    if isinstance(obj, float):
        return ("float", repr(obj))
    if isinstance(obj, bool):
        return ("bool", obj)
    if isinstance(obj, integer_types):
        return (type(obj).__name__, obj)
    if isinstance(obj, tuple):
        return ("tuple", [canon(x) for x in obj])
    if isinstance(obj, list):
        return ("list", [canon(x) for x in obj])
    if isinstance(obj, dict):
        return ("dict", sorted((k, canon(v)) for k, v in obj.items()))
    if obj is None:
        return ("None",)
    return (type(obj).__name__, obj)


def canon_outcome(outcome):
    records, error = outcome
    return [canon(r) for r in records], error


# ---------------------------------------------------------------- reference reader

class NullTimer(object):
    def lap(self, msg=None):
        pass


class Reference(object):
    """The reading algorithm of a meshtal file in plain Python, step by step
    as the module documents it. Readers reach one another through `self`, so a
    test can wrap any of them on an instance. Lines are taken with next(), the
    form of fi.next() that both interpreters have."""

    def __init__(self, timer_class=NullTimer, checks=True):
        """checks: the stream's checks of its value blocks (False: none, as
        when _read_tally_vals is rebound, whose rows the stream does not see;
        "rows": the count and the end only, as when _skip_empty_lines is, whose
        value header the stream does not see)."""
        self.Timer = timer_class
        self.checks = checks

    def _skip_empty_lines(self, fi, l1=None):
        if l1 is not None:
            tokens = l1.split()
            if tokens:
                return tokens
        for line in fi:
            tokens = line.split()
            if tokens:
                return tokens
        return None

    def _read_head(self, fi, l1=None):
        if l1 is None:
            l1 = next(fi)
        title = next(fi)
        nps = int(float(next(fi).split()[-1]))
        return l1, title, nps

    def _get_version(self, probid):
        low = probid.lower()
        if "version 5" in low:
            return 5
        if "version 6" in low:
            return 6
        return 0

    def _read_tally_head(self, fi, l1):
        tokens = self._skip_empty_lines(fi, l1)
        n = int(tokens[-1])
        words = next(fi).split()
        if "neutron" in words:
            p = "neutron"
        elif "photon" in words:
            p = "photon"
        else:
            p = "unknown"
        c = next(fi)[:-1]
        return n, p, c

    @staticmethod
    def origin_layout(t):
        """5 or 6 for an origin line laid out as that version writes it, else 0."""
        def word(k, w):
            return len(t) > k and t[k] == w
        if all(word(k, w) for k, w in ((0, "origin"), (1, "at"), (5, "axis"), (6, "in"), (10, "direction,"),
                                       (11, "VEC"), (12, "direction"))):
            return 6
        if all(word(k, w) for k, w in ((1, "origin"), (2, "at"), (6, "axis"), (7, "in"), (11, "direction"))) \
                and "VEC" not in t:
            return 5
        return 0

    def _read_tally_bins(self, fi, l1, mcnp_ver, by_layout=False):
        """by_layout: the stream's reading, where a version that is neither 5
        nor 6 reads the origin line by its own layout."""
        self._skip_empty_lines(fi, l1)
        bins = {}
        t = next(fi).split()
        if "origin" in t:
            if by_layout and not (mcnp_ver == 5 or mcnp_ver == 6):
                mcnp_ver = self.origin_layout(t)
            if mcnp_ver == 5:
                bins["o"] = [float(x.replace(",", " ")) for x in t[3:6]]
                bins["a"] = [float(x) for x in t[8:11]]
            elif mcnp_ver == 6:
                bins["o"] = [float(x) for x in t[2:5]]
                bins["a"] = [float(x) for x in t[7:10]]
                bins["d"] = [float(x) for x in t[13:]]
            else:
                raise ValueError("Unknown mcnp version")
            bins["r"] = tuple(float(x) for x in next(fi).split()[2:])
            bins["z"] = tuple(float(x) for x in next(fi).split()[2:])
            bins["t"] = tuple(float(x) for x in next(fi).split()[3:])
            t = next(fi).split()
        elif "X" in t:
            for k in "xyz":
                bins[k] = tuple(float(x) for x in t[2:])
                t = next(fi).split()
        e = [float(x) for x in t[3:]]
        bins["e"] = tuple(e) + ("t",) if len(e) > 2 else tuple(e)
        return bins

    def _read_tally_vals(self, fi, l1, storevalues=True):
        header = self._skip_empty_lines(fi, l1)
        if "-" in header:
            blanks = 0
            for line in fi:
                blanks = 0 if line.split() else blanks + 1
                if blanks == 3:
                    break
            return None, None
        if header[0] == "Energy":
            i, h = 4, ""
        else:
            i, h = 3, "e"
        for token in header[:i]:
            h += token[0].lower()
        rows = []
        for line in fi:
            tokens = line.split()
            if not tokens:
                break
            if storevalues:
                rows.append(tuple([float(x) for x in tokens[i:i + 2]]))
        if storevalues:
            return h, tuple(rows)
        return h, (None, None)

    def read(self, fname, timing=False, readvalues=True, tally=0):
        """The stream on its own file: the documented state machine, except
        that only blank lines after the last tally end it quietly and a file
        that ends inside a tally raises EOFError (see ends_inside)."""
        if isinstance(tally, (type(u""), bytes, bytearray)):
            raise TypeError("read() tally must be a tally number or a collection of them, not %s"
                            % type(tally).__name__)
        return self._read(fname, timing, readvalues, tally)

    def _read(self, fname, timing, readvalues, tally):
        try:
            tallies = set(tally)
        except Exception:
            tallies = set()

        def selected(n):
            return tally == 0 or tally == n or n in tallies

        with open(fname) as raw:
            f = Lookahead(raw)
            timer = self.Timer()
            timer.active = timing
            where = "head"
            try:
                for l in f:
                    if where == "head":
                        probid, tit, nps = self._read_head(f, l)
                        mcnp_ver = self._get_version(probid)
                        where = "tbegin"
                    elif where == "tbegin":
                        timer.lap()
                        number = f.tally_number(l)
                        proxy = LineProxy(f)
                        try:
                            n, p, c = self._read_tally_head(proxy, l)
                        except StopIteration:
                            if not f.at_end():
                                raise
                            # the stream reads a header up to the line that ends
                            # it: a particle line and then the end is a whole header
                            taken = ([l] if l.split() else []) + proxy.taken
                            after = taken[[bool(t.split()) for t in taken].index(True) + 1:]
                            if len(after) == 1 and after[0].rstrip().endswith("mesh tally."):
                                raise EOFError("tally {} ends before the end of its bin boundaries".format(number))
                            raise EOFError("tally {} ends inside its header".format(number))
                        except TypeError:
                            if not l.split() and f.at_end():
                                return  # only blank lines after the last tally
                            raise
                        where = "tbins"
                    elif where == "tbins":
                        try:
                            bins = self._read_tally_bins(f, l, mcnp_ver, by_layout=True)
                        except StopIteration:
                            if f.at_end():
                                raise EOFError("tally {} ends before the end of its bin boundaries".format(n))
                            raise
                        where = "tvals"
                    elif where == "tvals":
                        rv = readvalues if not readvalues else selected(n)
                        proxy = LineProxy(f)
                        first_line = f.count  # of l
                        try:
                            h, val = self._read_tally_vals(proxy, l, storevalues=rv)
                        except TypeError:
                            if not l.split() and f.at_end():
                                raise no_value_rows(n, bins)
                            raise
                        except ValueError:
                            # no number is read from a row the end of the file cut
                            if self.checks and f.at_end() and proxy.taken and not proxy.taken[-1].endswith("\n"):
                                check_value_block(fname, n, bins, None, l, proxy.taken, first_line, f.count, bool(rv),
                                                  rows_only=self.checks == "rows")
                            raise
                        if h is not None and self.checks:
                            check_value_block(fname, n, bins, h, l, proxy.taken, first_line, f.count, bool(rv),
                                              rows_only=self.checks == "rows")
                        where = "tbegin"
                        timer.lap("Read tally {} from {}".format(n, fname))
                        if h is not None and selected(n):
                            yield bins, val, h, probid, tit, nps, (n, p, c)
            except StopIteration:
                # a block reader ran into the end of the file
                return
            if where == "tbins":
                raise EOFError("tally {} ends before the end of its bin boundaries".format(n))
            if where == "tvals":
                raise no_value_rows(n, bins)


class Lookahead(object):
    """A line source that can look at the lines ahead without taking them."""

    def __init__(self, f):
        self.f = f
        self.ahead = []

    def __iter__(self):
        return self

    count = 0  # lines taken

    def __next__(self):
        if self.ahead:
            line = self.ahead.pop(0)
        else:
            line = next(self.f)
        self.count += 1
        return line

    next = __next__

    def peek(self, k):
        while len(self.ahead) <= k:
            try:
                self.ahead.append(next(self.f))
            except StopIteration:
                return None
        return self.ahead[k]

    def at_end(self):
        return self.peek(0) is None

    def tally_number(self, l):
        """int() of the last token of the first line with tokens, or None."""
        tokens, k = l.split(), 0
        while not tokens:
            line = self.peek(k)
            if line is None:
                return None
            tokens, k = line.split(), k + 1
        try:
            return int(tokens[-1])
        except ValueError:
            return None


ROW_SPACE = " \t\n\r\x0b\x0c" + ("" if PY2 else "\x1c\x1d\x1e\x1f")


def announced_rows(bins):
    """The number of value rows the bins announce (0 when unknown)."""
    cells, found = 1, False
    for key in ("x", "y", "z", "r", "t", "T", "e"):
        axis = bins.get(key) if type(bins) is dict else None
        if type(axis) is not tuple:
            continue
        if len(axis) < 2:
            return 0
        cells *= len(axis) - 1
        found = True
    return cells if found else 0


def no_value_rows(n, bins):
    total = announced_rows(bins)
    if total:
        return EOFError("tally {} ends after {} of {} rows".format(n, 0, total))
    return EOFError("tally {} ends before its value rows".format(n))


def glued_split(token):
    """The token parted at each sign that follows a digit and starts a new
    mantissa (digits and a point), as a glued negative value is."""
    parts, start, k = [], 0, 1
    while k < len(token):
        if token[k] in "+-" and token[k - 1].isdigit():
            q = k + 1
            while q < len(token) and token[q].isdigit():
                q += 1
            if q < len(token) and token[q] == ".":
                parts.append(token[start:k])
                start = k
        k += 1
    parts.append(token[start:])
    return parts


def row_fields(line, columns):
    """The fields of a value row: its tokens, parted at glued signs when
    there are fewer than `columns`."""
    tokens = line.split()
    if len(tokens) >= columns:
        return tokens
    return [part for t in tokens for part in glued_split(t)]


def column_count(header):
    """The columns of a value header; "Rel Error" and "Rslt * Vol" are one each."""
    count, k = 0, 0
    while k < len(header):
        count += 1
        if header[k] == "Rel" and header[k + 1:k + 2] == ["Error"]:
            k += 1
        elif header[k] == "Rslt" and header[k + 1:k + 3] == ["*", "Vol"]:
            k += 2
        k += 1
    return count


def unsigned_width(token):
    return len(token) - (1 if token[:1] in ("-", "+") else 0)


def last_row_cut(rows, columns, first):
    """A last row without its line end is cut inside when it has fewer
    fields than the header has columns, or its last field is narrower (sign
    aside) than the same field of the row before, or, with no row before,
    than the field before it in the same row."""
    def comparable(line):
        return PY2 or all(ord(ch) < 128 for ch in line)
    if not rows or rows[-1].endswith("\n") or not comparable(rows[-1]):
        return False
    need = columns or first + 2
    last = row_fields(rows[-1].rstrip(ROW_SPACE), need)
    if len(last) < need:
        return True
    n = len(last)
    if len(rows) >= 2 and comparable(rows[-2]):
        before = row_fields(rows[-2].rstrip(ROW_SPACE), need)
        if len(before) >= n:
            return unsigned_width(last[-1]) < unsigned_width(before[n - 1])
    if n >= 2 and n - 2 >= first:
        return unsigned_width(last[-1]) < unsigned_width(last[-2])
    return False


class LabelAxes(object):
    """The energy column of the rows against the bins: the rows where a bin's
    run of rows begins and ends must name it (its upper bound, or Total)."""

    def __init__(self, bins, h, energy_column):
        self.axes, self.cells, self.step = [], 0, 0
        if not energy_column or type(bins) is not dict:
            return
        sizes = []
        for letter in h:
            axis = bins.get(letter)
            if type(axis) is not tuple or len(axis) < 2:
                return
            sizes.append(len(axis) - 1)
        cells = 1
        for size in sizes:
            cells *= size
        group = cells // sizes[0]
        axis = bins["e"]
        total = isinstance(axis[-1], str)
        upper = list(axis[1:len(axis) - (1 if total else 0)])
        self.axes = [(0, group, sizes[0], total, upper)]
        self.cells, self.step = cells, group

    def wanted(self, row):
        if not self.step or row >= self.cells:
            return False
        m = row % self.step
        return m == 0 or m == self.step - 1

    def problem(self, row, line):
        tokens = line.split()
        says, place, fits = [], [], True
        for token, group, count, total, upper in self.axes:
            if token >= len(tokens):
                return None
            b = (row // group) % count
            is_total = total and b == count - 1
            label = tokens[token]
            if is_total:
                expected, ok = "Total", label == "Total"
            else:
                expected = "%.3E" % upper[b]
                try:
                    v = float(label)
                    ok = abs(v - upper[b]) <= 6e-3 * abs(upper[b]) or v == upper[b]
                except ValueError:
                    ok = False
            fits = fits and ok
            says.append("energy " + label)
            place.append("energy " + expected)
        if fits:
            return None
        return "the row is for %s; its place in the block is %s" % (", ".join(says), ", ".join(place))


_PLAIN_NUMBER = re.compile(r"^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$")


def _decimals(token):
    dot = token.find(".")
    if dot < 0:
        return 0
    n = 0
    for ch in token[dot + 1:]:
        if not ch.isdigit():
            break
        n += 1
    return n


def names_centre(token, lower, upper):
    """A coordinate token names the centre of the bin (lower, upper): within
    half a unit of its last decimal, plus the rounding of the bins line's two
    decimals (at most a quarter of the bin's width)."""
    if not _PLAIN_NUMBER.match(token):
        return False
    v = float(token)
    centre = 0.5 * (lower + upper)
    width = abs(upper - lower)
    unit = 0.5 * math.pow(10.0, -_decimals(token))
    if "e" in token or "E" in token:
        unit *= math.pow(10.0, math.floor(math.log10(abs(v)))) if abs(v) > 0 else 1.0
    bounds = min(0.005 + 1e-6 * abs(centre), 0.25 * width)
    return abs(v - centre) <= unit * (1 + 1e-9) + bounds + 1e-12 * abs(centre)


class CoordAxes(object):
    """The coordinate columns of the rows against their place: the first row
    naming a bin of an axis must print its centre, and every later row naming
    it the same token."""

    def __init__(self, bins, h, energy_column, columns):
        self.axes, self.cells, self.columns, self.labels = [], 0, columns, 0
        if type(bins) is not dict or not h:
            return
        sizes, axes = [], []
        for k, letter in enumerate(h):
            axis = bins.get(letter)
            if type(axis) is not tuple or len(axis) < 2:
                return
            sizes.append(len(axis) - 1)
            if (letter == "e" and k == 0) or letter == "T":
                continue
            if k == 0 and not energy_column:
                return
            if not all(type(b) is float for b in axis):
                return
            axes.append([k if energy_column else k - 1, k, list(axis), "theta" if letter == "t" else letter, {}])
        if not axes:
            return
        labels = axes[0][0]
        if any(a[0] != labels + j for j, a in enumerate(axes)):
            return
        cells = 1
        for size in sizes:
            cells *= size
        for a in axes:
            group = 1
            for size in sizes[a[1] + 1:]:
                group *= size
            a[1] = (group, sizes[a[1]])
        self.axes, self.cells, self.labels = axes, cells, labels

    def problem(self, row, line):
        if row >= self.cells:
            return None
        tokens = row_fields(line, self.columns)
        if len(tokens) < self.labels + len(self.axes) or (self.columns and len(tokens) != self.columns):
            return None  # a row of another number of fields: its field count tells
        fits, learn = True, []
        for token, (group, size), bounds, name, learned in self.axes:
            b = (row // group) % size
            t = tokens[token]
            if b not in learned:
                if names_centre(t, bounds[b], bounds[b + 1]):
                    learn.append((learned, b, t))
                else:
                    fits = False
            elif t != learned[b]:
                fits = False
        if fits:
            for learned, b, t in learn:
                learned[b] = t
            return None
        says, place = [], []
        for token, (group, size), bounds, name, learned in self.axes:
            b = (row // group) % size
            t = tokens[token]
            expected = learned.get(b)
            if expected is None:
                expected = "%.*f" % (_decimals(t), 0.5 * (bounds[b] + bounds[b + 1]))
            says.append(name + " " + t)
            place.append(name + " " + expected)
        return "the row is for %s; its place in the block is %s" % (", ".join(says), ", ".join(place))


def check_value_block(fname, n, bins, h, l1, taken, first_line, last_line, stored, rows_only=False):
    """A value block as the stream checks it: more rows than the bins
    announce, a row out of its place (its energy where a bin's rows begin and
    end), or a row with another number of fields than the header has
    columns where values are read, raise ValueError; a block the end of the
    file ended, EOFError when rows are missing or its last row is cut."""
    lines = ([l1] if l1.split() else []) + list(taken)
    line_no = [first_line] if l1.split() else []
    line_no += [first_line + 1 + k for k in range(len(taken))]
    while lines and not lines[0].split():
        lines.pop(0)
        line_no.pop(0)
    header = lines[0].split()
    rows, numbers = lines[1:], line_no[1:]
    by_end = True
    if rows and not rows[-1].split():
        # the blank line that ended the block; white space without a line
        # end is where the file ends
        by_end = not rows[-1].endswith(("\n", "\r"))
        rows, numbers = rows[:-1], numbers[:-1]
    total = announced_rows(bins)
    if total and len(rows) > total:
        raise ValueError('"%s": tally %s holds %d value rows where its bins announce %d' % (fname, n, len(rows), total))
    energy = header[0] == "Energy"
    first = 4 if energy else 3
    if h is None:
        h = ("" if energy else "e") + "".join(t[0].lower() for t in header[:first])
    columns = 0 if rows_only else column_count(header)
    labels = LabelAxes(bins, h, energy)
    coords = CoordAxes(bins, h, energy, columns) if stored else None
    problem = None
    for k, row in enumerate([] if rows_only else rows):
        terminated = row.endswith("\n")
        ascii_row = PY2 or all(ord(ch) < 128 for ch in row)
        if labels.wanted(k) and ascii_row:
            what = labels.problem(k, row)
            if what:
                problem = (numbers[k], what, terminated)
                break
        # a last row the end of the file cut is not read (EOFError below)
        cut = by_end and k == len(rows) - 1 and not terminated and last_row_cut(rows, columns, first)
        if coords and coords.axes and ascii_row and not cut:
            what = coords.problem(k, row)
            if what:
                problem = (numbers[k], what, terminated)
                break
        if stored:
            fields = row_fields(row, columns) if (PY2 or all(ord(ch) < 128 for ch in row)) else row.split()
            if len(fields) != columns:
                problem = (numbers[k], "the row holds %d field%s where the value header has %d columns"
                           % (len(fields), "" if len(fields) == 1 else "s", columns), terminated)
                break
    if problem and problem[2]:
        raise ValueError('"%s", line %d: tally %s: %s' % (fname, problem[0], n, problem[1]))
    if by_end:
        if last_row_cut(rows, columns, first):
            if total:
                raise EOFError("tally {} ends inside row {} of {}".format(n, len(rows), total))
            raise EOFError("tally {} ends inside row {}".format(n, len(rows)))
        if total and len(rows) < total:
            raise EOFError("tally {} ends after {} of {} rows".format(n, len(rows), total))
    if problem:
        raise ValueError('"%s", line %d: tally %s: %s' % (fname, problem[0], n, problem[1]))


def read_outcome(path, **kwargs):
    """(tally numbers read() yields, its FormatWarning messages, the
    exception that ended it or None)."""
    import warnings
    m = module()
    numbers, error = [], None
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            for r in m.read(path, **kwargs):
                numbers.append(r[6][0])
        except Exception as e:
            error = e
    messages = [str(w.message) for w in caught if issubclass(w.category, m.FormatWarning)]
    return numbers, messages, error


def reference_outcome(fname, checks=True, **kwargs):
    return drain(Reference(checks=checks).read(fname, **kwargs))


# ---------------------------------------------------------------- meshtal text

HEAD5 = ("mcnp   version 5     ld=09282010  probid =  03/14/14 13:04:32 \n"
         " Input file of a small test mesh                                                \n"
         " Number of histories used for normalizing tallies =       7661196.00\n")
HEAD6 = ("mcnp   version 6     ld=05/08/13  probid =  11/18/19 14:41:20 \n"
         " test run of three mesh tallies\n"
         " Number of histories used for normalizing tallies =        100000.00\n")


def _fmt(values, spec="%10.2f"):
    return "".join(spec % v for v in values)


def cart_tally(n, particle=" neutron  mesh tally.", comment="", x=(0.0, 1.0, 2.0), y=(0.0, 1.0),
               z=(-1.0, 1.0), e=(0.0, 1.0e36), energy_column=None, start=1, end="\n"):
    """One Cartesian mesh tally as MCNP writes it, rows ended by `end` (the
    blank line that closes the value block; "" for none). The k-th row (from
    `start`) has the result k*1e-3 and the relative error k*1e-4."""
    if energy_column is None:
        energy_column = len(e) > 2
    lines = [" Mesh Tally Number %9d\n" % n, particle + "\n", comment + "\n",
             " Tally bin boundaries:\n",
             "    X direction:" + _fmt(x) + "\n",
             "    Y direction:" + _fmt(y) + "\n",
             "    Z direction:" + _fmt(z) + "\n",
             "    Energy bin boundaries:" + _fmt(e, " %.2E") + "\n",
             "\n"]
    if energy_column:
        lines.append("   Energy         X         Y         Z     Result     Rel Error\n")
    else:
        lines.append("        X         Y         Z     Result     Rel Error\n")
    groups = ["%.3E" % v for v in e[1:]]
    if len(e) > 2:
        groups.append("Total")
    k = start
    for g in groups:
        for i in range(len(x) - 1):
            for j in range(len(y) - 1):
                for l in range(len(z) - 1):
                    cells = "%10.3f%10.3f%10.3f" % ((x[i] + x[i + 1]) / 2, (y[j] + y[j + 1]) / 2,
                                                     (z[l] + z[l + 1]) / 2)
                    nums = " %.5E %.5E" % (k * 1e-3, k * 1e-4)
                    lines.append(("  %9s" % g if energy_column else "") + cells + nums + "\n")
                    k += 1
    return "".join(lines) + end


def cyl_tally_v6(n, particle=" neutron  mesh tally.", comment="", end="\n"):
    """A small cylindrical mesh tally of a version 6 file (2 x 1 x 2 cells)."""
    lines = [" Mesh Tally Number %9d\n" % n, particle + "\n", comment + "\n",
             " Tally bin boundaries:\n",
             "               origin at  -5.00E+01 -4.00E+01 -3.00E+01 axis in   1.00E+00  0.00E+00"
             "  0.00E+00 direction, VEC direction   0.00E+00  0.00E+00  1.00E+00\n",
             "    R direction:      0.00     16.67     33.33\n",
             "    Z direction:      0.00      5.00\n",
             "    Theta direction (revolutions):     0.000     0.500     1.000\n",
             "    Energy bin boundaries: 0.00E+00 1.00E+36\n",
             "\n",
             "        R         Z         Th    Result     Rel Error     Volume    Rslt * Vol\n",
             "      8.333     2.500     0.250 1.00000E-01 2.00000E-02 4.36332E+02 4.36332E+01\n",
             "      8.333     2.500     0.750 3.00000E-01 4.00000E-02 4.36332E+02 1.30899E+02\n",
             "     25.000     2.500     0.250 5.00000E-01 6.00000E-02 1.30899E+03 6.54498E+02\n",
             "     25.000     2.500     0.750 7.00000E-01 8.00000E-02 1.30899E+03 9.16297E+02\n"]
    return "".join(lines) + end


def cyl_tally_v5(n, particle=" neutron  mesh tally.", comment="", end="\n"):
    """A small cylindrical mesh tally of a version 5 file (1 x 1 x 2 cells)."""
    lines = [" Mesh Tally Number %9d\n" % n, particle + "\n", comment + "\n",
             " Tally bin boundaries:\n",
             "  Cylinder origin at   1.00E+00  2.00E+00 -5.00E+01, axis in  0.000000E+00"
             " 0.000000E+00 1.000000E+00 direction\n",
             "    R direction:      0.00     10.00\n",
             "    Z direction:      0.00    100.00\n",
             "    Theta direction (revolutions):     0.000     0.500     1.000\n",
             "    Energy bin boundaries: 0.00E+00 1.00E+36\n",
             "\n",
             "        R         Z         Th    Result     Rel Error\n",
             "      5.000    50.000     0.250 1.50000E-01 2.50000E-02\n",
             "      5.000    50.000     0.750 3.50000E-01 4.50000E-02\n"]
    return "".join(lines) + end


def unsupported_tally(n, end="\n\n\n"):
    """A tally whose value block is in the matrix layout (a lone "-" in the
    header line), which the reader passes over."""
    lines = [" Mesh Tally Number %9d\n" % n, " neutron  mesh tally.\n", "\n",
             " Tally bin boundaries:\n",
             "    X direction:      0.00      1.00      2.00\n",
             "    Y direction:      0.00      1.00\n",
             "    Z direction:      0.00      1.00\n",
             "    Energy bin boundaries: 0.00E+00 1.00E+36\n",
             "\n",
             " Energy bin: 0.00E+00 - 1.00E+36 MeV\n",
             "\n",
             "  Z bin:    0.00 -     1.00\n",
             "\n",
             "  Tally Results:  X (across) by Y (down)\n",
             "                   0.50         1.50\n",
             "        0.50  1.00000E+00  2.00000E+00\n",
             "  Relative Errors\n",
             "                   0.50         1.50\n",
             "        0.50  1.00000E-01  2.00000E-01\n"]
    return "".join(lines) + end


def meshtal(head, tallies, after_head="\n"):
    """A file: the run header, a blank line, then the tallies one after the
    other (each tally text carries its own closing blank line)."""
    return head + after_head + "".join(tallies)


def three_tallies(end="\n"):
    """Version 6 file with the tallies 14 (neutron), 24 (photon, commented)
    and 34 (several energy bins, Total rows)."""
    return meshtal(HEAD6, [
        cart_tally(14),
        cart_tally(24, particle=" photon   mesh tally.", comment=" photon flux in the box", start=10),
        cart_tally(34, e=(0.0, 1.0, 20.0), x=(0.0, 1.0), start=20, end=end),
    ])
