"""Many runs of one problem as one lazy xarray Dataset, and their merge where the files are read.

    ds = open_runs(paths, tally=14)          # reads the first file's tally now, the others when computed
    merged = merge(ds)                       # lazy too: sums formed where the files are read, added up in trees
    merged.compute()                         # on the active dask scheduler: threads, or a distributed.Client

`open_runs` gives the Dataset of `datasets.to_xarray` with a leading `run`
dimension: `result` and `error` are dask arrays whose blocks come from one
task per file (`mesh.read` of that file), `nps` is a coordinate along `run`
(lazy as well: it is in the file) and `path` names each run's file. The first
file is read at the call for the bins; each other file, when its task runs, is
checked to hold the same problem (analysis.merge's check), and one of another
problem raises RunMismatch (a ValueError) naming it.

`merge` of such a Dataset reads the files itself: a task reads a few runs one
after the other and turns each into its partial sums (N, N x, Q)
(`pooling.partial_sums`, written over the run's own arrays) added into the
task's sums (`pooling.combine`), so the sums are formed on the worker that read
the files. The sums are cut into pieces; each piece is added up across the
tasks by a tree of its own (`pooling.combine`) and turned into (x, R) at its
root (`pooling.finish_sum`). Only sums cross process boundaries, and the
trees of the pieces run side by side. Any other Dataset of runs (cut, rechunked,
computed) is merged block by block from its dask arrays in the same way.

xarray and dask are imported at the call: the module imports without them.
"""
from __future__ import absolute_import

import functools
import itertools
import operator
import os

import numpy

from . import arithmetic, datasets, fields, pooling
from .runs import check_distinct

READ_PREFIX = "meshtal-read-"
# Layouts whose tallies are told whole by their bins and attributes (no
# volume, cells or extra from the values): open_runs reads only those of the
# first file's tally.
BINS_TELL_ALL = ("col", "ij", "ik", "jk")
# The sums are added up across runs in pieces, each piece by a tree of its
# own, so that the trees' transfers and finishes run side by side: as many
# pieces as the scheduler has threads, each array's piece of at least this
# many bytes. 4 MiB is numpy's threshold for asking the kernel for huge pages:
# a worker takes in a frame of that size with a few page faults instead of a
# thousand, which makes the smaller pieces slower to move, not faster.
PIECE_BYTES = 4 << 20
# At most this many files read one after the other by one task of a merge.
MAX_RUNS_PER_TASK = 8


def import_dask():
    """ImportError unless xarray and dask.array import (what open_runs and merge need)."""
    import dask.array  # noqa: F401
    import xarray  # noqa: F401


# ------------------------------------------------------------------ the problem of a run

def problem_of(tally):
    """What runs of one problem share: the tally's attributes without its arrays
    (plain data: it travels in the graph to every task that reads a run)."""
    state = fields.state(tally)
    state.update(result=None, error=None, volume=None, cells=None, extra={})
    return state


def read_tally(path, number, threads=1, values=True):
    """Tally `number` of the file at `path` (ValueError naming the file when it has none)."""
    from kuvo_splitters.meshtal import mesh
    with mesh.read(path, tallies=number, threads=threads, values=values) as stream:
        for tally in stream:
            return tally
    raise arithmetic.RunMismatch("%s: no mesh tally %d in the file" % (path, number))


def read_run(path, number, expected, threads=1):
    """(nps, result, error) of one run, checked against the first run's problem."""
    tally = read_tally(path, number, threads)
    why = arithmetic.run_difference(expected, tally)  # analysis.merge's check
    if why is not None:
        raise arithmetic.RunMismatch("%s: tally %d is not of the same problem as the first run (%s)"
                                     % (path, number, why))
    if tally.result is None:
        raise ValueError("%s: tally %d has no per-voxel results (layout %s)" % (path, number, tally.layout))
    if tally.nps <= 0:
        raise arithmetic.RunMismatch("%s: tally %d has no histories (nps = %d); runs of no histories cannot be merged"
                                     % (path, number, tally.nps))
    return int(tally.nps), tally.result, tally.error


def _block(data, k, index):
    return data[k][index][None]


def _nps_block(data):
    return numpy.array([data[0]], dtype=numpy.int64)


# ------------------------------------------------------------------ open_runs

