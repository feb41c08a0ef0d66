"""The analysis functions on xarray Datasets (of `to_xarray`, `open_runs`,
`merge`): add, subtract, multiply, scale, ratio, collapse and stats, lazy where the
data are dask arrays. The numbers come from the functions of plain arrays
that the functions on tallies use (arithmetic's `_..._arrays`), applied
block by block, and the bins from those functions run on a data-free
stand-in of the tally, so both kinds of input give the same tallies.

A Dataset of runs (a `run` dimension) is worked on run by run; xarray's
broadcasting applies, so `subtract(runs, reference)` compares each run with
one tally. A mesh.Tally given beside a Dataset is taken as its to_xarray.
"""
from __future__ import absolute_import, division

import numpy

from . import arithmetic, datasets, query

RUN = datasets.RUN_DIM


def _as_dataset(obj):
    return obj if datasets.is_dataset(obj) else datasets.to_xarray(obj)


def _dims(ds):
    return datasets.tally_dims(ds.attrs.get("geometry", "xyz"), datasets.decode_attr(ds.attrs.get("kinds")))


def _need_values(ds, what):
    if "result" not in ds or "error" not in ds:
        raise ValueError("tally %s has no per-voxel result and error (layout %r): it cannot be %s"
                         % (ds.attrs.get("number", "?"), ds.attrs.get("layout"), what))


def _two(func, *arrays):
    """func(*blocks) -> (x, r) over DataArrays, lazily when they are dask-backed."""
    import xarray
    return xarray.apply_ufunc(func, *arrays, output_core_dims=[[], []], dask="parallelized",
                              output_dtypes=[numpy.float64, numpy.float64], keep_attrs=False)


def _with_values(ds, x, r, attrs=None, **coords):
    out = ds.copy()
    out["result"] = x
    out["error"] = r
    if coords:
        out = out.assign_coords(**coords)
    if attrs is not None:
        out.attrs = attrs
    return out


def _nps_of_pair(a, b):
    """nps of a sum, difference or ratio: a's when both have the same, else 0 (attribute or coordinate)."""
    import xarray
    if "nps" in a.coords and "nps" in b.coords:
        return {"nps": xarray.where(a.coords["nps"] == b.coords["nps"], a.coords["nps"], 0)}, None
    if "nps" in a.attrs and "nps" in b.attrs:
        attrs = dict(a.attrs)
        attrs["nps"] = int(a.attrs["nps"]) if int(a.attrs["nps"]) == int(b.attrs["nps"]) else 0
        return {}, attrs
    return {}, None


def _pair(a, b, what, func):
    a, b = _as_dataset(a), _as_dataset(b)
    _need_values(a, what)
    _need_values(b, what)
    d = arithmetic.difference(datasets.skeleton(a), datasets.skeleton(b))
    if d is not None:
        raise ValueError("tallies %s and %s cannot be %s: their bins differ (%s)"
                         % (a.attrs.get("number"), b.attrs.get("number"), what, d))
    x, r = _two(func, a["result"], a["error"], b["result"], b["error"])
    coords, attrs = _nps_of_pair(a, b)
    return _with_values(a, x, r, attrs, **coords)


def add(a, b):
    """arithmetic.add of Datasets (see there): x = x_a + x_b, errors in quadrature."""
    return _pair(a, b, "added", lambda xa, ra, xb, rb: arithmetic._add_arrays(xa, ra, xb, rb, 1.0))


def subtract(a, b):
    """arithmetic.subtract of Datasets (see there)."""
    return _pair(a, b, "subtracted", lambda xa, ra, xb, rb: arithmetic._add_arrays(xa, ra, xb, rb, -1.0))


def multiply(a, b):
    """arithmetic.multiply of Datasets (see there): x = x_a x_b, R^2 = R_a^2 + R_b^2."""
    return _pair(a, b, "multiplied", arithmetic._product_arrays)


def ratio(a, b):
    """arithmetic.ratio of Datasets (see there): x = x_a / x_b, R^2 = R_a^2 + R_b^2."""
    return _pair(a, b, "divided", arithmetic._ratio_arrays)


