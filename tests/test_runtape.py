"""The HDF5 run tape reader (kuvo_splitters.meshtal.runtape) against the
text of the same run.

Each case is one run: a list of tallies, laid out twice by the builders
below, once as an MCNP 6.3 run tape (h5py: /config_control, then
/results/mesh_tally/mesh_tally_<n> with mean and relative_standard_error of
axes (energy, time, k, j, i), the grids, theta in radians, the attributes)
and once as its meshtal text in the column layout MCNP writes (the widths of
mcnptools__meshtal in ../shared/corpus: Energy and Time columns, their Total
rows, the cylinder's origin line). The values encode their indices
(energy, time, i, j, k as decimal digits), so that any axis taken in the
wrong order shows, and every bin bound is printed exactly by the text.
mesh.read of the text and runtape.read of the run tape must agree on every
attribute and every bit of the arrays.
"""
import math
import os
import pickle
import sys
import unittest
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import helpers  # noqa: E402

try:
    from kuvo_splitters.meshtal import mesh, runtape
except ImportError:
    mesh = runtape = None
fields = None
if runtape is not None and helpers.has_numpy():  # the analysis package needs a real numpy
    from kuvo_splitters.meshtal.analysis import fields

if helpers.has_numpy():
    import numpy

READABLE = runtape is not None and helpers.has_numpy() and runtape.available()
SKIP_REASON = "reading HDF5 run tapes needs Python 3, numpy and h5py (python3-h5py)"

CODE, VERSION, LD, PROBID = "mcnp6", "6.3.0", "06/30/22", "01/05/27 03:10:11"
PROBID_LINE = "%s   version %s     ld=%s  probid =  %s" % (CODE, VERSION, LD, PROBID)
TITLE = "twin runs of the run tape tests"
NPS = 250000


def tally_case(number, geometry="xyz", e=(0.0, 1e36), t=None, e_total=None, t_total=None, particle=1,
               comments=(), comment_chars=False, dose=False, transform=None, **grids):
    """One tally: its bounds (x, y, z or r, z, t in revolutions), energy and
    time bounds, and whether a Total follows several bins (MCNP prints one)."""
    if geometry == "xyz":
        spatial = (("x", grids.get("x", (-2.0, 0.0, 2.0))), ("y", grids.get("y", (0.0, 1.5, 3.0, 4.5))),
                   ("z", grids.get("z", (-1.0, 1.0))))
    else:
        spatial = (("r", grids.get("r", (0.0, 2.5, 5.0))), ("z", grids.get("z", (0.0, 4.0, 8.0, 12.0))),
                   ("t", grids.get("t", (0.0, 0.125, 0.5, 1.0))))
    ne, nt = len(e) - 1, (len(t) - 1 if t else 1)
    return dict(number=number, geometry=geometry, spatial=spatial, e=e, t=t,
                e_total=ne > 1 if e_total is None else e_total, t_total=nt > 1 if t_total is None else t_total,
                particle=particle, comments=comments, comment_chars=comment_chars, dose=dose, transform=transform,
                origin=grids.get("origin", (-50.0, -40.0, 30.0)), axis=grids.get("axis", (1.0, 0.0, 0.0)),
                vec=grids.get("vec", (0.0, 0.0, 1.0)))


def value_codes(case):
    """mean and error in the text's (ne, nt, i, j, k) order: the decimal
    digits of each value are its indices plus one."""
    ne = len(case["e"]) - 1 + case["e_total"]
    nt = (len(case["t"]) - 1 if case["t"] else 1) + case["t_total"]
    n = [len(b) - 1 for _, b in case["spatial"]]
    g = numpy.indices((ne, nt) + tuple(n)) + 1
    code = (g[0] * 10000 + g[1] * 1000 + g[2] * 100 + g[3] * 10 + g[4]).astype(numpy.float64)
    return code, code / 1e5


# ---------------------------------------------------------------- the run tape

