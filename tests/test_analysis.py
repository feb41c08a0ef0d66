"""The analysis package: every formula on small tallies worked out by hand,
the refusals and their messages, bins and volumes, values at points placed
by hand (cylinders included), statistics, and written files read back by
both readers."""
from __future__ import division, print_function

import math
import os
import shutil
import sys
import tempfile
import unittest
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import helpers  # noqa: E402

HAS_NUMPY = helpers.has_numpy()
if HAS_NUMPY:
    import numpy
    from kuvo_splitters.meshtal import analysis
    from kuvo_splitters.meshtal.analysis import pooling, writer

from kuvo_splitters.meshtal import mesh, meshtal  # noqa: E402

needs_numpy = unittest.skipUnless(HAS_NUMPY, "needs numpy")
NAN = float("nan")


def tally(values, errors, nps=100, e=(0.0, 20.0), totals="", T=None, **kw):
    """A Cartesian tally of len(values[-1]) voxels along x, groups given by
    the leading axes of `values` ((ne, nv) or (ne, nt, nv) or (nv,))."""
    x = numpy.array(values, dtype=float)
    r = numpy.array(errors, dtype=float)
    if x.ndim == 1:
        x, r = x[None, None], r[None, None]
    elif x.ndim == 2:
        x, r = x[:, None], r[:, None]
    nv = x.shape[-1]
    edges = {"x": numpy.arange(nv + 1, dtype=float), "y": [0.0, 1.0], "z": [0.0, 2.0], "e": e}
    if T is not None:
        edges["T"] = T
    args = dict(number=14, particle="neutron", geometry="xyz", nps=nps, edges=edges, totals=totals,
                result=x.reshape(x.shape[:2] + (nv, 1, 1)), error=r.reshape(r.shape[:2] + (nv, 1, 1)))
    args.update(kw)
    return mesh.Tally(**args)


def fields_shape(geometry, edges):
    from kuvo_splitters.meshtal.analysis import fields
    totals = "e" if len(edges["e"]) > 2 else ""
    return fields.array_shape(geometry, edges, {}, totals)


def flat(a):
    return numpy.asarray(a).ravel().tolist()


