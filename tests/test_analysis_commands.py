"""meshtal-merge, meshtal-stats, meshtal-point, meshtal-split and meshtal-ww as a
user
runs them: installed once for the whole run (tests/support/installed.py: a
virtual environment under Python 3, a --prefix directory under Python 2.7,
where the commands run without PYTHONPATH naming it) and run from a
directory outside the source tree."""
from __future__ import division, print_function

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import helpers  # noqa: E402
import installed  # noqa: E402
from test_listing import child_env, run  # noqa: E402

HAS_NUMPY = helpers.has_numpy()
if HAS_NUMPY:
    import numpy
    from kuvo_splitters.meshtal import analysis, mesh

PY3 = sys.version_info[0] >= 3


def listing(d):
    return sorted(os.listdir(d)) if os.path.isdir(d) else None


def run_tally(number, nps, values, errors, **kw):
    """A 2 x 1 x 2 tally with two energy groups and their Total."""
    shape = (3, 1, 2, 1, 2)
    args = dict(number=number, particle="neutron", geometry="xyz", nps=nps, probid="mcnp   version 6   probid",
                title=" a problem", edges={"x": [0.0, 1.0, 2.0], "y": [0.0, 4.0], "z": [-1.0, 0.0, 1.0],
                                           "e": [0.0, 1.0, 20.0]},
                totals="e", result=numpy.reshape(values, shape), error=numpy.reshape(errors, shape))
    args.update(kw)
    return mesh.Tally(**args)


