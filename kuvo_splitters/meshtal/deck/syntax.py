"""MCNP's input text as MCNP reads it: lines into cards, entries into numbers.

An input file is

    [message block: "MESSAGE:" ... up to a blank line]
    title line (one line, any text)
    cell cards          } each block ends at a blank line; an optional blank
    blank line          } line after the data block ends the input, and what
    surface cards       } follows it is notes MCNP never reads
    blank line
    data cards
    [blank line, then anything]

(a restart input, "CONTINUE" first on its title line, has the data block
alone). Within a block, line by line:

  - tabs become blanks up to the next stop (every 8 columns), characters that
    are not printable ASCII become blanks, and columns past the limit (128 for
    MCNP 6, 80 for MCNP 5) are not read;
  - a "c" anywhere in columns 1-5 followed by a blank (or alone on the line)
    makes a comment line;
  - "$" ends the data of a line (the rest is a comment);
  - a line whose first five columns are blank continues the card above, and
    so does any line after one whose data ends in "&";
  - "READ FILE=name" puts the lines of that file (relative to the file that
    reads it) in its place;
  - a "#" in columns 1-5 starts a card table in MCNP's vertical format: its
    rows of numbers belong to it, not to the card above.

Entries are separated by blanks (and "=", which is optional between a keyword
and its values). Numbers may use MCNP's shorthands, expanded by `expand`:

    nR      the preceding entry n more times     2 4R = 2 2 2 2 2
    nI      n linear interpolates                1.5 2I 3 = 1.5 2 2.5 3
    nILOG   n logarithmic interpolates (nLOG)    0.01 2ILOG 10 = 0.01 0.1 1 10
    xM      the preceding entry times x          1 2M 3M = 1 2 6
    nJ      n entries jumped (their defaults)    J J J = 3J

(a missing n is 1). Interpolates between integers whose difference is a
multiple of n + 1 are integers; the entry after I or ILOG is kept exactly.
"""
from __future__ import absolute_import, division

import io
import math
import os
import re

from .errors import FormatError

MCNP6_COLUMNS = 128
MCNP5_COLUMNS = 80
TAB_STOP = 8

_COMMENT = re.compile(r"^ {0,4}[cC]( |$)")
_READ = re.compile(r"^ {0,4}read(\s|$)", re.IGNORECASE)
_READ_FILE = re.compile(r"\bfile\s*(=\s*|\s+)(\S+)", re.IGNORECASE)
_UNPRINTABLE = re.compile(r"[^\x20-\x7e]")


class Line(object):
    """One line of input: the file it is in, its 1-based number, its text
    (tabs expanded, cut at the column limit, without its end of line)."""
    __slots__ = ("path", "number", "text")

    def __init__(self, path, number, text):
        self.path, self.number, self.text = path, number, text

    def is_blank(self):
        return not self.text.strip()


class Card(object):
    """One card: its name as written (the first entry), the entries after it
    (blanks and "=" taken apart; shorthands not expanded), the raw text after
    the name (its lines joined by blanks, without "$" comments and "&"), and
    where it starts."""

    def __init__(self, name, entries, text, path, line):
        self.name, self.entries, self.text, self.path, self.line = name, entries, text, path, line

    def where(self):
        return '"%s", line %d' % (self.path, self.line)

    def __repr__(self):
        return "Card(%r, %r, line %d)" % (self.name, self.entries, self.line)


def _clean(text, columns):
    text = text.rstrip("\r\n")
    if "\t" in text:
        text = text.expandtabs(TAB_STOP)
    text = _UNPRINTABLE.sub(" ", text)
    return text[:columns]


def _decode(raw):
    # MCNP reads bytes; anything outside ASCII is a blank to it.
    return raw.decode("latin-1")


