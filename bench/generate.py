"""Writes large meshtal files in MCNP's fixed-width layout, for the benchmarks.

  python bench/generate.py --rows N OUT          a mixed file of about N value rows
  python bench/generate.py --array-cells N OUT   one Cartesian tally of about N cells

Next to OUT goes OUT.json, the manifest: the tallies, their value rows, and the
byte offset of each tally's first value row (pandas reads the rows from there).

The mixed file is an MCNP 6 file with four tallies, a quarter of the rows each:

  14  Cartesian, one energy bin, no Energy column     X Y Z Result Rel Error
  24  Cartesian, three energy bins and the Total rows  Energy X Y Z Result Rel Error
  34  cylindrical, one energy bin, with volumes        R Z Th Result Rel Error Volume Rslt * Vol
  44  cylindrical, two energy bins and the Total rows  Energy R Z Th Result Rel Error

The column widths are those of the MCNP files the reader is written for: an
energy in 11 columns, coordinates in 10 (the first one of a row without energy
in 11), results, errors and volumes as " %11.5E". About one cell in ten holds
0.00000E+00, as void cells do.
"""
from __future__ import print_function

import argparse
import json
import os
import random
import sys

FORMAT_VERSION = 3  # bump when the files change, so cached files are rewritten

PROBID = "mcnp   version 6     ld=06/01/17  probid =  06/07/17 09:54:35 \n"
TITLE = " Benchmark mesh tallies written by bench/generate.py\n"
NPS = " Number of histories used for normalizing tallies =      10000000000.00\n"

TALLY_KINDS = [
    # number, mesh, energy boundaries, Energy column, volume columns
    (14, "cart", [0.0, 1.0e36], False, False),
    (24, "cart", [0.0, 1.0e-1, 1.0, 2.0e1], True, False),
    (34, "cyl", [0.0, 1.0e36], False, True),
    (44, "cyl", [0.0, 1.0, 2.0e1], True, False),
]

POOL = 1 << 16


def value_pool(seed):
    """Result/error column pairs, preformatted: the reader parses real-looking
    numbers, the generator does not format 10 million of them."""
    rnd = random.Random(seed)
    pool = []
    for _ in range(POOL):
        if rnd.random() < 0.1:
            pool.append(" 0.00000E+00 0.00000E+00")
        else:
            res = 10.0 ** rnd.uniform(-12, 2) * rnd.uniform(1, 9.99)
            err = rnd.uniform(0.001, 1.0)
            pool.append(" %11.5E %11.5E" % (res, err))
    return pool


def boundaries(lo, hi, n):
    return [lo + (hi - lo) * k / float(n) for k in range(n + 1)]


def mids(b):
    return [(b[k] + b[k + 1]) / 2.0 for k in range(len(b) - 1)]


def bin_line(label, values, fmt):
    return label + "".join(fmt % v for v in values) + "\n"


def shape_for(cells, mesh):
    """Axis sizes (a, b, c) with a * b * c close to `cells`, the first one free."""
    b, c = (20, 20) if mesh == "cart" else (20, 10)
    if cells < b * c:
        b, c = 1, 1
    return max(1, int(round(cells / float(b * c)))), b, c


class Writer(object):
    def __init__(self, fh):
        self.fh = fh
        self.offset = 0
        self.lines = 0
        self.buf = []
        self.buffered = 0

    def write(self, text):
        self.buf.append(text)
        self.buffered += len(text)
        self.lines += text.count("\n")
        if self.buffered > 1 << 22:
            self.flush()

    def rows(self, rows):
        """Value rows: one string each, with their terminators."""
        self.buf.extend(rows)
        self.lines += len(rows)
        self.buffered += sum(len(r) for r in rows)
        if self.buffered > 1 << 22:
            self.flush()

    def flush(self):
        data = "".join(self.buf)
        self.fh.write(data.encode("ascii"))
        self.offset += len(data)
        self.buf = []
        self.buffered = 0

    def tell(self):
        return self.offset + self.buffered


