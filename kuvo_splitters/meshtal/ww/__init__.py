"""Mesh-based weight windows: MCNP's WWINP file, and windows made from mesh
tallies by global variance reduction (GVR) or MAGIC.

    from kuvo_splitters.meshtal import mesh, ww
    tally = next(t for t in mesh.read("meshtal") if t.number == 14)
    windows = ww.from_tally(tally, method="gvr", ratio=5.0, max_error=0.5)
    windows = ww.mitigate_long_histories(windows, max_ratio=10.0)
    ww.write("wwinp", windows)
    ww.read("wwinp") == windows            # True

`WeightWindows` is the value type; `ratios` gives each voxel's largest ratio
to its neighbours, `combine` puts several particles in one file, `scale`
multiplies them. The command is meshtal-ww; meshtal-vtk and
export.write_vtk take WWINP files and WeightWindows too (write_vtk below).
numpy is needed.
"""
from __future__ import absolute_import

from .windows import WeightWindows, particle_number  # noqa: F401
from .wwinp import FormatError, read, write, dumps  # noqa: F401
from .generate import from_tally, mitigate_long_histories, combine, scale, ratios  # noqa: F401


def is_wwinp(path):
    """Whether the file at `path` begins as a mesh-based WWINP file does
    (a first line of four whole numbers, the fourth 10 or 16)."""
    try:
        with open(path, "rb") as f:
            first = f.readline(512)
    except (IOError, OSError):
        return False
    tokens = first.split()
    if len(tokens) < 4 or not all(t.isdigit() for t in tokens[:4]):
        return False
    return int(tokens[3]) in (10, 16) and int(tokens[1]) in (1, 2)


def write_vtk(windows, path, segment_degrees=10.0, format="xml", byte_order=None, compressor=None, level=None):
    """Write weight windows (WeightWindows, or the path of a WWINP file) as a
    VTK file for ParaView: one cell array per particle and energy (and time)
    group, "ww neutron E<=1 MeV", and each one's neighbour ratio, "ratio
    neutron E<=1 MeV". A RectilinearGrid (.vtr) for xyz, a StructuredGrid
    (.vts) of the cylinder in space for rzt, and of the sphere in space for
    sph (its angles in revolutions, radians or degrees, told by their last
    bound as on the MESH card). Returns the list of paths."""
    from . import vtk
    return vtk.write_vtk(windows, path, segment_degrees=segment_degrees, format=format, byte_order=byte_order,
                         compressor=compressor, level=level)
