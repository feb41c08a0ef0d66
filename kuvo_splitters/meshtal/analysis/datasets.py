"""Tallies as xarray Datasets, and back.

`to_xarray(tally)` gives a Dataset with the data variables `result` and
`error` (and `volume` where the tally has one) over five dimensions named by
axis:

    e, T, x, y, z      (Cartesian)        e, T, r, z, t      (cylinder; t is theta in revolutions)

A leading axis of a derived code is named by its kind ("nuclide", "cell",
"decay_time", ... spaces as underscores). Each axis with boundaries has its
bin centres as the dimension's coordinate and its boundaries as the
coordinate `<axis>_edges` on a dimension of its own; a list axis has its
labels as the coordinate. A Total group over energy or time is the last
index of its axis: its centre is NaN and the coordinate `<axis>_label`
("total" there, the bin's upper boundary as MCNP prints it elsewhere)
tells it from the bins.

The tally's metadata are attributes: number, particle, comment, probid,
title, nps, geometry, layout, totals as they are; origin, axis and vec as
float64 arrays (absent where None); a transform as tr_origin, tr_rotation
(9 numbers, row by row), tr_number and tr_m; kinds and extra as JSON text (netCDF
attributes are numbers, strings or 1-D arrays; the text keeps tuples,
arrays and None apart and floats to the last bit). Arrays of `extra` shaped
like the result are data variables. So `Dataset.to_netcdf` and
`xarray.open_dataset` give back every bit, and `from_xarray` the same tally.

xarray is imported at the call: the module imports without it.
"""
from __future__ import absolute_import

import json
import sys

import numpy

SPATIAL = {"xyz": ("x", "y", "z"), "rzt": ("r", "z", "t")}
LEADING = ("e", "T")
STANDARD_KINDS = {"e": "energy", "T": "time"}
EDGES_SUFFIX = "_edges"
LABEL_SUFFIX = "_label"
CELLS_PREFIX = "cells_"
CELLS_DIM = "cells_row"
RUN_DIM = "run"
TOTAL = "total"
# Attributes kept as they are (str or int) and those written as JSON text.
PLAIN_ATTRS = ("number", "particle", "comment", "probid", "title", "nps", "geometry", "layout", "totals")
VECTOR_ATTRS = ("origin", "axis", "vec")
JSON_ATTRS = ("kinds", "extra")
# A TR placement (tally.transform): its displacement and rotation (row by
# row), its card number and m where it has them.
TR_ORIGIN, TR_ROTATION, TR_NUMBERS = "tr_origin", "tr_rotation", ("number", "m")


def is_dataset(obj):
    """True for an xarray Dataset (without importing xarray when nobody has)."""
    xarray = sys.modules.get("xarray")
    return xarray is not None and isinstance(obj, xarray.Dataset)


def any_dataset(objs):
    """True for a Dataset, or a list or tuple holding one."""
    return is_dataset(objs) or (isinstance(objs, (list, tuple)) and any(is_dataset(o) for o in objs))


def lazy():
    """The module of open_runs and the lazy merge (imported when first needed)."""
    from . import lazy_runs
    return lazy_runs


def math():
    """The module of the arithmetic on Datasets (imported when first needed)."""
    from . import dataset_math
    return dataset_math


# ------------------------------------------------------------------ names

def leading_dims(kinds):
    """The dimension names of the two leading axes ("e", "T" for MCNP's tallies)."""
    names = []
    for letter in LEADING:
        kind = (kinds or {}).get(letter, STANDARD_KINDS[letter])
        name = letter if kind == STANDARD_KINDS[letter] else str(kind).strip().replace(" ", "_")
        if not name or name in names or name in SPATIAL["xyz"] + SPATIAL["rzt"] + (RUN_DIM, CELLS_DIM):
            name = letter
        names.append(name)
    if names[0] == names[1]:
        names = list(LEADING)
    return tuple(names)


def tally_dims(geometry, kinds):
    """The five dimension names of a tally's result, in its axis order."""
    if geometry not in SPATIAL:
        raise ValueError("geometry %r: expected 'xyz' or 'rzt'" % (geometry,))
    return leading_dims(kinds) + SPATIAL[geometry]


def centres(edges):
    e = numpy.asarray(edges, dtype=numpy.float64)
    return 0.5 * (e[:-1] + e[1:])


# ------------------------------------------------------------------ attributes

