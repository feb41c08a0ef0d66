"""meshtal-vtk and meshtal-plot as a user runs them: installed by
`pip install .` into a fresh virtual environment (Python 3, Debian's venv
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
from test_export import DEMO, check_written, load_vtk, matplotlib, read_file, vtk  # noqa: E402
from test_install import copy_source, check_call  # noqa: E402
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
        for name, prog in (("vtk_command", "meshtal-vtk"), ("plot_command", "meshtal-plot")):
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
                 ("plot_command", [DEMO, "--tally", "14", "--energy", "high", "-o", "x.png"]),
                 ("vtk_command", [])]
        for name, args in cases:
            rc, out, err = run(self.command(name) + args, self.work, self.env)
            self.assertEqual((rc, out), (2, ""), args)
            self.assertIn("error:", err)
            self.assertEqual(listing(self.work), [])


@unittest.skipUnless(PY3, "the installed commands are tried under Python 3 (Python 2.7 here has no numpy)")
@unittest.skipUnless(helpers.has_numpy(), "needs numpy")
class InstalledCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kuvo-export-install-")
        src = os.path.join(cls.dir, "src")
        os.mkdir(src)
        copy_source(src)
        venv = os.path.join(cls.dir, "venv")
        env = child_env()
        env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
        made = subprocess.call([sys.executable, "-m", "venv", "--system-site-packages", venv],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        cls.bin = os.path.join(venv, "bin")
        python = os.path.join(cls.bin, "python")
        if made != 0 or subprocess.call([python, "-m", "pip", "--version"], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE) != 0:
            shutil.rmtree(cls.dir)
            raise unittest.SkipTest("no venv with pip for %s" % sys.executable)
        check_call([python, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-index", "--no-cache-dir",
                    src], env, cls.dir)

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

    def test_vtk_writes_one_file_per_tally_into_the_current_directory(self):
        rc, out, err = self.run_cmd("meshtal-vtk", ["demo.meshtal", "small.m"])
        self.assertEqual((rc, err), (0, ""))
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
            self.skipTest("no corpus fragments")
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
                 ["--tally", "24", "--axis", "t", "--index", "1", "--energy", "total"]]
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


if __name__ == "__main__":
    unittest.main()