def read_lines(path, columns=MCNP6_COLUMNS, _depth=0, _seen=None):
    """The lines of the input file `path`, the files its READ cards name put
    in their places. OSError (IOError) when a file cannot be read;
    FormatError for a READ card without a file or a file that reads itself."""
    seen = set() if _seen is None else _seen
    real = os.path.realpath(path)
    if real in seen:
        raise FormatError('"%s": READ cards read this file again inside itself' % path, path, None)
    seen.add(real)
    with io.open(path, "rb") as f:
        raw = f.read()
    out = []
    lines = _decode(raw).split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    continued = False
    # READ cards count after the title line (a title or a message may begin
    # with the word); in a file read by READ, from its first line
    if _depth > 0:
        phase = "body"
    elif lines and lines[0].lstrip().lower().startswith("message:"):
        phase = "message"
    else:
        phase = "title"
    for number, text in enumerate(lines, 1):
        text = _clean(text, columns)
        if phase != "body":
            out.append(Line(path, number, text))
            if phase == "title":
                phase = "body"
            elif not text.strip():
                phase = "title"
            continue
        # a READ card (never inside a continued card)
        if not continued and _READ.match(text) and not _COMMENT.match(text):
            data = text.split("$", 1)[0]
            m = _READ_FILE.search(data)
            if not m:
                raise FormatError('"%s", line %d: READ card without FILE=name (card: %s)'
                                  % (path, number, text.strip()), path, number)
            name = m.group(2)
            target = name if os.path.isabs(name) else os.path.join(os.path.dirname(path), name)
            out.extend(read_lines(target, columns, _depth + 1, seen))
            continue
        out.append(Line(path, number, text))
        data = text.split("$", 1)[0].rstrip()
        continued = data.endswith("&") and not _COMMENT.match(text)
    seen.discard(real)
    return out


class Blocks(object):
    """An input split as MCNP splits it: message, title, cells, surfaces and
    data, each a list of Line (the title a Line)."""

    def __init__(self, message, title, cells, surfaces, data):
        self.message, self.title, self.cells, self.surfaces, self.data = message, title, cells, surfaces, data


def split_blocks(lines, path):
    """The blocks of an input's lines (see the module's notes)."""
    k = 0
    message = []
    # the message block: "message:" first on the first line, up to a blank line
    if lines and lines[0].text.lstrip().lower().startswith("message:"):
        while k < len(lines) and not lines[k].is_blank():
            message.append(lines[k])
            k += 1
        k += 1  # the blank line that ends it
    if k >= len(lines):
        raise FormatError('"%s": no title line' % path, path, None)
    title = lines[k]
    k += 1
    restart = title.text.split()[:1] and title.text.split()[0].lower() == "continue"
    blocks = [] if restart else [[], []]
    blocks.append([])
    for b in range(len(blocks)):
        while k < len(lines) and not lines[k].is_blank():
            blocks[b].append(lines[k])
            k += 1
        k += 1
    if restart:
        return Blocks(message, title, [], [], blocks[0])
    return Blocks(message, title, blocks[0], blocks[1], blocks[2])


def _tokens(text):
    return text.replace("=", " ").split()


def cards(lines):
    """The cards of one block's lines (see the module's notes): comment
    lines left out, continuation lines joined to their card, the rows of a
    vertical-format table (after a "#" in columns 1-5) passed over."""
    out = []
    current = None   # [first Line, pieces of text]
    continued = False
    in_table = False

    def finish():
        if current is not None:
            first, pieces = current
            text = " ".join(pieces)
            tokens = _tokens(text)
            if tokens:
                name = tokens[0]
                rest = text.lstrip()[len(name):].lstrip()
                if rest.startswith("="):
                    rest = rest[1:]
                out.append(Card(name, tokens[1:], rest.strip(), first.path, first.number))

    for line in lines:
        text = line.text
        if _COMMENT.match(text):
            continue
        data = text.split("$", 1)[0]
        ends_with_amp = data.rstrip().endswith("&")
        if ends_with_amp:
            data = data.rstrip()[:-1]
        if not data.strip():
            # a line of a comment after "$" alone (or "&" alone): nothing to add
            continued = continued or ends_with_amp
            continue
        head = data[:5]
        if continued or (not head.strip() and not in_table):
            if current is None:
                raise FormatError('"%s", line %d: a continuation line with no card above it (line: %s)'
                                  % (line.path, line.number, text.strip()), line.path, line.number)
            current[1].append(data)
        elif "#" in head:
            finish()
            current = None
            in_table = True
        elif in_table and _is_table_row(data):
            pass
        else:
            in_table = False
            finish()
            current = [line, [data]]
        continued = ends_with_amp
    finish()
    return out


# A row of a vertical-format table begins with a number or a jump (J, 3J),
# a card name with a letter.
_TABLE_ROW = re.compile(r"^([-+.\d]|\d*[jJ](\s|$))")


