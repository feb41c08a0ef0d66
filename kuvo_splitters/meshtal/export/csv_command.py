"""python -m kuvo_splitters.meshtal.export.csv_command: the meshtal-csv command.
It is also the console script's entry: main() imports the command's code, so
that a Ctrl-C while Python loads it ends the command as one later does.
"""
from __future__ import absolute_import

import sys


def main():
    try:
        from kuvo_splitters.meshtal.export.commands import csv_entry
    except KeyboardInterrupt:
        sys.stderr.write("meshtal-csv: interrupted\n")
        sys.exit(130)
    csv_entry()


if __name__ == "__main__":
    main()