def write_runtape(path, cases, userblock=0, chunked=False, dtype="<f8"):
    import h5py
    with h5py.File(path, "w", userblock_size=userblock or None) as f:
        config = f.create_group("config_control")
        for key, value in (("code_name", CODE), ("code_version", VERSION), ("code_date", LD),
                           ("problem_id", PROBID), ("title", TITLE)):
            config.attrs[key] = numpy.bytes_(value)
        results = f.create_group("results").create_group("mesh_tally")
        for case in cases:
            g = results.create_group("mesh_tally_%d" % case["number"])
            rect = case["geometry"] == "xyz"
            g.attrs["coordinate_system"] = numpy.bytes_("xyz" if rect else "cyl")
            g.attrs["particle_number"] = numpy.int32(case["particle"])
            g.attrs["number_of_normalizing_histories"] = numpy.float64(NPS)
            g.attrs["tally_quantity"] = numpy.bytes_("flux")
            g.attrs["tally_type"] = numpy.int32(4)
            g.attrs["multiplicative_factor"] = numpy.float64(1.5)
            g.attrs["has_comment_lines"] = numpy.int32(bool(case["comments"]))
            g.attrs["has_transformation"] = numpy.int32(case["transform"] is not None)
            g.attrs["has_dose_response_function"] = numpy.int32(case["dose"])
            for letter, bounds in case["spatial"]:
                bounds = numpy.array(bounds, dtype=numpy.float64)
                g["grid_" + letter] = bounds * (2 * math.pi) if letter == "t" else bounds
            g["grid_energy"] = numpy.array(case["e"], dtype=numpy.float64)
            g["grid_time"] = numpy.array(case["t"] or (-1e36, 1e36), dtype=numpy.float64)
            mean, error = value_codes(case)
            options = dict(chunks=True, compression="gzip") if chunked else {}
            options["dtype"] = dtype
            # stored with the spatial axes reversed: (energy, time, k, j, i)
            g.create_dataset("mean", data=mean.transpose(0, 1, 4, 3, 2), **options)
            g.create_dataset("relative_standard_error", data=error.transpose(0, 1, 4, 3, 2), **options)
            if not rect:
                axis, vec = numpy.array(case["axis"]), numpy.array(case["vec"])
                g["basis_axis"], g["basis_vector"], g["basis_cross"] = axis, vec, numpy.cross(axis, vec)
                r, z, th = (numpy.array(b) for _, b in case["spatial"])
                # the curvilinear points (t, z, r), the first one at the origin
                tt, zz, rr = numpy.meshgrid(th * 2 * math.pi, z, r, indexing="ij")
                cross = numpy.cross(axis, vec)
                points = (numpy.array(case["origin"]) + zz[..., None] * axis
                          + rr[..., None] * (numpy.cos(tt)[..., None] * vec + numpy.sin(tt)[..., None] * cross))
                g["coords"] = points.reshape(-1, 3)
            for k, line in enumerate(case["comments"]):
                padded = line.ljust(256).encode("ascii")
                # one 256-character string, or 256 single characters
                g["comment_lines_%d" % (k + 1)] = (numpy.frombuffer(padded, "S1") if case["comment_chars"]
                                                   else numpy.bytes_(padded))
            if case["transform"] is not None:
                g["transformation_matrix"] = numpy.array(case["transform"], dtype=numpy.float64)
            if case["dose"]:
                g.attrs["dose_response_interpolation"] = numpy.int32(2)
                g["dose_response_energy"] = numpy.array([0.01, 1.0, 10.0])
                g["dose_response_value"] = numpy.array([2.0, 3.0, 4.0])
            g["flagged_cells"] = numpy.array([10, 20], dtype=numpy.int32)


# ---------------------------------------------------------------- the text twin

TEXT_HEAD = (PROBID_LINE + "\n " + TITLE + "\n"
             " Number of histories used for normalizing tallies =      %12.2f\n\n" % NPS)


def _centres(b):
    return [(b[i] + b[i + 1]) / 2.0 for i in range(len(b) - 1)]