def _is_table_row(data):
    return bool(_TABLE_ROW.match(data.lstrip()))


# ---------------------------------------------------------------- numbers

_FORTRAN_EXPONENT = re.compile(r"^([-+]?(?:\d+\.?\d*|\.\d+))([dD]|(?=[-+]))([-+]?\d+)$")
_REPEAT = re.compile(r"^(\d*)[rR]$")
_INTERPOLATE = re.compile(r"^(\d*)[iI]$")
_LOG = re.compile(r"^(\d*)(?:[iI])?[lL][oO][gG]$")
_MULTIPLY = re.compile(r"^([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)[mM]$")
_JUMP = re.compile(r"^(\d*)[jJ]$")


def number(token):
    """A number as MCNP reads it: a float, with a Fortran exponent
    ("1.5d3", "2.0-3", "1+2") taken too. ValueError otherwise."""
    try:
        return float(token)
    except ValueError:
        pass
    m = _FORTRAN_EXPONENT.match(token)
    if m:
        return float("%se%s" % (m.group(1), m.group(3)))
    raise ValueError("not a number: %r" % token)


def _count(text):
    return int(text) if text else 1


class Jumped(object):
    """An entry jumped over by J: the card's default applies."""
    __slots__ = ()

    def __repr__(self):
        return "J"


JUMPED = Jumped()


def expand(tokens):
    """The entries `tokens` with the shorthands expanded: a list of floats,
    JUMPED where J jumped an entry. ValueError naming the entry for a
    shorthand in a place MCNP does not take it (or a token that is not a
    number)."""
    out = []
    # whether the last item is a number (or made by R or M) that R, M, I and
    # LOG may follow
    numeric_last = False
    pending = None   # (kind, count, token) of an I or LOG waiting for its end
    for token in tokens:
        m = _JUMP.match(token)
        if m:
            if pending:
                raise ValueError("%s after %s: an interpolation needs a number after it" % (token, pending[2]))
            out.extend([JUMPED] * _count(m.group(1)))
            numeric_last = False
            continue
        m = _REPEAT.match(token)
        if m:
            if pending or not numeric_last:
                raise ValueError("%s: a repeat must follow a number" % token)
            out.extend([out[-1]] * _count(m.group(1)))
            continue
        m = _MULTIPLY.match(token)
        if m and not _is_plain_number(token):
            if pending or not numeric_last:
                raise ValueError("%s: a multiplication must follow a number" % token)
            out.append(out[-1] * number(m.group(1)))
            continue
        if token.lower() == "m":
            raise ValueError("M without its factor (xM)")
        m = _INTERPOLATE.match(token)
        kind = "lin" if m else None
        if not m:
            m = _LOG.match(token)
            kind = "log" if m else None
        if m:
            if pending or not numeric_last:
                raise ValueError("%s: an interpolation must follow a number" % token)
            pending = (kind, _count(m.group(1)), token)
            continue
        try:
            value = number(token)
        except ValueError:
            raise ValueError("%r is neither a number nor one of MCNP's shorthands (nR, nI, nILOG, xM, nJ)" % token)
        if pending:
            out.extend(_interpolates(out[-1], value, pending))
            pending = None
        out.append(value)
        numeric_last = True
    if pending:
        raise ValueError("%s at the end: an interpolation needs a number after it" % pending[2])
    return out


def _is_plain_number(token):
    try:
        float(token)
        return True
    except ValueError:
        return False


def _interpolates(x, y, pending):
    kind, n, token = pending
    if kind == "lin":
        if x == int(x) and y == int(y) and (int(y) - int(x)) % (n + 1) == 0:
            step = (int(y) - int(x)) // (n + 1)
            return [float(int(x) + step * k) for k in range(1, n + 1)]
        return [x + (y - x) * k / (n + 1) for k in range(1, n + 1)]
    if x == 0 or y == 0 or (x < 0) != (y < 0):
        raise ValueError("%s between %r and %r: logarithmic interpolates need two non-zero numbers of one sign"
                         % (token, x, y))
    lx, ly = math.log10(abs(x)), math.log10(abs(y))
    sign = -1.0 if x < 0 else 1.0
    return [sign * 10.0 ** (lx + (ly - lx) * k / (n + 1)) for k in range(1, n + 1)]