def scale(ds, k, axis=None):
    """arithmetic.scale of a Dataset (see there): k a number, an array that
    broadcasts to the tally's (ne, nt, n1, n2, n3), a DataArray over some of
    the Dataset's dimensions, or with axis="e" ("T") one factor per group."""
    import xarray
    _need_values(ds, "scaled")
    if axis is not None:
        letter = arithmetic._axis_letter(axis)
        dim = _dims(ds)[arithmetic._AXES[letter]]
        small = datasets.skeleton(ds, voxels=False)
        factors, total = arithmetic.group_factors(k, letter, ds.dims[dim], letter in small.totals)
        x, r = xarray.apply_ufunc(lambda x, e: arithmetic._scale_groups(x, e, factors, -1, total),
                                  ds["result"], ds["error"], input_core_dims=[[dim], [dim]],
                                  output_core_dims=[[dim], [dim]], dask="parallelized",
                                  output_dtypes=[numpy.float64, numpy.float64],
                                  dask_gufunc_kwargs={"allow_rechunk": True})
        return _with_values(ds, x.transpose(*ds["result"].dims), r.transpose(*ds["result"].dims))
    if isinstance(k, xarray.DataArray):
        factor = k
    else:
        if isinstance(k, bool) or not isinstance(k, (int, float, numpy.number, numpy.ndarray, list, tuple)):
            raise TypeError("scale: k must be a number or an array of numbers, not %s" % type(k).__name__)
        k = numpy.asarray(k, dtype=numpy.float64)
        dims = _dims(ds)
        arithmetic._check_factor_shape(k.shape, tuple(ds.dims[d] for d in dims))
        if k.ndim > len(dims):
            raise ValueError("scale: k of shape %s has more axes than the tally's %d" % (k.shape, len(dims)))
        wanted = tuple(ds.dims[d] for d in dims[len(dims) - k.ndim:])
        if any(n not in (1, m) for n, m in zip(k.shape, wanted)):
            raise ValueError("scale: k of shape %s does not broadcast to the result's shape %s"
                             % (k.shape, tuple(ds.dims[d] for d in dims)))
        # numpy's broadcasting as xarray's: axes of length 1 stretch, so they go
        axes = [i for i, n in enumerate(k.shape) if n != 1]
        names = dims[len(dims) - k.ndim:]
        factor = xarray.DataArray(k.reshape([k.shape[i] for i in axes]), dims=[names[i] for i in axes]) \
            if axes else float(k.reshape(-1)[0])
    if isinstance(factor, float):
        x, r = _two(lambda x, e: arithmetic._scale_arrays(x, e, factor), ds["result"], ds["error"])
    else:
        x, r = _two(_scale_blocks, ds["result"], ds["error"], factor.astype(numpy.float64))
        x = x.transpose(*ds["result"].dims)
        r = r.transpose(*ds["result"].dims)
    return _with_values(ds, x, r)


def _scale_blocks(x, e, k):
    x, e, k = numpy.broadcast_arrays(x, e, k)
    return arithmetic._scale_arrays(x, e, k)


def collapse(ds, axis, bins=None):
    """arithmetic.collapse of a Dataset (see there): the energy ("e") or time
    ("T") groups `bins` summed into one, or the Total group taken when every
    group is asked for and there is one."""
    import xarray
    _need_values(ds, "collapsed")
    letter = arithmetic._axis_letter(axis)
    lead = 0 if letter == "e" else 1
    dim = _dims(ds)[lead]
    small = datasets.skeleton(ds, voxels=False)
    picked = arithmetic._selection(small, letter, bins)
    if not picked:
        raise ValueError("collapse: no group selected")
    collapsed = arithmetic.collapse(small, axis, bins)  # the new bins (and every check of bins)
    everything = len(picked) == arithmetic.group_count(small, letter)
    if everything and letter in small.totals:
        take = lambda x, e: arithmetic._take_group(x, e, -1, -1)  # noqa: E731
    else:
        take = lambda x, e: arithmetic._collapse_arrays(x, e, -1, picked)  # noqa: E731
    data = ds[["result", "error"]].chunk({dim: -1}) if ds["result"].chunks is not None else ds[["result", "error"]]
    x, r = xarray.apply_ufunc(take, data["result"], data["error"], input_core_dims=[[dim], [dim]],
                              output_core_dims=[[dim], [dim]], exclude_dims={dim}, dask="parallelized",
                              output_dtypes=[numpy.float64, numpy.float64],
                              dask_gufunc_kwargs={"output_sizes": {dim: 1}})
    order = ds["result"].dims
    out = ds.drop_vars(["result", "error"] + [n for n in (dim, dim + datasets.LABEL_SUFFIX, dim + datasets.EDGES_SUFFIX)
                                              if n in ds.variables])
    new = datasets.axis_coords(collapsed)
    for name in (dim, dim + datasets.LABEL_SUFFIX, dim + datasets.EDGES_SUFFIX):
        if name in new:
            out = out.assign_coords({name: new[name]})
    out["result"] = x.transpose(*order)
    out["error"] = r.transpose(*order)
    out.attrs["totals"] = collapsed.totals
    return out


def stats(ds):
    """query.stats of a Dataset, as a Dataset (lazy like its input): one value
    per energy and time group (and run) of each key of query.STAT_KEYS but the
    group names, which are the coordinates `energy` and `time`;
    `.compute().to_dataframe()` gives the rows."""
    import xarray
    _need_values(ds, "summed up")
    dims = _dims(ds)
    space = list(dims[2:])
    x, r = ds["result"], ds["error"]
    finite = numpy.isfinite(x)
    nonzero = finite & (x != 0)
    count = nonzero.sum(space)
    values = x.where(finite)
    errors = r.where(nonzero)
    per = count.where(count > 0)  # NaN for a group without non-zero voxels: its error numbers are NaN
    out = xarray.Dataset({
        "voxels": xarray.full_like(count, int(numpy.prod([ds.dims[d] for d in space]))),
        "nonzero": count,
        "min": values.min(space, skipna=True),
        "max": values.max(space, skipna=True),
        "sum": values.sum(space, skipna=True, min_count=1),
        "max_error": errors.max(space, skipna=True),
        "mean_error": errors.sum(space, skipna=True) / per,
        "below_0.1": (errors < 0.1).sum(space) / per,
        "below_0.05": (errors < 0.05).sum(space) / per,
    }, attrs=dict(ds.attrs))
    small = datasets.skeleton(ds)
    out = out.assign_coords(
        energy=(dims[0], [query.group_label(small, "e", i) for i in range(ds.dims[dims[0]])]),
        time=(dims[1], [query.group_label(small, "T", i) for i in range(ds.dims[dims[1]])]))
    return out.drop_vars([c for c in out.coords if c.endswith(datasets.EDGES_SUFFIX)], errors="ignore")
