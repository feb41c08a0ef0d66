"""The MCNP input (deck) that made a meshtal file: its FMESH and TR cards.

    from kuvo_splitters.meshtal import deck, mesh
    d = deck.read("inp")                    # a Deck
    d.fmesh[14].edges()                     # the exact fine boundaries of FMESH14
    d.transforms[1].to_main(points)         # TR1 as an analysis.Transform
    for t in mesh.read("meshtal", input="inp"):   # exact edges, t.transform
        ...
    print(deck.fmesh_card(t))               # an FMESH (and TR) card for a new deck

docs/deck.md tells the syntax taken and how each card is read.
"""
from __future__ import absolute_import

from .errors import FormatError, TransformWarning  # noqa: F401
from .fmesh import DoseCard, FMesh, fine_bounds  # noqa: F401
from .reading import Deck, read  # noqa: F401
from .syntax import expand  # noqa: F401
from .writing import fmesh_card  # noqa: F401


def _placement(input, display=None):
    """What mesh.read(path, input=...) calls once: the callable it applies to
    each tally (see placement.py). input: a Deck or the path of an input."""
    from . import placement
    return placement.placement(input, display)
