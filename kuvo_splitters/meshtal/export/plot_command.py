"""python -m kuvo_splitters.meshtal.export.plot_command: the meshtal-plot command.
It is also the console script's entry: main() imports the command's code, so
that a Ctrl-C while Python loads it ends the command as one later does.
"""
from __future__ import absolute_import

import sys


def main():
    try:
        from kuvo_splitters.meshtal.export.commands import plot_entry
    except KeyboardInterrupt:
        sys.stderr.write("meshtal-plot: interrupted\n")
        sys.exit(130)
    plot_entry()


if __name__ == "__main__":
    main()
