"""python -m kuvo_splitters.meshtal FILE...: the tally listing, as the
`meshtal` and `meshtal2` programs print it.

The listing is what the object reader does when it is loaded as the main
module: this marks it so (sys._kuvo_meshtal_as_main, which loading takes
away) and imports it. Every argument is a file name. A reader of the output
that stops early (`... | head -1`) ends the listing quietly, with status 1;
any other error prints its traceback, with status 1.
"""


def main():
    # Every name is local: loading the reader as the main module takes the
    # place of this module in sys.modules, and Python 2.7 clears the
    # globals of a module it lets go.
    import errno
    import os
    import sys

    mark = "_kuvo_meshtal_as_main"
    setattr(sys, mark, True)
    try:
        try:
            import kuvo_splitters.meshtal.meshtal  # noqa: F401  (loading lists the files)
        finally:
            if hasattr(sys, mark):
                delattr(sys, mark)
        sys.stdout.flush()
    except (IOError, OSError) as e:
        if e.errno != errno.EPIPE:
            raise
        # standard output onto /dev/null, so that the interpreter's last
        # flush of what is still buffered meets no closed pipe either
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return 1
    return 0


if __name__ == "__main__":
    import sys
    sys.exit(main())
