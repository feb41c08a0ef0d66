"""A short, seeded run of the differential mutation fuzzer (fuzz/mutate.py).

Mutants of the real corpus and of generated files are read under both
line-source backends and, when it is built, under the other interpreter; the
outcomes must agree, the file must be closed after every read, and no read
may end cleanly and without a FormatWarning with fewer tallies than the
fuzzer counts in the file itself. `make fuzz-mutants` runs the same fuzzer
much longer under both interpreters (and `make fuzz` with the libFuzzer
targets).
"""
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "fuzz"))

import mutate  # noqa: E402
from kuvo_splitters.meshtal import meshtal  # noqa: E402

COUNT = int(os.environ.get("MESHTAL_MUTANTS", "300"))
SEED = 20 + sys.version_info[0]


class MutationFuzzTest(unittest.TestCase):
    def test_mutants_read_alike_under_both_backends_and_interpreters(self):
        save = tempfile.mkdtemp(prefix="meshtal-mismatch-")
        summary = mutate.run(seed=SEED, count=COUNT, save=save, quiet=True)
        self.assertEqual(summary["tried"], COUNT)
        report = "\n".join("%s %s: %s (saved %s)" % (f["base"], " ".join(f["ops"]), "; ".join(f["found"]), f["saved"])
                           for f in summary["failures"][:10])
        self.assertEqual(summary["failures"], [], "%d of %d mutants disagree:\n%s"
                         % (len(summary["failures"]), COUNT, report))
        os.rmdir(save)
        # The mutants must reach both ends of the reader: records and errors.
        self.assertGreater(summary["errors_seen"].get("records", 0), 0)
        self.assertGreater(sum(v for k, v in summary["errors_seen"].items() if k != "records"), 0)

    def test_other_interpreter_takes_part(self):
        other = mutate.default_other()
        if not (mutate.other_built(other, mutate.package_root()) or mutate.other_built(other, ROOT)):
            self.skipTest("the module is not built for %s" % (other or "the other interpreter"))
        summary = mutate.run(seed=SEED + 7, count=5, save=None, quiet=True)
        self.assertEqual(summary["other"], other)
        self.assertGreater(summary["compared_across"], 0)


class BackendRegressionTest(unittest.TestCase):
    """Files the fuzzer found read differently by the two backends, cut down."""

    # A value block in the cell-under-voxel layout, then the next tally: both
    # backends pass the whole tally over (a block reader called from Python
    # code would read it as a column block, since it never looks ahead).
    CUV = (mutate.meshgen.run_header(6).replace(b"\n\n", b"\n") +
           b" Mesh Tally Number       604\n neutron  mesh tally.\n\n Tally bin boundaries:\n"
           b"    Energy bin boundaries: 0.00E+00 1.00E+36\n"
           b"Void_Record=off\n"
           b"Number_of_material_cells_per_voxel (loop x,y,z)\n     1\n\n"
           b"         Cell         Mat        Density     Volume       X         Y         Z     Result     Rel Error\n"
           b"           11           1 1.00000E-01 3.28619E+01    -8.000    -8.000    -8.000 1.78788E-03 7.15132E-03\n"
           b"\n" + mutate.meshgen.tally(14))

    def test_passed_over_layout_reads_alike_on_both_backends(self):
        fd, path = tempfile.mkstemp(prefix="meshtal-cuv-")
        with os.fdopen(fd, "wb") as f:
            f.write(self.CUV)
        try:
            native = mutate.read_outcome(meshtal, path, "native", data=self.CUV)
            portable = mutate.read_outcome(meshtal, path, "portable", data=self.CUV)
        finally:
            os.remove(path)
        self.assertEqual(mutate.disagreements({"native": native, "portable": portable}, None, False), [])