def _to_json(value):
    """`value` as JSON-able data that keeps tuples, arrays and dicts apart."""
    if value is None or isinstance(value, (bool, str, type(u""))):
        return value
    if isinstance(value, (int, float)):
        return value
    if isinstance(value, numpy.generic):
        return _to_json(value.item())
    if isinstance(value, numpy.ndarray):
        return {"__array__": [_to_json(v) for v in value.ravel().tolist()],
                "dtype": value.dtype.str, "shape": list(value.shape)}
    if isinstance(value, tuple):
        return {"__tuple__": [_to_json(v) for v in value]}
    if isinstance(value, list):
        return [_to_json(v) for v in value]
    if isinstance(value, dict):
        if all(isinstance(k, (str, type(u""))) and not k.startswith("__") for k in value):
            return dict((k, _to_json(v)) for k, v in value.items())
        return {"__dict__": [[_to_json(k), _to_json(v)] for k, v in value.items()]}
    if sys.version_info[0] == 2 and isinstance(value, long):  # noqa: F821
        return value
    raise TypeError("cannot keep %r (%s) as a netCDF attribute" % (value, type(value).__name__))


def _from_json(data):
    if isinstance(data, list):
        return [_from_json(v) for v in data]
    if isinstance(data, dict):
        if "__array__" in data:
            return numpy.array(data["__array__"], dtype=numpy.dtype(str(data["dtype"]))).reshape(data["shape"])
        if "__tuple__" in data:
            return tuple(_from_json(v) for v in data["__tuple__"])
        if "__dict__" in data:
            return dict((_from_json(k), _from_json(v)) for k, v in data["__dict__"])
        return dict((k, _from_json(v)) for k, v in data.items())
    if sys.version_info[0] == 2 and isinstance(data, unicode):  # noqa: F821
        try:
            return str(data)
        except UnicodeEncodeError:
            return data
    return data


def encode_attr(value):
    """A JSON text for an attribute that netCDF cannot hold as it is."""
    return json.dumps(_to_json(value), sort_keys=False)


def decode_attr(value):
    """The object an `encode_attr` text stands for; a dict (an attribute set by hand) as it is."""
    if isinstance(value, (str, type(u""))):
        return _from_json(json.loads(value))
    return value


def tally_attrs(tally):
    """The tally's metadata as netCDF-safe attributes."""
    attrs = {}
    for name in PLAIN_ATTRS:
        value = getattr(tally, name)
        attrs[name] = int(value) if name in ("number", "nps") else str(value)
    for name in VECTOR_ATTRS:
        value = getattr(tally, name, None)
        if value is not None:
            attrs[name] = numpy.array(value, dtype=numpy.float64).reshape(-1)
    transform = getattr(tally, "transform", None)
    if transform is not None:
        attrs[TR_ORIGIN] = numpy.array(transform.origin, dtype=numpy.float64).reshape(3)
        attrs[TR_ROTATION] = numpy.array(transform.rotation, dtype=numpy.float64).reshape(9)
        for key in TR_NUMBERS:
            if getattr(transform, key, None) is not None:
                attrs["tr_" + key] = int(getattr(transform, key))
    attrs["kinds"] = encode_attr(dict(getattr(tally, "kinds", None) or STANDARD_KINDS))
    extra = dict(getattr(tally, "extra", None) or {})
    shape = None if tally.result is None else numpy.shape(tally.result)
    attrs["extra"] = encode_attr(dict((k, v) for k, v in extra.items() if not _is_field(v, shape)))
    return attrs


def _is_field(value, shape):
    return shape is not None and isinstance(value, numpy.ndarray) and value.shape == shape


# ------------------------------------------------------------------ coordinates

def axis_coords(tally, dims=None):
    """{name: (dims, values)} of the tally's axes: centres, `_edges`, `_label`, list labels."""
    dims = dims or tally_dims(tally.geometry, getattr(tally, "kinds", None))
    labels = getattr(tally, "labels", None) or {}
    coords = {}
    letters = LEADING + SPATIAL[tally.geometry]
    for letter, dim in zip(letters, dims):
        if letter in labels:
            coords[dim] = (dim, numpy.array([str(v) for v in labels[letter]]))
            continue
        edges = tally.edges.get(letter)
        if edges is None:
            continue
        edges = numpy.array(edges, dtype=numpy.float64)
        mid = centres(edges)
        if letter in LEADING and letter in tally.totals:
            coords[dim] = (dim, numpy.append(mid, numpy.nan))
            coords[dim + LABEL_SUFFIX] = (dim, numpy.array(["%.3E" % v for v in edges[1:]] + [TOTAL]))
        else:
            coords[dim] = (dim, mid)
        coords[dim + EDGES_SUFFIX] = (dim + EDGES_SUFFIX, edges)
    return coords


