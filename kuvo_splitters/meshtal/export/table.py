"""A tally as a CSV table: a header row, then one row per voxel and
energy/time bin, in the order of the tally's arrays: energy outermost, then
time, then the voxels in C order of (n1, n2, n3).

Columns, in order:
- the energy bin: `energy_bin` (counted from 1, or "total"), `energy_low`,
  `energy_high` (MeV; empty for the Total), or on a derived code's list axis
  one column named by what it holds (`nuclide`: the label, or "total");
- the time bin likewise (`time_bin`, `time_low`, `time_high` in shakes), when
  the tally has time bins;
- for each axis of the mesh (x, y, z or r, z, theta): `<axis>_low`,
  `<axis>_high` and the centre `<axis>` (cm; theta in revolutions);
- for cylinders, and for any mesh moved by a transform, the voxel centre in
  space: `point_x`, `point_y`, `point_z`;
- `result` (`importance` for the source importance), `error` (relative),
  `contribution`, `volume`, where the tally has them.

A cell-under-voxel (cuv) tally has no value per voxel and is refused.

Numbers are written as repr() of the float, so that float() of a field gives
the same bits back. The rows are made by export._table (threads, without the
interpreter lock) where it was built, else here in Python: the same text.
"""
from __future__ import absolute_import, division

import io
import os

from . import dataset as _dataset
from . import frame as _frame
from . import output as _output

AXIS_NAMES = {"x": "x", "y": "y", "z": "z", "r": "r", "t": "theta"}
# Rows made and written at a time.
ROWS_AT_ONCE = 1 << 16


def _field(text):
    if any(c in text for c in ',"\n\r'):
        return '"' + text.replace('"', '""') + '"'
    return text


def _reprs(values):
    return [repr(v) for v in values.tolist()]


def _has_time(tally):
    return bool((getattr(tally, "edges", None) or {}).get("T") is not None
                or (getattr(tally, "labels", None) or {}).get("T"))


def plan(tally, **choices):
    """Checks the choices (write_vtk's) against the tally: (options, groups)."""
    options = _dataset.Options(tally=tally, **choices)
    _dataset.check(tally)
    if getattr(tally, "layout", None) == "cuv" or _dataset.cells_table(tally) is not None:
        # the file gives a value per cell within each voxel, none per voxel:
        # a table of voxels would have to make values up
        raise ValueError("tally %s is a cell-under-voxel (cuv) tally: its values are per cell within each voxel, "
                         "not per voxel, so there is no table of voxels to write (write_vtk writes its cells "
                         "as <name>_cells.vtu; choose the other tallies with --tally)" % tally.number)
    if tally.result is None and _dataset.extra_of(tally).get("contribution") is None:
        raise ValueError("tally %s has no per-voxel values to tabulate" % tally.number)
    groups = sorted(_dataset.chosen_groups(tally, options), key=lambda g: (g[1].index, g[2].index))
    return options, tally, groups


def _group_columns(tally, letter, g):
    """(names, values) of the columns of one energy or time group."""
    from . import bins
    word = "energy" if letter == "e" else "time"
    if bins.labels_of(tally, letter) is not None:
        return [_field(g.kind)], [_field("total" if g.is_total else g.text)]
    if g.is_total:
        return [word + "_bin", word + "_low", word + "_high"], ["total", "", ""]
    if g.bounds is None:
        return [word + "_bin", word + "_low", word + "_high"], [str(g.ordinal), "", ""]
    return ([word + "_bin", word + "_low", word + "_high"],
            [str(g.ordinal), repr(float(g.bounds[0])), repr(float(g.bounds[1]))])