def text_tally(case):
    """The tally as MCNP 6 writes it with out=col (the widths of the real files)."""
    rect = case["geometry"] == "xyz"
    lines = [" Mesh Tally Number %9d" % case["number"]]
    lines += list(case["comments"])
    lines.append(" %-8s mesh tally." % runtape.PARTICLES[case["particle"]])
    if case["dose"]:
        lines.append(runtape.DOSE_LINE)
    lines += ["", " Tally bin boundaries:"]
    (a, ab), (b, bb), (c, cb) = case["spatial"]
    if not rect:
        lines.append("               origin at " + "".join("%10.2E" % v for v in case["origin"])
                     + " axis in " + "".join("%10.2E" % v for v in case["axis"])
                     + " direction, VEC direction " + "".join("%10.2E" % v for v in case["vec"]))
        lines += ["    R direction:" + "".join("%10.2f" % v for v in ab),
                  "    Z direction:" + "".join("%10.2f" % v for v in bb),
                  "    Theta direction (revolutions):" + "".join("%10.3f" % v for v in cb)]
    else:
        lines += ["    %s direction:" % name.upper() + "".join("%10.2f" % v for v in bounds)
                  for name, bounds in case["spatial"]]
    if case["t"]:
        lines.append("    Time bin boundaries: " + "".join(" %.2E" % v for v in case["t"]))
    lines.append("    Energy bin boundaries:" + "".join(" %.2E" % v for v in case["e"]))
    lines.append("")
    has_e, has_t = len(case["e"]) > 2, bool(case["t"])
    names = "        X         Y         Z" if rect else "        R         Z         Th"
    if has_e and has_t:
        head = "   Energy     Time  " + names
    elif has_e:
        head = "   Energy  " + names
    elif has_t:
        head = "      Time " + names
    else:
        head = names
    lines.append(head + ("     Result     Rel Error" if rect else "    Result     Rel Error"))
    energies = ["  %.3E" % v for v in case["e"][1:]] + ([None] if case["e_total"] else [])
    times = (["  %.3E" % v for v in case["t"][1:]] if case["t"] else [""]) + ([None] if case["t_total"] else [])
    mean, error = value_codes(case)
    for ie, ev in enumerate(energies):
        for it, tv in enumerate(times):
            for i, ci in enumerate(_centres(ab)):
                for j, cj in enumerate(_centres(bb)):
                    for k, ck in enumerate(_centres(cb)):
                        if has_e and has_t:
                            prefix = (ev or "    Total  ") + (tv or "  Total    ") + "%9.3f" % ci
                        elif has_e or has_t:
                            prefix = ((ev if has_e else tv) or "    Total   ") + "%10.3f" % ci
                        else:
                            prefix = "%11.3f" % ci
                        lines.append(prefix + "%10.3f%10.3f %.5E %.5E"
                                     % (cj, ck, mean[ie, it, i, j, k], error[ie, it, i, j, k]))
    return "\n".join(lines) + "\n\n"


CASES = [
    ("rectangular, energy and time bins with Totals",
     [tally_case(14, e=(0.0, 1.0, 20.0), t=(-1e36, 0.0, 10.0, 20.0),
                 comments=(" neutron flux in the box", " second line of the FC card"))]),
    ("rectangular, one group", [tally_case(4, x=(0.0, 1.0), particle=2)]),
    ("rectangular, energy bins only; then time bins only",
     [tally_case(24, e=(0.0, 1e-9, 1e-3, 1e3), dose=True, particle=2),
      tally_case(34, t=(-1e36, 0.0, 10.0), x=(-10.0, -6.0, -2.0, 2.0))]),
    ("cylindrical, energy and time bins with Totals",
     [tally_case(54, geometry="rzt", e=(0.0, 1.0, 20.0), t=(-1e36, 0.0, 10.0, 20.0))]),
    ("cylindrical, one group; rectangular after it", [
        tally_case(104, geometry="rzt", particle=3, r=(0.0, 10.0), t=(0.0, 0.25, 0.75, 1.0),
                   origin=(1.0, 2.0, -50.0), axis=(0.0, 0.0, 1.0), vec=(1.0, 0.0, 0.0)),
        tally_case(114, e=(0.0, 1.0, 2.0), e_total=True, comments=(" flux by characters",), comment_chars=True)]),
]

ATTRIBUTES = [n for n in (fields.NAMES if fields else ()) if n != "extra"]


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