# ------------------------------------------------------------------ to and from

def to_xarray(tally):
    """The tally as an xarray Dataset (see the module's text)."""
    import xarray
    dims = tally_dims(tally.geometry, getattr(tally, "kinds", None))
    variables = {}
    if tally.result is not None:
        variables["result"] = (dims, tally.result)
        variables["error"] = (dims, tally.error)
    if getattr(tally, "volume", None) is not None:
        variables["volume"] = (dims[2:], tally.volume)
    shape = None if tally.result is None else numpy.shape(tally.result)
    fields = {}
    for key, value in sorted((getattr(tally, "extra", None) or {}).items()):
        if _is_field(value, shape):
            name = _free_name(key, variables)
            variables[name] = (dims, value)
            fields[name] = key
    cells = getattr(tally, "cells", None)
    attrs = tally_attrs(tally)
    attrs["extra_fields"] = encode_attr(fields)
    if cells is not None:
        for key, value in cells.items():
            variables[CELLS_PREFIX + key] = ((CELLS_DIM,), value)
        attrs["cells"] = encode_attr(list(cells.keys()))
    return xarray.Dataset(variables, coords=axis_coords(tally, dims), attrs=attrs)


def _free_name(key, taken):
    name = str(key)
    while name in taken or name in ("result", "error", "volume") or name.startswith(CELLS_PREFIX):
        name = "extra_" + name
    return name


def metadata(ds):
    """The Tally keywords a Dataset's attributes and coordinates give (no data
    computed): number, particle, ..., edges, labels, totals, kinds, and nps
    where it is an attribute or a computed scalar coordinate."""
    attrs = ds.attrs
    geometry = str(attrs.get("geometry", "xyz"))
    kinds = decode_attr(attrs.get("kinds")) or dict(STANDARD_KINDS)
    dims = tally_dims(geometry, kinds)
    keywords = {}
    for name in PLAIN_ATTRS:
        if name in attrs:
            keywords[name] = int(attrs[name]) if name in ("number", "nps") else str(attrs[name])
    nps = ds.coords.get("nps")
    if nps is not None and nps.ndim == 0 and getattr(nps.variable, "chunks", None) is None:
        keywords["nps"] = int(nps.values)
    for name in VECTOR_ATTRS:
        if name in attrs:
            keywords[name] = numpy.array(attrs[name], dtype=numpy.float64).reshape(3)
    if TR_ORIGIN in attrs:
        from .transform import Transform
        transform = Transform(numpy.array(attrs[TR_ORIGIN], dtype=numpy.float64).reshape(3),
                              numpy.array(attrs[TR_ROTATION], dtype=numpy.float64).reshape(3, 3))
        for key in TR_NUMBERS:
            if "tr_" + key in attrs:
                setattr(transform, key, int(attrs["tr_" + key]))
        keywords["transform"] = transform
    keywords["kinds"] = dict(kinds)
    edges, labels, totals = {}, {}, ""
    for letter, dim in zip(LEADING + SPATIAL[geometry], dims):
        if dim not in ds.dims:
            if "result" in ds:
                raise ValueError("the Dataset has no dimension %r (a tally has all of %s)" % (dim, ", ".join(dims)))
            continue
        axis_edges, axis_labels, total = _axis_from(ds, letter, dim)
        if axis_edges is not None:
            edges[letter] = axis_edges
        if axis_labels is not None:
            labels[letter] = axis_labels
        if total:
            totals += letter
    keywords.update(edges=edges, labels=labels, totals=totals)
    keywords["extra"] = decode_attr(attrs.get("extra")) or {}
    return keywords


