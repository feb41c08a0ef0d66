"""Weight windows (kuvo_splitters.meshtal.ww): the WWINP file read and
written as MCNP writes it, windows made from tallies by GVR and MAGIC, the
operations on them, their VTK files and the meshtal-ww command (run in the
source tree here; installed in test_analysis_commands)."""
from __future__ import division, print_function

import io
import os
import pickle
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import helpers  # noqa: E402

HAS_NUMPY = helpers.has_numpy()
if HAS_NUMPY:
    import numpy
    from kuvo_splitters.meshtal import export, mesh, ww
    from kuvo_splitters.meshtal.ww import command, _numbers

MCKIT = helpers.corpus_file(os.path.join("ww", "mckit-meshes__wwinp"))

# A photon-only rectangular file in MCNP's layout: slot 1 (neutrons) empty,
# two energy groups, each group's values on lines of their own.
PADDED = (
    "         1         1         2        10\n"
    "         0         2\n"
    "   2.0000       1.0000       1.0000       0.0000       0.0000      -1.0000    \n"
    "   1.0000       1.0000       1.0000       1.0000    \n"
    "   0.0000       2.0000       2.0000       1.0000    \n"
    "   0.0000       1.0000       5.0000       1.0000    \n"
    "  -1.0000       1.0000       1.0000       1.0000    \n"
    "   1.0000       100.00    \n"
    "  0.50000      0.25000    \n"
    "   0.0000      0.10000E-07\n")


def padded_windows():
    lower = numpy.array([0.5, 0.25, 0.0, 1e-8]).reshape(2, 1, 2, 1, 1)
    return ww.WeightWindows("xyz", {"x": [0.0, 1.0, 2.0], "y": [0.0, 5.0], "z": [-1.0, 1.0]}, {2: lower},
                            {2: [1.0, 100.0]}, origin=(0.0, 0.0, -1.0))


def small_tally(**kw):
    """4 x 1 x 1 voxels, two energy groups and their Total: group 0 has a
    zero flux and a voxel with a large error holding the largest flux."""
    phi = [[4.0, 2.0, 0.0, 8.0], [1.0, 4.0, 16.0, 0.0], [5.0, 6.0, 16.0, 8.0]]
    err = [[0.1, 0.1, 0.1, 0.9], [0.1, 0.1, 0.1, 0.0], [0.1, 0.1, 0.1, 0.5]]
    args = dict(number=14, particle="neutron", geometry="xyz", nps=1000, probid="mcnp probid =  01/02/27 10:00:00 ",
                edges={"x": [0.0, 1.0, 2.0, 3.0, 4.0], "y": [0.0, 1.0], "z": [0.0, 1.0], "e": [0.0, 1.0, 20.0]},
                totals="e", result=numpy.reshape(phi, (3, 1, 4, 1, 1)), error=numpy.reshape(err, (3, 1, 4, 1, 1)))
    args.update(kw)
    return mesh.Tally(**args)


def cylinder_tally(**kw):
    r = numpy.arange(1.0, 1.0 + 2 * 2 * 3).reshape(1, 1, 2, 2, 3)
    args = dict(number=24, particle="photon", geometry="rzt", nps=10, probid="",
                edges={"r": [0.0, 1.0, 3.0], "z": [0.0, 2.0, 4.0], "t": [0.0, 0.25, 0.5, 1.0], "e": [0.0, 100.0]},
                origin=[1.0, 2.0, 3.0], axis=[0.0, 1.0, 0.0], vec=[0.0, 0.0, 2.0],
                result=r, error=numpy.full(r.shape, 0.05))
    args.update(kw)
    return mesh.Tally(**args)


