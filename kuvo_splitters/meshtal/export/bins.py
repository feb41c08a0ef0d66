"""Which energy and time bins a tally holds, and what to call them.

A tally's `result` and `error` have the shape (ne, nt, n1, n2, n3). Along the
energy axis there are len(edges["e"]) - 1 bins, and one more, the last, when
`totals` holds "e" (MCNP's Total over energy); the time axis likewise with
edges["T"] and "T" (one bin of no bounds when the tally has no time bins).
A list axis of a derived code (`labels` holds it: nuclides, cells, target
tallies) has one bin per label, named by its kind and label.
This module needs no numpy: the bounds are read as plain floats.
"""
from __future__ import absolute_import

UNITS = {"e": "MeV", "T": "sh"}
NAMES = {"e": "energy", "T": "time"}


class Group(object):
    """One bin along the energy or time axis of the arrays.

    `index` is its index into the arrays' axis, `bin` the index the user
    names it by (0, 1, ...; None for the Total), `bounds` (lower, upper) or
    None for the Total and for the lone bin of a tally without time bins."""

    def __init__(self, letter, index, bin, bounds, name=None):
        self.letter = letter
        self.index = index
        self.bin = bin
        self.bounds = bounds
        self.name = name  # a list axis's "nuclide 26059.002"

    @property
    def is_total(self):
        return self.bin is None

    def label(self):
        """'E 0.1..1 MeV', 'E total', 'T 0..1e+05 sh'."""
        tag = "E" if self.letter == "e" else "T"
        if self.name is not None and not self.is_total:
            return self.name
        if self.bounds is None:
            return tag + (" total" if self.is_total else " all")
        return "%s %s..%s %s" % (tag, number(self.bounds[0]), number(self.bounds[1]), UNITS[self.letter])


def number(x):
    return "%.6g" % x


def edges_of(tally, letter):
    edges = tally.edges.get(letter)
    return [] if edges is None else [float(v) for v in edges]


def groups(tally, letter):
    """The bins of the energy ("e") or time ("T") axis, in array order."""
    edges = edges_of(tally, letter)
    has_total = letter in (tally.totals or "")
    count = tally.result.shape[0 if letter == "e" else 1] if tally.result is not None else None
    nbins = max(len(edges) - 1, 0)
    labels = (getattr(tally, "labels", None) or {}).get(letter)
    if labels is not None:
        kind = (getattr(tally, "kinds", None) or {}).get(letter, NAMES[letter])
        found = [Group(letter, i, i, None, "%s %s" % (kind, name)) for i, name in enumerate(labels)]
        if has_total and found:
            found[-1] = Group(letter, len(found) - 1, None, None)
    elif letter == "T" and not edges:
        return [Group(letter, 0, 0, None)]
    else:
        found = [Group(letter, i, i, (edges[i], edges[i + 1])) for i in range(nbins)]
        if has_total:
            found.append(Group(letter, nbins, None, None))
    if count is not None and count != len(found):
        raise ValueError("tally %s: %d %s bins in the arrays, %d from its boundaries"
                         % (tally.number, count, NAMES[letter], len(found)))
    return found


def main_group(tally, letter):
    """The Total bin, or the only bin; None when there are several and no Total."""
    found = groups(tally, letter)
    if len(found) == 1:
        return found[0]
    if found[-1].is_total:
        return found[-1]
    return None


def choose(tally, letter, which):
    """The group a user names: "total" (or None) for the Total or only bin,
    else a bin number 0, 1, ... (negative counts from the last real bin)."""
    found = groups(tally, letter)
    real = [g for g in found if not g.is_total]
    name = NAMES[letter]
    if which is None or (hasattr(which, "lower") and which.lower() == "total"):
        g = main_group(tally, letter)
        if g is None:
            raise ValueError("tally %s has %d %s bins and no Total: choose a bin 0..%d"
                             % (tally.number, len(real), name, len(real) - 1))
        return g
    try:
        i = int(which)
    except (TypeError, ValueError):
        raise ValueError("%s bin %r: expected 'total' or a bin number" % (name, which))
    if not -len(real) <= i < len(real):
        raise ValueError("tally %s has %s bins 0..%d, not %d" % (tally.number, name, len(real) - 1, i))
    return real[i]
