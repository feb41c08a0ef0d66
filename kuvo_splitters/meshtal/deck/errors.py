"""The deck reader's error and warning.

FormatError is mesh.FormatError's own kind (a ValueError) where the compiled
mesh module is built, so that one `except` catches a bad meshtal file and a
bad deck alike; its message names the file, the line and the card.
"""
try:
    from kuvo_splitters.meshtal.mesh import FormatError as _Base
except ImportError:  # the compiled reader not built: the deck reader stands alone
    _Base = ValueError


class FormatError(_Base):
    """An FMESH, TR or READ card MCNP would not take (attributes filename, lineno)."""

    def __init__(self, message, filename=None, lineno=None):
        _Base.__init__(self, message)
        self.filename, self.lineno = filename, lineno


class TransformWarning(UserWarning):
    """A TR card MCNP takes with a change or a choice of its own: cosines
    tidied by more than about 0.001 radian, or a frame completed from one
    vector (the mesh's turn about it is then a guess)."""
