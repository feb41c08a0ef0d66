"""Looking at mesh tallies: VTK XML files for ParaView, and slice plots.

Works on any object with the attributes of `kuvo_splitters.meshtal.mesh`'s
Tally (number, particle, comment, title, nps, geometry, origin, axis, vec,
edges, totals, result, error, volume, layout, cells):

    from kuvo_splitters.meshtal import export
    export.write_vtk(tally, "out/t14")        # writes out/t14.vtr (or .vts)
    export.plot(tally, axis="z", path="t14.png")

numpy is imported when writing, matplotlib (Agg) only when plotting, so the
package imports without either. The commands meshtal-vtk and meshtal-plot
are in `commands`.
"""
from __future__ import absolute_import


def write_vtk(tally, path, *args, **kwargs):
    """Write `tally` as a VTK XML file: a RectilinearGrid (.vtr) for "xyz", a
    StructuredGrid (.vts) of the cylinder in space for "rzt"; the extension
    is added to `path` when it has none. A cuv tally also gets the per-cell
    table as `<name>_cells.vtu`. Returns the list of paths written.

    segment_degrees (default 10): the largest angle of one theta segment."""
    from . import vtk_xml
    return vtk_xml.write_vtk(tally, path, *args, **kwargs)


def plot(tally, *args, **kwargs):
    """A 2-D slice through the mesh as a matplotlib Figure (Agg); saved as
    PNG when `path` is given. See `slices.plot` for the arguments."""
    from . import slices
    return slices.plot(tally, *args, **kwargs)
