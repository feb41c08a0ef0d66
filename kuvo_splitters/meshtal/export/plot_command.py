"""python -m kuvo_splitters.meshtal.export.plot_command: the meshtal-plot command."""
from __future__ import absolute_import

import sys

from kuvo_splitters.meshtal.export.commands import plot_main

if __name__ == "__main__":
    sys.exit(plot_main())
