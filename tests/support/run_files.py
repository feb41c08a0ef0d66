"""Meshtal files of independent runs of one problem, in MCNP's column layout,
for the tests and benchmarks of many runs (numpy needed).

    write_run(path, nps, result, error, x=..., y=..., z=..., e=(0, 1e36))

`result` and `error` are shaped (ne, nx, ny, nz), ne = len(e) - 1, plus a Total
group when there are two or more energy bins; the numbers are written as MCNP
prints them (%.5E), so a test compares against what the reader gives back.
`random_run(rng, shape)` makes plausible values: results over some decades,
relative errors in (0, 1), a few voxels no history reached (0, 0).
"""
import numpy

HEAD = ("mcnp   version 6     ld=02/20/18  probid =  %s \n"
        " %s\n"
        " Number of histories used for normalizing tallies =  %16.2f\n")


def _line(label, values, spec):
    return label + "".join(spec % v for v in values) + "\n"


def tally_text(number, nps_unused, result, error, x, y, z, e, particle="neutron", comment=None):
    out = ["\n Mesh Tally Number %9d\n" % number, " %-8s mesh tally.\n" % particle]
    if comment:
        out.append(" %s\n" % comment)
    out += ["\n Tally bin boundaries:\n",
            _line("    X direction:", x, "%10.2f"),
            _line("    Y direction:", y, "%10.2f"),
            _line("    Z direction:", z, "%10.2f"),
            _line("    Energy bin boundaries:", e, " %.2E"), "\n"]
    energy_column = len(e) > 2
    out.append(("   Energy " if energy_column else "") + "        X         Y         Z     Result     Rel Error\n")
    groups = ["%11.3E" % v for v in e[1:]] + (["   Total   "] if energy_column else [])
    cells = _cells(tuple(x), tuple(y), tuple(z), energy_column)
    result = numpy.asarray(result).reshape(len(groups), -1)
    error = numpy.asarray(error).reshape(len(groups), -1)
    for g, label in enumerate(groups):
        prefix = label if energy_column else ""
        out.append("".join("%s%s %.5E %.5E\n" % (prefix, c, r, s)
                           for c, r, s in zip(cells, result[g].tolist(), error[g].tolist())))
    return "".join(out)


_CELLS = {}


def _cells(x, y, z, energy_column):
    """The voxel columns of the rows (kept for the next run of the same mesh)."""
    key = (x, y, z, energy_column)
    if key not in _CELLS:
        mx, my, mz = [0.5 * (numpy.asarray(a[:-1]) + numpy.asarray(a[1:])) for a in (x, y, z)]
        cx, cy, cz = numpy.meshgrid(mx, my, mz, indexing="ij")
        first = "%10.3f" if energy_column else "%11.3f"
        _CELLS.clear()
        _CELLS[key] = ["%s%10.3f%10.3f" % (first % a, b, c) for a, b, c in zip(cx.ravel(), cy.ravel(), cz.ravel())]
    return _CELLS[key]


def write_run(path, nps, result, error, x=(0.0, 1.0, 2.0), y=(0.0, 1.0), z=(0.0, 1.0, 3.0), e=(0.0, 1.0e36),
              number=14, title="many runs of one problem", probid="12/19/26 03:00:00", more=()):
    """One run's file: the run header and tally `number`, then the tally texts of `more`."""
    with open(path, "w") as f:
        f.write(HEAD % (probid, title, float(nps)))
        f.write(tally_text(number, nps, result, error, x, y, z, e))
        for text in more:
            f.write(text)
        f.write("\n")
    return path


def random_run(rng, shape, void=0.05):
    result = 10.0 ** rng.uniform(-8, -2, size=shape) * rng.uniform(1.0, 9.9, size=shape)
    error = rng.uniform(0.001, 0.9, size=shape)
    hole = rng.uniform(size=shape) < void
    result[hole] = 0.0
    error[hole] = 0.0
    return result, error