def open_runs(paths, tally, chunks=None, threads=1):
    """One lazy Dataset of the runs in `paths` (tally number `tally` of each).

    chunks: None (one block per run) or {dimension: size} to cut each run's
    arrays into blocks (a file is still read once, by one task). threads: the
    reader's threads per task (1: dask runs the tasks side by side)."""
    import dask.array as da
    import xarray
    from dask.base import tokenize
    from dask.highlevelgraph import HighLevelGraph

    if isinstance(paths, (str, type(u""))) or not hasattr(paths, "__iter__"):
        raise TypeError("open_runs takes a sequence of paths, not %r" % (paths,))
    paths = [_path_text(p) for p in paths]
    if not paths:
        raise ValueError("open_runs: no runs given")
    if isinstance(tally, bool) or not isinstance(tally, (int, numpy.integer)):
        raise TypeError("tally: a tally number (int), not %r" % (tally,))
    tally = int(tally)
    check_distinct(paths)  # a missing file, a file given twice or copied: named before any task runs
    stamps = []
    for p in paths:
        st = os.stat(p)
        stamps.append((st.st_size, getattr(st, "st_mtime_ns", st.st_mtime)))
    first = read_tally(paths[0], tally, values=False)
    if first.layout in BINS_TELL_ALL:
        shape = fields.array_shape(first.geometry, first.edges, first.labels, first.totals)
    else:
        first = read_tally(paths[0], tally, None)  # the calling process is idle meanwhile: all its cores
        if first.result is None:
            raise ValueError("%s: tally %d has no per-voxel results (layout %s)" % (paths[0], tally, first.layout))
        shape = tuple(first.result.shape)
    expected = problem_of(first)
    dims = datasets.tally_dims(first.geometry, getattr(first, "kinds", None))
    block = _block_chunks(chunks, dims, shape)

    token = tokenize(paths, stamps, tally, block, threads)
    read_name = READ_PREFIX + token
    nrun = len(paths)
    reads = dict(((read_name, i), (read_run, p, tally, expected, threads)) for i, p in enumerate(paths))
    slices = [list(_slices(c)) for c in block]
    arrays = {}
    for key, field in (("result", 1), ("error", 2)):
        name = "meshtal-%s-%s" % (key, token)
        layer = {}
        for i in range(nrun):
            for index in itertools.product(*[range(len(c)) for c in block]):
                where = tuple(slices[a][j] for a, j in enumerate(index))
                layer[(name, i) + index] = (_block, (read_name, i), field, where)
        graph = HighLevelGraph({read_name: reads, name: layer}, {read_name: set(), name: {read_name}})
        arrays[key] = da.Array(graph, name, ((1,) * nrun,) + block, dtype=numpy.float64,
                               meta=numpy.empty((0,) * (len(shape) + 1), dtype=numpy.float64))
    nps_name = "meshtal-nps-" + token
    nps_layer = dict(((nps_name, i), (_nps_block, (read_name, i))) for i in range(nrun))
    graph = HighLevelGraph({read_name: reads, nps_name: nps_layer}, {read_name: set(), nps_name: {read_name}})
    nps = da.Array(graph, nps_name, ((1,) * nrun,), dtype=numpy.int64, meta=numpy.empty((0,), dtype=numpy.int64))

    run_dims = (datasets.RUN_DIM,) + dims
    variables = {"result": (run_dims, arrays["result"]), "error": (run_dims, arrays["error"])}
    if first.volume is not None:
        variables["volume"] = (dims[2:], first.volume)
    coords = datasets.axis_coords(first, dims)
    coords[datasets.RUN_DIM] = (datasets.RUN_DIM, numpy.arange(nrun))
    coords["path"] = (datasets.RUN_DIM, numpy.array(paths))
    coords["nps"] = (datasets.RUN_DIM, nps)
    attrs = datasets.tally_attrs(first)
    del attrs["nps"]
    return xarray.Dataset(variables, coords=coords, attrs=attrs)


def _path_text(p):
    fspath = getattr(os, "fspath", None)
    return str(fspath(p) if fspath else p)