class FuzzerSelfTest(unittest.TestCase):
    """The comparison must see a difference when there is one."""

    def setUp(self):
        fd, self.path = tempfile.mkstemp(prefix="meshtal-fuzz-")
        self.data = mutate.meshgen.run_header(5) + mutate.meshgen.tally(14) + mutate.meshgen.tally(24)
        with os.fdopen(fd, "wb") as f:
            f.write(self.data)

    def tearDown(self):
        os.remove(self.path)

    def test_a_backend_that_drops_a_row_is_reported(self):
        good = meshtal._read_tally_vals

        def drops_last_row(fi, l1, storevalues=True):
            h, val = good(fi, l1, storevalues)
            return h, val[:-1]

        native = mutate.read_outcome(meshtal, self.path, "native", data=self.data)
        meshtal._read_tally_vals = drops_last_row
        try:
            portable = mutate.read_outcome(meshtal, self.path, "portable", data=self.data)
        finally:
            meshtal._read_tally_vals = good
        self.assertIs(meshtal._read_tally_vals, good)
        self.assertEqual(len(native["records"]), 2)
        found = mutate.disagreements({"native": native, "portable": portable}, None, False)
        self.assertEqual(len(found), 1, found)
        self.assertIn("different records", found[0])

    def test_a_tally_lost_without_a_word_is_reported(self):
        good = meshtal._read_tally_vals

        def passes_over_24(fi, l1, storevalues=True):
            h, val = good(fi, l1, storevalues)
            return (None, val) if len(val) and val[0] == (0.01, 0.001) else (h, val)

        data = mutate.meshgen.run_header(5) + mutate.meshgen.tally(14) + mutate.meshgen.tally(24)
        self.assertEqual(mutate.expected_tallies(data), 2)
        self.assertEqual(mutate.expected_tallies(data, 24), 1)
        self.assertEqual(mutate.expected_tallies(data, [4, 24]), 1)
        honest = mutate.read_outcome(meshtal, self.path, "native", data=self.data)
        self.assertIsNone(mutate.quiet_loss(honest, self.data, 0))
        lossy = dict(honest, records=honest["records"][:1])
        self.assertIn("after 1 of 2 tallies", mutate.quiet_loss(lossy, self.data, 0))
        self.assertIsNone(mutate.quiet_loss(dict(lossy, warnings=["passed over"]), self.data, 0))
        self.assertIsNone(mutate.quiet_loss(dict(lossy, error=["ValueError", "x"]), self.data, 0))
        found = mutate.disagreements({"native": lossy, "portable": honest}, None, False, self.data, 0)
        self.assertTrue(any("native backend: ends cleanly" in f for f in found), found)

    def test_documented_layouts_are_not_counted(self):
        data = mutate.meshgen.run_header(5) + mutate.meshgen.unsupported_tally(9) + mutate.meshgen.tally(19)
        self.assertEqual(mutate.expected_tallies(data), 1)

    def test_an_open_descriptor_is_seen(self):
        with open(self.path) as f:
            self.assertEqual(mutate.open_descriptors_of(self.path), [f.fileno()])
        self.assertEqual(mutate.open_descriptors_of(self.path), [])

    def test_messages_of_both_interpreters_meet(self):
        try:
            float("1.0x")
        except ValueError as e:
            self.assertEqual(mutate.neutral_message(str(e)), "float(): 1.0x")
        try:
            nothing = None
            nothing[0]
        except TypeError as e:
            self.assertEqual(mutate.neutral_message(str(e)), "'NoneType' object is not subscriptable")

    def test_mutations_stay_within_bounds(self):
        import random
        rng = random.Random(5)
        seen = set()
        for _ in range(300):
            out, ops = mutate.mutate(rng, self.data)
            self.assertIsInstance(out, bytes)
            self.assertTrue(1 <= len(ops) <= 4)
            seen.update(op.split("@")[0] for op in ops)
        self.assertEqual(seen, set(["delete", "duplicate", "swap", "truncate", "flip", "blank", "long", "glue", "split"]))


if __name__ == "__main__":
    unittest.main()
