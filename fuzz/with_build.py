"""Runs a script against the module of another build directory.

    python fuzz/with_build.py BUILD_DIR SCRIPT [ARGS...]

BUILD_DIR holds a `setup.py build --build-lib BUILD_DIR` tree (the packages
and the extension built with other flags: sanitizers for `make sanitize`, the
debug interpreter's ABI for `make refcount`). The packages are imported from
there before SCRIPT runs as __main__, so that the script and the tests it
loads, which put the repository root on sys.path themselves, find the modules
already loaded from BUILD_DIR. Child interpreters that the tests start with
the package root of the loaded module get the same build.
"""
import os
import runpy
import sys


def main(argv):
    build = os.path.abspath(argv[0])
    sys.path.insert(0, build)
    try:
        import numpy  # noqa: F401
    except ImportError:
        here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        sys.path.append(os.path.join(here, "tests", "support", "placeholder"))
    from kuvo_splitters.meshtal import meshtal
    import kuvo_utils  # noqa: F401
    where = os.path.abspath(meshtal.__file__)
    if not where.startswith(build + os.sep):
        sys.stderr.write("with_build: the module came from %s, not from %s\n" % (where, build))
        return 2
    sys.stderr.write("with_build: %s\n" % where)
    sys.argv = argv[1:]
    runpy.run_path(argv[1], run_name="__main__")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