def _block_chunks(chunks, dims, shape):
    from dask.array.core import normalize_chunks
    chunks = dict(chunks or {})
    if chunks.pop(datasets.RUN_DIM, 1) not in (1, None):
        raise ValueError("chunks: a block holds one run (each file is read by its own task)")
    unknown = sorted(set(chunks) - set(dims))
    if unknown:
        raise ValueError("chunks: no dimension %s (the tally's are %s)" % (", ".join(map(repr, unknown)), ", ".join(dims)))
    wanted = tuple(chunks.get(d, -1) for d in dims)
    return normalize_chunks(wanted, shape, dtype=numpy.float64)


def _slices(sizes):
    start = 0
    for n in sizes:
        yield slice(start, start + n)
        start += n


# ------------------------------------------------------------------ merge

def partial_block(nps, result, error):
    """The pooled partial sums of the runs of one block (leading axis: the runs)."""
    nps = numpy.asarray(nps).reshape(-1)
    total = None
    for k in range(len(nps)):
        sums = _partial_run(int(nps[k]), result[k], error[k])
        total = sums if total is None else pooling.combine(total, sums)
    return total


def _partial_run(nps, result, error, in_place=False):
    """pooling.partial_sums of one run; in_place writes the sums over the run's
    own arrays (pooling.accumulate reads each block before it writes it)."""
    x = numpy.ascontiguousarray(result, dtype=numpy.float64)
    r = numpy.ascontiguousarray(error, dtype=numpy.float64)
    if in_place:
        weighted, squares = x, r
    else:
        weighted, squares = numpy.empty_like(x), numpy.empty_like(x)
    pooling.accumulate(weighted, squares, nps, x, r, first=True)
    return nps, weighted, squares


def partial_of_files(jobs):
    """The pooled partial sums of runs straight from their files, read one
    after the other: the first run's arrays become the sums (in place), each
    further run's sums are added into them in the same pass that forms them,
    so a task holds the sums and one run's arrays. jobs: (path, tally number,
    problem, threads) each."""
    sums = None
    for path, number, expected, threads in jobs:
        nps, result, error = read_run(path, number, expected, threads)
        if sums is None:
            sums = _partial_run(nps, result, error, in_place=True)
        else:
            pooling.accumulate(sums[1], sums[2], nps, result, error)
            sums = (sums[0] + nps, sums[1], sums[2])
        del result, error
    return sums


def piece_of(sums, axis, lo, hi):
    """The part [lo:hi] along `axis` of sums (views)."""
    nps, weighted, squares = sums
    index = (slice(None),) * axis + (slice(lo, hi),)
    return nps, weighted[index], squares[index]


def combine_all(parts):
    """pooling.combine of the parts of one step of the tree (new arrays)."""
    return functools.reduce(pooling.combine, parts)


def _total_nps(finished):
    return numpy.array(finished[0], dtype=numpy.int64)


