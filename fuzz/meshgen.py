"""Meshtal files made to order, in the layouts MCNP writes.

Used by the mutation fuzzer (as base files beside the real corpus) and by the
robustness and large-file tests (files of a chosen size). Everything returns
or writes bytes; every line ends with "\\n".
"""
import random


def run_header(version=5, title="generated run", nps=1000000):
    if version == 6:
        first = "mcnp   version 6     ld=02/20/18  probid =  11/23/21 11:35:23 \n"
    elif version == 5:
        first = "mcnp   version 5     ld=09282010  probid =  02/27/19 23:07:19\n"
    else:
        first = "d1sune version 4.1   ld=01/01/20  probid =  01/01/20 00:00:00\n"
    return (first + " %s\n" % title + " Number of histories used for normalizing tallies =   %16.2f\n\n" % nps).encode("ascii")


def _bounds(name, values, skip_words=2):
    words = {2: "%s direction:" % name, 3: "%s direction (revolutions):" % name}[skip_words]
    return "    %s  %s\n" % (words, "  ".join("%9.2f" % v for v in values))


def _energy(values):
    return "    Energy bin boundaries: %s\n" % " ".join("%.2E" % v for v in values)


def _cells(axes, energies):
    """The value rows' leading columns: energy label then coordinates."""
    mids = [[(a[k] + a[k + 1]) / 2.0 for k in range(len(a) - 1)] for a in axes]
    labels = ["%.3E" % e for e in energies[1:]]
    if len(energies) > 2:
        labels.append("Total")
    for label in labels:
        for i in mids[0]:
            for j in mids[1]:
                for k in mids[2]:
                    yield label, (i, j, k)


def tally(n=14, particle="neutron", kind="xyz", version=5, axes=None, energies=(0.0, 20.0),
          energy_column=True, comment="", values=None, rng=None):
    """One mesh tally: header, bin block and value block with its closing blank line.

    kind is "xyz" (Cartesian) or "rzt" (cylindrical); values(k) gives the
    (result, error) pair of row k (default: deterministic from rng or k).
    """
    if axes is None:
        axes = ([0.0, 1.0, 2.0], [-1.0, 1.0], [0.0, 5.0, 10.0]) if kind == "xyz" else ([0.0, 1.0, 2.0], [0.0, 3.0], [0.0, 1.0])
    out = [" Mesh Tally Number %9d\n" % n]
    if comment:
        out.append(" %s\n" % comment)
    out.append(" This is a %s mesh tally.\n" % particle)
    out.append("\n")
    out.append(" Tally bin boundaries:\n")
    if kind == "xyz":
        for name, values_ in zip("XYZ", axes):
            out.append(_bounds(name, values_))
        cols = ["X", "Y", "Z"]
    else:
        if version == 5:
            out.append("    Cylinder origin at   0.00E+00  0.00E+00 -5.00E+01, axis in  0.000E+00 0.000E+00 1.000E+00 direction\n")
        else:
            out.append("               origin at  -5.00E+01 -5.00E+01 -5.00E+01 axis in   1.00E+00  0.00E+00  0.00E+00"
                       " direction, VEC direction   0.00E+00  0.00E+00  1.00E+00\n")
        out.append(_bounds("R", axes[0]))
        out.append(_bounds("Z", axes[1]))
        out.append(_bounds("Theta", axes[2], skip_words=3))
        cols = ["R", "Z", "Th"]
    out.append(_energy(energies))
    out.append("\n")
    head = ("   Energy   " if energy_column else "   ") + "".join("%10s" % c for c in cols) + "     Result     Rel Error\n"
    out.append(head)
    for k, (label, (i, j, l)) in enumerate(_cells(axes, energies)):
        if values is not None:
            r, e = values(k)
        elif rng is not None:
            r, e = rng.random() * 10 ** rng.randint(-12, 3), rng.random()
        else:
            r, e = (k + 1) * 1.25e-5, 1.0 / (k + 2)
        lead = ("  %10s" % label) if energy_column else ""
        out.append("%s %9.3f %9.3f %9.3f %.5E %.5E\n" % (lead, i, j, l, r, e))
    out.append("\n")
    return "".join(out).encode("ascii")


def unsupported_tally(n=99):
    """A tally whose value block is in the layout the reader passes over (a lone '-')."""
    body = tally(n=n)
    head, _, _ = body.partition(b"   Energy")
    return head + b"   Cell  -  Result\n   1  2  3\n\n\n\n"