class RuntapeCase(helpers.TempDirMixin, unittest.TestCase):
    def setUp(self):
        if not READABLE:
            self.skipTest(SKIP_REASON)

    def runtape(self, cases, **options):
        path = os.path.join(self.tempdir(), "runtpe%d.h5" % len(os.listdir(self.tempdir())))
        write_runtape(path, cases, **options)
        return path

    def twin(self, cases):
        return self.write(TEXT_HEAD + "".join(text_tally(c) for c in cases))

    def assertSameTally(self, got, want, label):
        for name in ATTRIBUTES:
            a, b = getattr(got, name), getattr(want, name)
            if name == "edges":
                self.assertEqual(sorted(a), sorted(b), label)
                for letter in a:
                    self.assertTrue(same_bits(a[letter], b[letter]), "%s: edges[%r] %s != %s"
                                    % (label, letter, a[letter], b[letter]))
            elif isinstance(b, numpy.ndarray):
                self.assertTrue(isinstance(a, numpy.ndarray) and same_bits(a, b), "%s: %s %r != %r" % (label, name, a, b))
            else:
                self.assertEqual(a, b, "%s: %s" % (label, name))


class TestAgainstText(RuntapeCase):
    def test_every_attribute_and_bit_as_the_text_twin(self):
        for label, cases in CASES:
            text = list(mesh.read(self.twin(cases)))
            self.assertEqual([t.number for t in text], [c["number"] for c in cases], label)
            for options in ({}, {"userblock": 512}, {"chunked": True}, {"dtype": ">f8"}):
                path = self.runtape(cases, **options)
                # tiles of whole groups, and of single i-planes and j-rows
                for threads, block, piece in ((None, 16, 1 << 18), (1, 16, 1 << 18), (3, 1, 16), (2, 2, 200)):
                    with helpers.rebound(runtape, _I_BLOCK=block, _PIECE_BYTES=piece):
                        got = list(runtape.read(path, threads=threads))
                    self.assertEqual(len(got), len(text), label)
                    for g, t in zip(got, text):
                        self.assertSameTally(g, t, "%s %s threads=%s" % (label, options, threads))
                        self.assertTrue(g.result.flags["C_CONTIGUOUS"] and g.result.flags["OWNDATA"])

    def test_mesh_read_hands_run_tapes_to_the_run_tape_reader(self):
        label, cases = CASES[0]
        text = list(mesh.read(self.twin(cases)))
        for options in ({}, {"userblock": 1024}):
            path = self.runtape(cases, **options)
            got = list(mesh.read(path, threads=2))
            self.assertEqual(len(got), len(text), label)
            for g, t in zip(got, text):
                self.assertSameTally(g, t, "mesh.read %s %s" % (label, options))
            wanted = cases[-1]["number"]
            self.assertEqual([t.number for t in mesh.read(path, tallies=wanted, values=False)], [wanted])

    def test_values_false_gives_the_text_attributes_without_arrays(self):
        label, cases = CASES[0]
        text = list(mesh.read(self.twin(cases), values=False))
        got = list(runtape.read(self.runtape(cases), values=False))
        self.assertSameTally(got[0], text[0], label)
        self.assertIsNone(got[0].result)

    def test_extra_holds_what_the_text_does_not_show(self):
        matrix = [0.0] * 17
        rotation = [[0.0, 1.0, 0.0], [-1.0, 0.0, 0.0], [0.0, 0.0, 1.0]]  # x' = main y, y' = -x
        matrix[4:13] = [v for axis in rotation for v in axis]
        matrix[14:17] = [5.0, 6.0, 7.0]
        case = tally_case(44, dose=True, transform=matrix)
        path = self.runtape([case])
        t, = runtape.read(path)
        # a value as any tally: equal to a second read, kept by pickle
        self.assertEqual(t, next(runtape.read(path)))
        self.assertEqual(pickle.loads(pickle.dumps(t, pickle.HIGHEST_PROTOCOL)), t)
        extra = dict(t.extra)
        transform = t.transform
        numpy.testing.assert_array_equal(transform.origin, [5.0, 6.0, 7.0])
        # the mesh's x' axis lies along the problem's y
        numpy.testing.assert_array_equal(transform.rotation.dot([1.0, 0.0, 0.0]), [0.0, 1.0, 0.0])
        numpy.testing.assert_array_equal(transform.rotation.dot([0.0, 1.0, 0.0]), [-1.0, 0.0, 0.0])
        numpy.testing.assert_array_equal(extra.pop("transformation_matrix"), matrix)
        numpy.testing.assert_array_equal(extra.pop("dose_response_energy"), [0.01, 1.0, 10.0])
        numpy.testing.assert_array_equal(extra.pop("dose_response_value"), [2.0, 3.0, 4.0])
        numpy.testing.assert_array_equal(extra.pop("flagged_cells"), [10, 20])
        self.assertEqual(extra, {"tally_quantity": "flux", "tally_type": 4, "multiplicative_factor": 1.5,
                                 "dose_response_interpolation": 2})
        self.assertEqual(t.comment, runtape.DOSE_LINE)

    def test_tallies_selects_and_names_the_missing(self):
        cases = CASES[2][1] + CASES[4][1]
        path = self.runtape(cases)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            got = [t.number for t in runtape.read(path, tallies=[114, 24, 999])]
        self.assertEqual(got, [24, 114])
        with open(path, "rb") as f:
            from_object = list(runtape.read(f, tallies=[114]))
        self.assertTrue(same_bits(from_object[0].result, list(runtape.read(path, tallies=[114]))[0].result))
        self.assertEqual([str(w.message) for w in caught],
                         ['"%s": no tallies 999 in the file (asked for by tallies=)' % path])


    def test_a_stream_closed_early_lets_go_of_the_file(self):
        path = self.runtape(CASES[2][1])

        def mapped():
            with open("/proc/self/maps") as f:
                return sum(1 for line in f if line.rstrip().endswith(path))
        stream = runtape.read(path)
        first = next(stream)
        self.assertGreater(helpers.fds_on(path) + mapped(), 0)
        stream.close()
        self.assertEqual((helpers.fds_on(path), mapped()), (0, 0))
        self.assertEqual(first.number, 24)