def _pieces(shape, pieces=None, threads=1):
    """(axis, [(lo, hi), ...]): where sums of `shape` are cut for the reduction
    (pieces None: one per thread, none of less than PIECE_BYTES an array)."""
    size = int(numpy.prod(shape))
    if pieces is None:
        pieces = min(max(1, int(threads)), 8 * size // PIECE_BYTES)
    axis = int(numpy.argmax(shape)) if shape else 0
    n = shape[axis] if shape else 1
    pieces = max(1, min(int(pieces), n))
    bounds = [n * k // pieces for k in range(pieces + 1)]
    return axis, list(zip(bounds[:-1], bounds[1:]))


def scheduler_threads():
    """The threads of the active dask scheduler: a distributed Client's workers', else this machine's."""
    try:
        from distributed import default_client
        workers = default_client().scheduler_info().get("workers", {})
        threads = sum(int(w.get("nthreads", 1)) for w in workers.values())
        if threads:
            return threads
    except (ImportError, ValueError):
        pass
    import dask
    if dask.config.get("scheduler", None) in ("sync", "synchronous", "single-threaded"):
        return 1
    return os.cpu_count() if hasattr(os, "cpu_count") else 1


def with_runs(ds):
    """`ds` with a `run` dimension and `nps` along it (a Dataset of one tally gets a run of one)."""
    if datasets.RUN_DIM in ds.dims:
        if "nps" not in ds.coords:
            raise ValueError("a Dataset of runs needs the coordinate 'nps' along 'run' (open_runs gives it)")
        return ds
    if "nps" in ds.coords:
        nps = ds.coords["nps"]
        ds = ds.drop_vars("nps")
    elif "nps" in ds.attrs:
        nps = ds.attrs["nps"]
    else:
        raise ValueError("a Dataset of one tally needs its nps (attribute or coordinate)")
    ds = ds.expand_dims(datasets.RUN_DIM)
    if "volume" in ds and datasets.RUN_DIM in ds["volume"].dims:
        ds["volume"] = ds["volume"].isel({datasets.RUN_DIM: 0}, drop=True)
    attrs = dict(ds.attrs)
    attrs.pop("nps", None)
    ds = ds.assign_coords(nps=(datasets.RUN_DIM, numpy.atleast_1d(numpy.asarray(nps, dtype=numpy.int64))))
    ds.attrs = attrs
    return ds


def merge(*sets, **options):
    """The runs of one or more Datasets pooled as one run of all their histories (lazy).

    Each argument is a Dataset of `open_runs` (a `run` dimension) or of
    `to_xarray` (one run); the result is a Dataset of `to_xarray`'s form with
    the total histories as the coordinate `nps`, computed when the data are.

    A Dataset of `open_runs` as it came is merged from its files: a task
    reads a few runs one after the other (runs_per_task; None: the runs
    spread over the active scheduler's threads, at most MAX_RUNS_PER_TASK)
    and forms their sums where it read them; the sums are cut into pieces
    (pieces; None: about PIECE_BYTES each) and each piece is added up by a
    tree of split_every sums per step (None: 4). Any other Dataset is merged
    block by block from its dask arrays (split_every None: 2, the least
    memory per task)."""
    import dask.array as da
    import xarray
    from dask.base import tokenize
    from dask.highlevelgraph import HighLevelGraph

    split_every = options.pop("split_every", None)
    pieces = options.pop("pieces", None)
    per_task = options.pop("runs_per_task", None)
    if options:
        raise TypeError("merge: unexpected keyword %s" % ", ".join(sorted(options)))
    if split_every is not None and int(split_every) < 2:
        raise ValueError("split_every: at least 2 (got %d)" % split_every)
    if not sets:
        raise ValueError("merge: no runs given")
    given = [with_runs(ds) for ds in sets]
    ds = given[0] if len(given) == 1 else xarray.concat(given, datasets.RUN_DIM, data_vars="minimal",
                                                           coords="minimal", compat="override",
                                                           combine_attrs="override")
    dims = datasets.tally_dims(ds.attrs.get("geometry", "xyz"), datasets.decode_attr(ds.attrs.get("kinds")))
    order = (datasets.RUN_DIM,) + dims
    result = _dask(ds["result"].transpose(*order).data)
    error = _dask(ds["error"].transpose(*order).data).rechunk(result.chunks)
    nps = da.asarray(ds.coords["nps"].data).astype(numpy.int64).rechunk((result.chunks[0],))
    nrun = len(result.chunks[0])

    jobs = _jobs_of(result, error, nps)
    axis = cuts = None
    if jobs:
        threads = scheduler_threads() if per_task is None or pieces is None else 1
        if per_task is None:
            per_task = min(MAX_RUNS_PER_TASK, max(1, -(-nrun // threads)))
        per_task = max(1, int(per_task))
        shape = tuple(c[0] for c in result.chunks[1:])
        axis, cuts = _pieces(shape, pieces, threads)
    # pieces of a few MB: a step of the tree adds 4; whole blocks: 2 (memory)
    split_every = int(split_every or (4 if jobs else 2))
    token = tokenize(result.name, error.name, nps.name, split_every, axis, cuts, per_task if jobs else None)
    name = "meshtal-merge-" + token
    layer = {}
    leaves = {}  # block of the merged arrays -> the keys of the sums to add up for it
    if jobs:
        inner = tuple(tuple(b - a for a, b in cuts) if k == axis else (n,) for k, n in enumerate(shape))
        tasks = []
        for g, start in enumerate(range(0, nrun, per_task)):
            key = (name + "-read", g)
            layer[key] = (partial_of_files, jobs[start:start + per_task])
            tasks.append(key)
        for b, (lo, hi) in enumerate(cuts):
            index = tuple(b if k == axis else 0 for k in range(len(shape)))
            if len(cuts) == 1:
                leaves[index] = list(tasks)
                continue
            keys = leaves[index] = []
            for g, task in enumerate(tasks):
                # a name per piece: for the distributed scheduler a large group of
                # tasks on a few others is "root-ish", placed without regard to
                # where its input is, which would send whole sums for a piece
                key = (name + "-piece%d" % b, g) + index
                layer[key] = (piece_of, task, axis, lo, hi)
                keys.append(key)
    else:
        inner = result.chunks[1:]
        for index in itertools.product(*[range(len(c)) for c in inner]):
            keys = leaves[index] = []
            for i in range(nrun):
                key = (name + "-partial", i) + index
                layer[key] = (partial_block, (nps.name, i), (result.name, i) + index, (error.name, i) + index)
                keys.append(key)
    roots = {}
    for index, level in leaves.items():
        depth = 0
        while len(level) > split_every:
            step = []
            for j in range(0, len(level), split_every):
                group = level[j:j + split_every]
                if len(group) == 1:
                    step.append(group[0])
                    continue
                key = (name + "-combine", depth, j // split_every) + index
                layer[key] = (combine_all, group)
                step.append(key)
            level = step
            depth += 1
        roots[index] = (name,) + index
        layer[roots[index]] = (pooling.finish_sum, level)  # (N, x, R) of the tree's root
    graph = HighLevelGraph.from_collections(name, layer, dependencies=[result, error, nps])
    layers, deps = dict(graph.layers), dict(graph.dependencies)
    out = {}
    for key, field in (("result", 1), ("error", 2)):
        out_name = "meshtal-merged-%s-%s" % (key, token)
        layers[out_name] = dict(((out_name,) + index, (operator.getitem, root, field)) for index, root in roots.items())
        deps[out_name] = {name}
        out[key] = da.Array(HighLevelGraph(layers, deps), out_name, inner, dtype=numpy.float64,
                            meta=numpy.empty((0,) * len(inner), dtype=numpy.float64))
    nps_name = "meshtal-merged-nps-" + token
    layers[nps_name] = {(nps_name,): (_total_nps, roots[min(roots)])}
    deps[nps_name] = {name}
    total = da.Array(HighLevelGraph(layers, deps), nps_name, (), dtype=numpy.int64,
                     meta=numpy.empty((), dtype=numpy.int64))

    variables = {"result": (dims, out["result"]), "error": (dims, out["error"])}
    if "volume" in ds:
        volume = ds["volume"]
        if datasets.RUN_DIM in volume.dims:
            volume = volume.isel({datasets.RUN_DIM: 0}, drop=True)
        variables["volume"] = volume
    coords = dict((k, v) for k, v in ds.coords.items() if datasets.RUN_DIM not in v.dims)
    coords["nps"] = ((), total)
    attrs = dict(ds.attrs)
    attrs.pop("nps", None)
    return xarray.Dataset(variables, coords=coords, attrs=attrs)


def _jobs_of(result, error, nps):
    """[(path, tally, problem, threads)] of each run when the arrays are open_runs' own, one
    block per run and unchanged (then the merge reads the files itself and no run's arrays
    become a key of their own); else []."""
    if len(result.chunks) < 2 or any(len(c) != 1 for c in result.chunks[1:]):
        return []
    jobs = []
    for i in range(len(result.chunks[0])):
        try:
            r, e, n = [a.dask[(a.name, i) + (0,) * (a.ndim - 1)] for a in (result, error, nps)]
        except KeyError:
            return []
        if not (_is_task(r, _block, 4) and _is_task(e, _block, 4) and _is_task(n, _nps_block, 2)):
            return []
        if not (r[2] == 1 and e[2] == 2 and r[1] == e[1] == n[1] and r[3] == e[3]):
            return []
        read = result.dask.get(r[1]) if isinstance(r[1], tuple) else None
        if not _is_task(read, read_run, 5):
            return []
        jobs.append(tuple(read[1:]))
    return jobs


def _is_task(task, func, length):
    return isinstance(task, tuple) and len(task) == length and task[0] is func


def _dask(array):
    import dask.array as da
    if isinstance(array, da.Array):
        return array
    return da.from_array(array, chunks=(1,) + tuple(array.shape[1:]))


def merge_any(sets, **options):
    """analysis.merge of a Dataset, or of a list of Datasets and tallies (each tally a run of its own)."""
    if datasets.is_dataset(sets):
        return merge(sets, **options)
    return merge(*[s if datasets.is_dataset(s) else datasets.to_xarray(s) for s in sets], **options)
