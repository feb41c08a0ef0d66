"""python -m kuvo_splitters.meshtal FILE...: the tally listing, as the
`meshtal` and `meshtal2` programs print it.

The listing is what the object reader does when it is loaded as the main
module: this marks it so (sys._kuvo_meshtal_as_main, which loading takes
away) and imports it. Every argument is a file name. A reader of the output
that stops early (`... | head -1`) ends the listing quietly, with status 1;
any other error prints its traceback, with status 1.
"""
import errno
import os
import sys

MARK = "_kuvo_meshtal_as_main"


def _quiet_closed_pipe():
    """Standard output onto /dev/null, so that the interpreter's last flush
    of what is still buffered meets no closed pipe either."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)


def main():
    setattr(sys, MARK, True)
    try:
        try:
            import kuvo_splitters.meshtal.meshtal  # noqa: F401  (loading lists the files)
        finally:
            if hasattr(sys, MARK):
                delattr(sys, MARK)
        sys.stdout.flush()
    except (IOError, OSError) as e:
        if e.errno != errno.EPIPE:
            raise
        _quiet_closed_pipe()
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