@unittest.skipUnless(HAS_NUMPY, "needs numpy")
class InstalledAnalysisCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        inst = installed.installation()
        cls.bin = inst.bin
        # the commands find a --prefix install by themselves (Python 2.7)
        cls.pythonpath = []
        cls.dir = tempfile.mkdtemp(prefix="kuvo-analysis-commands-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, True)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="work-", dir=self.dir)
        self.addCleanup(shutil.rmtree, self.work)
        rng = numpy.random.RandomState(5)
        self.runs = []
        for k, nps in enumerate((1000, 3000, 250)):
            values = rng.uniform(0.5, 2.0, 12)
            errors = rng.uniform(0.01, 0.3, 12)
            values[0] = errors[0] = 0.0
            t14 = run_tally(14, nps, values, errors, comment="run %d" % k)
            cyl = mesh.Tally(number=24, particle="photon", geometry="rzt", nps=nps, probid=t14.probid,
                             title=t14.title, edges={"r": [0.0, 1.0, 2.0], "z": [0.0, 3.0], "t": [0.0, 0.5, 1.0],
                                                     "e": [0.0, 100.0]},
                             origin=[0.0, 0.0, -1.0], axis=[0.0, 0.0, 1.0], vec=[1.0, 0.0, 0.0],
                             result=values[:4].reshape(1, 1, 2, 1, 2) * 2,
                             error=errors[:4].reshape(1, 1, 2, 1, 2), volume=numpy.ones((2, 1, 2)), layout="cf")
            path = os.path.join(self.work, "run%d.meshtal" % k)
            analysis.write(path, [t14, cyl], exact=True)
            self.runs.append(path)

    def cmd(self, name, args):
        return run([os.path.join(self.bin, name)] + args, self.work, child_env(self.pythonpath))

    def test_help(self):
        for name in ("meshtal-merge", "meshtal-stats", "meshtal-point", "meshtal-split", "meshtal-ww"):
            rc, out, err = self.cmd(name, ["--help"])
            self.assertEqual((rc, err), (0, ""), name)
            self.assertTrue(out.startswith("usage: " + name), out)

    def test_merge(self):
        rc, out, err = self.cmd("meshtal-merge", self.runs + ["-o", "merged.meshtal", "--exact"])
        self.assertEqual((rc, out, err), (0, "merged.meshtal\n", ""))
        got = list(mesh.read(os.path.join(self.work, "merged.meshtal")))
        per_run = [list(mesh.read(p)) for p in self.runs]
        want = [analysis.merge(r[k] for r in per_run) for k in range(2)]
        self.assertEqual(got, want)
        self.assertEqual(got[0].nps, 4250)
        # another title: merged, with a warning
        retitled = os.path.join(self.work, "retitled.meshtal")
        analysis.write(retitled, list(mesh.read(self.runs[1])), exact=True, title=" another problem")
        rc, out, err = self.cmd("meshtal-merge", self.runs[:1] + [retitled, "-o", "m2.meshtal"])
        self.assertEqual(rc, 0)
        self.assertIn("meshtal-merge: warning: %s has the title 'another problem'" % retitled, err)
        # MCNP's widths, one tally
        rc, out, err = self.cmd("meshtal-merge", self.runs + ["-o", "m14.meshtal", "--tally", "14"])
        self.assertEqual((rc, err), (0, ""))
        short = list(mesh.read(os.path.join(self.work, "m14.meshtal")))
        self.assertEqual([t.number for t in short], [14])
        numpy.testing.assert_allclose(short[0].result, want[0].result, rtol=5e-6)

    def test_merge_refusals_leave_nothing(self):
        other = os.path.join(self.work, "other.meshtal")
        t = list(mesh.read(self.runs[0]))[0]
        analysis.write(other, analysis.arithmetic._derived(t, edges=dict(t.edges, z=numpy.array([-1.0, 0.0, 2.0]))))
        garbage = os.path.join(self.work, "garbage.meshtal")
        with open(garbage, "w") as f:
            f.write("not a meshtal file\n")
        before = listing(self.work)
        out_file = ["-o", "merged.meshtal"]
        cases = [(self.runs[:1] + [other] + out_file, 2, "not runs of one problem"),
                 (self.runs[:1] + [other, "--tally", "24"] + out_file, 2, "has no mesh tally 24"),
                 (self.runs + ["--tally", "99"] + out_file, 2, "has no mesh tally 99"),
                 (self.runs + ["nothere.meshtal"] + out_file, 2, "nothere.meshtal: no such file"),
                 (self.runs[:1] + [garbage] + out_file, 1, "garbage.meshtal"),
                 (self.runs, 2, "-o")]
        for args, status, message in cases:
            rc, out, err = self.cmd("meshtal-merge", args)
            self.assertEqual((rc, out), (status, ""), (args, err))
            self.assertIn(message, err)
            self.assertEqual(listing(self.work), before)

    def test_stats(self):
        rc, out, err = self.cmd("meshtal-stats", [self.runs[0], "--tally", "14"])
        self.assertEqual((rc, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(lines[0].split()[:6], ["file", "tally", "particle", "energy", "time", "voxels"])
        self.assertEqual(len(lines), 1 + 3)
        t = list(mesh.read(self.runs[0]))[0]
        rows = analysis.stats(t)
        for line, row in zip(lines[1:], rows):
            cells = line.split()
            self.assertEqual(cells[:4], [self.runs[0], "14", "neutron", row["energy"]])
            self.assertEqual(int(cells[4]), row["voxels"])
            self.assertEqual(int(cells[5]), row["nonzero"])
            self.assertEqual(cells[8], "%.4E" % row["sum"])
        rc, out, err = self.cmd("meshtal-stats", self.runs[:2])
        self.assertEqual((rc, err, len(out.splitlines())), (0, "", 1 + 2 * 4))
        rc, out, err = self.cmd("meshtal-stats", [self.runs[0], "--tally", "15"])
        self.assertEqual((rc, out), (2, ""))
        self.assertIn("has no mesh tally 15 (it has 14, 24)", err)

    def test_point(self):
        t = list(mesh.read(self.runs[1]))[0]
        points = [[0.5, 1.0, -0.5], [1.0, 4.0, 1.0], [5.0, 0.0, 0.0]]
        want_result, want_error = analysis.at(t, points, energy=1.0)
        rc, out, err = self.cmd("meshtal-point", [self.runs[1], "--tally", "14", "--energy", "1.0"]
                                + ["%r" % c for p in points for c in p])
        self.assertEqual((rc, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(lines[0], "x,y,z,result,error")
        for line, p, r, e in zip(lines[1:], points, want_result, want_error):
            cells = line.split(",")
            self.assertEqual([float(c) for c in cells[:3]], p)
            if numpy.isnan(r):
                self.assertEqual(cells[3:], ["", ""])
            else:
                self.assertEqual((float(cells[3]), float(cells[4])), (r, e))
        csv_path = os.path.join(self.work, "points.csv")
        with open(csv_path, "w") as f:
            f.write("x,y,z\n# a comment\n0.5,1.0,-0.5\n1.0, 4.0, 1.0\n5,0,0\n")
        rc, out2, err = self.cmd("meshtal-point", [self.runs[1], "--tally", "14", "--energy", "1.0", "--points",
                                                   "points.csv", "-o", "out.csv"])
        self.assertEqual((rc, out2, err), (0, "", ""))
        with open(os.path.join(self.work, "out.csv")) as f:
            self.assertEqual(f.read(), out)
        # columns separated by blanks (tabs too), one point alone, no line end
        for text, count in (("x y z\n0.5 1.0 -0.5\n1.0\t4.0   1.0\n5 0 0\n", 3), ("0.5 1.0 -0.5", 1),
                            ("0.5;1.0;-0.5\n", 1)):
            with open(csv_path, "w") as f:
                f.write(text)
            rc, out3, err = self.cmd("meshtal-point", [self.runs[1], "--tally", "14", "--energy", "1.0",
                                                       "--points", "points.csv"])
            self.assertEqual((rc, err), (0, ""), text)
            self.assertEqual(out3.splitlines(), out.splitlines()[:1 + count], text)
        # the mesh moved by a TR card: the point (10.5, 1, -0.5) is the mesh's (0.5, 1, -0.5)
        rc, out, err = self.cmd("meshtal-point", [self.runs[1], "--tally", "14", "--transform", "TR3 10 0 0",
                                                  "10.5", "1", "-0.5"])
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(float(out.splitlines()[1].split(",")[3]), analysis.at(t, [[0.5, 1.0, -0.5]])[0][0])
        with open(csv_path, "w") as f:
            f.write("1,2\n")
        for args, message in (([self.runs[1], "--tally", "14", "1", "2"], "in threes"),
                              ([self.runs[1], "--tally", "14", "--points", "points.csv"], "expected three numbers"),
                              ([self.runs[1], "--tally", "14", "--energy", "50", "0", "0", "0"], "outside"),
                              ([self.runs[1], "--tally", "14", "--transform", "TR1 0 0 0 2 0 0", "0", "0", "0"],
                               "--transform"),
                              ([self.runs[1], "--tally", "16", "0", "0", "0"], "no mesh tally 16"),
                              ([self.runs[1], "--tally", "14"], "no points")):
            rc, out, err = self.cmd("meshtal-point", args)
            self.assertEqual((rc, out), (2, ""), args)
            self.assertIn(message, err)

    def test_split(self):
        rc, out, err = self.cmd("meshtal-split", [self.runs[2], "-o", "parts"])
        self.assertEqual((rc, err), (0, ""))
        names = ["run2.meshtal_14.meshtal", "run2.meshtal_24.meshtal"]
        self.assertEqual(out.split(), [os.path.join("parts", n) for n in names])
        self.assertEqual(listing(os.path.join(self.work, "parts")), names)
        whole = list(mesh.read(self.runs[2]))
        for name, t in zip(names, whole):
            part = list(mesh.read(os.path.join(self.work, "parts", name)))
            self.assertEqual(part, [t])
        for args, message in (([self.runs[2], "-o", "none", "--tally", "14", "99"], "has no mesh tally 99"),
                              (["nothere", "-o", "none"], "no such file")):
            rc, out, err = self.cmd("meshtal-split", args)
            self.assertEqual((rc, out), (2, ""))
            self.assertIn(message, err)
            self.assertFalse(os.path.exists(os.path.join(self.work, "none")))

    def test_ww_windows_info_and_vtk(self):
        from kuvo_splitters.meshtal import ww
        rc, out, err = self.cmd("meshtal-ww", [self.runs[0], "--tally", "24", "-o", "cyl.wwinp", "--ratio", "4"])
        self.assertEqual((rc, out, err), (0, "", ""))
        tally = [t for t in mesh.read(self.runs[0]) if t.number == 24][0]
        made = os.path.join(self.work, "cyl.wwinp")
        self.assertEqual(ww.read(made), ww.from_tally(tally, ratio=4.0))
        rc, out, err = self.cmd("meshtal-ww", ["--info", "cyl.wwinp"])
        self.assertEqual((rc, err), (0, ""))
        self.assertTrue(out.startswith("cyl.wwinp: cylindrical mesh, 2 x 1 x 2 fine meshes (r, z, t)"), out)
        self.assertIn("photon: 1 energy group (upper bounds 100 MeV)", out)
        rc, out, err = self.cmd("meshtal-ww", [self.runs[0], "-o", "two.wwinp"])
        self.assertEqual((rc, out), (1, ""))
        self.assertIn("meshtal-ww: %s holds 2 tallies (14, 24): choose one with --tally" % self.runs[0], err)
        self.assertFalse(os.path.exists(os.path.join(self.work, "two.wwinp")))
        rc, out, err = self.cmd("meshtal-vtk", ["cyl.wwinp", "-o", "pictures"])
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(listing(os.path.join(self.work, "pictures")), ["cyl.wwinp.vts"])
        # --input: the deck's TR5 moves mesh 14 up by 10
        with open(os.path.join(self.work, "inp"), "w") as f:
            f.write("a deck\n1 0 -1 imp:n=1\n2 0 1 imp:n=0\n\n1 so 50\n\n"
                    "fmesh14:n origin 0 0 -1 imesh 2 iints 2 jmesh 4 kmesh 1 kints 2 emesh 1 20 tr=5\ntr5 0 0 10\n")
        rc, out, err = self.cmd("meshtal-ww", [self.runs[0], "--tally", "14", "-o", "up.wwinp", "--input", "inp"])
        self.assertEqual((rc, out, err), (0, "", ""))
        up = ww.read(os.path.join(self.work, "up.wwinp"))
        plain = ww.from_tally([t for t in mesh.read(self.runs[0]) if t.number == 14][0])
        self.assertEqual(up.edges["z"].tolist(), [9, 10, 11])
        numpy.testing.assert_array_equal(up.lower[1], plain.lower[1])



# A child that runs a command of this source tree: argv as given, with the
# run files' reader patched so that `signal_at` (file index, tally index)
# sends SIGINT to the process itself just before the read-ahead thread reads
# that tally (so that the interrupt comes while the thread is inside the
# compiled reader, as a user's Ctrl-C does); `setup` runs before the command.
CHILD = r"""
import os, signal, sys
sys.path.insert(0, %(root)r)
from kuvo_splitters.meshtal.analysis import commands, runs
%(setup)s
signal_at = %(signal_at)r
if signal_at is not None:
    original = runs._read
    files = []
    def patched(path, tallies):
        files.append(path)
        for k, t in enumerate(original(path, tallies)):
            yield t
            if (len(files) - 1, k + 1) == tuple(signal_at):
                os.kill(os.getpid(), signal.SIGINT)
    runs._read = patched
sys.argv = [%(prog)r] + %(argv)r
getattr(commands, %(entry)r)()
"""


def big_run(path, shift=0.0, seed=1, nps=1000):
    """A run of two tallies: 4 (small; its x boundaries moved by `shift`) and
    14 (200,000 voxels, so that reading it takes the reader a while)."""
    rng = numpy.random.RandomState(seed)

    def one(number, nx, x0):
        shape = (1, 1, nx, 100, 100)
        return mesh.Tally(number=number, geometry="xyz", nps=nps, probid="mcnp   version 6   probid", title=" t",
                          edges={"x": numpy.linspace(x0, 10.0, nx + 1), "y": numpy.linspace(0, 10, 101),
                                 "z": numpy.linspace(0, 10, 101), "e": [0.0, 20.0]},
                          result=rng.uniform(1, 2, shape), error=rng.uniform(0.01, 0.1, shape))
    analysis.write(path, [one(4, 2, shift), one(14, 20, 0.0)])
    return path


@unittest.skipUnless(HAS_NUMPY, "needs a real numpy")
class SourceTreeMergeExits(unittest.TestCase):
    """meshtal-merge's exits while its read-ahead thread reads the next tally:
    each ends with its message and status, never a crash of the interpreter."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kuvo-merge-exits-")
        cls.f0 = big_run(os.path.join(cls.dir, "f0.meshtal"))
        cls.f1 = big_run(os.path.join(cls.dir, "f1.meshtal"), seed=2)
        cls.other = big_run(os.path.join(cls.dir, "other.meshtal"), shift=-1.0, seed=3)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, True)

    def child(self, argv, signal_at=None, entry="merge_entry", prog="meshtal-merge", setup=""):
        code = CHILD % {"root": helpers.ROOT, "signal_at": signal_at, "prog": prog, "argv": argv, "entry": entry,
                        "setup": setup}
        return run([sys.executable, "-c", code], self.dir)

    def test_exits_while_the_next_tally_is_read(self):
        out = ["-o", os.path.join(self.dir, "x.meshtal")]
        cases = [([self.f0, self.other] + out, None, 2, "not runs of one problem"),
                 ([self.f0, self.f1] + out, (1, 1), 130, "meshtal-merge: interrupted\n")]
        for argv, signal_at, status, message in cases:
            for attempt in range(4):
                rc, stdout, err = self.child(argv, signal_at)
                self.assertEqual((rc, stdout), (status, ""), (argv, attempt, err))
                self.assertIn(message, err)
                self.assertEqual(len(err.splitlines()), 1, err)
        self.assertEqual(sorted(os.listdir(self.dir)), ["f0.meshtal", "f1.meshtal", "other.meshtal"])

    def test_ctrl_c_in_the_scans_for_tally_numbers(self):
        # the scan of `--tally` (merge) and of meshtal-split: SIGINT after the first header found
        setup = ("from kuvo_splitters.meshtal.export import source\n"
                 "class Header(object):\n"
                 "    def __init__(self, regex): self.regex = regex\n"
                 "    def finditer(self, *args):\n"
                 "        for k, m in enumerate(self.regex.finditer(*args)):\n"
                 "            yield m\n"
                 "            if k == 0: os.kill(os.getpid(), signal.SIGINT)\n"
                 "source._HEADER = Header(source._HEADER)\n")
        for entry, prog, argv in (("merge_entry", "meshtal-merge", ["--tally", "14", self.f0, self.f1, "-o", "x"]),
                                  ("split_entry", "meshtal-split", [self.f0, "-o", "parts"])):
            rc, stdout, err = self.child(argv, entry=entry, prog=prog, setup=setup)
            self.assertEqual((rc, stdout, err), (130, "", "%s: interrupted\n" % prog))
        self.assertEqual(sorted(os.listdir(self.dir)), ["f0.meshtal", "f1.meshtal", "other.meshtal"])

    def test_progress_bar_on_a_terminal(self):
        try:
            import tqdm  # noqa: F401
        except ImportError:
            self.skipTest("no tqdm")
        setup = ("class Terminal(object):\n"
                 "    def __init__(self, f): self.f = f\n"
                 "    def isatty(self): return True\n"
                 "    def __getattr__(self, name): return getattr(self.f, name)\n"
                 "sys.stderr = Terminal(sys.stderr)\n")
        out = os.path.join(self.dir, "bar.meshtal")
        self.addCleanup(os.remove, out)
        rc, stdout, err = self.child([self.f0, self.f1, "-o", out], setup=setup)
        self.assertEqual((rc, stdout), (0, out + "\n"), err)
        self.assertIn("merging:", err)
        self.assertIn("/4 [", err)  # two tallies of two runs
        self.assertTrue(err.endswith("\r"), err)  # and the bar is gone at the end

    def test_merge_refusals(self):
        d = tempfile.mkdtemp(prefix="refusals-", dir=self.dir)
        self.addCleanup(shutil.rmtree, d, True)
        small = [os.path.join(d, "s%d.meshtal" % k) for k in range(3)]
        for k, path in enumerate(small):
            analysis.write(path, run_tally(14, 100 * k, numpy.arange(1.0, 13.0) * (k + 1), numpy.full(12, 0.1)))
        garbage = os.path.join(d, "garbage.meshtal")
        with open(garbage, "w") as f:
            f.write("not a meshtal file\n")
        srcimp = helpers.corpus_file("F4Enix__test_srcimp")
        copy = os.path.join(d, "copy.meshtal")
        shutil.copy(small[1], copy)
        out = os.path.join(d, "x.meshtal")
        cases = [([small[1], small[2], small[1]], "%s: the same run as %s (the same file, or a copy of it)"
                  % (small[1], small[1])),
                 ([small[1], copy], "%s: the same run as %s" % (copy, small[1])),
                 ([small[1], small[0]], "%s: tally 14 has no histories (nps = 0)" % small[0])]
        if os.path.isfile(srcimp):
            # the derived-code tallies 114 (a list) and 8114 are refused before the garbage is read
            cases.append(([srcimp, garbage], "%s: the merged file cannot hold them: tally 114 has a list of "
                          "target tally on axis 'e'" % srcimp))
            cases.append(([srcimp, garbage], "tally 8114 has 10 energy groups and no Total group"))
            cases.append(([srcimp, garbage], "choose the tallies to merge with --tally (5114 can be merged: "
                          "--tally 5114)"))
        cuv = helpers.corpus_file("F4Enix__meshtal_cuv")
        if os.path.isfile(cuv):
            cases.append(([cuv, garbage], "%s: the merged file cannot hold it: tally 44 has no per-voxel result "
                          "(layout 'cuv'); only such tallies can be written in columns; no tally of it can be "
                          "merged into a meshtal file" % cuv))
        for argv, message in cases:
            rc, stdout, err = self.child(argv + ["-o", out])
            self.assertEqual((rc, stdout), (2, ""), (argv, err))
            self.assertIn(message, err)
            self.assertEqual(len(err.splitlines()), 1, err)
            self.assertFalse(os.path.exists(out))
        # the tally numbers end at the first word that is not one
        for argv in (["--tally", "14", small[1], small[2]], ["--tally", "14,14", small[1], small[2]],
                     [small[1], "--tally", "14", "14", small[2]]):
            rc, stdout, err = self.child(argv + ["-o", out])
            self.assertEqual((rc, stdout, err), (0, out + "\n", ""), argv)
            self.assertEqual(next(iter(mesh.read(out))).nps, 300)
        # a file too large for the process's limit: the message names it
        setup = "import resource\nresource.setrlimit(resource.RLIMIT_FSIZE, (600, 600))\n"
        rc, stdout, err = self.child([small[1], small[2], "-o", out], setup=setup)
        self.assertEqual((rc, stdout), (1, ""), err)
        self.assertIn("meshtal-merge: error: %s: File too large" % out, err)
        parts = os.path.join(d, "parts")
        rc, stdout, err = self.child([small[1], "-o", parts], setup=setup, entry="split_entry", prog="meshtal-split")
        self.assertEqual((rc, stdout), (1, ""), err)
        self.assertIn("meshtal-split: error: %s: File too large"
                      % os.path.join(parts, "s1.meshtal_14.meshtal"), err)
        if not PY3:
            rc, stdout, err = self.child([small[1], small[2], "-o", out, "--workers", "2"])
            self.assertEqual((rc, stdout), (2, ""))
            self.assertIn("--scheduler and --workers need dask and distributed, which Python 2.7", err)
            self.assertNotIn("numpy", err)


if __name__ == "__main__":
    unittest.main()
