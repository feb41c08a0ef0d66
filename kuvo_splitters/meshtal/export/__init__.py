"""Looking at mesh tallies: VTK files for ParaView, CSV tables, and pictures.

Works on any object with the attributes of `kuvo_splitters.meshtal.mesh`'s
Tally (number, particle, comment, title, nps, geometry, origin, axis, vec,
edges, kinds, labels, totals, layout, result, error, volume, cells, extra):

    from kuvo_splitters.meshtal import export
    export.write_vtk(tally, "out/t14")          # writes out/t14.vtr (or .vts)
    export.write_vtk_all(tallies, lambda t: "out/t%d" % t.number)   # side by side
    export.write_csv(tally, "t14.csv")
    export.plot(tally, axis="z", path="t14.png")

numpy is imported when writing, matplotlib (Agg) only when plotting, so the
package imports without either. The commands meshtal-vtk, meshtal-csv and
meshtal-plot are in `commands`. Every file is written under a temporary name
in its folder and takes its own name only when whole.
"""
from __future__ import absolute_import

from .errors import OutputError, ThetaZeroWarning  # noqa: F401

# The largest angle of one theta segment of a cylinder in a VTK file (frame.SEGMENT_DEGREES).
SEGMENT_DEGREES = 10.0


def write_vtk(tally, path, segment_degrees=SEGMENT_DEGREES, energy=None, time=None, total_only=False, error=True,
              scale=1.0, format="xml", byte_order=None, compressor=None, level=None, transform=None,
              by_value=False):
    """Write `tally` as a VTK file; returns the list of paths written.

    XML (format="xml"): a RectilinearGrid (.vtr) for "xyz", a StructuredGrid
    (.vts) of the cylinder in space for "rzt" (and for "xyz" turned by a
    transform); format="legacy" writes VTK's legacy .vtk instead. The
    extension is added to `path` when it has none (another VTK extension is
    a ValueError). A cuv tally also gets its per-cell table as
    `<name>_cells.vtu` (`_cells.vtk`).

    segment_degrees: the largest angle of one theta segment of a cylinder
        (0.1 to 360; each theta bin is cut into equal segments of its values,
        never fewer than three a revolution: a segment of 180 or 360 degrees
        would be a cell of no volume).
    energy, time: the bins to write, None for all: a bin number from 0,
        "total", a label of a list axis ("26059.002"), or a list of these;
        with by_value=True numbers are energies in MeV / times in shakes.
    total_only: only the Total (or only) bin of each axis not chosen.
    error: write the relative errors too; scale: multiplies every result.
    byte_order: "little" (XML's default) or "big" (legacy files are big).
    compressor: None, "zlib", "lz4" (the lz4 package) or "lzma" (Python 3),
        at `level` (zlib and lzma 0-9, lz4 1-9), as VTK's own compressors.
    transform: an MCNP TR card ("TR1 0 0 5 ...", "*TR2 ...", or its numbers)
        moving the mesh from its frame into the problem's, applied to every
        point (and to a cylinder's origin, axis and vec); None (the default)
        takes the tally's own (tally.transform, the TR card of its FMESH
        when read with mesh.read(..., input=DECK)), False none.

    Weight windows (a ww.WeightWindows, or the path of a WWINP file) are
    written by ww.write_vtk (segment_degrees, format, byte_order,
    compressor and level apply)."""
    windows = _weight_windows(tally)
    if windows is not None:
        from .. import ww
        return ww.write_vtk(windows, path, segment_degrees=segment_degrees, format=format, byte_order=byte_order,
                            compressor=compressor, level=level)
    from . import vtk_xml
    return vtk_xml.write_vtk(tally, path, segment_degrees=segment_degrees, energy=energy, time=time,
                             total_only=total_only, error=error, scale=scale, format=format, byte_order=byte_order,
                             compressor=compressor, level=level, transform=transform, by_value=by_value)


def write_vtk_all(tallies, paths, workers=None, segment_degrees=SEGMENT_DEGREES, energy=None, time=None,
                  total_only=False, error=True, scale=1.0, format="xml", byte_order=None, compressor=None,
                  level=None, transform=None, by_value=False):
    """Write several tallies' VTK files side by side, on up to `workers`
    threads (default: the processors, at most 8), as write_vtk writes each:
    separate files reach the page cache several times faster together than
    one after the other. `paths`: one path per tally, or a function of the
    tally giving its path. All or nothing: every choice is checked before
    any file is made, and the files take their names only when all are
    whole. Returns the list of paths written, in the tallies' order."""
    from . import vtk_xml
    return vtk_xml.write_vtk_all(tallies, paths, workers=workers, segment_degrees=segment_degrees, energy=energy,
                                 time=time, total_only=total_only, error=error, scale=scale, format=format,
                                 byte_order=byte_order, compressor=compressor, level=level, transform=transform,
                                 by_value=by_value)