def write_planned(planned, final, outputs):
    """Writes the table into a temporary file of `outputs` for `final`."""
    import numpy
    options, tally, groups = planned
    _, edges, shape = _dataset.check(tally)
    letters = _dataset.letters_of(tally)
    n = shape[0] * shape[1] * shape[2]
    rows_module = _rows_module()
    spatial_names, spatial, points = [], [], []
    for c in letters:
        name = AXIS_NAMES[c]
        spatial_names += [name + "_low", name + "_high", name]
    if rows_module is None:
        idx = numpy.unravel_index(numpy.arange(n), shape)
        for e, i in zip(edges, idx):
            lo, hi = e[:-1], e[1:]
            spatial += [lo[i], hi[i], (0.5 * (lo + hi))[i]]
    transform = options.transform
    if tally.geometry == "rzt" or transform is not None:
        frame = _frame.cylinder_frame(tally, transform) if tally.geometry == "rzt" else None
        spatial_names += ["point_x", "point_y", "point_z"]
        points = _dataset.voxel_centre_columns(tally, edges, frame, transform)
        spatial += points
    quantities = []
    extra = _dataset.extra_of(tally)
    if tally.result is not None:
        quantities.append((_dataset.result_name(tally), tally.result, options.scale))
        if options.error and tally.error is not None:
            quantities.append(("error", tally.error, 1.0))
    if extra.get("contribution") is not None:
        quantities.append(("contribution", extra["contribution"], options.scale))
    volume = getattr(tally, "volume", None)
    time_columns = _has_time(tally)
    tmp = outputs.add(final)
    try:
        with io.open(tmp, "wb") as f:
            first = groups[0]
            head = _group_columns(tally, "e", first[1])[0]
            if time_columns:
                head += _group_columns(tally, "T", first[2])[0]
            head += spatial_names + [q[0] for q in quantities] + (["volume"] if volume is not None else [])
            f.write((",".join(head) + "\n").encode("utf-8"))
            if rows_module is not None:
                f.flush()
                _write_fast(rows_module, f.fileno(), tally, groups, time_columns, letters, edges, shape,
                            points, quantities, volume)
                return
            for _, ge, gt in groups:
                lead = _group_columns(tally, "e", ge)[1]
                if time_columns:
                    lead += _group_columns(tally, "T", gt)[1]
                prefix = ",".join(lead)
                for k0 in range(0, n, ROWS_AT_ONCE):
                    _output.check_cancel()
                    k1 = min(n, k0 + ROWS_AT_ONCE)
                    cols = [_reprs(c[k0:k1]) for c in spatial]
                    for _, arr, scale in quantities:
                        per_group = arr if arr.ndim == 3 else arr[ge.index, gt.index]
                        v = numpy.asarray(per_group, dtype=numpy.float64).ravel()[k0:k1]
                        cols.append(_reprs(v * scale if scale != 1.0 else v))
                    if volume is not None:
                        cols.append(_reprs(numpy.asarray(volume, dtype=numpy.float64).ravel()[k0:k1]))
                    lines = [prefix + "," + ",".join(row) for row in zip(*cols)]
                    f.write(("\n".join(lines) + "\n").encode("utf-8"))
    except (IOError, OSError) as e:
        raise _output.naming(e, final)


def _rows_module():
    """export._table where it was built (rows made by threads), else None."""
    try:
        from . import _table
        return _table
    except ImportError:
        return None


# Voxels written by one call of _table.rows, between checks for a cancel.
FAST_ROWS_AT_ONCE = 1 << 20
# Threads that make the rows, at most.
ROW_THREADS = 8


def _write_fast(rows_module, fd, tally, groups, time_columns, letters, edges, shape, points, quantities, volume):
    """The rows by export._table: each bin's bounds and centre written once
    (the same text the Python rows give), the numbers by threads."""
    import numpy
    from .workers import default_writers
    axes = []
    for e in edges:
        lo, hi = e[:-1], e[1:]
        axes.append([(",".join(t)).encode("ascii") for t in zip(_reprs(lo), _reprs(hi), _reprs(0.5 * (lo + hi)))])
    n = shape[0] * shape[1] * shape[2]
    fixed = [numpy.ascontiguousarray(c, dtype=numpy.float64) for c in points]
    if volume is not None:
        volume = numpy.ascontiguousarray(numpy.asarray(volume, dtype=numpy.float64).ravel())
    threads = max(1, min(ROW_THREADS, default_writers()))
    for _, ge, gt in groups:
        lead = _group_columns(tally, "e", ge)[1]
        if time_columns:
            lead += _group_columns(tally, "T", gt)[1]
        prefix = (",".join(lead) + ",").encode("utf-8")
        columns = list(fixed)
        for _, arr, scale in quantities:
            per_group = arr if arr.ndim == 3 else arr[ge.index, gt.index]
            v = numpy.ascontiguousarray(numpy.asarray(per_group, dtype=numpy.float64).ravel())
            columns.append(v * scale if scale != 1.0 else v)
        if volume is not None:
            columns.append(volume)
        for k0 in range(0, n, FAST_ROWS_AT_ONCE):
            _output.check_cancel()
            rows_module.rows(fd, prefix, shape[1], shape[2], axes, columns, k0, min(n, k0 + FAST_ROWS_AT_ONCE),
                             threads)


def write_csv(tally, path, **choices):
    """See export.write_csv."""
    path = _output.fspath(path)
    if path and os.path.basename(path) and not os.path.isdir(path) and not path.lower().endswith(".csv") and "." not in os.path.basename(path):
        path += ".csv"
    _output.check_target(path, "table")
    planned = plan(tally, **choices)
    outputs = _output.Outputs()
    try:
        write_planned(planned, path, outputs)
        return outputs.commit()
    finally:
        outputs.discard()
