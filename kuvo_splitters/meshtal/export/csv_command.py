"""python -m kuvo_splitters.meshtal.export.csv_command: the meshtal-csv command."""
from __future__ import absolute_import

import sys

from kuvo_splitters.meshtal.export.commands import csv_main

if __name__ == "__main__":
    sys.exit(csv_main())