def _weight_windows(obj):
    """obj when it is weight windows (or a WWINP file's path), else None."""
    import os
    if isinstance(obj, (str, bytes, type(u""))) or (hasattr(os, "PathLike") and isinstance(obj, os.PathLike)):
        from .. import ww
        return obj if ww.is_wwinp(obj) else None
    if type(obj).__name__ == "WeightWindows":
        return obj
    return None


def write_points(tally, path, energy=None, time=None, total_only=False, error=True, scale=1.0, format="xml",
                 byte_order=None, compressor=None, level=None, transform=None, by_value=False):
    """Write the voxel centres of `tally` as a point cloud, VTK PolyData
    (.vtp; legacy .vtk with format="legacy"), one vertex per voxel in C order
    of the tally's (n1, n2, n3), carrying the arrays write_vtk writes as
    point data. The arguments are write_vtk's. Returns [path]."""
    from . import vtk_xml
    return vtk_xml.write_points(tally, path, energy=energy, time=time, total_only=total_only, error=error,
                                scale=scale, format=format, byte_order=byte_order, compressor=compressor,
                                level=level, transform=transform, by_value=by_value)


def write_csv(tally, path, energy=None, time=None, total_only=False, error=True, scale=1.0, transform=None,
              by_value=False):
    """Write `tally` as a CSV table: a header row, then one row per voxel and
    energy/time bin with the bins' bounds and centres, the result and the
    relative error at full precision (repr of the float, so that float()
    gives the same bits back). The arguments are write_vtk's; a transform
    adds the voxel centres in the problem frame. Returns [path]."""
    from . import table
    return table.write_csv(tally, path, energy=energy, time=time, total_only=total_only, error=error,
                           scale=scale, transform=transform, by_value=by_value)


def plot(tally, axis=None, at=None, index=None, energy="total", time="total", error=False, log=True, path=None,
         size=(800, 600), dpi=100, cmap="viridis", segment_degrees=5.0):
    """A 2-D slice through the mesh as a matplotlib Figure (Agg), saved when
    `path` is given (in the format its extension names: .png, .pdf, .svg,
    .jpg, ...). A mesh with only one bin across two of its axes is drawn as a
    profile (plot_profile) and a single voxel as a spectrum (plot_spectrum).

    axis: the letter to cut across (x, y, z; r, z, t; a cylinder along x or
    y also takes that letter for its height), default the one with the
    fewest bins; at: a coordinate (cm; theta in revolutions) as the picture
    shows it (a cylinder's height in world coordinates, see picture.Height),
    a bin's upper bound belonging to it, or index: a bin number from 0,
    default the middle bin; energy, time: "total", a bin
    number from 0 or a label; error: the relative error instead of the
    result; log: logarithmic colours; size: (width, height) in pixels at dpi."""
    from . import slices
    return slices.plot(tally, axis=axis, at=at, index=index, energy=energy, time=time, error=error, log=log,
                       path=path, size=size, dpi=dpi, cmap=cmap, segment_degrees=segment_degrees)


def plot_profile(tally, axis=None, at=None, index=None, energy="total", time="total", log=True, path=None,
                 size=(800, 600), dpi=100):
    """The values along one axis (x, y, z; r, z, t) through the mesh as a line
    with error bars (result times relative error, one standard deviation).

    axis: default the axis with the most bins; at: {letter: coordinate} or
    index: {letter: bin number from 0} for the other axes (default their
    middle bins), in the coordinates the picture shows as for plot;
    energy, time as for plot. Returns the Figure."""
    from . import profiles
    return profiles.plot_profile(tally, axis=axis, at=at, index=index, energy=energy, time=time, log=log,
                                 path=path, size=size, dpi=dpi)


def plot_spectrum(tally, at=None, index=None, time="total", log=True, path=None, size=(800, 600), dpi=100,
                  axis="e"):
    """The values over the energy bins (axis="e"; "T" for the time bins) in
    one voxel, with error bars, as a step line (bins of bounds) or markers
    (a list axis, by label). at: the voxel holding a point (three
    coordinates in the mesh's letters), or index: its three bin numbers from
    0; default the only voxel, or the middle one. Bounds with no place on
    the axis (a lower 0 on a log axis, MCNP's open 1e36) are drawn out of
    the frame and named under the picture. Returns the Figure."""
    from . import profiles
    return profiles.plot_spectrum(tally, at=at, index=index, time=time, log=log, path=path, size=size, dpi=dpi,
                                  axis=axis)