class TestRefused(RuntapeCase):
    def test_files_that_are_not_run_tapes_of_mesh_tallies(self):
        import h5py
        text = self.write(TEXT_HEAD)
        other = os.path.join(self.tempdir(), "other.h5")
        with h5py.File(other, "w") as f:
            f["data"] = [1.0]
        empty_run = os.path.join(self.tempdir(), "empty.h5")
        with h5py.File(empty_run, "w") as f:
            f.create_group("config_control")
            f.create_group("results")
        broken = self.runtape([tally_case(14, e=(0.0, 1.0, 2.0))])
        with h5py.File(broken, "a") as f:
            del f["results/mesh_tally/mesh_tally_14/grid_x"]
            f["results/mesh_tally/mesh_tally_14/grid_x"] = [0.0, 1.0, 2.0, 3.0]
        for path, message in ((text, "not an HDF5 file"), (other, "no /results/mesh_tally group"),
                              (broken, "mesh_tally_14: mean has the spatial shape (k, j, i) = (1, 3, 2)")):
            with self.assertRaises(mesh.FormatError) as raised:
                list(runtape.read(path))
            self.assertIn(message, str(raised.exception))
            self.assertIn(path, str(raised.exception))
        self.assertEqual(list(runtape.read(empty_run)), [])
        with self.assertRaises(OSError):
            list(runtape.read(os.path.join(self.tempdir(), "missing.h5")))


