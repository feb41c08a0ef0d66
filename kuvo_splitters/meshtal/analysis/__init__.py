"""What users do with tallies after reading them: arithmetic with MCNP's errors,
merged runs, point queries, statistics and written files (numpy only)."""
from .transform import Transform  # noqa: F401
from .datasets import from_xarray, to_xarray  # noqa: F401
from .runs import open_runs  # noqa: F401
