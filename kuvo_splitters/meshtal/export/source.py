"""Where the commands get their tallies: `kuvo_splitters.meshtal.mesh.read`
when that module is built, else the object reader (`meshtal.read` plus
`tonumpy`, column layouts only, no volumes) brought into the same shape.

Also a quick scan of a file for where each tally begins, for the progress bar.
"""
from __future__ import absolute_import

import os
import re
import warnings


def mesh_module():
    try:
        from kuvo_splitters.meshtal import mesh
    except ImportError:
        return None
    return mesh


def read_tallies(path, tallies=None, input=None):
    """Yield the file's mesh tallies (those numbered in `tallies`, or all),
    placed by the MCNP input `input` (a path or a deck.Deck) when given, as
    mesh.read(..., input=) places them."""
    mesh = mesh_module()
    if mesh is not None:
        if tallies is None:
            return mesh.read(path, input=input)
        return _without_missing_warning(mesh, mesh.read(path, tallies=tallies, input=input))
    found = _from_records(path, tallies)
    if input is None:
        return found
    from kuvo_splitters.meshtal import deck
    place = deck._placement(input, path)
    return (place(t) for t in found)


def _without_missing_warning(mesh, reader):
    """The tallies of `reader`, without mesh.read's warning about numbers the
    file does not hold: the commands name those in their own error."""
    try:
        while True:
            with warnings.catch_warnings():
                warnings.filterwarnings("ignore", message=r".*: no tall(y|ies) .* in the file",
                                        category=mesh.FormatWarning)
                try:
                    tally = next(reader)
                except StopIteration:
                    return
            yield tally
    finally:
        reader.close()


class RecordTally(object):
    """A tally of the object reader with the attributes of mesh.Tally."""

    def __init__(self, record):
        import numpy
        from kuvo_splitters.meshtal import meshtal
        bins, val, h, probid, title, nps, (number, particle, comment) = record
        self.number, self.particle, self.comment = number, particle, comment
        self.probid, self.title, self.nps = probid.rstrip("\r\n"), title.rstrip("\r\n"), nps
        spatial = h.lstrip("eT")
        self.geometry = "xyz" if spatial == "xyz" else "rzt"
        self.layout = "col"
        self.volume = None
        self.cells = None
        self.edges = {}
        self.totals = ""
        for letter, values in bins.items():
            if letter in "oad":
                continue
            values = list(values)
            if values and values[-1] == "t":
                values.pop()
                self.totals += letter
            self.edges[letter] = numpy.array(values, dtype=numpy.float64)
        self.totals = "".join(c for c in "eT" if c in self.totals)
        if self.geometry == "rzt":
            self.origin = numpy.array(bins["o"], dtype=numpy.float64)
            self.axis = numpy.array(bins["a"], dtype=numpy.float64)
            self.vec = None if bins.get("d") is None else numpy.array(bins["d"], dtype=numpy.float64)
        else:
            self.origin = self.axis = self.vec = None
        a = meshtal.tonumpy(bins, val, h)
        letters = list(h)
        if "T" not in letters:
            a = a[:, None] if letters[0] == "e" else a[None]
            letters.insert(1, "T")
        order = [letters.index(c) for c in "eT" + spatial] + [len(letters)]
        a = a.transpose(order)
        self.result = numpy.ascontiguousarray(a[..., 0], dtype=numpy.float64)
        self.error = numpy.ascontiguousarray(a[..., 1], dtype=numpy.float64)


def _from_records(path, tallies):
    from kuvo_splitters.meshtal import meshtal
    selection = 0 if tallies is None else set(tallies)
    if selection == set():
        return
    for record in meshtal.read(path, tally=selection):
        h = record[2]
        if h.lstrip("eT") not in ("xyz", "rzt") or not h.startswith("e"):
            warnings.warn("%s: tally %s has bins %r, passed over" % (path, record[6][0], h))
            continue
        yield RecordTally(record)


_HEADER = re.compile(br"^ *Mesh Tally Number +(\d+)", re.M)
# The file is scanned in pieces of this size, each cut at its last line end.
_SCAN_BYTES = 1 << 24


def tally_offsets(path):
    """[(tally number, byte offset of its header line)] in file order, and the
    file size; found by a plain scan for the "Mesh Tally Number" lines.

    The file is read a piece at a time into plain bytes (no mapping), so that
    a Ctrl-C in the middle of the scan leaves nothing that holds on to the
    file's memory: the KeyboardInterrupt comes out as it is."""
    size = os.path.getsize(path)
    found = []
    if size == 0:
        return found, 0
    with open(path, "rb") as f:
        start = 0      # file offset of `rest`
        rest = b""
        while True:
            piece = f.read(_SCAN_BYTES)
            data = rest + piece if rest else piece
            if not piece:
                cut = len(data)
            else:
                cut = data.rfind(b"\n") + 1
                if cut == 0:  # one line longer than a piece: read on
                    rest = data
                    continue
            for x in _HEADER.finditer(data, 0, cut):
                found.append((int(x.group(1)), start + x.start()))
            if not piece:
                break
            rest = data[cut:]
            start += cut
    return found, size
