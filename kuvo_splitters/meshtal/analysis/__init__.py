"""What users do with tallies after reading them: arithmetic with MCNP's errors,
merged runs, point queries, statistics and written files (numpy only)."""
from .transform import Transform  # noqa: F401
