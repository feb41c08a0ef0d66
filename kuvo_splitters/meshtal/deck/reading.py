"""deck.read: an MCNP input's title, FMESH, TR, DE, DF and FC cards.

Every other card is passed over as MCNP's syntax splits it (syntax.py), so
that a continued cell card or a comment can never be taken for a mesh card.
"""
from __future__ import absolute_import

import re

from . import syntax, transforms
from .errors import FormatError
from .fmesh import NAME as FMESH_NAME, DoseCard, FMesh

_TR_NAME = re.compile(r"^(\*?)tr(\d+)$", re.IGNORECASE)
_DOSE_NAME = re.compile(r"^(de|df)(\d+)$", re.IGNORECASE)
_FC_NAME = re.compile(r"^fc(\d+)$", re.IGNORECASE)
# card names that begin like a TR or FMESH card and are not one
_TR_LIKE = re.compile(r"^\*?tr\d", re.IGNORECASE)
_FMESH_LIKE = re.compile(r"^\*?fmesh", re.IGNORECASE)


class Deck(object):
    """An MCNP input as deck.read gives it.

    path; title (the title line, trailing blanks removed); message (the
    message block's text, '' without); fmesh (dict tally number -> FMesh);
    transforms (dict n -> analysis.Transform of the TRn or *TRn card, with
    the attributes number, m (1 or -1), degrees (True for *TR), entries (as
    expanded, None where jumped), line, path); cards (every data card, a
    list of syntax.Card, for what else a user may look up)."""

    def __init__(self, path, title, message, fmesh, transforms_, cards):
        self.path, self.title, self.message = path, title, message
        self.fmesh, self.transforms, self.cards = fmesh, transforms_, cards

    def __repr__(self):
        return "<deck.Deck %r: %d mesh tall%s, %d transform%s>" % (
            self.path, len(self.fmesh), "y" if len(self.fmesh) == 1 else "ies",
            len(self.transforms), "" if len(self.transforms) == 1 else "s")


def read(path, columns=syntax.MCNP6_COLUMNS):
    """The Deck of the MCNP input file `path`. columns: how much of each
    line MCNP reads, 128 (MCNP 6, the default) or 80 (MCNP 5).

    FormatError (a ValueError; the message names the file, the line and the
    card) for an FMESH or TR card MCNP would not take, a TR= no TR card
    defines, or a card given twice; OSError (IOError) when a file cannot be
    read. TransformWarning for a TR card tidied or completed by a guess."""
    lines = syntax.read_lines(path, columns)
    blocks = syntax.split_blocks(lines, path)
    data = syntax.cards(blocks.data)
    fmesh, trs, doses, comments = {}, {}, {}, {}
    for card in data:
        name = card.name
        m = FMESH_NAME.match(name)
        if m:
            mesh = FMesh(card)
            _unique(fmesh, mesh.number, card, "FMESH%d" % mesh.number)
            fmesh[mesh.number] = mesh
            continue
        if _FMESH_LIKE.match(name):
            raise _bad(card, "not an FMESH card name (FMESHn:p, n ending in 4)")
        m = _TR_NAME.match(name)
        if m:
            n = int(m.group(2))
            _unique(trs, n, card, "TR%d" % n)
            trs[n] = _transform(card, n, bool(m.group(1)))
            continue
        if _TR_LIKE.match(name):
            raise _bad(card, "not a TR card name (TRn or *TRn)")
        m = _DOSE_NAME.match(name)
        if m:
            key = (m.group(1).upper(), int(m.group(2)))
            _unique(doses, key, card, "%s%d" % key)
            doses[key] = DoseCard(card, key[0], key[1])
            continue
        m = _FC_NAME.match(name)
        if m:
            comments[int(m.group(1))] = card.text
    for n, mesh in fmesh.items():
        mesh.de = doses.get(("DE", n))
        mesh.df = doses.get(("DF", n))
        mesh.comment = comments.get(n, "")
        if mesh.tr is not None and mesh.tr not in trs:
            raise _bad(mesh.card, "TR=%d names no TR card of the deck" % mesh.tr)
    message = " ".join(l.text.strip() for l in blocks.message)
    return Deck(path, blocks.title.text.rstrip(), message, fmesh, trs, data)


def _bad(card, what):
    return FormatError("%s: %s (card: %s %s)" % (card.where(), what, card.name, card.text), card.path, card.line)


def _unique(found, key, card, what):
    if key in found:
        raise _bad(card, "%s given twice (first on line %d)" % (what, found[key].line))


def _transform(card, n, degrees):
    try:
        entries = syntax.expand(card.entries)
    except ValueError as e:
        raise _bad(card, str(e))
    t, m = transforms.from_entries(entries, degrees, card)
    t.number, t.m, t.degrees = n, int(m), degrees
    t.entries = tuple(None if v is syntax.JUMPED else v for v in entries)
    t.path, t.line = card.path, card.line
    return t
