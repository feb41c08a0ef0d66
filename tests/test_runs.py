"""Tallies as xarray Datasets (to_xarray, from_xarray, netCDF) and many runs as
one lazy Dataset (open_runs) merged and summed up by dask: on the threaded
scheduler and on a real distributed LocalCluster of worker processes, with
a worker that dies, a run of another problem and a file that is no run."""
from __future__ import division, print_function

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import helpers  # noqa: E402

try:
    import numpy
    import xarray
    import dask
    import distributed
    from kuvo_splitters.meshtal import analysis, mesh
    from kuvo_splitters.meshtal.analysis import lazy_runs
    import run_files
    HAVE = helpers.has_numpy()
except ImportError:
    HAVE = False

needs = unittest.skipUnless(HAVE, "needs numpy, xarray, dask and distributed (Python 3)")

X, Y, Z, E = (0.0, 1.0, 2.0, 3.0), (0.0, 1.0, 2.0), (0.0, 5.0), (0.0, 0.1, 1.0, 20.0)
SHAPE = (4, 3, 2, 1)  # three energy groups and their Total
NPS = (1000, 2500, 1700, 4000)


def write_runs(directory, count=len(NPS), x=X, prefix="run"):
    rng = numpy.random.RandomState(11)
    paths = []
    for k in range(count):
        result, error = run_files.random_run(rng, SHAPE, void=0.2)
        path = os.path.join(directory, "%s%d.meshtal" % (prefix, k))
        paths.append(run_files.write_run(path, NPS[k % len(NPS)], result, error, x=x, y=Y, z=Z, e=E))
    return paths


def eager(paths):
    return [lazy_runs.read_tally(p, 14) for p in paths]


def assert_close(test, got, want, what=""):
    """A lazy merge adds in a tree, the eager one in file order: the same to rounding."""
    test.assertEqual(got.nps, want.nps, what)
    test.assertEqual(got.result.shape, want.result.shape, what)
    numpy.testing.assert_allclose(got.result, want.result, rtol=1e-12, atol=0, err_msg=what)
    numpy.testing.assert_allclose(got.error, want.error, rtol=1e-12, atol=0, err_msg=what)


class RunsDir(object):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="meshtal-runs-")
        cls.paths = write_runs(cls.dir)
        cls.tallies = eager(cls.paths)
        cls.merged = analysis.merge(cls.tallies)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, True)

    def other_problem(self, name="other.meshtal"):
        """A run of another mesh (one x boundary moved)."""
        path = write_runs(self.dir, 1, x=(0.0, 1.0, 2.0, 4.0), prefix="other")[0]
        target = os.path.join(self.dir, name)
        os.rename(path, target)
        self.addCleanup(os.remove, target)
        return target


# ------------------------------------------------------------------ Datasets

def labelled_tally():
    """A derived code's tally: nuclides (with their Total) by time bins (with theirs), extra arrays."""
    shape = (3, 3, 2, 1, 2)
    rng = numpy.random.RandomState(5)
    result = rng.uniform(size=shape)
    result[0, 0, 0, 0, 0] = numpy.nan
    return mesh.Tally(number=104, particle="decay photon", comment="nuclide contributions", probid="p", title="t",
                      nps=123456789012, geometry="rzt", origin=[1.0, -2.0, 3.5], axis=[0.0, 0.6, 0.8], vec=None,
                      edges={"r": [0.0, 0.1, 1.0 / 3.0], "z": [0.0, 7.0], "t": [0.0, 0.25, 1.0], "T": [0.0, 1e3, 1e6]},
                      kinds={"e": "parent nuclide", "T": "time"}, labels={"e": ("26059.002", "27060.003", "total")},
                      totals="eT", layout="srcimp", result=result, error=rng.uniform(size=shape),
                      volume=rng.uniform(size=shape[2:]),
                      extra={"targets": (4, 14), "norm": numpy.array([1.5, -0.0, 2e-300]),
                             "contribution": rng.uniform(size=shape)})


