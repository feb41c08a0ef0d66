"""What users do with tallies after reading them: arithmetic with MCNP's errors,
merged runs, point queries, statistics and written files (numpy only).

Every function takes and returns `mesh.Tally` objects (or objects with its
attributes), so that export.write_vtk, export.plot and these functions work
on one another's results:

    from kuvo_splitters.meshtal import mesh, analysis
    runs = (next(iter(mesh.read(p, tallies=14))) for p in paths)
    merged = analysis.merge(runs)                       # one run of all histories
    every = analysis.merge_files(paths)                 # every tally of the runs, merged
    dose = analysis.collapse(merged, "e")               # energy groups summed
    values, errors = analysis.at(merged, [[0, 0, 5], [1, 2, 3]])
    analysis.write("merged.meshtal", [merged])

Relative errors are MCNP's: R = sigma / |x|, 0 where x is 0.

Many runs as one lazy xarray Dataset, merged where the files are read (xarray
and dask, imported at the call; a distributed.Client when one is active):

    ds = analysis.open_runs(paths, tally=14)            # dims run, e, T, x, y, z
    merged = analysis.merge(ds).compute()               # a Dataset; from_xarray(merged) a Tally
"""
from __future__ import absolute_import

from .arithmetic import (IdenticalRunsWarning, RunMismatch, add, collapse, merge, multiply, ratio,  # noqa: F401
                         scale, subtract)
from .bins import bin_index, centers, group, total, volumes, widths  # noqa: F401
from .query import at, line, stats  # noqa: F401
from .runs import merge_files  # noqa: F401
from .transform import Transform  # noqa: F401
from .writer import write  # noqa: F401
from .datasets import from_xarray, to_xarray  # noqa: F401
from .lazy_runs import open_runs  # noqa: F401