class TestSignature(helpers.TempDirMixin, unittest.TestCase):
    """Telling an HDF5 file by its first bytes needs no h5py (both interpreters)."""

    def setUp(self):
        if runtape is None:
            self.skipTest("the module does not load")

    def test_signature_at_zero_or_after_a_user_block(self):
        sig = runtape.SIGNATURE
        for data, offset in ((sig + b"\0" * 100, 0), (b"\0" * 512 + sig, 512), (b"x" * 1024 + sig + b"\0", 1024),
                             (b"\0" * 4096 + sig, 4096), (b"\0" * 700 + sig, None), (sig[:7], None),
                             (b"mcnp   version 6\n", None)):
            self.assertEqual(runtape.signature_offset_in(data), offset, data[:12])
            path = self.write(data)
            self.assertEqual(runtape.signature_offset(path), offset)
            with open(path, "rb") as f:
                f.seek(3)
                self.assertEqual(runtape.is_hdf5(f), offset is not None)
                self.assertEqual(f.tell(), 3)

    def test_the_hook_takes_hdf5_files_only(self):
        text = self.write("mcnp   version 6\n")
        self.assertIsNone(runtape.read_if_runtape(text))
        self.assertIsNone(runtape.read_if_runtape(os.path.join(self.tempdir(), "missing")))
        tape = self.write(b"\0" * 512 + runtape.SIGNATURE + b"\0" * 100)
        if runtape.available():
            self.assertTrue(hasattr(runtape.read_if_runtape(tape), "__next__"))
        else:
            with self.assertRaises(ImportError) as raised:
                runtape.read_if_runtape(tape)
            self.assertEqual(str(raised.exception), runtape.NEEDS)

    @unittest.skipUnless(sys.version_info[0] == 2, "Python 2 only")
    def test_python2_says_what_reading_needs(self):
        with self.assertRaises(ImportError) as raised:
            runtape.read("runtpe.h5")
        self.assertEqual(str(raised.exception), runtape.NEEDS)
        self.assertFalse(runtape.available())
        if mesh is not None:
            # mesh.read tells a run tape by its signature and says the same
            tape = self.write(runtape.SIGNATURE + b"\0" * 100)
            with self.assertRaises(ImportError) as raised:
                mesh.read(tape)
            self.assertEqual(str(raised.exception), runtape.NEEDS)


class TestScientificColumns(helpers.TempDirMixin, unittest.TestCase):
    """MCNP 6.3's out=colsci and out=cfsci print the coordinate columns in
    scientific notation; mesh.read gives the same tally as from out=col/cf."""

    def setUp(self):
        if mesh is None or not helpers.has_numpy():
            self.skipTest("needs the mesh module and numpy")

    def test_colsci_and_cfsci_read_as_col_and_cf(self):
        x, y, z = (0.0, 2.0, 4.0), (-1.0, 1.0), (0.0, 5.0, 10.0)
        head = ("mcnp6   version 6.3.0     ld=06/30/22  probid =  01/05/27 03:10:11\n title\n"
                " Number of histories used for normalizing tallies =        100000.00\n\n"
                " Mesh Tally Number        14\n neutron  mesh tally.\n\n Tally bin boundaries:\n"
                "    X direction:      0.00      2.00      4.00\n    Y direction:     -1.00      1.00\n"
                "    Z direction:      0.00      5.00     10.00\n"
                "    Energy bin boundaries: 0.00E+00 1.00E+00 2.00E+01\n\n")
        files = {}
        for name, coordinate, volume in (("col", "%10.3f", False), ("colsci", " %.5E", False),
                                         ("cf", "%10.3f", True), ("cfsci", " %.5E", True)):
            rows = ["   Energy         X         Y         Z     Result     Rel Error"
                    + ("     Volume    Rslt * Vol" if volume else "")]
            n = 0
            for e in ("  1.000E+00", "  2.000E+01", "    Total   "):
                for cx in _centres(x):
                    for cy in _centres(y):
                        for cz in _centres(z):
                            n += 1
                            rows.append(e + "".join(coordinate % v for v in (cx, cy, cz))
                                        + " %.5E %.5E" % (n * 1.5, n / 100.0)
                                        + (" %.5E %.5E" % (20.0, n * 30.0) if volume else ""))
            files[name] = list(mesh.read(self.write(head + "\n".join(rows) + "\n\n")))
        for sci, plain in (("colsci", "col"), ("cfsci", "cf")):
            a, b = files[sci][0], files[plain][0]
            for name in ("result", "error", "volume"):
                va, vb = getattr(a, name), getattr(b, name)
                self.assertEqual(va is None, vb is None)
                if va is not None:
                    self.assertTrue(same_bits(va, vb), "%s %s" % (sci, name))
            self.assertEqual(a.layout, b.layout)
            self.assertEqual(a.result.shape, (3, 1, 2, 1, 2))
            self.assertEqual(a.result[2, 0, 1, 0, 1], 12 * 1.5)  # the 12th row: Total, i=1, k=1


if __name__ == "__main__":
    unittest.main()
