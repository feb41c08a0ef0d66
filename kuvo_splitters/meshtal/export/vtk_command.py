"""python -m kuvo_splitters.meshtal.export.vtk_command: the meshtal-vtk command.
It is also the console script's entry: main() imports the command's code, so
that a Ctrl-C while Python loads it ends the command as one later does.
Weight-window (WWINP) files go to the ww package's meshtal-vtk.
"""
from __future__ import absolute_import

import sys


def _wwinp_files(argv):
    """Whether the files named are weight-window (WWINP) files, which the
    ww package writes."""
    import os
    from kuvo_splitters.meshtal import ww
    files = [a for a in argv if not a.startswith("-") and os.path.isfile(a)]
    return bool(files) and ww.is_wwinp(files[0])


def main():
    try:
        if _wwinp_files(sys.argv[1:]):
            from kuvo_splitters.meshtal.ww import command
            sys.exit(command.vtk_main(sys.argv[1:]))
        from kuvo_splitters.meshtal.export.commands import vtk_entry
    except KeyboardInterrupt:
        sys.stderr.write("meshtal-vtk: interrupted\n")
        sys.exit(130)
    vtk_entry()


if __name__ == "__main__":
    main()
