"""Helpers shared by the test modules."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def corpus_dir():
    """The real MCNP files beside the project, or None when absent."""
    d = os.path.join(os.path.dirname(ROOT), "shared", "corpus")
    return d if os.path.isdir(d) else None


def meshtal():
    import kuvo_splitters.meshtal.meshtal as m
    return m


def has_numpy():
    try:
        import numpy
    except ImportError:
        return False
    return not getattr(numpy, "__kuvo_placeholder__", False)
