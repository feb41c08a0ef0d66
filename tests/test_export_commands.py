"""meshtal-vtk and meshtal-plot as a user runs them: installed once for the
whole run (tests/support/installed.py: under Python 3 a virtual environment
with the system's numpy, matplotlib, VTK and tqdm) and run from a directory
outside the source tree. Under Python 2.7 (no numpy here) only what needs no
numpy runs: the commands from the source tree with `python -m`, their --help
and a missing file.
"""
from __future__ import print_function

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import helpers  # noqa: E402
from test_export import (DEMO, TURN, TURN_BY_HAND, StandIn, available_compressors, check_vts,  # noqa: E402
                         check_written, load_vtk, matplotlib, moved, read_file, vtk)
import installed  # noqa: E402
from test_listing import child_env, run  # noqa: E402

PY3 = sys.version_info[0] >= 3
PLOT_SIZE = (640, 400)


def listing(d):
    return sorted(os.listdir(d)) if os.path.isdir(d) else None


class SourceTreeCommands(unittest.TestCase):
    """`python -m` from the source tree, under both interpreters."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="kuvo-cmd-")
        self.addCleanup(shutil.rmtree, self.work)
        self.env = child_env([helpers.ROOT])

    def command(self, name):
        return [sys.executable, "-m", "kuvo_splitters.meshtal.export." + name]

    def test_help(self):
        for name, prog in (("vtk_command", "meshtal-vtk"), ("plot_command", "meshtal-plot"),
                           ("csv_command", "meshtal-csv")):
            rc, out, err = run(self.command(name) + ["--help"], self.work, self.env)
            self.assertEqual((rc, err), (0, ""))
            self.assertTrue(out.startswith("usage: " + prog), out)

    def test_missing_file_is_a_usage_error(self):
        cases = [("vtk_command", ["nothere.meshtal"]),
                 ("plot_command", ["nothere.meshtal", "--tally", "14", "-o", "x.png"])]
        for name, args in cases:
            rc, out, err = run(self.command(name) + args, self.work, self.env)
            self.assertEqual((rc, out), (2, ""))
            self.assertIn("nothere.meshtal: no such file", err)
            self.assertEqual(listing(self.work), [])

    def test_bad_options(self):
        cases = [("plot_command", [DEMO, "-o", "x.png"]),                       # no --tally
                 ("plot_command", [DEMO, "--tally", "14", "--at", "1", "--index", "0", "-o", "x.png"]),
                 ("plot_command", [DEMO, "--tally", "14", "--size", "9x9", "-o", "x.png"]),
                 ("plot_command", [DEMO, "--tally", "14", "--at", "q=1", "-o", "x.png"]),
                 ("vtk_command", []),
                 ("vtk_command", [DEMO, "--segment-degrees", "1e-9"]),
                 ("vtk_command", [DEMO, "--segment-degrees", "400"]),
                 ("vtk_command", [DEMO, "--format", "legacy", "--compressor", "zlib"]),
                 ("vtk_command", [DEMO, "--format", "legacy", "--endian", "little"]),
                 ("vtk_command", [DEMO, "--level", "3"]),
                 ("vtk_command", [DEMO, "--compressor", "zlib", "--level", "12"]),
                 ("vtk_command", [DEMO, "--transform", "tr1 0 0 0 2 0 0"]),
                 ("vtk_command", [DEMO, "--scale", "nan"]),
                 ("csv_command", [DEMO, "--transform", "tr1 1 2 3 4 5"]),
                 ("csv_command", [])]
        for name, args in cases:
            rc, out, err = run(self.command(name) + args, self.work, self.env)
            if "--transform" in args and not helpers.has_numpy():
                # the TR card is read by the analysis package, which needs numpy
                self.assertEqual((rc, out), (1, ""), args)
                self.assertIn("error: --transform: numpy is needed", err)
            else:
                self.assertEqual((rc, out), (2, ""), args)
                self.assertIn("error:", err)
            self.assertNotIn("Traceback", err)
            self.assertEqual(listing(self.work), [])


@unittest.skipUnless(PY3, "the installed commands are tried under Python 3 (Python 2.7 here has no numpy)")
@unittest.skipUnless(helpers.has_numpy(), "needs numpy")
class InstalledCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bin = installed.installation().bin
        cls.dir = tempfile.mkdtemp(prefix="kuvo-export-commands-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, True)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="work-", dir=self.dir)
        self.addCleanup(shutil.rmtree, self.work)
        self.demo = os.path.join(self.work, "demo.meshtal")
        shutil.copy(DEMO, self.demo)
        self.other = os.path.join(self.work, "small.m")
        with open(self.other, "w") as f:
            f.write(helpers.meshtal(helpers.HEAD5, [helpers.cart_tally(34, e=(0.0, 1.0, 20.0)),
                                                    helpers.cyl_tally_v5(44)]))

    def run_cmd(self, name, args, cwd=None):
        return run([os.path.join(self.bin, name)] + args, cwd or self.work, child_env())

    def test_a_file_cut_inside_a_tally_fails_with_its_message(self):
        with open(self.demo, "rb") as f:
            text = f.read()
        with open(os.path.join(self.work, "cut.meshtal"), "wb") as f:
            f.write(text.rstrip()[:-4])
        before = listing(self.work)
        for name in ("meshtal-vtk", "meshtal-csv"):
            rc, out, err = self.run_cmd(name, ["demo.meshtal", "cut.meshtal", "-o", "out"])
            self.assertEqual((rc, out), (1, ""), name)
            self.assertIn('cut.meshtal", line', err)
            self.assertIn("ends inside", err)
            self.assertNotIn("Traceback", err)
            self.assertEqual(listing(self.work), before, name)

    def test_vtk_writes_one_file_per_tally_into_the_current_directory(self):
        rc, out, err = self.run_cmd("meshtal-vtk", ["demo.meshtal", "small.m"])
        self.assertEqual(rc, 0)
        # small.m's cylinder is MCNP5's, without VEC: theta 0 is a guess, and said so
        self.assertEqual(err, "meshtal-vtk: warning: tally 44: the file gives no VEC (MCNP5): theta = 0 is taken "
                              "along x, a guess: MCNP's default VEC 1 0 0 (an input's own VEC would not show in "
                              "the file)\n")
        names = ["demo.meshtal_14.vtr", "demo.meshtal_24.vts", "small.m_34.vtr", "small.m_44.vts"]
        self.assertEqual(out.split(), [os.path.join(".", n) for n in names])
        self.assertEqual(listing(self.work), sorted(["demo.meshtal", "small.m"] + names))
        if vtk is None:
            self.skipTest("no VTK to read the files back")
        for path in (self.demo, self.other):
            for t in read_file(path):
                written = os.path.join(self.work, "%s_%d.%s" % (os.path.basename(path), t.number,
                                                                "vtr" if t.geometry == "xyz" else "vts"))
                check_written(self, t, [written])

    def test_vtk_selected_tallies_into_a_directory(self):
        out_dir = os.path.join(self.work, "out", "vtk")
        rc, out, err = self.run_cmd("meshtal-vtk", [self.demo, "-o", out_dir, "--tally", "24"])
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out.split(), [os.path.join(out_dir, "demo.meshtal_24.vts")])
        self.assertEqual(listing(out_dir), ["demo.meshtal_24.vts"])
        if vtk is not None:
            self.assertEqual(load_vtk(os.path.join(out_dir, "demo.meshtal_24.vts")).GetNumberOfCells(), 2 * 36)

    def test_vtk_of_a_cuv_tally_writes_the_grid_and_the_cell_table(self):
        frag = os.path.join(helpers.CORPUS, "fragments", "meshtal__fmesh_604.msht")
        if not os.path.isfile(frag):
            self.skipTest(helpers.ABSENT % "fragments/meshtal__fmesh_604.msht")
        path = os.path.join(self.work, "cuv.m")
        with open(path, "wb") as f:
            f.write((helpers.HEAD6 + "\n").encode("ascii") + helpers.read_bytes(frag))
        rc, out, err = self.run_cmd("meshtal-vtk", ["cuv.m", "-o", "out"])
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out.split(), [os.path.join("out", "cuv.m_604.vtr"),
                                       os.path.join("out", "cuv.m_604_cells.vtu")])
        if vtk is not None:
            for name in out.split():
                self.assertGreater(load_vtk(os.path.join(self.work, name)).GetNumberOfPoints(), 0)

    def test_unknown_tally_writes_nothing(self):
        out_dir = os.path.join(self.work, "out")
        cases = [["meshtal-vtk", self.demo, "--tally", "99", "-o", out_dir],
                 ["meshtal-vtk", self.demo, "small.m", "--tally", "14", "-o", out_dir],   # small.m lacks 14
                 ["meshtal-plot", self.demo, "--tally", "99", "-o", os.path.join(self.work, "p.png")]]
        for args in cases:
            rc, out, err = self.run_cmd(args[0], args[1:])
            self.assertEqual((rc, out), (2, ""), args)
            self.assertIn("has no mesh tally", err)
            self.assertTrue(err.startswith(args[0] + ": error:"), err)
            self.assertEqual(listing(self.work), ["demo.meshtal", "small.m"])
        rc, out, err = self.run_cmd("meshtal-vtk", ["small.m", "--tally", "14"])
        self.assertIn("small.m has no mesh tally 14 (it has 34, 44)", err)

    def test_missing_file_writes_nothing(self):
        rc, out, err = self.run_cmd("meshtal-vtk", ["demo.meshtal", "gone.meshtal"])
        self.assertEqual((rc, out), (2, ""))
        self.assertIn("gone.meshtal: no such file", err)
        self.assertEqual(listing(self.work), ["demo.meshtal", "small.m"])

    def test_help(self):
        for name in ("meshtal-vtk", "meshtal-plot"):
            rc, out, err = self.run_cmd(name, ["--help"])
            self.assertEqual((rc, err), (0, ""))
            self.assertTrue(out.startswith("usage: " + name), out)

    def test_plot_writes_a_png_of_the_asked_size(self):
        if matplotlib is None:
            self.skipTest("no matplotlib")
        cases = [["--tally", "14"], ["--tally", "14", "--axis", "x", "--at", "15", "--error", "--linear"],
                 ["--tally", "24", "--axis", "t", "--index", "0", "--energy", "total"]]
        for i, args in enumerate(cases):
            png = os.path.join(self.work, "slice%d.png" % i)
            rc, out, err = self.run_cmd("meshtal-plot", ["demo.meshtal", "-o", png,
                                                         "--size", "%dx%d" % PLOT_SIZE] + args)
            self.assertEqual((rc, err), (0, ""), args)
            img = matplotlib.image.imread(png)
            self.assertEqual(img.shape[:2], (PLOT_SIZE[1], PLOT_SIZE[0]))

    def test_plot_position_outside_the_mesh(self):
        png = os.path.join(self.work, "p.png")
        for args in (["--axis", "z", "--at", "31"], ["--energy", "3"], ["--axis", "r"]):
            rc, out, err = self.run_cmd("meshtal-plot", ["demo.meshtal", "--tally", "14", "-o", png] + args)
            self.assertEqual((rc, out), (2, ""), args)
            self.assertIn("tally 14", err)
            self.assertFalse(os.path.exists(png))

    def test_progress_bar_only_on_a_terminal(self):
        rc, out, err = self.run_cmd("meshtal-vtk", ["demo.meshtal"])
        self.assertEqual((rc, err), (0, ""))   # a pipe: silent
        try:
            import pty  # noqa: F401
            import tqdm  # noqa: F401
        except ImportError:
            self.skipTest("no pty or tqdm")
        master, slave = os.openpty()
        proc = subprocess.Popen([os.path.join(self.bin, "meshtal-vtk"), "demo.meshtal", "-o", "tty"],
                                cwd=self.work, env=child_env(), stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        out = proc.communicate()[0]
        seen = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        os.close(master)
        self.assertEqual(proc.returncode, 0)
        self.assertIn(b"demo.meshtal:", seen)
        self.assertIn(b"100%", seen)
        self.assertEqual(len(out.split()), 2)

    # -- the options of meshtal-vtk and meshtal-csv

    def demo_tallies(self):
        return dict((t.number, t) for t in read_file(self.demo))

    def test_vtk_options_read_back(self):
        if vtk is None:
            self.skipTest("no VTK to read the files back")
        tallies = self.demo_tallies()
        t14 = tallies[14]
        everything = set((e, 0) for e in range(4))
        cases = [(["--energy", "0", "total", "--no-error", "--scale", "2.5"], dict(groups={(0, 0), (3, 0)},
                                                                                  scale=2.5, errors=False)),
                 (["--by-value", "--energy", "0.5"], dict(groups={(1, 0)})),
                 (["--total", "--endian", "big"], dict(groups={(3, 0)})),
                 (["--format", "legacy"], dict(groups=everything, legacy=True))]
        cases += [(["--compressor", c, "--level", "1"], dict(groups=everything)) for c in available_compressors()[1:]]
        for k, (args, expect) in enumerate(cases):
            out_dir = os.path.join(self.work, "o%d" % k)
            rc, out, err = self.run_cmd("meshtal-vtk", ["demo.meshtal", "--tally", "14", "-o", out_dir] + args)
            self.assertEqual((rc, err), (0, ""), args)
            (path,) = out.split()
            check_written(self, t14, [path], **expect)
        # a transform moves the cylinder: its points and origin, axis and vec
        rc, out, err = self.run_cmd("meshtal-vtk", ["demo.meshtal", "--tally", "24", "-o", "tr", "--transform", TURN])
        self.assertEqual((rc, err), (0, ""))
        check_vts(self, moved(tallies[24], TURN_BY_HAND), os.path.join(self.work, out.split()[0]))
        rc, out, err = self.run_cmd("meshtal-vtk", ["demo.meshtal", "--tally", "14", "-o", "tr", "--transform", TURN,
                                                    "--points"])
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out.split(), [os.path.join("tr", "demo.meshtal_14.vts"),
                                       os.path.join("tr", "demo.meshtal_14_points.vtp")])
        for name in out.split():
            self.assertGreater(load_vtk(os.path.join(self.work, name)).GetNumberOfPoints(), 0)

    def test_csv_values_bit_for_bit(self):
        import csv
        rc, out, err = self.run_cmd("meshtal-csv", ["demo.meshtal", "small.m", "-o", "tables"])
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.split(), [os.path.join("tables", "demo.meshtal_14.csv"),
                                       os.path.join("tables", "demo.meshtal_24.csv"),
                                       os.path.join("tables", "small.m_34.csv"),
                                       os.path.join("tables", "small.m_44.csv")])
        for path, n in ((self.demo, 14), (self.demo, 24), (self.other, 34)):
            t = dict((x.number, x) for x in read_file(path))[n]
            with open(os.path.join(self.work, "tables", "%s_%d.csv" % (os.path.basename(path), n))) as f:
                rows = list(csv.reader(f))
            col = dict((name, k) for k, name in enumerate(rows[0]))
            ne, nt = t.result.shape[:2]
            self.assertEqual(len(rows) - 1, t.result.size)
            got = [float(r[col["result"]]) for r in rows[1:]]
            self.assertEqual(got, [float(v) for v in t.result.ravel()])
            self.assertEqual([float(r[col["error"]]) for r in rows[1:]], [float(v) for v in t.error.ravel()])

    def test_outputs_all_or_nothing_and_usage_errors(self):
        os.makedirs(os.path.join(self.work, "taken", "demo.meshtal_24.vts"))
        os.mkdir(os.path.join(self.work, "pics"))
        cases = [("meshtal-vtk", ["demo.meshtal", "small.m", "-o", "taken"], "taken/demo.meshtal_24.vts: is a directory"),
                 ("meshtal-vtk", ["demo.meshtal", "--energy", "9", "-o", "new/deep"],
                  "tally 14 has energy bins 0..2, not 9"),
                 ("meshtal-vtk", ["demo.meshtal", "--by-value", "--energy", "50"], "lies outside"),
                 ("meshtal-csv", ["demo.meshtal", "--time", "1"], "time bins 0..0, not 1"),
                 ("meshtal-plot", ["demo.meshtal", "--tally", "14", "-o", "pics"], "pics: is a directory"),
                 ("meshtal-plot", ["demo.meshtal", "--tally", "14", "-o", ""], "no file name given"),
                 ("meshtal-plot", ["demo.meshtal", "--tally", "14", "-o", "x.foo"], "cannot write .foo pictures"),
                 ("meshtal-plot", ["demo.meshtal", "--tally", "14", "-o", "noext"], "name the picture's format"),
                 ("meshtal-plot", ["demo.meshtal", "--tally", "14", "--index", "4", "-o", "p.png"], "not 4"),
                 ("meshtal-plot", ["demo.meshtal", "--tally", "14", "--energy", "3", "-o", "p.png"], "0..2, not 3")]
        before = listing(self.work)
        for name, args, words in cases:
            rc, out, err = self.run_cmd(name, args)
            self.assertEqual((rc, out), (2, ""), args)
            self.assertIn(words, err)
            self.assertNotIn(".part", err)
            self.assertEqual(listing(self.work), before, args)
            self.assertEqual(listing(os.path.join(self.work, "taken")), ["demo.meshtal_24.vts"])

    def test_plot_writes_the_format_its_name_says(self):
        if matplotlib is None:
            self.skipTest("no matplotlib")
        magic = [("p.png", b"\x89PNG"), ("p.jpg", b"\xff\xd8\xff"), ("p.pdf", b"%PDF"), ("p.svg", b"<?xml")]
        for name, start in magic:
            rc, out, err = self.run_cmd("meshtal-plot", ["demo.meshtal", "--tally", "14", "-o", name])
            self.assertEqual((rc, err), (0, ""))
            self.assertTrue(helpers.read_bytes(os.path.join(self.work, name)).startswith(start), name)

    def test_plot_profile_and_spectrum(self):
        if matplotlib is None:
            self.skipTest("no matplotlib")
        cases = [["--tally", "14", "--profile", "x", "--at", "y=0", "--index", "z=1"],
                 ["--tally", "24", "--profile", "r", "--linear"],
                 ["--tally", "14", "--spectrum", "--at", "x=5", "--at", "y=0", "--at", "z=20"],
                 ["--tally", "14", "--by-value", "--energy", "0.5", "--axis", "y"]]
        for k, args in enumerate(cases):
            png = os.path.join(self.work, "line%d.png" % k)
            rc, out, err = self.run_cmd("meshtal-plot", ["demo.meshtal", "-o", png, "--size", "480x360"] + args)
            self.assertEqual((rc, err), (0, ""), args)
            self.assertEqual(matplotlib.image.imread(png).shape[:2], (360, 480))
        rc, out, err = self.run_cmd("meshtal-plot", ["demo.meshtal", "--tally", "14", "--spectrum", "--at", "x=5",
                                                     "-o", "s.png"])
        self.assertEqual(rc, 2)
        self.assertIn("give the voxel's y, z too", err)

    def test_ctrl_c_at_any_moment(self):
        # Ctrl-C at moments from the start to the end of a run of meshtal-vtk:
        # the command ends with 130 (or, before Python has set its own
        # handler, by the signal itself, which a shell shows as 130), leaves
        # no file at all, never says "numpy is needed"; once it has given
        # its files their names it finishes with 0.
        import signal
        import time
        sys.path.insert(0, os.path.join(helpers.ROOT, "bench"))
        try:
            import generate
        finally:
            sys.path.pop(0)
        big = os.path.join(self.work, "big.meshtal")
        generate.generate(big, rows=300000)
        command = [os.path.join(self.bin, "meshtal-vtk"), big, "-o", "cut"]
        seen = set()
        for delay in (0.0, 0.02, 0.05, 0.08, 0.1, 0.13, 0.16, 0.2, 0.25, 0.3, 0.4, 0.6, 1.0):
            for extra in ([], ["--compressor", "zlib"]):
                shutil.rmtree(os.path.join(self.work, "cut"), True)
                proc = subprocess.Popen(command + extra, cwd=self.work, env=child_env(), stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                time.sleep(delay)
                proc.send_signal(signal.SIGINT)
                out, err = proc.communicate()
                err = err.decode("utf-8", "replace")
                left = listing(os.path.join(self.work, "cut"))
                label = "SIGINT after %.2f s %s: rc %s, %s" % (delay, extra, proc.returncode, err[-200:])
                if proc.returncode == 1 and "kuvo_splitters" not in err and err.endswith("KeyboardInterrupt\n"):
                    # Python itself was still starting (site, the console script's
                    # own imports): it exits with 1 there, before any of our code runs
                    continue
                self.assertIn(proc.returncode, (0, 130, -signal.SIGINT), label)
                self.assertNotIn("numpy is needed", err, label)
                if proc.returncode == 0:
                    self.assertEqual(len(left), 4, label)
                else:
                    self.assertIn(left, (None, []), label)
                if proc.returncode == 130:
                    self.assertTrue(err.endswith("meshtal-vtk: interrupted\n"), label)
                seen.add(proc.returncode)
        self.assertIn(130, seen)
        shutil.rmtree(os.path.join(self.work, "cut"), True)
        self.assertEqual(listing(self.work), ["big.meshtal", "big.meshtal.json", "demo.meshtal", "small.m"])


@unittest.skipUnless(helpers.has_numpy(), "needs numpy")
class PlotOfListAxes(unittest.TestCase):
    """meshtal-plot --energy takes a label where the energy axis is a list
    (a derived code's nuclides): run in this process on a plain object, as the
    reader of such files is not needed for it."""

    def test_energy_label(self):
        if matplotlib is None:
            self.skipTest("no matplotlib")
        from kuvo_splitters.meshtal.export import commands, source
        t = StandIn("xyz", shape=(3, 2, 2), e=(0.0, 1.0, 2.0, 3.0), totals="e")
        del t.edges["e"]
        t.kinds = {"e": "nuclide", "T": "time"}
        t.labels = {"e": ("26059.002", "27060.003", "24051.001", "total")}
        work = tempfile.mkdtemp(prefix="kuvo-labels-")
        self.addCleanup(shutil.rmtree, work)
        fake = os.path.join(work, "derived.m")
        with open(fake, "w") as f:
            f.write("placeholder\n")
        real = source.read_tallies
        source.read_tallies = lambda path, tallies=None: iter([t])
        saved_err, saved_out = sys.stderr, sys.stdout
        try:
            sys.stderr, sys.stdout = helpers_stream(), helpers_stream()
            png = os.path.join(work, "n.png")
            self.assertEqual(commands.plot_main([fake, "--tally", "14", "--energy", "27060.003", "--axis", "z",
                                                 "-o", png]), 0)
            self.assertTrue(os.path.exists(png))
            self.assertEqual(commands.plot_main([fake, "--tally", "14", "--energy", "99999.1", "-o", png]), 2)
            self.assertIn("nuclide bin '99999.1': expected 'total', a bin number from 0 or one of 26059.002",
                          sys.stderr.getvalue())
            self.assertEqual(commands.plot_main([fake, "--tally", "14", "--energy", "1", "--axis", "z",
                                                 "-o", png]), 0)
        finally:
            source.read_tallies = real
            sys.stderr, sys.stdout = saved_err, saved_out


@unittest.skipUnless(helpers.has_numpy(), "needs numpy")
class InProcessCommands(unittest.TestCase):
    """The commands' main functions called in this process, on real files."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="kuvo-inproc-")
        self.addCleanup(shutil.rmtree, self.work)

    def call(self, main, args):
        saved = sys.stderr, sys.stdout
        try:
            sys.stderr, sys.stdout = helpers_stream(), helpers_stream()
            status = main(args)
            return status, sys.stdout.getvalue(), sys.stderr.getvalue()
        finally:
            sys.stderr, sys.stdout = saved

    def test_compressed_inputs_name_their_outputs_without_the_suffix(self):
        import gzip
        from kuvo_splitters.meshtal.export import commands
        packed = os.path.join(self.work, "demo.meshtal.gz")
        with open(DEMO, "rb") as f, gzip.open(packed, "wb") as g:
            g.write(f.read())
        out = os.path.join(self.work, "out")
        for main, names in ((commands.vtk_main, ["demo.meshtal_14.vtr", "demo.meshtal_24.vts"]),
                            (commands.csv_main, ["demo.meshtal_14.csv", "demo.meshtal_24.csv"])):
            status, _, err = self.call(main, [packed, "-o", out])
            self.assertEqual(status, 0, err)
            for name in names:
                self.assertIn(name, listing(out))
        shutil.copy(DEMO, self.work)
        status, _, err = self.call(commands.vtk_main, [packed, os.path.join(self.work, "demo.meshtal"),
                                                       "-o", os.path.join(self.work, "two")])
        self.assertEqual(status, 2)
        self.assertIn("demo.meshtal", err)

    def test_csv_of_a_cuv_tally_is_refused(self):
        from kuvo_splitters.meshtal.export import commands
        cuv = os.path.join(helpers.CORPUS, "F4Enix__meshtal_cuv")
        if not os.path.exists(cuv):
            self.skipTest("no corpus")
        status, out, err = self.call(commands.csv_main, [cuv, "-o", self.work])
        self.assertEqual((status, out), (2, ""))
        self.assertIn("tally 44 is a cell-under-voxel (cuv) tally", err)
        self.assertEqual(listing(self.work), [])

    def test_plot_positions_of_a_cylinder_in_world_coordinates(self):
        if matplotlib is None:
            self.skipTest("no matplotlib")
        from kuvo_splitters.meshtal.export import commands
        png = os.path.join(self.work, "c.png")
        # tally 24's origin is at z = -10, its mesh z runs 0..20: the pictures show -10..10
        status, _, err = self.call(commands.plot_main, [DEMO, "--tally", "24", "--axis", "z", "--at", "5",
                                                        "-o", png])
        self.assertEqual(status, 0, err)
        status, _, err = self.call(commands.plot_main, [DEMO, "--tally", "24", "--axis", "z", "--at", "15",
                                                        "-o", png])
        self.assertEqual(status, 2)
        self.assertIn("z = 15 cm lies outside the mesh, which spans -10..10", err)


@unittest.skipUnless(helpers.has_numpy() and hasattr(os, "kill"), "needs numpy and signals")
class SwallowedInterrupt(unittest.TestCase):
    """A Ctrl-C whose KeyboardInterrupt a callback swallowed (Python only
    prints those) is still an interrupt: the command ends with 130 and no
    file takes its name, rather than 130 with every file written."""

    def test_no_file_named_after_a_swallowed_interrupt(self):
        import signal
        import time
        from kuvo_splitters.meshtal.export import commands
        work = tempfile.mkdtemp(prefix="kuvo-swallowed-")
        self.addCleanup(shutil.rmtree, work)
        real = commands._each_tally

        def each_tally_then_swallow(*args):
            real(*args)
            try:
                os.kill(os.getpid(), signal.SIGINT)
                time.sleep(1.0)    # the handler's KeyboardInterrupt comes here
            except KeyboardInterrupt:
                pass

        commands._each_tally = each_tally_then_swallow
        saved = sys.stderr, sys.stdout
        try:
            sys.stderr, sys.stdout = helpers_stream(), helpers_stream()
            status = commands.vtk_main([DEMO, "-o", os.path.join(work, "out")])
            err = sys.stderr.getvalue()
        finally:
            commands._each_tally = real
            sys.stderr, sys.stdout = saved
        self.assertEqual(status, 130, err)
        self.assertTrue(err.endswith("meshtal-vtk: interrupted\n"), err)
        self.assertIn(listing(os.path.join(work, "out")), (None, []))


def helpers_stream():
    if PY3:
        from io import StringIO
    else:
        from StringIO import StringIO  # takes the str the commands write
    return StringIO()


if __name__ == "__main__":
    unittest.main()
