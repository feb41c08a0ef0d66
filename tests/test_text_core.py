"""The text core's kernel sets read a file alike.

The value rows are classified 64 bytes at a time by one of three kernel sets
(AVX2 where the processor has it, SSE2, or the portable one), chosen once per
process; the environment variable MESHTAL_SIMD forces one. Each set reads
the same files in a child interpreter, and every record must equal the one
read here, bit for bit: with values stored, without them, and with every
tally rejected. The fixture puts the rows that the text core leaves to the
line-by-line path (glued numbers, Fortran exponents, short rows, numbers of
other shapes) among plain ones, and runs one value block across the edges of
the reader's 1 MiB chunks.
"""
import hashlib
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "support"))

import helpers  # noqa: E402
import kuvo_splitters  # noqa: E402

PKG_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(kuvo_splitters.__file__)))
BACKENDS = ("portable", "sse2", "avx2")

HEAD = ("mcnp   version 6     ld=06/01/17  probid =  06/07/17 09:54:35 \n"
        " Text core fixture\n"
        " Number of histories used for normalizing tallies =      10000.00\n\n")


def cartesian(number, rows, energy, odd_rows):
    """A Cartesian tally of `rows` value rows; `odd_rows` maps a row number
    to the line written there instead of a plain row."""
    out = [" Mesh Tally Number %9d\n" % number, " neutron  mesh tally.\n\n", " Tally bin boundaries:\n",
           "    X direction:     -1.00      1.00\n", "    Y direction:     -1.00      1.00\n",
           "    Z direction:" + "".join("%10.2f" % z for z in range(rows + 1)) + "\n",
           "    Energy bin boundaries: 0.00E+00 1.00E+36\n\n"]
    out.append(("   Energy " if energy else "") + "        X         Y         Z     Result     Rel Error\n")
    for k in range(rows):
        if k in odd_rows:
            out.append(odd_rows[k])
            continue
        res = 0.0 if k % 10 == 3 else (k % 977 + 1) * 10.0 ** (k % 23 - 15) / 7.0
        err = (k % 1000) / 1001.0
        out.append(("  1.000E+36" if energy else "") + "%11.3f%10.3f%10.3f %11.5E %11.5E\n"
                   % (0.0, 0.0, k + 0.5, res, -res if k % 7 == 0 else err))
    out.append("\n")
    return "".join(out)


ODD_ROWS = {
    5: "     0.000     0.000     5.500-1.33037E-04 2.00000E-01\n",      # glued negative number
    6: "     0.000     0.000     6.500 2.50000-113 1.00000E-01\n",      # Fortran exponent without the E
    7: "     0.000     0.000     7.500 1.23456789012345678E-05 1.0\n",  # other shapes: fast_float
    8: "     0.000     0.000     8.500 1.0e-30 +2.5E+00\n",
    10: "\t0.000\x0b0.000\x0c10.500 4.00000E-01 5.00000E-01   \n",     # other white space
    11: "     0.000     0.000    11.500 0.00000E+00 -0.00000E+00\n",
}

# Rows with a field too few or too many: the stream reads the block (its
# kernels at work) and then raises, naming the first.
SHORT_ROWS = {
    8: "     0.000     0.000     8.500 1.0e-30 +2.5E+00 7.0\n",
    9: "     0.000     0.000     9.500 4.00000E-01\n",                  # a short row
    # a short row between two rows that share its error: the third is not the first's pair
    20: "     0.000     0.000    20.500 1.00000E+00 2.00000E-01\n",
    21: "     0.000     0.000    21.500 3.00000E+00\n",
    22: "     0.000     0.000    22.500 3.00000E+00 2.00000E-01\n",
}


def fixture():
    parts = [HEAD, cartesian(14, 40, False, ODD_ROWS), cartesian(24, 30000, True, {29990: "  1.000E+36" + ODD_ROWS[5].replace("     5.500", " 29990.500")})]
    # the second tally's rows cross the first chunk edge (1 MiB) and the text
    # mode's read-ahead before it
    parts.append(cartesian(34, 20, False, {}))
    parts.append(cartesian(44, 40, False, SHORT_ROWS))
    return "".join(parts)


CHILD = r"""
import hashlib, sys
sys.path.insert(0, %(root)r)
sys.path.insert(0, %(support)r)
import helpers
if not helpers.has_numpy():
    sys.path.insert(0, %(placeholder)r)
from kuvo_splitters.meshtal import meshtal
out = []
for path in sys.argv[1:]:
    for kwargs in ({}, {"readvalues": False}, {"tally": 9999}):
        seen = []
        try:
            for record in meshtal.read(path, **kwargs):
                seen.append(record)
        except Exception as e:  # the same error, at the same place
            seen.append((type(e).__name__, str(e)))
        out.append(hashlib.sha1(repr(seen).encode("utf-8")).hexdigest())
sys.stdout.write(" ".join(out))
"""


def digests(paths, backend=None):
    env = dict(os.environ)
    env.pop("MESHTAL_SIMD", None)
    if backend:
        env["MESHTAL_SIMD"] = backend
    code = CHILD % {"root": PKG_ROOT, "support": os.path.join(HERE, "support"),
                    "placeholder": os.path.join(HERE, "support", "placeholder")}
    proc = subprocess.Popen([sys.executable, "-c", code] + list(paths), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    out, err = proc.communicate()
    if proc.returncode != 0:
        raise AssertionError("child failed under %s:\n%s" % (backend, err.decode("utf-8", "replace")))
    return out.decode("ascii").split()


def cpu_has_avx2():
    try:
        with open("/proc/cpuinfo") as f:
            return " avx2" in f.read()
    except IOError:
        return False


class KernelSetTest(helpers.TempDirMixin, unittest.TestCase):
    def test_every_kernel_set_reads_the_same_records(self):
        paths = [self.write(fixture()), self.write(fixture().replace("\n", "\r\n"))]
        paths += [p for p in helpers.corpus_files() if os.path.getsize(p) < 20 * 1024 * 1024][:6]
        from kuvo_splitters.meshtal import meshtal
        records, error = helpers.drain(meshtal.read(paths[0]))
        self.assertEqual([r[6][0] for r in records], [14, 24, 34])
        self.assertEqual(error[0], ValueError)
        self.assertIn("line 30116: tally 44: the row holds 6 fields where the value header has 5 columns", error[1])
        self.assertEqual(len(records[1][1]), 30000)
        # the odd rows read as the line-by-line path reads them
        self.assertEqual(records[0][1][5], (-1.33037e-04, 0.2))
        self.assertEqual(records[0][1][6], (2.5e-113, 0.1))
        self.assertEqual(records[0][1][8], (1.0e-30, 2.5))
        self.assertEqual(records[0][1][10], (0.4, 0.5))
        self.assertEqual(repr(records[0][1][11]), "(0.0, -0.0)")
        # the block reader called directly reads short rows as they are
        text = fixture()
        lines = iter(text[text.index(" Mesh Tally Number        44"):].splitlines(True)[9:])
        h, val = meshtal._read_tally_vals(lines, None)
        self.assertEqual((val[8], val[9]), ((1.0e-30, 2.5), (0.4,)))
        self.assertEqual(val[20:23], ((1.0, 0.2), (3.0,), (3.0, 0.2)))
        expected = digests(paths)
        for backend in BACKENDS:
            if backend == "avx2" and not cpu_has_avx2():
                continue
            self.assertEqual(digests(paths, backend), expected, "kernel set %s" % backend)


if __name__ == "__main__":
    unittest.main()