def cuv_tally():
    cells = {"voxel": numpy.array([0, 0, 1], dtype=numpy.int64), "cell": numpy.array([5, 6, 5], dtype=numpy.int64),
             "material": numpy.array([1, 0, 1], dtype=numpy.int64), "density": numpy.array([7.9, 0.0, 7.9]),
             "volume": numpy.array([0.5, 0.5, 1.0]), "result": numpy.array([1e-3, 0.0, 2e-3]),
             "error": numpy.array([0.1, 0.0, 0.2])}
    return mesh.Tally(number=4, geometry="xyz", edges={"x": [0.0, 1.0, 2.0], "y": [0.0, 1.0], "z": [0.0, 1.0],
                                                       "e": [0.0, 20.0]}, layout="cuv", cells=cells)


@needs
class TestDatasets(unittest.TestCase):
    def tallies(self):
        demo = list(mesh.read(os.path.join(helpers.ROOT, "examples", "demo.meshtal")))
        return demo + [labelled_tally(), cuv_tally()]

    def test_round_trip_in_memory_and_through_netcdf(self):
        d = tempfile.mkdtemp(prefix="meshtal-nc-")
        self.addCleanup(shutil.rmtree, d, True)
        for t in self.tallies():
            ds = analysis.to_xarray(t)
            self.assertTrue(analysis.from_xarray(ds) == t, t)
            path = os.path.join(d, "t%d.nc" % t.number)
            ds.to_netcdf(path)
            with xarray.open_dataset(path) as back:
                again = analysis.from_xarray(back)
            self.assertTrue(again == t, t)
            for name in ("result", "error", "volume"):
                a, b = getattr(t, name), getattr(again, name)
                if a is not None:  # every bit, -0.0 and NaN included
                    self.assertEqual(a.view(numpy.int64).tolist(), b.view(numpy.int64).tolist(), name)
            self.assertEqual(type(again.extra.get("targets", ())), tuple)

    def test_dimensions_coordinates_and_attributes(self):
        demo, cyl, derived, cuv = self.tallies()
        ds = analysis.to_xarray(demo)
        self.assertEqual(ds["result"].dims, ("e", "T", "x", "y", "z"))
        self.assertEqual(ds["e_label"].values.tolist()[-1], "total")
        self.assertTrue(numpy.isnan(ds["e"].values[-1]))
        self.assertEqual(ds["x"].values.tolist(), [5.0, 15.0])
        self.assertEqual(ds["x_edges"].values.tolist(), [0.0, 10.0, 20.0])
        self.assertEqual((ds.attrs["number"], ds.attrs["nps"], ds.attrs["totals"]), (14, 2500000, "e"))
        self.assertNotIn("origin", ds.attrs)  # None: left out, and None again when read back
        ds = analysis.to_xarray(derived)
        self.assertEqual(ds["result"].dims, ("parent_nuclide", "T", "r", "z", "t"))
        self.assertEqual(ds["parent_nuclide"].values.tolist(), ["26059.002", "27060.003", "total"])
        self.assertEqual(ds["T_label"].values.tolist(), ["1.000E+03", "1.000E+06", "total"])
        self.assertEqual(ds["contribution"].dims, ds["result"].dims)
        self.assertEqual(ds["volume"].dims, ("r", "z", "t"))
        for value in ds.attrs.values():  # all of them netCDF attribute types
            self.assertIsInstance(value, (str, int, numpy.ndarray))

    def test_cut_datasets_give_matching_bins(self):
        demo = self.tallies()[0]
        ds = analysis.to_xarray(demo)
        cut = analysis.from_xarray(ds.isel(x=slice(1, 2), e=slice(0, -1)))
        self.assertEqual(cut.edges["x"].tolist(), [10.0, 20.0])
        self.assertEqual(cut.totals, "")
        self.assertEqual(cut.result.tolist(), demo.result[:-1, :, 1:].tolist())
        with self.assertRaises(ValueError):
            analysis.from_xarray(ds.isel(x=[1, 0]))  # not a contiguous range of the edges

    def test_results_go_to_write_vtk_and_write(self):
        demo = self.tallies()[0]
        d = tempfile.mkdtemp(prefix="meshtal-nc-")
        self.addCleanup(shutil.rmtree, d, True)
        back = analysis.from_xarray(analysis.to_xarray(demo))
        written = analysis.write(os.path.join(d, "out.meshtal"), [back], exact=True) or os.path.join(d, "out.meshtal")
        again = next(iter(mesh.read(os.path.join(d, "out.meshtal"))))
        self.assertEqual(again.result.tolist(), demo.result.tolist(), written)
        from kuvo_splitters.meshtal import export
        self.assertTrue(export.write_vtk(back, os.path.join(d, "t14")))