def random_file(rng):
    """A small valid file of a few tallies of mixed layouts."""
    version = rng.choice([5, 6])
    parts = [run_header(version, title="random %d" % rng.randint(0, 999), nps=rng.randint(1, 10 ** 9))]
    for t in range(rng.randint(1, 4)):
        kind = rng.choice(["xyz", "xyz", "rzt"])
        ne = rng.choice([2, 2, 3, 5])
        energies = sorted(rng.uniform(0, 20) for _ in range(ne))
        axes = tuple(sorted(rng.uniform(-50, 50) for _ in range(rng.randint(2, 4))) for _ in range(3))
        if rng.random() < 0.1:
            parts.append(unsupported_tally(n=t * 10 + 4))
            continue
        parts.append(tally(n=t * 10 + 4, particle=rng.choice(["neutron", "photon", "electron"]), kind=kind,
                           version=version, axes=axes, energies=energies, energy_column=rng.random() < 0.8,
                           comment=rng.choice(["", "", "FC comment line"]), rng=rng))
    return b"".join(parts)


def row_block(rows, row=b"  1.000E+00     0.500     0.500     0.500 1.00000E-03 1.00000E-01\n"):
    """`rows` value rows as one bytes object (for big files, written in repeats)."""
    return row * rows


def _big_axes(total_rows):
    # The bins announce total_rows cells: X and Y bins of a factor of it
    # each (up to 2000), Z bins for the rest.
    def factor(n):
        for f in range(min(n, 2000), 0, -1):
            if n % f == 0:
                return f
        return 1
    nx = factor(total_rows)
    ny = factor(total_rows // nx)
    nz = total_rows // nx // ny
    return nx, ny, nz


def big_tally_parts(n, total_rows, energy_column=True):
    """(head, row, rows) of a tally of total_rows rows, for writers that stream
    the rows: `row` is the first one; every row has its length (write_big_file
    writes them all)."""
    nx, ny, nz = _big_axes(total_rows)
    xs = [float(k) for k in range(nx + 1)]
    ys = [float(k) for k in range(ny + 1)]
    zs = [float(k) for k in range(nz + 1)]
    head = tally(n=n, axes=(xs, ys, zs), energies=(0.0, 20.0), energy_column=energy_column, values=lambda k: (1.0, 0.1))
    head = head[:head.index(b"Result     Rel Error\n") + len(b"Result     Rel Error\n")]
    if energy_column:
        row = b"  2.000E+01     0.500     0.500     0.500 1.00000E-03 1.00000E-01\n"
    else:
        row = b"     0.500     0.500     0.500 1.00000E-03 1.00000E-01\n"
    return head, row, total_rows


def _coordinate(v):
    # MCNP's F10.3; a centre too wide for it keeps the field's width with
    # fewer decimals (all rows of a block stay one length)
    text = "%10.3f" % v
    if len(text) > 10:
        text = "%10.1f" % v if len("%10.1f" % v) <= 10 else "%10d" % int(v)
    return text.encode("ascii")


def write_big_file(path, rows, chunk_rows=1 << 16, tail_tallies=(), distinct=False):
    """A file with one tally (number 4) of `rows` rows, then the given tallies.

    Every row names its own cell, as MCNP writes them (Z fastest). The values
    are all alike, or with `distinct` each differs from the one before (they
    repeat every chunk_rows rows), as in real tallies.
    """
    head, row, _ = big_tally_parts(4, rows)
    nx, ny, nz = _big_axes(rows)
    lead = b"  2.000E+01"
    if distinct:
        values = [("%.5E %.5E\n" % ((k + 1) * 1e-6, (k % 997 + 1) * 1e-3)).encode("ascii") for k in range(chunk_rows)]
    else:
        values = [row[row.index(b"1.00000E-03"):]]
    xs = [lead + _coordinate(k + 0.5) for k in range(nx)]
    ys = [_coordinate(k + 0.5) for k in range(ny)]
    zs = [_coordinate(k + 0.5) + b" " for k in range(nz)]
    with open(path, "wb") as f:
        f.write(run_header(5))
        f.write(head)
        k = 0
        period = len(values)
        for x in xs:
            for y in ys:
                stem = x + y
                if nz > 4096:
                    for z0 in range(0, nz, 4096):
                        part = zs[z0:z0 + 4096]
                        f.write(b"".join([stem + z + values[(k + j) % period] for j, z in enumerate(part)]))
                        k += len(part)
                else:
                    f.write(b"".join([stem + z + values[(k + j) % period] for j, z in enumerate(zs)]))
                    k += nz
        f.write(b"\n")
        for t in tail_tallies:
            f.write(t)
    return path


if __name__ == "__main__":
    import sys
    sys.stdout.write(random_file(random.Random(int(sys.argv[1]) if len(sys.argv) > 1 else 0)).decode("ascii"))