def write_tally(w, number, mesh, ebounds, energy_col, volumes, cells, pool, start):
    na, nb, nc = shape_for(cells, mesh)
    w.write("\n Mesh Tally Number %9d\n" % number)
    w.write(" neutron  mesh tally.\n\n")
    w.write(" Tally bin boundaries:\n")
    if mesh == "cart":
        axes = (boundaries(-100.0, 100.0, na), boundaries(-50.0, 50.0, nb), boundaries(0.0, 40.0, nc))
        w.write(bin_line("    X direction:", axes[0], "%10.2f"))
        w.write(bin_line("    Y direction:", axes[1], "%10.2f"))
        w.write(bin_line("    Z direction:", axes[2], "%10.2f"))
    else:
        axes = (boundaries(0.0, 50.0, na), boundaries(0.0, 100.0, nb), boundaries(0.0, 1.0, nc))
        w.write("               origin at  -5.00E+01 -5.00E+01 -5.00E+01 axis in   1.00E+00  0.00E+00  0.00E+00"
                " direction, VEC direction   0.00E+00  0.00E+00  1.00E+00\n")
        w.write(bin_line("    R direction:", axes[0], "%10.2f"))
        w.write(bin_line("    Z direction:", axes[1], "%10.2f"))
        w.write(bin_line("    Theta direction (revolutions):", axes[2], "%10.3f"))
    w.write("    Energy bin boundaries:" + "".join(" %.2E" % e for e in ebounds) + "\n\n")

    names = "        X         Y         Z" if mesh == "cart" else "        R         Z         Th"
    head = names + ("     Result     Rel Error" if mesh == "cart" else "    Result     Rel Error")
    if volumes:
        head += "     Volume    Rslt * Vol"
    w.write(("   Energy " + head if energy_col else head) + "\n")

    groups = len(ebounds) - 1
    energies = ["%11.3E" % e for e in ebounds[1:]]
    if groups > 1:
        energies.append("   Total   ")
    elif not energy_col:
        energies = [""]
    first_width = "%10.3f" if energy_col else "%11.3f"
    col_a = [first_width % v for v in mids(axes[0])]
    col_b = ["%10.3f" % v for v in mids(axes[1])]
    col_c = ["%10.3f" % v for v in mids(axes[2])]
    vol_text = " %11.5E %11.5E\n" % (3.14159e2, 1.0)

    offset = None
    k = start
    mask = POOL - 1
    for e in energies:
        for a in col_a:
            for b in col_b:
                prefix = e + a + b
                if volumes:
                    batch = []
                    for c in col_c:
                        v = pool[k & mask]
                        batch.append(prefix + c + v + vol_text)
                        k += 1
                else:
                    batch = [prefix + c + pool[(k + j) & mask] + "\n" for j, c in enumerate(col_c)]
                    k += len(col_c)
                if offset is None:
                    offset = w.tell()
                w.rows(batch)
    rows = len(energies) * na * nb * nc
    return {"n": number, "mesh": mesh, "rows": rows, "offset": offset, "index": 4 if energy_col else 3,
            "shape": [len(energies), na, nb, nc]}, k


def generate(path, rows=None, array_cells=None, seed=1):
    pool = value_pool(seed)
    tallies = []
    with open(path, "wb") as fh:
        w = Writer(fh)
        w.write(PROBID + TITLE + NPS)
        k = 0
        if array_cells is not None:
            info, k = write_tally(w, 104, "cart", [0.0, 1.0e36], False, False, array_cells, pool, k)
            tallies.append(info)
        else:
            share = rows / float(len(TALLY_KINDS))
            for number, mesh, ebounds, energy_col, volumes in TALLY_KINDS:
                groups = len(ebounds) - 1
                cells = share / (groups + 1 if groups > 1 else 1)
                info, k = write_tally(w, number, mesh, ebounds, energy_col, volumes, cells, pool, k)
                tallies.append(info)
        w.write("\n")
        w.flush()
        size, lines = w.offset, w.lines
    manifest = {"format": FORMAT_VERSION, "seed": seed, "requested_rows": rows, "array_cells": array_cells,
                "rows": sum(t["rows"] for t in tallies), "tallies": tallies, "bytes": size, "lines": lines}
    with open(path + ".json", "w") as fh:
        json.dump(manifest, fh, indent=1)
    return manifest


def cached_or_new(path, rows=None, array_cells=None):
    """The manifest of `path` if the file there was written with these
    parameters and is intact; else writes it anew."""
    try:
        with open(path + ".json") as fh:
            m = json.load(fh)
        if (m.get("format") == FORMAT_VERSION and m.get("requested_rows") == rows
                and m.get("array_cells") == array_cells and os.path.getsize(path) == m["bytes"]):
            return m, False
    except (IOError, OSError, ValueError, KeyError):
        pass
    return generate(path, rows=rows, array_cells=array_cells), True


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    g = ap.add_mutually_exclusive_group(required=True)
    g.add_argument("--rows", type=int)
    g.add_argument("--array-cells", type=int)
    args = ap.parse_args(argv)
    m = generate(args.out, rows=args.rows, array_cells=args.array_cells)
    print("%s: %d value rows, %d lines, %d bytes" % (args.out, m["rows"], m["lines"], m["bytes"]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