# ------------------------------------------------------------------ threads

@needs
class TestThreads(RunsDir, unittest.TestCase):
    def setUp(self):
        self._config = dask.config.set(scheduler="threads")
        self._config.__enter__()
        self.addCleanup(self._config.__exit__, None, None, None)

    def test_open_runs_reads_the_first_file_alone(self):
        junk = os.path.join(self.dir, "junk.meshtal")
        with open(junk, "w") as f:
            f.write("not a meshtal file\n")
        self.addCleanup(os.remove, junk)
        ds = analysis.open_runs([self.paths[0], junk], tally=14)
        self.assertEqual(ds["result"].dims, ("run", "e", "T", "x", "y", "z"))
        self.assertEqual(ds["result"].shape, (2,) + self.tallies[0].result.shape)
        self.assertIsNotNone(ds["result"].chunks)
        self.assertEqual(ds["path"].values.tolist(), [self.paths[0], junk])
        with self.assertRaises(mesh.FormatError) as caught:
            ds["nps"].values
        self.assertIn(junk, str(caught.exception))
        # of the first file only the bins: a broken number in its rows is met when the data are
        with open(self.paths[0]) as f:
            text = f.read().rstrip("\n").split("\n")
        text[-1] = text[-1].rsplit(" ", 1)[0] + " 1.2.3"
        broken = os.path.join(self.dir, "broken.meshtal")
        with open(broken, "w") as f:
            f.write("\n".join(text) + "\n")
        self.addCleanup(os.remove, broken)
        ds = analysis.open_runs([broken, self.paths[1]], tally=14)
        self.assertEqual(ds["result"].shape, (2,) + self.tallies[0].result.shape)
        with self.assertRaises(mesh.FormatError) as caught:
            ds["result"].values
        self.assertIn(broken, str(caught.exception))

    def test_open_runs_of_tallies_with_volumes(self):
        d = tempfile.mkdtemp(prefix="meshtal-cf-")
        self.addCleanup(shutil.rmtree, d, True)
        paths = []
        for k, t in enumerate(self.tallies[:2]):
            cf = mesh.Tally(**dict(lazy_runs.fields.state(t), volume=numpy.full(t.result.shape[2:], 0.5)))
            paths.append(os.path.join(d, "cf%d.meshtal" % k))
            analysis.write(paths[-1], [cf], exact=True)
        ds = analysis.open_runs(paths, tally=14)
        self.assertEqual(ds.attrs["layout"], "cf")
        self.assertEqual(ds["volume"].values.tolist(), numpy.full(self.tallies[0].result.shape[2:], 0.5).tolist())
        merged = analysis.merge(ds).compute()
        assert_close(self, analysis.from_xarray(merged), analysis.merge(self.tallies[:2]))

    def test_pieces_one_per_thread_none_under_4_mib(self):
        big = (1, 1, 128, 128, 128)  # 16 MiB an array
        cases = [(big, None, 4, 4), (big, None, 16, 4), (big, None, 2, 2), (big, None, 1, 1), (big, 7, 1, 7),
                 ((1, 1, 4, 3, 2), None, 8, 1), ((2, 1, 64, 300, 64), None, 8, 4)]
        for shape, pieces, threads, count in cases:
            axis, cuts = lazy_runs._pieces(shape, pieces, threads)
            self.assertEqual((axis, len(cuts)), (int(numpy.argmax(shape)), count), (shape, pieces, threads))
            self.assertEqual([lo for lo, _ in cuts[1:]], [hi for _, hi in cuts[:-1]])
            self.assertEqual((cuts[0][0], cuts[-1][1]), (0, shape[axis]))

    def test_runs_and_their_merge_equal_the_eager_ones(self):
        ds = analysis.open_runs(self.paths, tally=14)
        self.assertEqual(ds["nps"].values.tolist(), list(NPS))
        self.assertEqual(ds["result"].isel(run=2).values.tolist(), self.tallies[2].result.tolist())
        cases = [("open_runs' own", ds, {}), ("two runs per task, two pieces", ds, dict(runs_per_task=2, pieces=2)),
                 ("one task for all the runs", ds, dict(runs_per_task=len(NPS), pieces=3)),
                 ("fan-in 3", ds, dict(split_every=3, runs_per_task=1)),
                 ("blocks of x", analysis.open_runs(self.paths, tally=14, chunks={"x": 2, "e": 3}), {}),
                 ("Datasets of to_xarray", [analysis.to_xarray(t) for t in self.tallies], {})]
        for what, runs, options in cases:
            if isinstance(runs, list):
                merged = analysis.merge(runs)
            else:
                merged = lazy_runs.merge(runs, **options)
            self.assertIsNotNone(merged["result"].chunks, what)
            assert_close(self, analysis.from_xarray(merged), self.merged, what)

    def test_functions_on_datasets_equal_those_on_tallies(self):
        a, b = self.tallies[:2]
        da, db = analysis.to_xarray(a), analysis.to_xarray(b)
        cases = [
            ("add", analysis.add, (a, b), (da, db)),
            ("subtract", analysis.subtract, (a, b), (da, b)),
            ("ratio", analysis.ratio, (a, b), (da, db)),
            ("scale", analysis.scale, (a, 2.5), (da, 2.5)),
            ("scale per group", analysis.scale, (a, numpy.arange(4.0)[:, None, None, None, None]),
             (da, numpy.arange(4.0)[:, None, None, None, None])),
            ("scale by axis", analysis.scale, (a, [1.0, 2.0, 3.0, 4.0], "e"), (da, [1.0, 2.0, 3.0, 4.0], "e")),
            ("scale by axis, the Total summed", analysis.scale, (a, [1.0, 2.0, 3.0], "e"),
             (da.chunk({"x": 1}), [1.0, 2.0, 3.0], "e")),
            ("multiply", analysis.multiply, (a, b), (da, db)),
            ("collapse all: the Total", analysis.collapse, (a, "e"), (da, "e")),
            ("collapse two", analysis.collapse, (a, "e", [1, 2]), (da, "e", [1, 2])),
        ]
        for what, func, on_tallies, on_datasets in cases:
            want = func(*on_tallies)
            got = analysis.from_xarray(func(*on_datasets))
            self.assertTrue(got == want, what)
        rows = analysis.stats(a)
        table = analysis.stats(da).compute()
        for k, row in enumerate(rows):
            got = table.isel(e=k, T=0)
            self.assertEqual(str(got["energy"].values), row["energy"])
            for key in ("voxels", "nonzero", "min", "max", "max_error", "below_0.1"):
                self.assertEqual(float(got[key]), float(row[key]), key)
            for key in ("sum", "mean_error"):
                self.assertAlmostEqual(float(got[key]), row[key], delta=1e-12 * abs(row[key]))
        with self.assertRaises(ValueError):
            analysis.add(da, analysis.to_xarray(lazy_runs.read_tally(self.other_problem(), 14)))
        # the functions of one tally take its Dataset as the tally it stands for
        points = [[0.5, 0.5, 2.0], [2.5, 1.5, 4.0], [9.0, 0.0, 0.0]]
        for got, want in ((analysis.at(da, points, energy=0.5), analysis.at(a, points, energy=0.5)),
                          (analysis.group(da, 0.5), analysis.group(a, 0.5)),
                          (analysis.volumes(da), analysis.volumes(a))):
            numpy.testing.assert_array_equal(numpy.asarray(got), numpy.asarray(want))
        with self.assertRaises(ValueError) as caught:
            analysis.at(analysis.open_runs(self.paths, 14), points)
        self.assertIn("a Dataset of 4 runs: merge them first", str(caught.exception))
        with self.assertRaises(TypeError) as caught:
            analysis.at([1, 2], points)
        self.assertIn("expected a mesh.Tally (or an object with its attributes), not list", str(caught.exception))

    def test_functions_on_runs_stay_lazy(self):
        calls = []
        real = lazy_runs.read_run

        def counting(*args):
            calls.append(args[0])
            return real(*args)

        lazy_runs.read_run = counting
        self.addCleanup(setattr, lazy_runs, "read_run", real)
        ds = analysis.open_runs(self.paths, tally=14)
        steps = [analysis.merge(ds), analysis.scale(ds, 3.0), analysis.collapse(ds, "e", [0]),
                 analysis.subtract(ds, self.merged), analysis.stats(ds)]
        self.assertEqual(calls, [])
        self.assertTrue(all(s[name].chunks is not None for s in steps[:4] for name in ("result", "error")))
        per_run = steps[3]["result"].values
        self.assertEqual(per_run[1].tolist(), (self.tallies[1].result - self.merged.result).tolist())
        self.assertEqual(steps[4]["nonzero"].shape, (len(self.paths), 4, 1))

    def test_refusals(self):
        other = self.other_problem()
        ds = analysis.open_runs(self.paths[:2] + [other], tally=14)
        with self.assertRaises(ValueError) as caught:
            analysis.merge(ds).compute()
        self.assertIn(other, str(caught.exception))
        self.assertIn("same problem", str(caught.exception))
        with self.assertRaises(ValueError) as caught:
            analysis.open_runs([self.paths[0], os.path.join(self.dir, ".", os.path.basename(self.paths[0]))], tally=14)
        self.assertIn("twice", str(caught.exception))
        with self.assertRaises(ValueError) as caught:
            analysis.open_runs(self.paths, tally=24)
        self.assertIn(self.paths[0], str(caught.exception))
        with self.assertRaises((IOError, OSError)):
            analysis.open_runs(self.paths + [os.path.join(self.dir, "missing.meshtal")], tally=14)
        with self.assertRaises(ValueError):
            analysis.from_xarray(ds)  # runs: merge or pick one first


