"""Which energy and time bins a tally holds, and what to call them.

A tally's `result` and `error` have the shape (ne, nt, n1, n2, n3). The two
leading axes are MCNP's energy ("e") and time ("T") bins, or, in derived
codes, lists (nuclides, cells, decay times, ...; `kinds` names what an axis
holds). An axis of boundaries has len(edges[letter]) - 1 bins, one more, the
last, when `totals` holds the letter (MCNP's Total); a list axis has one bin
per entry of labels[letter] (its Total, when there is one, last and labelled
"total"). A tally without time bins has one time bin of no bounds.

Bins are counted from 0 in Python (`Group.bin`), and from 1 where users read
or type them (titles, the commands' options; see `Group.ordinal`).
This module needs no numpy: the bounds are read as plain floats.
"""
from __future__ import absolute_import

UNITS = {"e": "MeV", "T": "sh"}
NAMES = {"e": "energy", "T": "time"}
TAGS = {"e": "E", "T": "T"}


class Group(object):
    """One bin along the energy or time axis of the arrays.

    `index` is its index into the arrays' axis, `bin` the index the user
    names it by in Python (0, 1, ...; None for the Total), `bounds` (lower,
    upper) or None (the Total, a list entry, the lone bin of a tally without
    time bins), `text` the entry's label on a list axis, `kind` what the axis
    holds ("energy", "time", "nuclide", ...), `count` the real bins of the axis."""

    def __init__(self, letter, index, bin, bounds, text=None, kind=None, count=1):
        self.letter = letter
        self.index = index
        self.bin = bin
        self.bounds = bounds
        self.text = text
        self.kind = kind or NAMES[letter]
        self.count = count

    @property
    def is_total(self):
        return self.bin is None

    @property
    def ordinal(self):
        """The bin as users count: 1, 2, ... (None for the Total)."""
        return None if self.bin is None else self.bin + 1

    def label(self):
        """The name in array names: 'E 0.1..1 MeV', 'E total', 'T 0..1e+05 sh',
        'nuclide 26059.002', 'nuclide total'."""
        if self.text is not None or (self.kind != NAMES[self.letter]):
            return "%s %s" % (self.kind, "total" if self.is_total else self.text)
        tag = TAGS[self.letter]
        if self.bounds is None:
            return tag + (" total" if self.is_total else " all")
        return "%s %s..%s %s" % (tag, number(self.bounds[0]), number(self.bounds[1]), UNITS[self.letter])

    def describe(self):
        """For titles: 'energy 0.1..1 MeV (bin 2 of 3)', 'energy total',
        'nuclide 26059.002 (2 of 5)'."""
        if self.is_total:
            return "%s total" % self.kind
        if self.text is not None:
            return "%s %s (%d of %d)" % (self.kind, self.text, self.ordinal, self.count)
        if self.bounds is None:
            return "%s all" % self.kind
        return "%s %s..%s %s (bin %d of %d)" % (self.kind, number(self.bounds[0]), number(self.bounds[1]),
                                                UNITS[self.letter], self.ordinal, self.count)


def number(x):
    return "%.6g" % x


def edges_of(tally, letter):
    edges = (getattr(tally, "edges", None) or {}).get(letter)
    return [] if edges is None else [float(v) for v in edges]


def labels_of(tally, letter):
    labels = (getattr(tally, "labels", None) or {}).get(letter)
    return None if labels is None else [str(v) for v in labels]


def kind_of(tally, letter):
    kinds = getattr(tally, "kinds", None) or {}
    return kinds.get(letter) or NAMES[letter]


def _arrays(tally):
    for name in ("result", "error"):
        a = getattr(tally, name, None)
        if a is not None:
            return a
    extra = getattr(tally, "extra", None) or {}
    contribution = extra.get("contribution")
    # one per voxel (n1, n2, n3) says nothing of the groups
    return contribution if contribution is not None and contribution.ndim == 5 else None