@needs_numpy
class TestMerge(unittest.TestCase):
    def check(self, got, values, errors, nps):
        self.assertEqual(got.nps, nps)
        numpy.testing.assert_allclose(flat(got.result), values, rtol=1e-12, atol=0)
        numpy.testing.assert_allclose(flat(got.error), errors, rtol=1e-9, atol=1e-15)

    def test_formula_cases(self):
        # N1 = 100, x1 = 2, R1 = 0.1; N2 = 300, x2 = 1, R2 = 0.2:
        #   N = 400, x = (200 + 300) / 400 = 1.25
        #   S1 = 100 * 4 * (0.01 * 99 + 1) = 796, S2 = 300 * 1 * (0.04 * 299 + 1) = 3888
        #   R = sqrt((4684 / 400 - 1.5625) / 399) / 1.25
        r_two = math.sqrt((4684.0 / 400 - 1.5625) / 399) / 1.25
        # one run of 1 history scoring 1, one scoring 3 (R = 0 each): x = 2,
        #   S = 1 + 9, R = sqrt((10 / 2 - 4) / 1) / 2 = 0.5
        cases = [
            ("zeros", [tally([0.0, 0.0], [0.0, 0.0]), tally([0.0, 0.0], [0.0, 0.0], nps=50)],
             [0.0, 0.0], [0.0, 0.0], 150),
            ("single run", [tally([3.0, 0.0, 1e-7], [0.05, 0.0, 0.9])], [3.0, 0.0, 1e-7], [0.05, 0.0, 0.9], 100),
            ("different nps", [tally([2.0], [0.1], nps=100), tally([1.0], [0.2], nps=300)], [1.25], [r_two], 400),
            ("one history each", [tally([1.0], [0.0], nps=1), tally([3.0], [0.0], nps=1)], [2.0], [0.5], 2),
            ("no spread", [tally([1.0], [0.0], nps=10), tally([1.0], [0.0], nps=10)], [1.0], [0.0], 20),
            ("zero in one run", [tally([0.0], [0.0], nps=100), tally([4.0], [0.5], nps=100)], [2.0],
             [math.sqrt((100 * 16 * (0.25 * 99 + 1) / 200.0 - 4.0) / 199) / 2.0], 200),
        ]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", analysis.IdenticalRunsWarning)  # "no spread": two equal runs
            for name, runs, values, errors, nps in cases:
                self.check(analysis.merge(runs), values, errors, nps)
                # a generator of runs gives the same
                self.check(analysis.merge(t for t in runs), values, errors, nps)

    def test_a_run_merged_with_itself(self):
        t = tally([5.0, 2.0], [0.2, 0.01], nps=10 ** 7)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            m = analysis.merge([t, t])
        self.assertEqual([w.category for w in caught], [analysis.IdenticalRunsWarning])
        self.assertIn("run 2: tally 14 has the same nps, results and errors as in run 1", str(caught[0].message))
        self.assertEqual(flat(m.result), [5.0, 2.0])
        numpy.testing.assert_allclose(flat(m.error), [0.2 / math.sqrt(2), 0.01 / math.sqrt(2)], rtol=1e-7)
        # exactly R sqrt((n - 1) / (2n - 1)) for any n
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", analysis.IdenticalRunsWarning)
            small = analysis.merge([tally([5.0], [0.2], nps=10)] * 2)
        self.assertAlmostEqual(flat(small.error)[0], 0.2 * math.sqrt(9.0 / 19.0), places=14)

    def test_merge_keeps_the_first_runs_attributes_and_the_pooled_sums_agree(self):
        a = tally([[1.0, 2.0], [3.0, 4.0], [4.0, 6.0]], [[0.1, 0.2], [0.3, 0.1], [0.1, 0.1]], nps=1000,
                  e=(0.0, 1.0, 20.0), totals="e", comment="run a", volume=numpy.ones((2, 1, 1)))
        b = tally([[1.5, 2.0], [3.0, 0.0], [4.5, 2.0]], [[0.2, 0.2], [0.3, 0.0], [0.2, 0.2]], nps=3000,
                  e=(0.0, 1.0, 20.0), totals="e", comment="run b")
        m = analysis.merge([a, b])
        self.assertEqual((m.comment, m.totals, m.nps), ("run a", "e", 4000))
        self.assertTrue(numpy.array_equal(m.volume, a.volume))
        self.assertTrue(numpy.array_equal(m.edges["e"], a.edges["e"]))
        n, x, r = pooling.finish(pooling.combine(pooling.partial_sums(a.nps, a.result, a.error),
                                                 pooling.partial_sums(b.nps, b.result, b.error)))
        self.assertEqual(n, 4000)
        self.assertTrue(numpy.array_equal(x, m.result))
        self.assertTrue(numpy.array_equal(r, m.error))

    def test_finish_keeps_dask_arrays_lazy(self):
        try:
            import dask.array as da
        except ImportError:
            self.skipTest("no dask")
        a = tally([1.0, 0.0, 2.0], [0.1, 0.0, 0.2], nps=100)
        b = tally([3.0, 0.0, 1.0], [0.2, 0.0, 0.3], nps=300)
        sums = pooling.combine(pooling.partial_sums(a.nps, a.result, a.error),
                               pooling.partial_sums(b.nps, b.result, b.error))
        n, x, r = pooling.finish((sums[0], da.from_array(sums[1], chunks=1), da.from_array(sums[2], chunks=1)))
        self.assertIsInstance(r, da.Array)
        m = analysis.merge([a, b])
        with numpy.errstate(divide="ignore", invalid="ignore"):     # 0 / 0 where x is 0, computed now
            x, r = x.compute(), r.compute()
        numpy.testing.assert_allclose(x, m.result, rtol=1e-15)
        numpy.testing.assert_allclose(r, m.error, rtol=1e-12)
        # the lazy formulas hold beyond the squares' range too, their sums combined lazily
        for k in (1e-200, 1e200):
            parts = [pooling.partial_sums(t.nps, t.result * k, t.error) for t in (a, b)]
            lazy = [(p[0], da.from_array(p[1], chunks=1), da.from_array(p[2], chunks=1)) for p in parts]
            n, x, r = pooling.finish(pooling.combine(*lazy))
            numpy.testing.assert_allclose(x.compute(), m.result * k, rtol=1e-14)
            numpy.testing.assert_allclose(r.compute(), m.error, rtol=1e-12)

    def test_blocks_of_a_large_array(self):
        # more values than one block of the in-place loop
        rng = numpy.random.RandomState(3)
        size = pooling.BLOCK * 2 + 17
        runs = [tally(rng.uniform(0, 2, size), rng.uniform(0, 0.5, size), nps=n) for n in (10, 1000, 77)]
        m = analysis.merge(runs)
        nn = numpy.array([10.0, 1000.0, 77.0])[:, None]
        xs = numpy.array([flat(t.result) for t in runs])
        rs = numpy.array([flat(t.error) for t in runs])
        x = (nn * xs).sum(0) / nn.sum()
        s = (nn * xs ** 2 * (rs ** 2 * (nn - 1) + 1)).sum(0)
        r = numpy.sqrt((s / nn.sum() - x ** 2) / (nn.sum() - 1)) / x
        numpy.testing.assert_allclose(flat(m.result), x, rtol=1e-13)
        numpy.testing.assert_allclose(flat(m.error), r, rtol=1e-9)

    def test_results_over_the_whole_double_range(self):
        # R does not depend on the unit: the same runs scaled by 1e-300 ... 1e300
        # (x^2 under- or overflows from 1e-162 and 1e154 on) give the R of the
        # runs at 1, for merge, add, subtract and collapse alike
        a = tally([[2.0, 1.0], [1.0, 3.0]], [[0.1, 0.3], [0.2, 0.05]], nps=1000, e=(0.0, 1.0, 20.0))
        b = tally([[1.0, 1.5], [0.5, 2.0]], [[0.2, 0.1], [0.3, 0.2]], nps=400, e=(0.0, 1.0, 20.0))
        ops = [("merge", lambda u, v: analysis.merge([u, v])), ("add", analysis.add),
               ("subtract", analysis.subtract), ("collapse", lambda u, v: analysis.collapse(u, "e"))]
        for name, op in ops:
            unit = op(a, b)
            self.assertTrue((flat(unit.error) > numpy.array(0.0)).all(), name)
            for k in (1e-300, 1e-160, 1e160, 1e300):
                got = op(a * k, b * k)
                numpy.testing.assert_allclose(flat(got.result), numpy.array(flat(unit.result)) * k, rtol=1e-13,
                                              err_msg="%s %g" % (name, k))
                numpy.testing.assert_allclose(flat(got.error), flat(unit.error), rtol=1e-12,
                                              err_msg="%s %g" % (name, k))

    def test_refusals(self):
        base = tally([1.0, 2.0], [0.1, 0.1])
        cyl = mesh.Tally(number=14, particle="neutron", geometry="rzt",
                         edges={"r": [0, 1], "z": [0, 1], "t": [0, 1], "e": [0, 20]}, origin=[0, 0, 0],
                         axis=[0, 0, 1], result=numpy.ones((1, 1, 1, 1, 1)), error=numpy.ones((1, 1, 1, 1, 1)))
        cuv = mesh.Tally(number=14, particle="neutron", geometry="xyz", layout="cuv",
                         edges={"x": [0, 1, 2], "y": [0, 1], "z": [0, 2], "e": [0, 20]}, cells={})
        wider = tally([1.0, 2.0], [0.1, 0.1])
        wider = analysis.arithmetic._derived(wider, edges=dict(wider.edges, x=numpy.array([0.0, 1.0, 2.5])))
        cases = [
            ([base, wider], "edges['x'] boundary 2: 2.0 vs 2.5"),
            ([base, tally([1.0, 2.0, 3.0], [0.1, 0.1, 0.1])], "edges['x'] 3 boundaries 0 .. 2 vs 4 boundaries 0 .. 3"),
            ([base, tally([1.0, 2.0], [0.1, 0.1], number=24)], "tally number 14 vs 24"),
            ([base, tally([1.0, 2.0], [0.1, 0.1], particle="photon")], "particle 'neutron' vs 'photon'"),
            ([base, tally([1.0, 2.0], [0.1, 0.1], e=(0.0, 10.0))], "edges['e'] boundary 1: 20.0 vs 10.0"),
            ([base, cyl], "geometry 'xyz' vs 'rzt'"),
            ([base, cuv], "no per-voxel result"),
            ([], "no tallies"),
            ([tally([1.0], [0.1], nps=0)], "no histories"),
            ([base, tally([1.0, 2.0], [0.1, 0.1], nps=0)], "run 2 has no histories (nps = 0)"),
        ]
        for runs, message in cases:
            with self.assertRaises(ValueError) as cm:
                analysis.merge(runs)
            self.assertIn(message, str(cm.exception))
        with self.assertRaises(analysis.arithmetic.RunMismatch) as cm:
            analysis.merge([base, base * 2.0, wider])
        self.assertIn("run 3", str(cm.exception))


