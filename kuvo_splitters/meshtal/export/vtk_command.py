"""python -m kuvo_splitters.meshtal.export.vtk_command: the meshtal-vtk command."""
from __future__ import absolute_import

import sys

from kuvo_splitters.meshtal.export.commands import vtk_main

if __name__ == "__main__":
    sys.exit(vtk_main())
