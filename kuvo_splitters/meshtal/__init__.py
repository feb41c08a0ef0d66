"""Readers of MCNP mesh tally output ("meshtal" files) and the tools around them.

kuvo_splitters.meshtal.meshtal  the object reader: tallies as tuples, dicts and floats
kuvo_splitters.meshtal.mesh     the mesh reader: tallies as numpy arrays
kuvo_splitters.meshtal.export   VTK files, CSV tables, pictures
kuvo_splitters.meshtal.analysis merged runs, errors, points, statistics, meshtal files

`python -m kuvo_splitters.meshtal FILE...` lists the tallies of the files.
"""

# The one place of the release number: setup.py reads it from this file
# (without importing the package) for the distribution's metadata, and every
# command's --version shows it.
__version__ = "0.1.0"