class Temp(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kuvo-ww-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def put(self, name, text):
        with open(self.path(name), "wb") as f:
            f.write(text.encode("ascii") if not isinstance(text, bytes) else text)
        return self.path(name)


@unittest.skipUnless(HAS_NUMPY, "needs a real numpy")
class FortranFields(unittest.TestCase):
    def test_g_editing_as_mcnp_writes_it(self):
        cases = [(15.0, "   15.000    "), (1e-8, "  0.10000E-07"), (11571.0, "   11571.    "),
                 (0.0, "   0.0000    "), (-1500.0, "  -1500.0    "), (0.94444, "  0.94444    "),
                 (0.055556, "  0.55556E-01"), (100000.0, "  0.10000E+06"), (0.1, "  0.10000    "),
                 (1e-99, "  0.10000E-98"), (1.5e-120, "  0.15000-119"), (-2.5e-5, " -0.25000E-04"),
                 (2.0, "   2.0000    "), (1e36, "  0.10000E+37")]
        for value, field in cases:
            self.assertEqual(_numbers.format(numpy.array([value])), (field + "\n").encode("ascii"), value)

    def test_more_digits_where_five_do_not_carry_the_value(self):
        values = numpy.array([1.0 / 3.0, 16.67, 123456.0, 1.23456e-30, -0.1 + 1e-17, 5e-324, 1.7976931348623157e308])
        text = _numbers.format(values, per_line=1).decode("ascii")
        lines = text.splitlines()
        self.assertEqual(lines[1], "   16.670    ")
        self.assertEqual(lines[2], "   123456.    ")
        self.assertEqual([ww.wwinp._float(x.strip()) for x in lines], list(values))

    def test_parse_reads_fortran_exponents_and_stops_at_the_unknown(self):
        out = numpy.zeros(6)
        data = b" 0.15000-119 1.5\n 2.5E+00 1.0D+00 abc 7"
        self.assertEqual(_numbers.parse(data, 0, out, 0, 6), (4, data.index(b"abc")))
        self.assertEqual(list(out[:4]), [1.5e-120, 1.5, 2.5, 1.0])
        self.assertEqual(_numbers.parse(b"1 2", 0, out, 3, 2), (2, 3))

    def test_parse_of_records_in_mcnp_layout_as_of_any_tokens(self):
        rng = numpy.random.RandomState(2)
        for nft, groups in ((10, 3), (6, 2), (4, 5), (100003, 7)):
            values = numpy.round(rng.uniform(0, 2, nft * groups), 5)
            text = b"   1.0000    \n" + b"".join(_numbers.format(values[g * nft:(g + 1) * nft]) for g in range(groups))
            lines = text.split(b"\n")
            damaged = [text.replace(b"\n", b"\r\n"),                          # other line ends: still the layout
                       b"\n".join(lines[:1] + [lines[1] + lines[2]] + lines[3:]),  # two lines joined
                       text[:len(text) // 2] + b" 7" + text[len(text) // 2:],     # a number too many
                       text[:-30] + b" x" + text[-30:]]                           # one that is no number
            for data in [text] + damaged:
                expected = numpy.zeros(nft * groups)
                plain = _numbers.parse(data, 13, expected, 0, nft * groups)
                got = numpy.zeros(nft * groups)
                self.assertEqual(_numbers.parse(data, 13, got, 0, nft * groups, nft), plain)
                numpy.testing.assert_array_equal(got[:plain[0]], expected[:plain[0]])
            self.assertEqual(data[plain[1]:plain[1] + 1], b"x")  # the last one stopped at the x

    def test_parse_gives_the_double_float_gives(self):
        import random
        rng = random.Random(5)
        tokens = ["-0.0", "0.0000", "1.", ".5", "+7", "9007199254740993", "123456789012345678", "1e22", "1e23",
                  "4.9406564584124654E-324", "2.2250738585072014E-308", "1.7976931348623157E+308"]
        for _ in range(20000):
            digits = str(rng.randint(0, 10 ** rng.randint(1, 18)))
            point = rng.randint(0, len(digits))
            token = rng.choice(["", "-", "+"]) + digits[:point] + "." + digits[point:]
            if rng.random() < 0.7:
                token += rng.choice("Ee") + "%+03d" % rng.randint(-40, 40)
            tokens.append(token)
        # MCNP's 6g13.5 shapes, read at their places, and shapes one step from them (read by the general path)
        for _ in range(20000):
            digits = "%05d" % rng.randint(0, 99999)
            sign = rng.choice(["", "-"])
            point = rng.randint(0, 5)
            tokens += [sign + "0." + digits, sign + "0.%sE%+03d" % (digits, rng.randint(-99, 99)),
                       sign + digits[:point] + "." + digits[point:],
                       sign + "0.%sE%+04d" % (digits, rng.randint(-300, 300)),
                       sign + "0.%s%s" % (digits, rng.choice(["1", "E5", "e-05", "E+1", "0E-01"])),
                       sign + "1%s." % digits, sign + "%s.%s" % (digits[:point], digits[point:4])]
        out = numpy.zeros(len(tokens))
        self.assertEqual(_numbers.parse(" ".join(tokens).encode("ascii"), 0, out, 0, len(tokens))[0], len(tokens))
        expected = numpy.array([float(t) for t in tokens])
        self.assertEqual([t for t, a, b in zip(tokens, out, expected) if a != b], [])
        self.assertTrue((numpy.signbit(out) == numpy.signbit(expected)).all())

    def test_parse_of_large_blocks_on_threads_as_on_one(self):
        field = b"  0.12345E-01"
        n = 1000000
        data = field * n
        out = numpy.zeros(n + 1)
        self.assertEqual(_numbers.parse(data, 0, out, 1, n), (n, len(data)))
        self.assertTrue((out[1:] == 0.012345).all() and out[0] == 0)
        # a count short of the data stops after its last number; more than it holds ends at the end
        self.assertEqual(_numbers.parse(data, 0, out, 0, n - 5), (n - 5, (n - 5) * len(field)))
        self.assertEqual(_numbers.parse(data, 0, out, 0, n + 1), (n, len(data)))
        bad = field * 700000 + b"  0.12x45E-01" + field * 300000
        self.assertEqual(_numbers.parse(bad, 0, out, 0, n), (700000, 700000 * len(field) + 2))
        # a block followed by another as long; short first tokens, then long ones
        self.assertEqual(_numbers.parse(data + data, 0, out, 0, n), (n, len(data)))
        mixed = b" 1" * 40000 + b"  0.125" * 960000 + b" 3"
        self.assertEqual(_numbers.parse(mixed, 0, out, 0, n), (n, len(mixed) - 2))
        self.assertTrue((out[:40000] == 1).all() and (out[40000:n] == 0.125).all())


@unittest.skipUnless(HAS_NUMPY, "needs a real numpy")
class WwinpFiles(Temp):
    def test_mcnp_written_file_round_trips_byte_for_byte(self):
        if not os.path.exists(MCKIT):
            self.skipTest("no corpus at %s" % helpers.CORPUS)
        w = ww.read(MCKIT)
        self.assertEqual(ww.dumps(w), helpers.read_bytes(MCKIT))
        self.assertEqual(w.probid, " 08/23/17 11:50:01 ")
        self.assertEqual((w.geometry, w.shape, w.particles, w.slots), ("rzt", (15, 19, 11), [1, 2], 2))
        self.assertEqual(w.lower[1].shape, (15, 1, 15, 19, 11))
        self.assertEqual(w.lower[2].shape, (1, 1, 15, 19, 11))
        self.assertIsNone(w.times)

    def test_mcnp_cylinder_placed_by_points_read_by_hand(self):
        if not os.path.exists(MCKIT):
            self.skipTest("no corpus at %s" % helpers.CORPUS)
        w = ww.read(MCKIT)
        # origin 0 0 -1500; x1 = 0 0 2000 (the axis' end, 3500 up); x2 = 1800 0 -1500 (r_max along VEC)
        self.assertEqual(list(w.origin), [0.0, 0.0, -1500.0])
        self.assertEqual(list(w.axis), [0.0, 0.0, 1.0])
        self.assertEqual(list(w.vec), [1.0, 0.0, 0.0])
        # IMESH 300 800 1000 1800, IINTS 2 10 2 1
        self.assertEqual(list(w.edges["r"][:4]), [0.0, 150.0, 300.0, 350.0])
        self.assertEqual(list(w.edges["r"][-3:]), [900.0, 1000.0, 1800.0])
        self.assertEqual(w.coarse["t"], (0.0, [(5, 0.055556, 1.0), (1, 0.94444, 1.0), (5, 1.0, 1.0)]))
        self.assertEqual(w.edges["z"][-1], 3500.0)
        self.assertEqual(len(w.edges["z"]), 20)
        # the first neutron value that is not zero: group 1, value 66 of the file (i fastest)
        flat = w.lower[1][0, 0].transpose(2, 1, 0).ravel()
        self.assertEqual(flat[65], 2.0056)
        self.assertEqual(numpy.count_nonzero(flat[:65]), 0)

    def test_peers_files_read_and_write_back_to_the_same_numbers(self):
        names = ["F4Enix__simple_cartesian.wwinp", "F4Enix__ww_complex_cart", "F4Enix__ww_simple_cart",
                 "F4Enix__ww_simple_cyl"]
        paths = [helpers.corpus_file(os.path.join("ww", n)) for n in names]
        if not all(os.path.exists(p) for p in paths):
            self.skipTest("no corpus at %s" % helpers.CORPUS)
        for p in paths:
            w = ww.read(p)
            again = ww.read(ww.write(self.path("back"), w))
            self.assertEqual(again, w, p)
            # every number of the file, in file order, is in the windows
            tokens = [float(t) for t in helpers.read_bytes(p).split(b"\n", 1)[1].split()]
            written = [float(t) for t in helpers.read_bytes(self.path("back")).split(b"\n", 1)[1].split()]
            self.assertEqual(written, tokens, p)
        complex_cart = ww.read(paths[1])
        numpy.testing.assert_allclose(complex_cart.edges["x"][:3], [-15.0, -4.95, 5.1], rtol=1e-15)
        self.assertEqual(complex_cart.coarse["x"], (-15.0, [(2, 5.1, 1.0), (3, 12.2, 1.0), (2, 13.3, 1.0)]))
        self.assertEqual(complex_cart.lower[1][0, 0, 2, 0, 0], 0.79103)  # i fastest
        cyl = ww.read(paths[3])
        self.assertEqual((list(cyl.origin), list(cyl.axis), list(cyl.vec)), ([0, 0, -5], [0, 0, 1], [1, 0, 0]))

    def test_padded_slot_written_as_mcnp_lays_it_out(self):
        w = padded_windows()
        self.assertEqual(ww.dumps(w), PADDED.encode("ascii"))
        back = ww.read(self.put("padded", PADDED))
        self.assertEqual(back, w)
        self.assertEqual((back.particles, back.slots), ([2], 2))
        crlf = PADDED.replace("\n", "\r\n")
        self.assertEqual(ww.dumps(ww.read(self.put("crlf", crlf))), crlf.encode("ascii"))

    def test_time_bins_spheres_and_long_values_round_trip(self):
        rng = numpy.random.RandomState(3)
        timed = ww.WeightWindows("xyz", {"x": [0.0, 1.0, 3.0], "y": [0.0, 16.67], "z": [0.0, 1.0, 2.0]},
                                 {1: rng.uniform(0, 1, (2, 3, 2, 1, 2)), 3: numpy.ones((1, 1, 2, 1, 2))},
                                 {1: [1.0, 20.0], 3: [100.0]}, times={1: [0.0, 10.0, 1e36], 3: None},
                                 probid="tt")
        sph = ww.WeightWindows("sph", {"r": [0.0, 1.0, 2.5], "p": [0.0, 0.5], "t": [0.0, 0.5, 1.0]},
                               {2: numpy.full((1, 1, 2, 1, 2), 1.0 / 3.0)}, {2: [1e-3]}, origin=(1, 2, 3),
                               axis=(0, 0, 1), vec=(0, 1, 0))
        for w in (timed, sph):
            path = ww.write(self.path("w"), w)
            back = ww.read(path)
            self.assertEqual(back, w)
            self.assertEqual(ww.dumps(back), helpers.read_bytes(path))
        head = helpers.read_bytes(self.path("w")).decode("ascii").splitlines()[:2]
        self.assertEqual(head[0].split(), ["1", "1", "2", "16"])
        text = ww.dumps(timed).decode("ascii").splitlines()
        self.assertEqual(text[1:3], ["%10d%10d%10d" % (3, 1, 1), "%10d%10d%10d" % (2, 0, 1)])

    def test_free_format_of_other_writers(self):
        text = ("1 1 1 10  my problem\n1\n2 1 1 -1.5E+00 0 0\n1 1 1 1\n-1.5E+00 2 0.5 1 0 1 1 1 0 1 1 1\n"
                "1.0000E+02 1.0D-01 0.15-119\n")
        w = ww.read(self.put("free", text))
        self.assertEqual(w.probid, "my problem")
        self.assertEqual(list(w.edges["x"]), [-1.5, -0.5, 0.5])
        self.assertEqual(list(w.lower[1].ravel()), [0.1, 1.5e-120])

    def test_damaged_files(self):
        lines = PADDED.splitlines(True)

        def replaced(n, new):
            return "".join(lines[:n - 1] + [new] + lines[n:])
        cases = [
            (replaced(4, "   2.0000       1.0000       1.0000       1.0000\n"), ww.FormatError,
             "line 6: 2 coarse intervals announced on line 4, the x axis holds 1"),
            (replaced(3, "   3.0000       1.0000       1.0000       0.0000       0.0000      -1.0000\n"),
             ww.FormatError, "line 5: the x axis's coarse intervals hold 2 fine meshes, line 3 announced 3"),
            ("".join(lines[:9]), EOFError, "line 10: the file ends after 2 of the 4 lower bounds of particle 2"),
            (PADDED.replace("0.25000", "0.25x00"), ww.FormatError,
             "line 9: expected lower bounds of particle 2 (value 2 of 4), found '0.25x00'"),
            (PADDED.replace("        10\n", "        12\n", 1), ww.FormatError, "line 1: nr is 12"),
            (replaced(4, "   1.0000       1.0000       1.0000       2.0000\n"), ww.FormatError,
             "line 4: the geometry nwg is 2, expected 1 with nr = 10"),
            (replaced(5, "   0.0000       2.0000       0.0000       1.0000\n"), ww.FormatError,
             "line 5: the x axis's coarse bound 0 is not above 0"),
            (PADDED + "   7.0000\n", ww.FormatError, "line 11: more numbers after the last lower bounds"),
            ("".join(lines[:3]), EOFError, "line 4: the file ends where the coarse meshes of axis 1"),
            (replaced(2, "         0       1.5\n"), ww.FormatError,
             "line 2: expected the energy groups of particle 2 (a whole number), found '1.5'"),
        ]
        for text, error, message in cases:
            path = self.put("bad", text)
            with self.assertRaises(error) as caught:
                ww.read(path)
            self.assertIn(path + ": " + message, str(caught.exception))


@unittest.skipUnless(HAS_NUMPY, "needs a real numpy")
class WindowsFromTallies(Temp):
    def test_gvr_rules_max_error_zero_flux_softening_per_group(self):
        w = ww.from_tally(small_tally(), max_error=0.5, softening=[1.0, 0.5])
        g = w.lower[1][:, 0, :, 0, 0]
        numpy.testing.assert_allclose(g[0], [1 / 3, 1 / 6, 0, 0], rtol=1e-15)
        numpy.testing.assert_allclose(g[1], numpy.sqrt([1 / 48, 4 / 48, 16 / 48, 0]), rtol=1e-15)
        self.assertEqual(list(w.energies[1]), [1.0, 20.0])
        self.assertEqual((w.particles, w.times, w.probid), ([1], None, "01/02/27 10:00:00"))
        # without max_error the voxel of the largest flux sets the maximum
        plain = ww.from_tally(small_tally(), ratio=3.0)
        numpy.testing.assert_allclose(plain.lower[1][0, 0, :, 0, 0], [0.25, 0.125, 0, 0.5], rtol=1e-15)

    def test_total_only_magic_scale_particle(self):
        total = ww.from_tally(small_tally(), total_only=True, max_error=0.5)
        self.assertEqual(list(total.energies[1]), [20.0])
        numpy.testing.assert_allclose(total.lower[1].ravel(), numpy.array([5, 6, 16, 8]) / 48.0, rtol=1e-15)
        magic = ww.from_tally(small_tally(), method="magic", max_error=0.5, scale=2.0, particle=2)
        self.assertEqual(magic.particles, [2])
        numpy.testing.assert_allclose(magic.lower[2][0, 0, :, 0, 0], [1.0, 0.5, 0, 0], rtol=1e-15)
        for kw in ({"method": "cadis"}, {"ratio": 0.5}, {"softening": [1, 2, 3]}, {"particle": "kaon"}):
            self.assertRaises(ValueError, ww.from_tally, small_tally(), **kw)

    def test_f4enix_gvr_of_its_tally(self):
        path = helpers.corpus_file("F4Enix__meshtally_cart")
        if not os.path.exists(path):
            self.skipTest("no corpus at %s" % helpers.CORPUS)
        tally = next(iter(mesh.read(path)))
        phi = tally.result[0, 0]
        expected = phi / phi.max() * 2 / (5 + 1)
        numpy.testing.assert_allclose(ww.from_tally(tally).lower[1][0, 0], expected, rtol=1e-15)
        numpy.testing.assert_allclose(ww.from_tally(tally, softening=0.5).lower[1][0, 0], numpy.sqrt(expected),
                                      rtol=1e-15)
        w = ww.from_tally(tally)
        self.assertEqual(ww.read(ww.write(self.path("f4"), w)), w)

    def test_cylinder_windows_placed_by_the_tally_points_checked_by_hand(self):
        w = ww.from_tally(cylinder_tally())
        self.assertEqual((w.geometry, w.particles), ("rzt", [2]))
        self.assertEqual((list(w.origin), list(w.axis), list(w.vec)), ([1, 2, 3], [0, 1, 0], [0, 0, 1]))
        lines = ww.dumps(w).decode("ascii").splitlines()
        # nr = 16: x1 = origin + axis * 4 (the axial length), x2 = origin + vec * 3 (r_max): points
        self.assertEqual([float(x) for x in lines[3].split()], [2, 1, 2, 1, 6, 3])
        self.assertEqual([float(x) for x in lines[4].split()], [1, 2, 6, 2])
        self.assertEqual([float(x) for x in (lines[8] + lines[9]).split()], [0, 2, 0.5, 1, 1, 1.0, 1])
        back = ww.read(self.put("cyl", ww.dumps(w)))
        self.assertEqual(back, w)
        phi = cylinder_tally().result[0, 0]
        numpy.testing.assert_allclose(back.lower[2][0, 0], phi / phi.max() / 3, rtol=1e-15)
        # vec's part across the axis; without a VEC, x, or y where x lies along the axis
        for axis, vec, expected in (([0, 0, 1], [1, 0, 5], [1, 0, 0]), ([1, 0, 0], None, [0, 1, 0]),
                                    ([0, 1, 0], None, [1, 0, 0])):
            w = ww.from_tally(cylinder_tally(axis=axis, vec=vec))
            self.assertEqual(list(w.vec), expected)


def box_tally(**kw):
    """2 x 3 x 1 voxels of fluxes 1..6 (x slowest), one energy group."""
    args = dict(number=34, particle="neutron", geometry="xyz", nps=10, probid="",
                edges={"x": [0.0, 1.0, 2.0], "y": [0.0, 1.0, 2.0, 3.0], "z": [0.0, 1.0], "e": [0.0, 100.0]},
                result=numpy.arange(1.0, 7.0).reshape(1, 1, 2, 3, 1), error=numpy.full((1, 1, 2, 3, 1), 0.05))
    args.update(kw)
    return mesh.Tally(**args)


INPUTS = os.path.join(helpers.CORPUS, "inputs")
TRANSFORMS_PAIR = ("F4Enix__meshtal_transform", os.path.join("inputs", "F4Enix__transforms.i"))
CYL_PAIR = ("F4Enix__meshtal_cyl", os.path.join("inputs", "F4Enix__test_fmesh_cyl.i"))


def placed_tallies(pair):
    """The tallies of a corpus meshtal file placed by its deck, by number
    (the test skips with the helpers' reason when the pair is absent)."""
    if not helpers.has_real_files(*pair):
        raise unittest.SkipTest(helpers.ABSENT % ", ".join(pair))
    meshtal, deck = [helpers.corpus_file(n) for n in pair]
    return dict((t.number, t) for t in mesh.read(meshtal, input=deck))


@unittest.skipUnless(HAS_NUMPY, "needs a real numpy")
class WindowsInTheProblemFrame(Temp):
    """from_tally places the windows by the tally's TR transformation."""

    # TR1 10 10 0, x' along y, y' along -x: a mesh point (x', y', z') is at
    # (10 - y', 10 + x', z') in the problem
    QUARTER_TURN = "TR1 10 10 0  0 1 0  -1 0 0  0 0 1"

    def test_rectangular_mesh_moved_and_turned_onto_the_axes(self):
        from kuvo_splitters.meshtal.analysis.transform import Transform
        moved = ww.from_tally(box_tally(transform=Transform([1.0, -2.0, 0.5])))
        self.assertEqual([moved.edges[c].tolist() for c in "xyz"], [[1, 2, 3], [-2, -1, 0, 1], [0.5, 1.5]])
        self.assertEqual(list(moved.origin), [1, -2, 0.5])
        numpy.testing.assert_array_equal(moved.lower[1], ww.from_tally(box_tally()).lower[1])
        # problem x = 10 - y' runs over 7..10 (y' reversed), y = 10 + x' over 10..12
        turned = ww.from_tally(box_tally(), transform=self.QUARTER_TURN)
        self.assertEqual([turned.edges[c].tolist() for c in "xyz"], [[7, 8, 9, 10], [10, 11, 12], [0, 1]])
        self.assertEqual(list(turned.origin), [7, 10, 0])
        # the voxel at problem (9.5, 10.5) is the mesh's at (0.5, 0.5), flux 1;
        # (7.5, 11.5) is the mesh's (1.5, 2.5), flux 6
        numpy.testing.assert_allclose(turned.lower[1][0, 0, :, :, 0], numpy.array([[3, 6], [2, 5], [1, 4]]) / 18.0,
                                      rtol=1e-15)
        self.assertEqual(ww.read(ww.write(self.path("turned"), turned)), turned)
        # a reflection y -> -y (a left-handed TR card) on a box is a box too
        mirror = ww.from_tally(box_tally(transform=Transform([0, 0, 0], numpy.diag([1.0, -1.0, 1.0]))))
        self.assertEqual(mirror.edges["y"].tolist(), [-3, -2, -1, 0])
        numpy.testing.assert_array_equal(mirror.lower[1], ww.from_tally(box_tally()).lower[1][:, :, :, ::-1])
        # transform=False: the mesh's own frame, whatever the tally's TR card
        own = ww.from_tally(box_tally(transform=Transform.from_card(self.QUARTER_TURN)), transform=False)
        self.assertEqual(own, ww.from_tally(box_tally()))

    def test_a_rectangular_mesh_turned_off_the_axes_is_refused(self):
        tilted = "*TR2 0 0 0  30 60 90  120 30 90  90 90 0"
        with self.assertRaises(ValueError) as c:
            ww.from_tally(box_tally(), transform=tilted)
        message = str(c.exception)
        self.assertIn("tally 34: its TR transformation turns the rectangular mesh off the problem's axes", message)
        self.assertIn("cannot be written", message)

    def test_cylinder_turned_and_moved_points_by_hand(self):
        # cylinder_tally: origin (1, 2, 3), axis y, vec z (r_max 3, axial length 4);
        # the quarter turn takes y to -x and z to z: origin (10 - 2, 10 + 1, 3),
        # axis -x, vec z; x1 = origin + 4 axis, x2 = origin + 3 vec
        w = ww.from_tally(cylinder_tally(), transform=self.QUARTER_TURN)
        self.assertEqual((list(w.origin), list(w.axis), list(w.vec)), ([8, 11, 3], [-1, 0, 0], [0, 0, 1]))
        lines = ww.dumps(w).decode("ascii").splitlines()
        self.assertEqual([float(x) for x in lines[2].split()], [2, 2, 3, 8, 11, 3])
        self.assertEqual([float(x) for x in lines[3].split()], [2, 1, 2, 4, 11, 3])
        self.assertEqual([float(x) for x in lines[4].split()], [8, 11, 6, 2])
        numpy.testing.assert_array_equal(w.lower[2], ww.from_tally(cylinder_tally()).lower[2])
        self.assertEqual(ww.read(self.put("cyl", ww.dumps(w))), w)

    def test_reflected_cylinder_runs_theta_the_other_way(self):
        from kuvo_splitters.meshtal.analysis.transform import Transform
        # axis z, vec x: theta bin 0..1/4 is the quadrant x > 0, y > 0; the
        # mirror y -> -y puts it at x > 0, y < 0, theta 3/4..1 about z from x
        mirror = Transform([0, 0, 0], numpy.diag([1.0, -1.0, 1.0]))
        tally = cylinder_tally(axis=[0, 0, 1], vec=[1, 0, 0], transform=mirror)
        w = ww.from_tally(tally)
        self.assertEqual((list(w.axis), list(w.vec), list(w.origin)), ([0, 0, 1], [1, 0, 0], [1, -2, 3]))
        self.assertEqual(w.edges["t"].tolist(), [0, 0.5, 0.75, 1])
        numpy.testing.assert_array_equal(w.lower[2], ww.from_tally(tally, transform=False).lower[2][..., ::-1])
        self.assertEqual(ww.read(self.put("mirror", ww.dumps(w))), w)

    def test_the_transforms_pair(self):
        by = placed_tallies(TRANSFORMS_PAIR)
        own = dict((n, ww.from_tally(t, transform=False)) for n, t in by.items())
        # TR2 moves mesh 2224 (-3..3 on each axis, 3 bins) by (1, 1, 1)
        w = ww.from_tally(by[2224])
        self.assertEqual([w.edges[c].tolist() for c in "xyz"], [[-2, 0, 2, 4]] * 3)
        self.assertEqual(list(w.origin), [-2, -2, -2])
        numpy.testing.assert_array_equal(w.lower[1], own[2224].lower[1])
        # TR96 570 50 390 with y' = -y (left-handed): y = 50 - y', 47..53, reversed
        w = ww.from_tally(by[2024])
        self.assertEqual([w.edges[c].tolist() for c in "xyz"], [[567, 569, 571, 573], [47, 49, 51, 53],
                                                                  [387, 389, 391, 393]])
        self.assertFalse(w.lower[1].any())     # far from the source: no flux, no windows
        # *TR1 and *TR4 turn their meshes by 20 and 10 degrees about z
        for n in (2124, 2324):
            self.assertRaises(ValueError, ww.from_tally, by[n])
            self.assertEqual(ww.from_tally(by[n], transform=False).edges["x"].tolist(), [-3, -1, 1, 3])

    def test_the_cylinders_pair(self):
        by = placed_tallies(CYL_PAIR)
        # FMESH4: origin -50 -50 -50, AXS 1 0 0, VEC 0 0 1, R to 50 in 3 bins
        # (50/3 as the deck has it; the file prints 16.67), axial length 50
        w = ww.from_tally(by[4])
        self.assertEqual(w.edges["r"][1], 50 / 3.0)
        self.assertEqual((list(w.origin), list(w.axis), list(w.vec)), ([-50] * 3, [1, 0, 0], [0, 0, 1]))
        # moved by the quarter turn: origin (10 + 50, 10 - 50, -50), axis along
        # y, vec along z; x1 = origin + 50 axis, x2 = origin + 50 vec
        turned = ww.from_tally(by[4], transform=self.QUARTER_TURN)
        lines = ww.dumps(turned).decode("ascii").splitlines()
        self.assertEqual([float(x) for x in lines[2].split()], [3, 10, 10, 60, -40, -50])
        self.assertEqual([float(x) for x in lines[3].split()[3:]], [60, 10, -50])
        self.assertEqual([float(x) for x in lines[4].split()], [60, -40, 0, 2])
        numpy.testing.assert_array_equal(turned.lower[1], w.lower[1])


@unittest.skipUnless(HAS_NUMPY, "needs a real numpy")
class Operations(unittest.TestCase):
    def line(self, values, geometry="xyz"):
        n = len(values)
        if geometry == "xyz":
            edges = {"x": numpy.arange(n + 1.0), "y": [0.0, 1.0], "z": [0.0, 1.0]}
            lower = numpy.reshape(values, (1, 1, n, 1, 1))
        else:
            edges = {"r": [0.0, 1.0], "z": [0.0, 1.0], "t": numpy.linspace(0, 1, n + 1)}
            lower = numpy.reshape(values, (1, 1, 1, 1, n))
        return ww.WeightWindows(geometry, edges, {1: lower}, {1: [100.0]})

    def test_ratios_and_mitigation(self):
        w = self.line([1.0, 1.0, 20.0, 20.0, 0.0, 50.0])
        self.assertEqual(list(ww.ratios(w)[1].ravel()), [1, 20, 20, 1, 0, 1])
        self.assertEqual(list(ww.mitigate_long_histories(w, 10.0).lower[1].ravel()), [1, 0, 0, 20, 0, 50])
        self.assertEqual(list(w.lower[1].ravel()), [1, 1, 20, 20, 0, 50])  # the windows given stay
        around = self.line([1.0, 2.0, 40.0], geometry="rzt")
        self.assertEqual(list(ww.ratios(around)[1].ravel()), [40, 20, 40])

    def test_combine_scale_equality_pickle(self):
        a, b = self.line([1.0, 2.0]), self.line([3.0, 4.0])
        b = ww.WeightWindows("xyz", b.edges, {3: b.lower[1]}, {3: [20.0]})
        both = ww.combine(b, a)
        self.assertEqual((both.particles, both.slots), ([1, 3], 3))
        self.assertEqual(ww.dumps(both).decode("ascii").splitlines()[1], "%10d%10d%10d" % (1, 0, 1))
        self.assertRaises(ValueError, ww.combine, a, a)
        self.assertRaises(ValueError, ww.combine, a, self.line([1.0, 2.0, 3.0]))
        doubled = ww.scale(a, 2.0)
        self.assertEqual(list(doubled.lower[1].ravel()), [2.0, 4.0])
        self.assertNotEqual(doubled, a)
        self.assertEqual(ww.scale(doubled, 0.5), a)
        for proto in range(pickle.HIGHEST_PROTOCOL + 1):
            self.assertEqual(pickle.loads(pickle.dumps(both, proto)), both)
        self.assertEqual(repr(both), "<ww.WeightWindows xyz 2x1x1: neutron 1 groups, electron 1 groups>")


@unittest.skipUnless(HAS_NUMPY, "needs a real numpy")
class WindowsInVtk(Temp):
    def reader(self, kind):
        try:
            import vtk
        except ImportError:
            self.skipTest("needs VTK's Python module (python3-vtk9)")
        from vtk.util.numpy_support import vtk_to_numpy
        r = getattr(vtk, "vtkXML%sReader" % kind)()
        return r, vtk_to_numpy

    def test_rectangular_windows_read_back_by_vtk(self):
        r, to_numpy = self.reader("RectilinearGrid")
        w = ww.from_tally(small_tally(), max_error=0.5)
        made = export.write_vtk(w, self.path("w"))
        self.assertEqual(made, [self.path("w.vtr")])
        r.SetFileName(made[0])
        r.Update()
        cells = r.GetOutput().GetCellData()
        names = [cells.GetArrayName(i) for i in range(cells.GetNumberOfArrays())]
        self.assertEqual(names, ["ww neutron E<=1 MeV", "ratio neutron E<=1 MeV", "ww neutron E<=20 MeV",
                                 "ratio neutron E<=20 MeV"])
        numpy.testing.assert_array_equal(to_numpy(cells.GetArray(0)), w.lower[1][0, 0].ravel())
        numpy.testing.assert_array_equal(to_numpy(cells.GetArray(1)), [2, 2, 0, 0])

    def test_cylinder_from_a_wwinp_path(self):
        r, to_numpy = self.reader("StructuredGrid")
        w = ww.from_tally(cylinder_tally())
        path = ww.write(self.path("cyl.wwinp"), w)
        made = export.write_vtk(path, self.path("cyl"), segment_degrees=45.0)
        r.SetFileName(made[0])
        r.Update()
        out = r.GetOutput()
        # r 2 x theta segments (2 + 2 + 4) x z 2
        self.assertEqual(out.GetNumberOfCells(), 2 * 8 * 2)
        values = to_numpy(out.GetCellData().GetArray("ww photon")).reshape(2, 8, 2)
        lower = w.lower[2][0, 0]
        self.assertEqual(values[1, 7, 0], lower[0, 1, 2])  # z 1, theta bin 2, r 0
        point = to_numpy(out.GetPoints().GetData())[1]  # r = 1 at theta 0, z 0: origin + vec
        numpy.testing.assert_allclose(point, [1, 2, 4], atol=1e-12)


    def test_sphere_in_space_read_back_by_vtk(self):
        r, to_numpy = self.reader("StructuredGrid")
        lower = numpy.arange(1.0, 9.0).reshape((1, 1, 2, 2, 2))  # lower[r, phi, theta] = 1 + 4 r + 2 phi + theta
        # the same sphere with its angles in revolutions, in degrees and in radians (as the MESH card tells them)
        units = [([0.0, 0.25, 0.5], [0.0, 0.5, 1.0]), ([0.0, 90.0, 180.0], [0.0, 180.0, 360.0]),
                 ([0.0, numpy.pi / 2, numpy.pi], [0.0, numpy.pi, 2 * numpy.pi])]
        for k, (p_edges, t_edges) in enumerate(units):
            w = ww.WeightWindows("sph", {"r": [0.0, 1.0, 2.5], "p": p_edges, "t": t_edges}, {2: lower}, {2: [1e-3]},
                                 origin=(1, 2, 3), axis=(0, 0, 1), vec=(0, 1, 0))
            path = ww.write(self.path("sph%d.wwinp" % k), w)
            made = export.write_vtk(path, self.path("sph%d" % k), segment_degrees=45.0)
            self.assertEqual(made, [self.path("sph%d.vts" % k)])
            r.SetFileName(made[0])
            r.Update()
            out = r.GetOutput()
            # i: r 2 cells, j: phi 4 segments of 45 degrees, k: theta 8
            self.assertEqual(out.GetDimensions(), (3, 5, 9))
            values = to_numpy(out.GetCellData().GetArray("ww photon")).reshape(8, 4, 2)
            self.assertEqual(list(values[0, :, 0]), [1, 1, 3, 3])  # r 0, theta bin 0, phi bins 0, 0, 1, 1
            self.assertEqual(values[5, 3, 1], 8)                   # r 1, phi bin 1, theta bin 1
            points = to_numpy(out.GetPoints().GetData()).reshape(9, 5, 3, 3)  # (theta, phi, r, xyz)
            # origin + r (sin phi cos theta vec + sin phi sin theta (axis x vec) + cos phi axis), axis x vec = -x
            s = 0.5 ** 0.5
            checks = [((0, 2, 1), [1, 3, 3]),              # r 1, phi 90, theta 0: along vec
                      ((2, 2, 2), [-1.5, 2, 3]),           # r 2.5, phi 90, theta 90: along axis x vec
                      ((5, 0, 2), [1, 2, 5.5]),            # r 2.5 at the pole phi 0: along the axis
                      ((4, 1, 1), [1, 2 - s, 3 + s]),      # r 1, phi 45, theta 180
                      ((3, 4, 0), [1, 2, 3])]              # the centre
            for (kt, jp, ir), expected in checks:
                numpy.testing.assert_allclose(points[kt, jp, ir], expected, atol=1e-12)
        w = ww.WeightWindows("sph", {"r": [0.0, 1.0], "p": [0.0, 200.0], "t": [0.0, 360.0]},
                             {1: numpy.ones((1, 1, 1, 1, 1))}, {1: [1.0]}, axis=(0, 0, 1), vec=(1, 0, 0))
        with self.assertRaises(ValueError) as caught:
            export.write_vtk(w, self.path("bad"))
        self.assertIn("phi ends at 200", str(caught.exception))


@unittest.skipUnless(HAS_NUMPY, "needs a real numpy")
class Command(Temp):
    def run_main(self, argv):
        out = io.StringIO() if sys.version_info[0] >= 3 else io.BytesIO()
        status = command.main_args(argv, out)
        return status, out.getvalue()

    def test_windows_from_a_meshtal_file_then_info(self):
        from kuvo_splitters.meshtal import analysis
        meshtal = self.path("run.meshtal")
        analysis.write(meshtal, [small_tally()], exact=True)
        out = self.path("wwinp")
        self.assertEqual(self.run_main([meshtal, "-o", out, "--max-error", "0.5", "--softening", "1", "0.5"])[0], 0)
        self.assertEqual(ww.read(out), ww.from_tally(small_tally(), max_error=0.5, softening=[1, 0.5]))
        status, text = self.run_main(["--info", out])
        self.assertEqual(status, 0)
        self.assertIn("rectangular mesh, 4 x 1 x 1 fine meshes (x, y, z), 1 particle slot", text)
        self.assertIn("neutron: 2 energy groups (upper bounds 1 20 MeV)", text)
        self.assertIn("windows: 0.14434 to 0.57735, in 62.5% of the voxels", text)
        self.assertIn("neighbour ratios: 2 to 2", text)

    def run_command(self, argv):
        """(exit status, stderr) of meshtal-ww as its main() runs it."""
        import warnings
        saved = sys.argv, sys.stderr, warnings.showwarning
        sys.argv = ["meshtal-ww"] + argv
        sys.stderr = io.StringIO() if sys.version_info[0] >= 3 else io.BytesIO()
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("always")
                try:
                    command.main()
                except SystemExit as e:
                    status = e.code
            return status, sys.stderr.getvalue()
        finally:
            sys.argv, sys.stderr, warnings.showwarning = saved

    def test_input_places_the_windows_by_the_decks_tr_card(self):
        from kuvo_splitters.meshtal import analysis
        meshtal = self.path("run.meshtal")
        analysis.write(meshtal, [small_tally()], exact=True)
        head = "ww test\n1 0 -1 imp:n=1\n2 0 1 imp:n=0\n\n1 so 50\n\n"
        card = "fmesh14:n origin 0 0 0 imesh 4 iints 4 jmesh 1 kmesh 1 emesh 1 20 tr=3\n"
        # TR3: x' along y, y' along -x: a mesh point is at (5 - y', x', z')
        turned = self.put("turned.i", head + card + "tr3 5 0 0  0 1 0  -1 0 0  0 0 1\n")
        out = self.path("wwinp")
        self.assertEqual(self.run_command([meshtal, "-o", out, "--input", turned, "--max-error", "0.5"]), (0, ""))
        w = ww.read(out)
        self.assertEqual([w.edges[c].tolist() for c in "xyz"], [[4, 5], [0, 1, 2, 3, 4], [0, 1]])
        plain = ww.from_tally(small_tally(), max_error=0.5)
        numpy.testing.assert_array_equal(w.lower[1], plain.lower[1].reshape(2, 1, 1, 4, 1))
        # turned by 30 degrees about z: no WWINP rectangular mesh holds that
        tilted = self.put("tilted.i", head + card + "*tr3 0 0 0  30 60 90  120 30 90  90 90 0\n")
        status, err = self.run_command([meshtal, "-o", self.path("tilted"), "--input", tilted])
        self.assertEqual(status, 2)
        self.assertIn("tally 14: its TR transformation turns the rectangular mesh off the problem's axes", err)
        self.assertFalse(os.path.exists(self.path("tilted")))
        # a deck that is not there is a usage error; one MCNP would not take, a failure
        status, err = self.run_command([meshtal, "-o", out, "--input", self.path("none.i")])
        self.assertEqual(status, 2)
        self.assertIn("none.i: no such file", err)
        # a deck without the tally's card: a warning line, the windows as the file places them
        other = self.put("other.i", head + card.replace("fmesh14", "fmesh24") + "tr3 5 0 0\n")
        status, err = self.run_command([meshtal, "-o", out, "--input", other, "--max-error", "0.5"])
        self.assertEqual(status, 0)
        self.assertEqual(err.count("\n"), 1)
        self.assertIn("meshtal-ww: warning: ", err)
        self.assertIn("has no FMESH14 card", err)
        self.assertEqual(ww.read(out), plain)
        broken = self.put("broken.i", head + card)
        status, err = self.run_command([meshtal, "-o", out, "--input", broken])
        self.assertEqual(status, 1)
        self.assertIn("broken.i", err)
