"""The export package's own warning and error, in a module that imports
nothing, so that the package and its commands start at once."""


class ThetaZeroWarning(UserWarning):
    """Theta = 0 of a cylinder is a guess: the file gives no VEC."""


class OutputError(ValueError):
    """An output path that cannot be written as asked (empty, a directory, a
    folder that does not exist, an extension the format cannot write):
    a usage error, raised before anything is written."""
