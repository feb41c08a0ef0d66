"""python -m kuvo_splitters.meshtal.export.vtk_command: the meshtal-vtk command.
It is also the console script's entry: main() imports the command's code, so
that a Ctrl-C while Python loads it ends the command as one later does.
"""
from __future__ import absolute_import

import sys


def main():
    try:
        from kuvo_splitters.meshtal.export.commands import vtk_entry
    except KeyboardInterrupt:
        sys.stderr.write("meshtal-vtk: interrupted\n")
        sys.exit(130)
    vtk_entry()


if __name__ == "__main__":
    main()