def skeleton(ds, voxels=True):
    """A data-free stand-in for the tally of `ds` (a run dimension left aside):
    its attributes, and `result` and `error` of the right shape that take no
    memory (read-only zeros). voxels=False gives a mesh.Tally of one voxel
    instead (the first bin of each spatial axis), for functions that make new
    leading bins (collapse)."""
    from kuvo_splitters.meshtal import mesh
    keywords = metadata(ds)
    keywords.pop("extra", None)
    dims = tally_dims(keywords.get("geometry", "xyz"), keywords["kinds"])
    shape = tuple(ds.dims[d] for d in dims)
    if voxels:
        return _Skeleton(keywords, shape, "volume" in ds)
    for letter in SPATIAL[keywords.get("geometry", "xyz")]:
        keywords["edges"][letter] = keywords["edges"][letter][:2]
    zeros = numpy.zeros(shape[:2] + (1, 1, 1))
    return mesh.Tally(result=zeros, error=zeros, **keywords)


class _Skeleton(object):
    def __init__(self, keywords, shape, has_volume):
        self.__dict__.update(dict.fromkeys(("origin", "axis", "vec", "cells", "transform"), None))
        self.__dict__.update(particle="unknown", comment="", probid="", title="", nps=0, layout="col", labels={},
                             extra={})
        self.__dict__.update(keywords)
        self.result = self.error = numpy.broadcast_to(numpy.zeros((), dtype=numpy.float64), shape)
        self.volume = numpy.broadcast_to(numpy.zeros(()), shape[2:]) if has_volume else None


def from_xarray(ds):
    """The tally (a `mesh.Tally`) a Dataset of `to_xarray`, `merge` or `open_dataset` stands for.

    Lazy data are computed here. The dimensions may have been cut down with
    isel/sel to contiguous ranges: the edges are cut to match, and a Total
    group left out is left out of `totals`."""
    from kuvo_splitters.meshtal import mesh
    if not is_dataset(ds):
        raise TypeError("from_xarray takes an xarray Dataset, not %s" % type(ds).__name__)
    if RUN_DIM in ds.dims:
        raise ValueError("a Dataset of %d runs: merge them first (analysis.merge) or pick one (ds.isel(run=0))"
                         % ds.dims[RUN_DIM])
    data = ds.compute() if _has_lazy(ds) else ds
    keywords = metadata(data)
    dims = tally_dims(keywords.get("geometry", "xyz"), keywords["kinds"])
    extra = keywords["extra"]
    if "result" in data:
        keywords["result"] = _array(data["result"].transpose(*dims))
        keywords["error"] = _array(data["error"].transpose(*dims))
    if "volume" in data:
        keywords["volume"] = _array(data["volume"].transpose(*dims[2:]))
    for name, key in (decode_attr(data.attrs.get("extra_fields")) or {}).items():
        if name in data:
            extra[key] = _array(data[name].transpose(*dims))
    cell_keys = decode_attr(data.attrs.get("cells"))
    if cell_keys is not None:
        keywords["cells"] = dict((key, numpy.array(data[CELLS_PREFIX + key].values)) for key in cell_keys)
    return mesh.Tally(**keywords)


def _has_lazy(ds):
    return any(v.chunks is not None for v in ds.variables.values())


def _array(da):
    return numpy.ascontiguousarray(da.values, dtype=numpy.float64)


def _axis_from(ds, letter, dim):
    """(edges or None, labels or None, has a Total) of one dimension of `ds`."""
    n = ds.dims[dim]
    values = ds.coords[dim].values if dim in ds.coords else None
    label = ds.coords[dim + LABEL_SUFFIX].values if dim + LABEL_SUFFIX in ds.coords else None
    edge_name = dim + EDGES_SUFFIX
    if values is not None and edge_name not in ds.coords and values.dtype.kind in "USO":
        texts = tuple(str(v) for v in values)
        return None, texts, letter in LEADING and bool(texts) and texts[-1] == TOTAL
    total = label is not None and n > 0 and str(label[-1]) == TOTAL
    if edge_name not in ds.coords:
        return None, None, total
    full = numpy.asarray(ds.coords[edge_name].values, dtype=numpy.float64)
    bins = n - 1 if total else n
    if values is None:
        return full, None, total
    # a contiguous range of the bins: find where its centres begin
    mid = centres(full)
    want = numpy.asarray(values[:bins], dtype=numpy.float64)
    for start in range(len(mid) - bins + 1):
        if numpy.array_equal(mid[start:start + bins], want):
            return full[start:start + bins + 1], None, total
    raise ValueError("the bins of %r are not a contiguous range of %s (ds.%s)" % (dim, edge_name, edge_name))