@needs_numpy
class TestMergeFiles(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="meshtal-merge-files-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.a = self.path("a.meshtal", tally([1.0, 2.0], [0.1, 0.2], nps=100))
        self.b = self.path("b.meshtal", tally([3.0, 2.0], [0.1, 0.3], nps=300))

    def path(self, name, *tallies, **kw):
        p = os.path.join(self.dir, name)
        analysis.write(p, list(tallies), exact=True, **kw)
        return p

    def test_a_run_given_twice_is_refused(self):
        copy = os.path.join(self.dir, "copy.meshtal")
        shutil.copy(self.a, copy)
        link = os.path.join(self.dir, "link.meshtal")
        os.symlink(self.a, link)
        dotted = os.path.join(self.dir, ".", "a.meshtal")
        for paths, again, first in (([self.a, self.b, self.a], self.a, self.a), ([self.a, dotted], dotted, self.a),
                                    ([self.b, link, self.a], self.a, link), ([self.a, self.b, copy], copy, self.a)):
            for merge in (analysis.merge_files, lambda p: analysis.open_runs(p, 14)):
                try:
                    merge(paths)
                except ImportError:
                    continue  # open_runs without xarray and dask
                except analysis.RunMismatch as e:
                    self.assertEqual(str(e), "%s: the same run as %s (the same file, or a copy of it); a run merged "
                                             "twice counts its histories twice" % (again, first))
                else:
                    self.fail("%s merged" % paths)

    def test_identical_arrays_from_other_files_warn(self):
        retitled = self.path("retitled.meshtal", tally([1.0, 2.0], [0.1, 0.2], nps=100), title="another title")
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            merged, = analysis.merge_files([self.a, self.b, retitled])
        kinds = [w.category for w in caught]
        self.assertEqual(sorted(k.__name__ for k in kinds), ["IdenticalRunsWarning", "UserWarning"])
        self.assertIn("%s: tally 14 has the same nps, results and errors as in %s" % (retitled, self.a),
                      str(caught[kinds.index(analysis.IdenticalRunsWarning)].message))
        self.assertEqual(merged.nps, 500)

    def test_a_run_of_no_histories_is_refused(self):
        empty = self.path("empty.meshtal", tally([0.0, 0.0], [0.0, 0.0], nps=0))
        for paths in ([self.a, empty, self.b], [empty, self.a]):
            with self.assertRaises(analysis.RunMismatch) as cm:
                analysis.merge_files(paths)
            self.assertIn("%s: tally 14 has no histories (nps = 0)" % empty, str(cm.exception))


@needs_numpy
class TestArithmetic(unittest.TestCase):
    def test_add_subtract_scale_ratio(self):
        # a: x = 2, R = 0.1 (sigma 0.2); b: x = 1, R = 0.3 (sigma 0.3)
        a = tally([2.0, 2.0, 0.0, 2.0], [0.1, 0.1, 0.0, 0.1], nps=100)
        b = tally([1.0, 2.0, 0.0, 0.0], [0.3, 0.1, 0.0, 0.0], nps=100)
        cases = [
            (analysis.add(a, b), [3.0, 4.0, 0.0, 2.0],
             [math.sqrt(0.13) / 3, math.sqrt(0.08) / 4, 0.0, 0.1]),
            (analysis.subtract(a, b), [1.0, 0.0, 0.0, 2.0], [math.sqrt(0.13), 0.0, 0.0, 0.1]),
            (analysis.scale(a, -3.0), [-6.0, -6.0, 0.0, -6.0], [0.1, 0.1, 0.0, 0.1]),
            (analysis.scale(a, 0.0), [0.0, 0.0, 0.0, 0.0], [0.0, 0.0, 0.0, 0.0]),
            (analysis.ratio(a, b), [2.0, 1.0, NAN, float("inf")], [math.sqrt(0.1), math.sqrt(0.02), NAN, NAN]),
            (analysis.ratio(b, a), [0.5, 1.0, NAN, 0.0], [math.sqrt(0.1), math.sqrt(0.02), NAN, 0.0]),
        ]
        for got, values, errors in cases:
            numpy.testing.assert_allclose(flat(got.result), values, rtol=1e-14)
            numpy.testing.assert_allclose(flat(got.error), errors, rtol=1e-14)
            self.assertEqual(got.nps, 100)
        self.assertEqual(analysis.add(a, tally([1.0] * 4, [0.1] * 4, nps=7)).nps, 0)

    def test_products_sums_and_numpy_factors(self):
        a = tally([2.0, 0.0, 3.0], [0.1, 0.0, 0.3], nps=100)
        b = tally([4.0, 5.0, 0.5], [0.2, 0.1, 0.4], nps=100)
        p = a * b
        self.assertEqual(p, analysis.multiply(a, b))
        self.assertEqual(flat(p.result), [8.0, 0.0, 1.5])
        numpy.testing.assert_allclose(flat(p.error), [math.sqrt(0.05), 0.0, 0.5], rtol=1e-15)
        self.assertEqual(sum([a, b]), a + b)
        self.assertEqual(sum([a]), a)
        self.assertIs(0 + a, a)
        for k in (numpy.float64(2.5), numpy.int64(2), numpy.float32(0.5), numpy.array(2.5)):
            self.assertEqual(k * a, analysis.scale(a, float(k)), type(k))
            self.assertEqual(a * k, analysis.scale(a, float(k)), type(k))
        for bad in (lambda: 1 + a, lambda: a * numpy.ones(3), lambda: True * a, lambda: "2" * a):
            self.assertRaises(TypeError, bad)

    def test_scale_by_group(self):
        t = tally([[1.0, 2.0], [3.0, 4.0]], [[0.1, 0.2], [0.3, 0.4]], e=(0.0, 1.0, 20.0))
        got = analysis.scale(t, numpy.array([10.0, 0.0])[:, None, None, None, None])
        self.assertEqual(flat(got.result), [10.0, 20.0, 0.0, 0.0])
        self.assertEqual(flat(got.error), [0.1, 0.2, 0.0, 0.0])
        self.assertRaises(ValueError, analysis.scale, t, numpy.ones(3))
        self.assertRaises(TypeError, analysis.scale, t, "2")
        # factors per group by name; without the Total's, the Total is their scaled sum
        e = (0.0, 1.0, 20.0)
        wide = tally([[1.0, 2.0, 3.0], [3.0, 4.0, 5.0], [4.0, 6.0, 8.0]], [[0.1, 0.2, 0.1], [0.3, 0.4, 0.1],
                                                                         [0.1, 0.1, 0.1]], e=e, totals="e")
        got = analysis.scale(wide, [10.0, 0.0, 1.0], axis="e")
        self.assertEqual(flat(got.result), [10.0, 20.0, 30.0, 0.0, 0.0, 0.0, 4.0, 6.0, 8.0])
        summed = analysis.scale(wide, [10.0, 2.0], axis="energy")
        self.assertEqual(flat(summed.result), [10.0, 20.0, 30.0, 6.0, 8.0, 10.0, 16.0, 28.0, 40.0])
        self.assertAlmostEqual(flat(summed.error)[6], math.hypot(1.0, 1.8) / 16.0, places=15)
        self.assertEqual(flat(summed.error)[:3], [0.1, 0.2, 0.1])
        # 3 factors on a mesh of n3 = 3 and 3 energy groups: which axis is meant is asked
        cube = mesh.Tally(number=1, geometry="xyz", edges={"x": [0, 1], "y": [0, 1], "z": [0, 1, 2, 3], "e": e},
                          totals="e", result=numpy.ones((3, 1, 1, 1, 3)), error=numpy.ones((3, 1, 1, 1, 3)))
        for k, axis, message in (([1.0, 2.0, 3.0], None, "axis='e' for the groups, or k shaped (1, 1, 1, 1, 3)"),
                                 ([1.0, 2.0, 3.0, 4.0], "e", "4 factors for 2 energy groups and their Total"),
                                 ([1.0, 2.0], "x", "axis: expected 'e'")):
            with self.assertRaises(ValueError) as cm:
                analysis.scale(cube, k, axis=axis)
            self.assertIn(message, str(cm.exception))
        with self.assertRaises(ValueError) as cm:
            analysis.scale(wide, [1.0, 2.0, 3.0])
        self.assertIn("one per energy group is axis='e'", str(cm.exception))
        along_z = analysis.scale(cube, numpy.array([1.0, 2.0, 3.0]).reshape(1, 1, 1, 1, 3))
        self.assertEqual(flat(along_z.result), [1.0, 2.0, 3.0] * 3)

    def test_pairs_of_other_bins_are_refused(self):
        a = tally([1.0, 2.0], [0.1, 0.1])
        for f in (analysis.add, analysis.subtract, analysis.ratio):
            with self.assertRaises(ValueError) as cm:
                f(a, tally([1.0], [0.1]))
            self.assertIn("edges['x']", str(cm.exception))

    def test_collapse(self):
        # three groups 1, 2, 3 (R 0.1, 0.2, 0.3) and a Total MCNP gave as 6 with R 0.05
        e = (0.0, 1.0, 5.0, 20.0)
        t = tally([[1.0], [2.0], [3.0], [6.0]], [[0.1], [0.2], [0.3], [0.05]], e=e, totals="e")
        two = analysis.collapse(t, "e", [0, 1])
        self.assertEqual(flat(two.result), [3.0])
        self.assertAlmostEqual(flat(two.error)[0], math.sqrt(0.01 + 0.16) / 3, places=15)
        self.assertEqual((two.totals, two.edges["e"].tolist()), ("", [0.0, 5.0]))
        last = analysis.collapse(t, "energy", slice(1, None))
        self.assertEqual(flat(last.result), [5.0])
        self.assertAlmostEqual(flat(last.error)[0], math.sqrt(0.16 + 0.81) / 5, places=15)
        self.assertEqual(last.edges["e"].tolist(), [1.0, 20.0])
        every = analysis.collapse(t, "e")
        self.assertEqual((flat(every.result), flat(every.error)), ([6.0], [0.05]))
        self.assertEqual(every.edges["e"].tolist(), [0.0, 20.0])
        # without a Total group, all groups are summed
        plain = tally([[1.0], [2.0], [3.0]], [[0.1], [0.2], [0.3]], e=e)
        summed = analysis.collapse(plain, "e")
        self.assertEqual(flat(summed.result), [6.0])
        self.assertAlmostEqual(flat(summed.error)[0], math.sqrt(0.01 + 0.16 + 0.81) / 6, places=15)
        for bins, exc, message in (([0, 2], ValueError, "not adjacent"), ([3], ValueError, "out of range"),
                                   ([1, 1], ValueError, "twice"), (["a"], TypeError, "indices")):
            with self.assertRaises(exc) as cm:
                analysis.collapse(t, "e", bins)
            self.assertIn(message, str(cm.exception))
        self.assertRaises(ValueError, analysis.collapse, t, "x")

    def test_collapse_and_groups_of_a_labelled_axis(self):
        # a derived code's nuclide axis: labels instead of boundaries, the Total last
        t = mesh.Tally(number=44, geometry="xyz", edges={"x": [0.0, 1.0], "y": [0.0, 1.0], "z": [0.0, 1.0]},
                       labels={"e": ("26059.002", "24051.003", "25054.002", "total")}, kinds={"e": "nuclide"},
                       totals="e", result=numpy.array([1.0, 2.0, 4.0, 7.0]).reshape(4, 1, 1, 1, 1),
                       error=numpy.array([0.1, 0.1, 0.1, 0.06]).reshape(4, 1, 1, 1, 1))
        two = analysis.collapse(t, "e", [0, 2])
        self.assertEqual((two.labels["e"], flat(two.result)), (("26059.002+25054.002",), [5.0]))
        self.assertAlmostEqual(flat(two.error)[0], math.sqrt(0.01 + 0.16) / 5, places=15)
        self.assertEqual(analysis.collapse(t, "e").labels["e"], ("total",))
        self.assertEqual(flat(analysis.group(t, "24051.003")[0]), [2.0])
        self.assertEqual(flat(analysis.total(t)[0]), [7.0])
        self.assertRaises(ValueError, analysis.group, t, "99999.000")
        self.assertEqual([r["energy"] for r in analysis.stats(t)], ["26059.002", "24051.003", "25054.002", "total"])
        self.assertRaises(ValueError, analysis.centers, t, "e")

    def test_collapse_time_keeps_energy_groups(self):
        # (ne, nt) = (2 + Total, 2 + Total)
        x = numpy.arange(1.0, 10.0).reshape(3, 3, 1)
        t = tally(x, numpy.full((3, 3, 1), 0.1), e=(0.0, 1.0, 2.0), T=(0.0, 1.0, 2.0), totals="eT")
        got = analysis.collapse(t, "T", [1])
        self.assertEqual(got.result.shape, (3, 1, 1, 1, 1))
        self.assertEqual(flat(got.result), [2.0, 5.0, 8.0])
        self.assertEqual(got.totals, "e")
        # both time groups: the Total time group as MCNP gave it
        self.assertEqual(flat(analysis.collapse(t, "T", [0, 1]).result), [3.0, 6.0, 9.0])


@needs_numpy
class TestBins(unittest.TestCase):
    def cylinder(self, **kw):
        args = dict(number=4, geometry="rzt", edges={"r": [0.0, 1.0, 2.0], "z": [0.0, 2.0, 5.0],
                                                     "t": [0.0, 0.25, 1.0], "e": [0.0, 20.0]},
                    origin=[1.0, 2.0, 3.0], axis=[0.0, 1.0, 0.0], vec=[0.0, 0.0, 1.0],
                    result=numpy.arange(8.0).reshape(1, 1, 2, 2, 2) + 1, error=numpy.full((1, 1, 2, 2, 2), 0.1))
        args.update(kw)
        return mesh.Tally(**args)

    def test_centres_widths_volumes(self):
        t = tally([1.0, 2.0, 3.0], [0.1] * 3)
        self.assertEqual(analysis.centers(t, "x").tolist(), [0.5, 1.5, 2.5])
        self.assertEqual(t.widths("z").tolist(), [2.0])
        self.assertEqual(flat(analysis.volumes(t)), [2.0, 2.0, 2.0])
        c = self.cylinder()
        v = c.volumes()
        self.assertEqual(v.shape, (2, 2, 2))
        # pi (r2^2 - r1^2) dz dtheta
        self.assertAlmostEqual(v[0, 0, 0], math.pi * 1 * 2 * 0.25, places=14)
        self.assertAlmostEqual(v[1, 1, 1], math.pi * 3 * 3 * 0.75, places=13)
        self.assertRaises(ValueError, analysis.centers, t, "r")

    def test_volumes_equal_those_mcnp_wrote(self):
        path = helpers.real_file(self, "mcnptools__meshtal")
        for t in mesh.read(path):
            if t.volume is not None:
                numpy.testing.assert_allclose(analysis.volumes(t), t.volume, rtol=5e-6)

    def test_groups_by_value(self):
        x = numpy.arange(1.0, 10.0).reshape(3, 3, 1)
        t = tally(x, x / 100, e=(0.0, 1.0, 2.0), T=(0.0, 10.0, 20.0), totals="eT")
        # a value on a boundary names the group whose upper bound it is (as the rows' labels do)
        cases = [("total", "total", 9.0), (0.0, "total", 3.0), (0.5, 0.0, 1.0), (1.0, 10.0, 1.0),
                 (1.5, 10.0, 4.0), (1.0, 10.0001, 2.0), (2.0, 20.0, 5.0), ("total", 15.0, 8.0), ("TOTAL", 0.0, 7.0)]
        for energy, time, value in cases:
            result, error = analysis.group(t, energy, time)
            self.assertEqual(flat(result), [value], (energy, time))
            self.assertEqual(flat(error), [value / 100])
        self.assertEqual(flat(t.total()[0]), [9.0])
        for energy, time in ((2.5, "total"), (-1.0, "total"), ("total", 21.0)):
            self.assertRaises(ValueError, analysis.group, t, energy, time)
        self.assertRaises(TypeError, analysis.group, t, "high")
        # no Total group: "total" sums the groups
        plain = tally([[1.0], [2.0]], [[0.1], [0.1]], e=(0.0, 1.0, 2.0))
        self.assertEqual(flat(analysis.total(plain)[0]), [3.0])

    def test_objects_with_the_attributes_of_a_tally(self):
        # the object reader's tallies brought into the shape of mesh.Tally
        from kuvo_splitters.meshtal.export import source
        path = os.path.join(helpers.ROOT, "examples", "demo.meshtal")
        objects = [source.RecordTally(r) for r in meshtal.read(path)]
        tallies = list(mesh.read(path))
        for o, t in zip(objects, tallies):
            got, want = analysis.merge([o, analysis.scale(o, 2.0)]), analysis.merge([t, t * 2.0])
            self.assertEqual((got.result.tolist(), got.error.tolist()), (want.result.tolist(), want.error.tolist()))
            self.assertEqual(analysis.stats(o), analysis.stats(t))
            points = [[1.0, 1.0, 1.0], [5.0, 0.0, 10.0], [15.0, -2.0, 20.0], [0.0, 0.0, 0.0]]
            self.assertFalse(numpy.isnan(analysis.at(t, points)[0]).all())
            numpy.testing.assert_array_equal(analysis.at(o, points)[0], analysis.at(t, points)[0])
            self.assertTrue(numpy.array_equal(analysis.volumes(o), analysis.volumes(t)))

    def test_bin_index_boundaries(self):
        edges = [0.0, 1.0, 2.0, 4.0]
        # MCNP's bins are (lower, upper]: a boundary is the upper bound of the bin below it
        got = analysis.bin_index(edges, [0.0, 0.5, 1.0, 1.0000001, 3.999, 4.0, 4.0000001, -1e-300, NAN])
        self.assertEqual(got.tolist(), [0, 0, 0, 1, 2, 2, -1, -1, -1])

    def test_at_cartesian_points(self):
        t = mesh.Tally(number=1, geometry="xyz", edges={"x": [0.0, 1.0, 2.0], "y": [-1.0, 1.0], "z": [0.0, 1.0, 3.0],
                                                        "e": [0.0, 20.0]},
                       result=numpy.arange(1.0, 5.0).reshape(1, 1, 2, 1, 2), error=numpy.full((1, 1, 2, 1, 2), 0.5))
        points = [[0.5, 0.0, 0.5], [1.0, 0.0, 1.0], [2.0, 1.0, 3.0], [0.0, -1.0, 0.0], [2.1, 0.0, 0.5],
                  [0.5, 0.0, -0.1], [NAN, 0.0, 0.0]]
        result, error = analysis.at(t, points)
        numpy.testing.assert_array_equal(result, [1.0, 1.0, 4.0, 1.0, NAN, NAN, NAN])
        numpy.testing.assert_array_equal(error, [0.5, 0.5, 0.5, 0.5, NAN, NAN, NAN])
        # a TR card placing the mesh: moved by (10, 0, 0) and turned 90 degrees about z
        # (x' along y, y' along -x): the problem point (10, 1.5, 0.5) is the mesh point (1.5, 0, 0.5)
        card = "tr1 10 0 0  0 1 0  -1 0 0  0 0 1"
        got = analysis.at(t, [[10.0, 1.5, 0.5], [12.0, 0.5, 0.5]], transform=card)[0]
        numpy.testing.assert_array_equal(got, [3.0, NAN])
        self.assertEqual(analysis.at(t, [0.5, 0.0, 2.0])[0].shape, ())
        self.assertRaises(ValueError, analysis.at, t, [[1.0, 2.0]])

    def test_at_cylinder_points_placed_by_hand(self):
        # origin (1, 2, 3), axis +y, theta 0 along +z; theta turns counter-clockwise seen from
        # the tip of the axis: from +z towards +x (y cross z = x).
        c = self.cylinder()
        def place(r, h, theta):
            a = 2 * math.pi * theta
            return [1.0 + r * math.sin(a), 2.0 + h, 3.0 + r * math.cos(a)]
        cases = [((0.5, 1.0, 0.1), (0, 0, 0)), ((0.5, 1.0, 0.3), (0, 0, 1)), ((1.5, 3.0, 0.9), (1, 1, 1)),
                 # on the inner r and z boundaries: the bins below them
                 ((1.0, 2.0, 0.6), (0, 0, 1)), ((2.0, 5.0, 0.5), (1, 1, 1)), ((0.0, 0.0, 0.0), (0, 0, 0))]
        expect = [c.result[0, 0][idx] for _, idx in cases]
        got, _ = analysis.at(c, [place(*p) for p, _ in cases])
        numpy.testing.assert_array_equal(got, expect)
        outside, _ = analysis.at(c, [place(2.01, 1.0, 0.1), place(1.0, -0.01, 0.1), place(1.0, 5.01, 0.1)])
        self.assertTrue(numpy.isnan(outside).all())
        # theta just below a full turn lies in the last bin
        self.assertEqual(analysis.at(c, [place(0.5, 1.0, 1.0 - 1e-12)])[0].tolist(), [c.result[0, 0, 0, 0, 1]])

    def test_at_cylinder_without_vec(self):
        # MCNP5: no VEC; theta 0 along x made perpendicular to the axis, y for an axis along x
        for axis, zero, quarter in (([0.0, 0.0, 1.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]),
                                    ([1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0])):
            c = self.cylinder(origin=[0.0, 0.0, 0.0], axis=axis, vec=None,
                              edges={"r": [0.0, 1.0, 2.0], "z": [0.0, 2.0, 5.0], "t": [0.0, 0.25, 1.0], "e": [0, 20]})
            h = numpy.array(axis)
            p0 = 0.5 * numpy.array(zero) + h          # theta 0.0: first theta bin
            p1 = 0.5 * numpy.array(quarter) - 0.01 * numpy.array(zero) + h   # theta past 0.25: the second
            with warnings.catch_warnings(record=True) as seen:
                warnings.simplefilter("always")
                got = analysis.at(c, [p0, p1])[0]
            self.assertEqual(got.tolist(), [c.result[0, 0, 0, 0, 0], c.result[0, 0, 0, 0, 1]], axis)
            # the guess is said
            self.assertEqual([w.category.__name__ for w in seen], ["ThetaZeroWarning"], axis)

    def test_line(self):
        t = tally([1.0, 2.0, 3.0], [0.1, 0.2, 0.3])
        points, result, error = analysis.line(t, [0.0, 0.5, 1.0], [4.0, 0.5, 1.0], 5)
        self.assertEqual(points[:, 0].tolist(), [0.0, 1.0, 2.0, 3.0, 4.0])
        # points on the boundaries x = 1, 2, 3: the bins below them
        numpy.testing.assert_array_equal(result, [1.0, 1.0, 2.0, 3.0, NAN])
        numpy.testing.assert_array_equal(error, [0.1, 0.1, 0.2, 0.3, NAN])

    def test_stats(self):
        t = tally([[0.0, 2.0, 4.0, 1.0], [1.0, 0.0, 0.0, 0.0], [1.0, 2.0, 4.0, 1.0]],
                  [[0.0, 0.04, 0.2, 0.08], [0.5, 0.0, 0.0, 0.0], [0.5, 0.04, 0.2, 0.08]],
                  e=(0.0, 1.0, 20.0), totals="e")
        rows = analysis.stats(t)
        self.assertEqual([(r["energy"], r["time"]) for r in rows], [("0-1", ""), ("1-20", ""), ("total", "")])
        first = rows[0]
        self.assertEqual((first["voxels"], first["nonzero"], first["min"], first["max"], first["sum"]),
                         (4, 3, 0.0, 4.0, 7.0))
        self.assertAlmostEqual(first["max_error"], 0.2)
        self.assertAlmostEqual(first["mean_error"], (0.04 + 0.2 + 0.08) / 3)
        self.assertEqual((first["below_0.1"], first["below_0.05"]), (2 / 3, 1 / 3))
        empty = analysis.stats(tally([0.0, 0.0], [0.0, 0.0]))[0]
        self.assertEqual(empty["nonzero"], 0)
        self.assertTrue(math.isnan(empty["mean_error"]))


@needs_numpy
class TestTransform(unittest.TestCase):
    def test_cards(self):
        turn = [[0.0, -1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]]   # x' along y, y' along -x
        cases = [
            ("TR1 10 0 0", [10.0, 0.0, 0.0], numpy.eye(3)),
            ("tr2 0 0 0  0 1 0  -1 0 0  0 0 1", [0.0, 0.0, 0.0], turn),
            ("*tr3 1 2 3  90 0 90  180 90 90  90 90 0", [1.0, 2.0, 3.0], turn),
            ("TR4 1 2 3  0 1 0  -1 0 0", [1.0, 2.0, 3.0], turn),                  # z' = x' cross y'
            # m = -1: the displacement is the main origin in the mesh frame
            ("TR5 1 2 3  0 1 0  -1 0 0  0 0 1  -1", [2.0, -1.0, -3.0], turn),
            ([5, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1], [5.0, 0.0, 0.0], numpy.eye(3)),
            ("0 0 1", [0.0, 0.0, 1.0], numpy.eye(3)),
        ]
        for card, origin, rotation in cases:
            t = analysis.Transform.from_card(card)
            numpy.testing.assert_allclose(t.origin, origin, atol=1e-12, err_msg=str(card))
            numpy.testing.assert_allclose(t.rotation, rotation, atol=1e-12, err_msg=str(card))
            p = numpy.array([[1.5, -2.0, 7.0], [0.0, 0.0, 0.0]])
            numpy.testing.assert_allclose(t.to_local(t.to_main(p)), p, atol=1e-12)
        # the mesh point (1, 0, 0) of TR5 lies at A (aux - o) = A ((1, 0, 0) - (1, 2, 3))
        t5 = analysis.Transform.from_card(cases[4][0])
        numpy.testing.assert_allclose(t5.to_main([1.0, 0.0, 0.0]), numpy.dot(turn, [0.0, -2.0, -3.0]), atol=1e-12)
        # x' alone: completed to a right-handed orthonormal frame
        one = analysis.Transform.from_card("TR6 0 0 0  0.6 0.8 0")
        numpy.testing.assert_allclose(one.rotation[:, 0], [0.6, 0.8, 0.0])
        numpy.testing.assert_allclose(one.rotation.T.dot(one.rotation), numpy.eye(3), atol=1e-12)
        self.assertAlmostEqual(numpy.linalg.det(one.rotation), 1.0)
        self.assertIsNone(analysis.Transform.from_card(None))
        self.assertIs(analysis.Transform.from_card(one), one)

    def test_cards_as_they_stand_in_an_input(self):
        turn = [[0.0, -1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]]
        mirror = numpy.diag([1.0, -1.0, 1.0])
        cases = [
            ("TR7 1 2 3 $ the mesh moved\n     0 1 0  &\n -1 0 0 $ y'\nc a comment line\n     0 0 1",
             [1.0, 2.0, 3.0], turn),
            ("TR8 0 0 0  0 1 J  -1 0 J  0 0 J", [0.0, 0.0, 0.0], turn),     # two rows
            ("TR9 0 0 0  J J J  -1 0 0  0 0 1", [0.0, 0.0, 0.0], turn),     # y' and z'
            ("TR9 0 0 0  0 1 0  3J  0 0 1", [0.0, 0.0, 0.0], turn),         # x' and z'
            ("TR1 0 0 5 9J -1", [0.0, 0.0, -5.0], numpy.eye(3)),
            ("TR2 4 2R", [4.0, 4.0, 4.0], numpy.eye(3)),
            ("TR3,1,0,0", [1.0, 0.0, 0.0], numpy.eye(3)),
            # a left-handed matrix MCNP ran (F4Enix's TR96): a reflection
            ("TR96 570.0000 50.0000 390.0000 \n     1.0000 0.0000 0.0000 \n     0.0000 -1.0000 0.0000 \n"
             "     0.0000 0.0000 1.0000\nC\n", [570.0, 50.0, 390.0], mirror),
        ]
        path = os.path.join(helpers.CORPUS, "inputs", "F4Enix__transforms.i")
        if os.path.isfile(path):
            with open(path) as f:
                lines = f.read().splitlines()
            start = [k for k, line in enumerate(lines) if line.startswith("TR96")][0]
            cases.append(("\n".join(lines[start:start + 5]), [570.0, 50.0, 390.0], mirror))
        for card, origin, rotation in cases:
            t = analysis.Transform.from_card(card)
            numpy.testing.assert_allclose(t.origin, origin, atol=1e-12, err_msg=card)
            numpy.testing.assert_allclose(t.rotation, rotation, atol=1e-12, err_msg=card)
        # the manual's y' alone, jumping x': completed around it
        y_only = analysis.Transform.from_card("*TR1 0 10 15 3J 90 30 60")
        numpy.testing.assert_allclose(y_only.rotation[:, 1], [0.0, math.sqrt(0.75), 0.5], atol=1e-12)
        numpy.testing.assert_allclose(y_only.rotation.T.dot(y_only.rotation), numpy.eye(3), atol=1e-12)
        self.assertAlmostEqual(numpy.linalg.det(y_only.rotation), 1.0)
        p = numpy.array([[570.5, 49.0, 391.0]])
        tr96 = analysis.Transform.from_card(cases[-1][0])
        numpy.testing.assert_allclose(tr96.to_local(p), [[0.5, 1.0, 1.0]], atol=1e-12)

    def test_refusals(self):
        for card, message in (("TR1 0 0 0 1 0 0 0 1", "five-entry"), ("TR1 0 0 0 2 0 0", "not a unit vector"),
                              ("TR1 0 0 0 1 0 0 1 0 0", "not perpendicular"),
                              ("TR2 -250 -100 -65 0.675849 0.669131 0.309017 J J 0.918650 J J -0.246152 -1",
                               "five-entry"), ("TR1 0 0 0 1 J 0 J 1 0", "not whole axes"),
                              ("TR1 0 0 0 1 0 0 0 1 0 1 0 0", "not perpendicular"),
                              ("TR1 3R 1 0 0", "repeats no number"), ("TR1 0 0 0 2M", "expected numbers"),
                              ("TR1 0 0 0 1 0 0 0 1 0 0 0 1 2", "must be 1 or -1"),
                              ("TR1 " + "0 " * 14, "at most 13"), ("TR1 a b c", "expected numbers")):
            with self.assertRaises(ValueError) as cm:
                analysis.Transform.from_card(card)
            self.assertIn(message, str(cm.exception))


@needs_numpy
class TestWrite(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kuvo-write-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.rng = numpy.random.RandomState(11)

    def make(self, geometry="xyz", ne=1, nt=0, volume=False, vec=True, number=14, values=None):
        rng = self.rng
        edges = {"x": [-2.5, 0.0, 1.25], "y": [0.0, 3.0], "z": [-1.0, 0.5, 2.0, 10.0]} if geometry == "xyz" else \
            {"r": [0.0, 1.5, 16.67], "z": [0.0, 5.0], "t": [0.0, 0.125, 0.5, 1.0]}
        edges["e"] = [0.0, 1e36] if ne == 1 else [0.0] + [10.0 ** k for k in range(-3, ne - 3)]
        totals = "e" if ne > 1 else ""
        if nt:
            edges["T"] = [-1e36] + [10.0 * k for k in range(nt)]
            if nt > 1:
                totals += "T"
        shape = (ne + (ne > 1), max(nt, 1) + (nt > 1), 2, 1, 3)
        result = rng.uniform(0, 1, shape) * 10.0 ** rng.randint(-12, 3, shape) if values is None else values(shape)
        result[..., 0, 0, 0] = 0.0
        error = rng.uniform(0, 1, shape)
        error[result == 0] = 0.0
        kw = dict(number=number, particle="photon", comment="a comment line", probid="mcnp   version 6  probid",
                  title=" a title", nps=123456, geometry=geometry, edges=edges, totals=totals, result=result,
                  error=error, layout="cf" if volume else "col")
        if volume:
            kw["volume"] = rng.uniform(1, 100, shape[2:])
        if geometry == "rzt":
            kw.update(origin=[1.5, -2.0, 3.25], axis=[0.0, 0.0, 1.0], vec=[1.0, 0.0, 0.0] if vec else None)
        return mesh.Tally(**kw)

    def layouts(self):
        for geometry in ("xyz", "rzt"):
            for ne, nt in ((1, 0), (3, 0), (1, 3), (2, 2), (1, 1)):
                for volume in (False, True):
                    yield self.make(geometry, ne, nt, volume)
        yield self.make("rzt", 2, 0, vec=False)

    def test_cylinders_without_vec_under_each_version(self):
        t = self.make("rzt", 1, 0, vec=False)
        for probid in ("mcnp   version 6  probid", "mcnp   version 5  probid", ""):
            path = os.path.join(self.dir, "v.meshtal")
            analysis.write(path, t, exact=True, probid=probid)
            back = list(mesh.read(path))[0]
            self.assertIsNone(back.vec)
            self.assertTrue(numpy.array_equal(back.origin, t.origin))
            obj = self.object_reader(path)[0]
            self.assertTrue(numpy.array_equal(obj.result, t.result), probid)

    def object_reader(self, path):
        from kuvo_splitters.meshtal.export import source
        return [source.RecordTally(r) for r in meshtal.read(path)]

    def assert_read_back(self, written, path, exact):
        back = list(mesh.read(path))
        objects = self.object_reader(path)
        self.assertEqual(len(back), len(written))
        self.assertEqual(len(objects), len(written))
        for w, b, o in zip(written, back, objects):
            label = "%s %s %s" % (w.geometry, w.result.shape, w.layout)
            if exact:
                self.assertEqual(b, w, label)
            else:
                for name in ("number", "particle", "comment", "title", "probid", "nps", "geometry", "totals",
                             "layout"):
                    self.assertEqual(getattr(b, name), getattr(w, name), (label, name))
                numpy.testing.assert_allclose(b.result, w.result, rtol=5e-6, err_msg=label)
                numpy.testing.assert_allclose(b.error, w.error, rtol=5e-6, err_msg=label)
                for c in w.edges:
                    numpy.testing.assert_allclose(b.edges[c], w.edges[c], rtol=1e-3, err_msg=label)
            # the object reader sees the same numbers as the mesh reader
            for name in ("result", "error"):
                self.assertTrue(numpy.array_equal(getattr(o, name), getattr(b, name)), (label, name))
            self.assertEqual((o.number, o.nps, o.totals), (b.number, b.nps, b.totals))

    def test_round_trip_of_every_layout(self):
        tallies = list(self.layouts())
        for exact in (True, False):
            path = os.path.join(self.dir, "out%d.meshtal" % exact)
            for t in tallies:
                # one file per tally and one file of all of them
                self.assertEqual(analysis.write(path, t, exact=exact), path)
                self.assert_read_back([t], path, exact)
            renumbered = [analysis.arithmetic._derived(t, number=k + 1) for k, t in enumerate(tallies)]
            analysis.write(path, renumbered, exact=exact)
            self.assert_read_back(renumbered, path, exact)

    def test_exact_keeps_awkward_numbers(self):
        def awkward(shape):
            v = numpy.array([1e-300, 5e-324, 1.7976931348623157e308, 0.1, 1.0 / 3, 123456789.123456789,
                             -2.5e-7, 7e22, 1e100, 2.0 ** -60])
            return numpy.resize(v, shape).copy()
        t = self.make("xyz", 2, 0, True, values=awkward)
        path = os.path.join(self.dir, "awkward.meshtal")
        analysis.write(path, t, exact=True)
        self.assert_read_back([t], path, exact=True)

    def test_mcnp_widths(self):
        t = self.make("rzt", 2, 2, True)
        path = os.path.join(self.dir, "w.meshtal")
        analysis.write(path, t, title=" other title", probid="mcnp   version 6 p")
        with open(path) as f:
            text = f.read().split("\n")
        self.assertEqual(text[:3], ["mcnp   version 6 p", " other title",
                                    " Number of histories used for normalizing tallies =        123456.00"])
        self.assertEqual(text[4:8], [" Mesh Tally Number        14", " photon   mesh tally.", "a comment line",
                                     " Tally bin boundaries:"])
        self.assertEqual(text[8], "               origin at   1.50E+00 -2.00E+00  3.25E+00 axis in   0.00E+00"
                                  "  0.00E+00  1.00E+00 direction, VEC direction   1.00E+00  0.00E+00  0.00E+00")
        self.assertEqual(text[9], "    R direction:      0.00      1.50     16.67")
        self.assertEqual(text[11], "    Theta direction (revolutions):     0.000     0.125     0.500     1.000")
        self.assertEqual(text[12], "    Time bin boundaries:  -1.00E+36 0.00E+00 1.00E+01")
        self.assertEqual(text[13], "    Energy bin boundaries: 0.00E+00 1.00E-03 1.00E-02")
        self.assertEqual(text[15], "   Energy     Time          R         Z         Th    Result     Rel Error"
                                   "     Volume    Rslt * Vol")
        r, e, v = t.result[0, 1, 0, 0, 1], t.error[0, 1, 0, 0, 1], t.volume[0, 0, 1]
        row = "  1.000E-03  1.000E+01    0.750     2.500     0.312 %.5E %.5E %.5E %.5E" % (r, e, v, r * v)
        self.assertEqual(text[16 + 6 + 1], row)
        total = [line for line in text if line.startswith("    Total    Total   ")]
        self.assertEqual(len(total), 6)
        self.assertTrue(total[0].startswith("    Total    Total        0.750     2.500     0.062 "), total[0])

    def test_fine_bins_widen_their_fields(self):
        # bins MCNP's widths cannot tell apart get the digits they need, in the
        # header and the rows alike; both readers give back distinct bins
        # within the printed rounding
        cases = [("1 mm mesh", "xyz", {"x": [0.0, 0.1, 0.2, 0.3], "y": [0.0, 0.001, 0.002], "z": [-1.0, 1.0],
                                       "e": [0.0, 20.0]},
                  ["    X direction:      0.00      0.10      0.20      0.30",
                   "    Y direction:     0.000     0.001     0.002"], "      0.050    0.0005     0.000 "),
                 ("fine energies", "xyz", {"x": [0.0, 1.0], "y": [0.0, 1.0], "z": [0.0, 1.0],
                                           "e": [0.0, 1.001, 1.002, 20.0]},
                  ["    Energy bin boundaries: 0.000E+00 1.001E+00 1.002E+00 2.000E+01"], "  1.0010E+00"),
                 ("fine theta", "rzt", {"r": [0.0, 1.0], "z": [0.0, 1.0], "t": [0.0, 0.0001, 0.0002, 1.0],
                                        "e": [0.0, 20.0]},
                  ["    Theta direction (revolutions):    0.0000    0.0001    0.0002    1.0000"], "   0.00005")]
        path = os.path.join(self.dir, "fine.meshtal")
        for name, geometry, edges, lines, in_rows in cases:
            shape = fields_shape(geometry, edges)
            extra = {"origin": [0.0, 0.0, 0.0], "axis": [0.0, 0.0, 1.0]} if geometry == "rzt" else {}
            t = mesh.Tally(number=4, geometry=geometry, edges=edges, nps=10, totals="e" if len(edges["e"]) > 2 else "",
                           result=numpy.arange(1.0, 1.0 + numpy.prod(shape)).reshape(shape),
                           error=numpy.full(shape, 0.1), **extra)
            analysis.write(path, t)
            with open(path) as f:
                text = f.read()
            for line in lines:
                self.assertIn(line + "\n", text, name)
            self.assertIn(in_rows, text, name)
            for back in (next(iter(mesh.read(path))), next(iter(meshtal.read(path)))[0]):
                got = back.edges if hasattr(back, "edges") else back
                for c, e in edges.items():
                    values = [v for v in got[c] if v != "t"]
                    self.assertEqual(len(values), len(e), (name, c))
                    self.assertTrue(all(a < b for a, b in zip(values, values[1:])), (name, c, values))
                    numpy.testing.assert_allclose(values, e, atol=1e-12, err_msg=name)
            self.assertEqual(flat(next(iter(mesh.read(path))).result), flat(t.result), name)

    def test_values_in_bulk_are_those_of_percent_formatting(self):
        rng = self.rng
        values = numpy.concatenate([
            rng.uniform(0, 1, 20000) * 10.0 ** rng.randint(-99, 99, 20000),
            rng.randint(0, 10 ** 7, 20000) / 10.0 ** rng.randint(0, 12, 20000),     # ties at the sixth digit
            [0.0, -0.0, 1e-99, 9.999995e98, 1e99, 1e-100, 9.999995, 9.9999949999, 1.000005, 0.5, 1e300,
             NAN, float("inf"), -1.0, 5e-324, 999999.5, 1.0000049999999999, 123456.5, 1234565.0, 99999.95]])
        text, special = writer.e5_bytes(values)
        for v, got, other in zip(values.tolist(), text.tolist(), special.tolist()):
            if not other:
                self.assertEqual(got, (" %11.5E" % v).encode("ascii"), repr(v))
        self.assertTrue(special[-20:].sum() >= 6)
        # whole files: the bulk rows and, for values it leaves alone, % rows, byte for byte
        t = self.make("xyz", 2, 2, True)
        x = t.result.copy()
        x[0, 1, 0, 0, :2] = [-1e-3, NAN]
        x[1, 0, 1, 0, 2] = 2.5e-150
        x[2, 2, 1, 0, 1] = float("inf")
        t = analysis.arithmetic._derived(t, result=x)
        bulk, slow = os.path.join(self.dir, "bulk.m"), os.path.join(self.dir, "slow.m")
        analysis.write(bulk, t)
        original = writer._write_rows_fixed

        def by_percent(out, row, prefix, specs, centres, shape, columns):
            writer._write_rows(out, row, writer._grid(centres, shape), columns)
        writer._write_rows_fixed = by_percent
        try:
            analysis.write(slow, t)
        finally:
            writer._write_rows_fixed = original
        self.assertEqual(helpers.read_bytes(bulk), helpers.read_bytes(slow))

    def test_the_corpus_rewritten_in_mcnp_widths_reads_back(self):
        path = helpers.real_file(self, "mcnptools__meshtal")
        tallies = list(mesh.read(path))
        out = os.path.join(self.dir, "again.meshtal")
        analysis.write(out, tallies)
        # five-digit values read from MCNP's file come back as they were
        self.assertEqual(list(mesh.read(out)), tallies)
        with open(path) as f:
            original = [line.rstrip() for line in f]
        with open(out) as f:
            again = [line.rstrip() for line in f if line.strip()]
        # the same lines, but for the "Rslt * Vol" column MCNP computed from unrounded values
        rows = [line for line in original if line.strip()]
        self.assertEqual(len(rows), len(again))
        differ = [(a, b) for a, b in zip(rows, again) if a != b]
        self.assertTrue(all(a.split()[:-1] == b.split()[:-1] for a, b in differ), differ[:3])

    def test_refusals_and_atomic_writes(self):
        path = os.path.join(self.dir, "kept.meshtal")
        with open(path, "w") as f:
            f.write("old\n")
        cuv = mesh.Tally(number=3, geometry="xyz", layout="cuv", edges={"x": [0, 1], "y": [0, 1], "z": [0, 1],
                                                                        "e": [0, 1]}, cells={})
        labelled = mesh.Tally(number=4, geometry="xyz", edges={"x": [0, 1], "y": [0, 1], "z": [0, 1]},
                              labels={"e": ("26059.002",)}, kinds={"e": "nuclide"},
                              result=numpy.zeros((1, 1, 1, 1, 1)), error=numpy.zeros((1, 1, 1, 1, 1)))
        other_nps = analysis.arithmetic._derived(self.make(), nps=5)
        two = self.make("xyz", 2, 0)
        no_total = analysis.arithmetic._derived(two, totals="", result=two.result[:2], error=two.error[:2])
        for tallies, message in (([self.make(), cuv], "no per-voxel result"), ([labelled], "nuclide"),
                                 ([no_total], "2 energy groups and no Total group"),
                                 ([self.make(), other_nps], "different nps"), ([], "no tallies")):
            with self.assertRaises(ValueError) as cm:
                analysis.write(path, tallies)
            self.assertIn(message, str(cm.exception))
        # a failure while writing leaves the old file as it was and no temporary file
        original = writer._write_tally

        def failing(*args):
            original(*args)
            raise IOError("disk full")
        writer._write_tally = failing
        try:
            self.assertRaises(IOError, analysis.write, path, [self.make()])
        finally:
            writer._write_tally = original
        with open(path) as f:
            self.assertEqual(f.read(), "old\n")
        self.assertEqual(os.listdir(self.dir), ["kept.meshtal"])
        self.assertRaises((IOError, OSError), analysis.write, os.path.join(self.dir, "no", "such.m"), [self.make()])
        with self.assertRaises(ValueError) as cm:
            analysis.write(path, [self.make("rzt")], probid="mcnp version 5")
        self.assertIn("VEC", str(cm.exception))


if __name__ == "__main__":
    unittest.main()