# ------------------------------------------------------------------ a cluster

def _arm_kill(victim, marker):
    """On a worker: reading the run `victim` kills this worker process once (the
    first worker to take `marker` away); further reads go on as usual."""
    from kuvo_splitters.meshtal.analysis import lazy_runs as module
    real = getattr(module, "_unarmed_read_run", module.read_run)
    module._unarmed_read_run = real

    def read_run(path, *args):
        if os.path.basename(path) == victim:
            try:
                os.remove(marker)
            except OSError:
                pass
            else:
                os._exit(17)
        return real(path, *args)

    module.read_run = read_run
    return True


def _processes_of(pid):
    """The processes whose parent is `pid` (Linux's /proc)."""
    children = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except (IOError, OSError):
                continue
            if int(fields[1]) == pid:
                children.append(int(entry))
    return children


def _set_allowed_failures(dask_scheduler, n):
    old = dask_scheduler.allowed_failures
    dask_scheduler.allowed_failures = n
    return old


@needs
class TestCluster(RunsDir, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        RunsDir.setUpClass()
        cls.cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                               dashboard_address=None, silence_logs=50)
        cls.client = distributed.Client(cls.cluster)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.cluster.close()
        RunsDir.tearDownClass()

    def test_merge_and_stats_on_worker_processes(self):
        ds = analysis.open_runs(self.paths, tally=14)
        pids = set(self.client.run(os.getpid).values())
        self.assertNotIn(os.getpid(), pids)
        merged = analysis.from_xarray(analysis.merge(ds).compute())
        assert_close(self, merged, self.merged)
        table = analysis.stats(ds).compute()
        for k, t in enumerate(self.tallies):
            self.assertEqual(int(table["nonzero"].isel(run=k, e=3, T=0)), analysis.stats(t)[3]["nonzero"])

    def test_a_run_of_another_problem_is_named(self):
        other = self.other_problem("another.meshtal")
        with self.assertRaises(ValueError) as caught:
            analysis.merge(analysis.open_runs(self.paths + [other], tally=14)).compute()
        self.assertIn(other, str(caught.exception))

    def merge_command(self, *args):
        import contextlib
        import io
        from kuvo_splitters.meshtal.analysis import commands
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = commands.merge_main(list(args))
        return status, out.getvalue(), err.getvalue()

    def test_the_merge_command_on_a_cluster(self):
        d = tempfile.mkdtemp(prefix="meshtal-cmd-")
        self.addCleanup(shutil.rmtree, d, True)
        out = os.path.join(d, "merged.meshtal")
        for where in (["--scheduler", self.cluster.scheduler_address], ["--workers", "1"]):
            status, printed, err = self.merge_command(*(self.paths + ["-o", out, "--exact"] + where))
            self.assertEqual((status, printed.strip(), err), (0, out, ""), where)
            assert_close(self, next(iter(mesh.read(out))), self.merged, where[0])
            os.remove(out)
        other = self.other_problem("third.meshtal")
        status, printed, err = self.merge_command(self.paths[0], other, "-o", out, "--scheduler",
                                                  self.cluster.scheduler_address)
        self.assertEqual(status, 2)
        self.assertIn(other, err)
        self.assertFalse(os.path.exists(out))
        status, printed, err = self.merge_command(self.paths[0], "-o", out, "--workers", "0")
        self.assertEqual(status, 2)
        self.assertIn("--workers", err)

    def test_ctrl_c_of_the_merge_command_on_workers(self):
        # the second run is a FIFO nobody writes: its worker waits in open()
        # until the test, after the Ctrl-C, lets it go
        import signal
        import subprocess
        import time
        from test_listing import child_env
        d = tempfile.mkdtemp(prefix="meshtal-ctrl-c-")
        self.addCleanup(shutil.rmtree, d, True)
        fifo = os.path.join(d, "run1.meshtal")
        os.mkfifo(fifo)
        code = ("import sys; sys.path.insert(0, %r); from kuvo_splitters.meshtal.analysis import commands; "
                "sys.argv = ['meshtal-merge', %r, %r, '-o', %r, '--workers', '1']; commands.merge_entry()"
                % (helpers.ROOT, self.paths[0], fifo, os.path.join(d, "x.meshtal")))
        proc = subprocess.Popen([sys.executable, "-c", code], cwd=d, env=child_env(), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        try:
            deadline = time.time() + 60
            while time.time() < deadline and not _processes_of(proc.pid):
                time.sleep(0.1)
            time.sleep(2.0)  # the worker's task is in open() by now, and stays there
            os.killpg(proc.pid, signal.SIGINT)  # as a terminal's Ctrl-C: the whole group
            time.sleep(0.5)
            try:
                os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))  # the worker reads an end of file
            except OSError:
                pass
            out, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        self.assertEqual((proc.returncode, out, err), (130, b"", b"meshtal-merge: interrupted\n"))
        self.assertEqual(sorted(os.listdir(d)), ["run1.meshtal"])

    def kill_once(self):
        marker = os.path.join(self.dir, "kill-once")
        open(marker, "w").close()
        self.addCleanup(lambda: os.path.exists(marker) and os.remove(marker))
        self.client.run(_arm_kill, os.path.basename(self.paths[1]), marker)
        self.addCleanup(self.client.wait_for_workers, 2, 60)
        return marker

    def test_a_worker_that_dies_is_retried_with_the_right_result(self):
        marker = self.kill_once()
        merged = lazy_runs.merge(analysis.open_runs(self.paths, tally=14), runs_per_task=1).compute()
        self.assertFalse(os.path.exists(marker))  # a worker did die
        assert_close(self, analysis.from_xarray(merged), self.merged)

    def test_a_worker_that_dies_with_no_retries_left_fails_the_computation(self):
        old = self.client.run_on_scheduler(_set_allowed_failures, n=0)
        self.addCleanup(self.client.run_on_scheduler, _set_allowed_failures, n=old)
        marker = self.kill_once()
        with self.assertRaises(distributed.scheduler.KilledWorker) as caught:
            lazy_runs.merge(analysis.open_runs(self.paths, tally=14), runs_per_task=1).compute()
        self.assertFalse(os.path.exists(marker))
        self.assertIn("meshtal-merge", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