def groups(tally, letter):
    """The bins of the energy ("e") or time ("T") axis, in array order."""
    has_total = letter in (getattr(tally, "totals", "") or "")
    kind = kind_of(tally, letter)
    arrays = _arrays(tally)
    count = arrays.shape[0 if letter == "e" else 1] if arrays is not None else None
    labels = labels_of(tally, letter)
    if labels is not None:
        real = labels[:-1] if has_total and labels and labels[-1].lower() == "total" else labels
        n = len(real)
        found = [Group(letter, i, i, None, text, kind, n) for i, text in enumerate(real)]
        if has_total:
            found.append(Group(letter, n, None, None, None, kind, n))
    else:
        edges = edges_of(tally, letter)
        if letter == "T" and not edges:
            return [Group(letter, 0, 0, None, None, kind, 1)]
        n = max(len(edges) - 1, 0)
        found = [Group(letter, i, i, (edges[i], edges[i + 1]), None, kind, n) for i in range(n)]
        if has_total:
            found.append(Group(letter, n, None, None, None, kind, n))
    if count is not None and count != len(found):
        raise ValueError("tally %s: %d %s bins in the arrays, %d from its %s"
                         % (getattr(tally, "number", "?"), count, kind, len(found),
                            "labels" if labels is not None else "boundaries"))
    return found


def main_group(tally, letter):
    """The Total bin, or the only bin; None when there are several and no Total."""
    found = groups(tally, letter)
    if len(found) == 1:
        return found[0]
    if found[-1].is_total:
        return found[-1]
    return None


def _is_text(x):
    return hasattr(x, "lower") and hasattr(x, "strip")


def choose(tally, letter, which, by_value=False):
    """The group a user names: "total" (or None) for the Total or only bin;
    a label of a list axis ("26059.002"); with by_value, an energy in MeV or a
    time in shakes, snapped to the bin that holds it (a boundary belongs to
    the bin whose upper bound it is, as MCNP's (lower, upper] bins); else a bin number from
    0 (negative counts from the last real bin)."""
    found = groups(tally, letter)
    real = [g for g in found if not g.is_total]
    kind = kind_of(tally, letter)
    if which is None or (_is_text(which) and which.strip().lower() == "total"):
        g = main_group(tally, letter)
        if g is None:
            raise ValueError("tally %s has %d %s bins and no Total: choose one of them"
                             % (getattr(tally, "number", "?"), len(real), kind))
        return g
    labels = labels_of(tally, letter)
    if _is_text(which) and labels is not None:
        for g in real:
            if g.text == which.strip():
                return g
        if not by_value:
            try:
                int(which)
            except ValueError:
                raise ValueError("tally %s has no %s %r (it has %s)" % (
                    getattr(tally, "number", "?"), kind, which, ", ".join(g.text for g in real)))
    if by_value:
        if labels is not None:
            raise ValueError("the %s axis of tally %s is a list (%s), not bounds: name a bin by its label"
                             % (kind, getattr(tally, "number", "?"), ", ".join(g.text for g in real)))
        try:
            value = float(which)
        except (TypeError, ValueError):
            raise ValueError("%s %r: expected 'total' or a number" % (kind, which))
        bounded = [g for g in real if g.bounds is not None]
        if not bounded:
            raise ValueError("tally %s has no %s bins to find %s in" % (getattr(tally, "number", "?"), kind, which))
        lo, hi = bounded[0].bounds[0], bounded[-1].bounds[1]
        if not lo <= value <= hi:
            raise ValueError("%s %s %s lies outside the bins of tally %s, which span %s..%s %s"
                             % (kind, number(value), UNITS[letter], getattr(tally, "number", "?"),
                                number(lo), number(hi), UNITS[letter]))
        # MCNP's bins are (lower, upper] and its rows name a bin by its upper
        # bound: a value on a boundary is in the bin it closes (the lowest
        # edge, in no bin of MCNP's, is taken for the first bin)
        for g in bounded:
            if value <= g.bounds[1]:
                return g
        return bounded[-1]
    try:
        i = int(which)
        if i != which and not _is_text(which):
            raise ValueError
    except (TypeError, ValueError):
        raise ValueError("%s bin %r: expected 'total' or a bin number" % (kind, which))
    if not -len(real) <= i < len(real):
        raise ValueError("tally %s has %s bins 0..%d, not %d" % (getattr(tally, "number", "?"), kind,
                                                                len(real) - 1, i))
    return real[i]


def select(tally, letter, which, by_value=False):
    """The groups to write: all (which None), or those named (one name or a
    list of them; see choose), in array order, each once."""
    if which is None:
        return groups(tally, letter)
    if _is_text(which) or not hasattr(which, "__iter__"):
        which = [which]
    picked = {}
    for w in which:
        g = choose(tally, letter, w, by_value)
        picked[g.index] = g
    return [picked[k] for k in sorted(picked)]
