"""mesh.Tally as a value: made from keywords (defaults, checked shapes),
pickled under every protocol, copied, compared, and its operators."""
from __future__ import division, print_function

import copy
import os
import pickle
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import helpers  # noqa: E402

HAS_NUMPY = helpers.has_numpy()
if HAS_NUMPY:
    import numpy

from kuvo_splitters.meshtal import mesh  # noqa: E402

DEMO = os.path.join(helpers.ROOT, "examples", "demo.meshtal")


def small(**changes):
    """A 2 x 1 x 3 Cartesian tally with two energy groups and their Total."""
    shape = (3, 1, 2, 1, 3)
    kw = dict(number=14, geometry="xyz", nps=1000,
              edges={"x": [0.0, 1.0, 2.0], "y": [0.0, 5.0], "z": [-1.0, 0.0, 1.0, 2.0], "e": [0.0, 1.0, 20.0]},
              totals="e", result=numpy.arange(18, dtype=float).reshape(shape) + 1.0,
              error=numpy.full(shape, 0.1))
    kw.update(changes)
    return mesh.Tally(**kw)


@unittest.skipUnless(HAS_NUMPY, "needs numpy")
class TestConstructor(unittest.TestCase):
    def test_defaults_and_conversions(self):
        t = small(edges={"x": [0, 1, 2], "y": (0, 5), "z": numpy.array([-1, 0, 1, 2]), "e": [0, 1, 20]})
        self.assertEqual((t.particle, t.comment, t.probid, t.title, t.layout), ("unknown", "", "", "", "col"))
        self.assertEqual((t.kinds, t.labels, t.extra), ({"e": "energy", "T": "time"}, {}, {}))
        self.assertIsNone(t.origin)
        self.assertIsNone(t.volume)
        self.assertIsNone(t.cells)
        self.assertEqual(t.edges["z"].dtype, numpy.float64)
        self.assertEqual(t.edges["y"].tolist(), [0.0, 5.0])
        # a float64 C array is kept as it is: the holder's to change
        r = numpy.zeros((1, 1, 1, 1, 1))
        t = mesh.Tally(number=1, geometry="xyz", edges={"x": [0, 1], "y": [0, 1], "z": [0, 1]}, result=r, error=r)
        self.assertIs(t.result, r)
        cyl = mesh.Tally(number=2, geometry="rzt", edges={"r": [0, 1], "z": [0, 1], "t": [0, 1], "e": [0, 1]},
                         origin=[1, 2, 3], axis=(0, 0, 1))
        self.assertEqual(cyl.origin.tolist(), [1.0, 2.0, 3.0])
        self.assertIsNone(cyl.vec)

    def test_refusals_name_the_attribute(self):
        base = numpy.zeros((3, 1, 2, 1, 3))
        cases = [
            (ValueError, "result", dict(result=numpy.zeros((3, 1, 2, 1, 2)))),
            (ValueError, "error", dict(error=numpy.zeros((2, 1, 2, 1, 3)))),
            (ValueError, "error", dict(error=None)),
            (ValueError, "volume", dict(volume=numpy.zeros((2, 1, 2)))),
            (ValueError, "geometry", dict(geometry="abc")),
            (ValueError, "layout", dict(layout="xy")),
            (ValueError, "totals", dict(totals="x")),
            (ValueError, "edges", dict(edges={"x": [0, 1, 2], "y": [0, 5]})),
            (ValueError, "edges['x']", dict(edges={"x": [[0, 1]], "y": [0, 5], "z": [0, 1, 2, 3]})),
            (ValueError, "origin", dict(origin=[0, 0, 0])),
            (ValueError, "nps", dict(nps=-1)),
            (ValueError, "kinds", dict(kinds={"x": "energy"})),
            (TypeError, "number", dict(number="14")),
            (TypeError, "particle", dict(particle=3)),
            (TypeError, "colour", dict(colour="red")),
            (TypeError, "geometry", dict(geometry=None)),
        ]
        for exc, name, change in cases:
            kw = dict(error=base)
            kw.update(change)
            with self.assertRaises(exc) as cm:
                small(**kw)
            self.assertIn(name, str(cm.exception), change)
        with self.assertRaises(TypeError):
            mesh.Tally(14, "xyz")

    def test_shapes_from_labels_and_time_bins(self):
        t = mesh.Tally(number=5, geometry="xyz", edges={"x": [0, 1], "y": [0, 1], "z": [0, 1], "T": [0, 1, 2]},
                       totals="eT", labels={"e": ("26059.002", "total")}, kinds={"e": "nuclide"},
                       result=numpy.zeros((2, 3, 1, 1, 1)), error=numpy.zeros((2, 3, 1, 1, 1)))
        self.assertEqual(t.kinds, {"e": "nuclide", "T": "time"})
        self.assertEqual(t.labels, {"e": ("26059.002", "total")})


@unittest.skipUnless(HAS_NUMPY, "needs numpy")
class TestValue(unittest.TestCase):
    def read_demo(self):
        return list(mesh.read(DEMO))

    def test_pickle_every_protocol_and_copies(self):
        for t in self.read_demo() + [small(comment="c", volume=numpy.ones((2, 1, 3)), extra={"norm": 2.0})]:
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                back = pickle.loads(pickle.dumps(t, protocol))
                self.assertIs(type(back), mesh.Tally)
                self.assertEqual(back, t, protocol)
                for name in ("geometry", "totals", "layout", "nps", "number", "particle", "comment"):
                    self.assertEqual(getattr(back, name), getattr(t, name))
            shallow = copy.copy(t)
            deep = copy.deepcopy(t)
            self.assertEqual(shallow, t)
            self.assertEqual(deep, t)
            self.assertIs(shallow.result, t.result)
            self.assertIsNot(deep.result, t.result)

    def test_every_corpus_tally_pickles_through_the_constructor(self):
        # unpickling checks every attribute again: what the reader makes must pass
        import warnings
        done = 0
        for path in helpers.corpus_files():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                try:
                    tallies = list(mesh.read(path))
                except mesh.FormatError:
                    continue      # a layout the reader does not take yet (its own tests say so)
            for t in tallies:
                self.assertEqual(pickle.loads(pickle.dumps(t, 2)), t, "%s, tally %d" % (path, t.number))
                done += 1
        if not done:
            self.skipTest(helpers.ABSENT % "all")

    def test_equality(self):
        a = small()
        self.assertTrue(a == small())
        self.assertFalse(a != small())
        nan = a.result.copy()
        nan[0, 0, 0, 0, 0] = numpy.nan
        self.assertEqual(small(result=nan), small(result=nan.copy()))
        other = a.result.copy()
        other[2, 0, 1, 0, 2] += 1e-12
        cases = [dict(result=other), dict(error=a.error * 2), dict(nps=1001), dict(comment="x"),
                 dict(kinds={"e": "nuclide"}), dict(volume=numpy.ones((2, 1, 3))),
                 dict(edges={"x": [0.0, 1.0, 2.5], "y": [0.0, 5.0], "z": [-1.0, 0.0, 1.0, 2.0], "e": [0.0, 1.0, 20.0]}),
                 dict(extra={"a": 1})]
        for change in cases:
            b = small(**change)
            self.assertNotEqual(a, b, change)
            self.assertTrue(a != b)
        self.assertNotEqual(a, "a tally")
        self.assertRaises(TypeError, hash, a)

    def test_operators_are_the_analysis_functions(self):
        from kuvo_splitters.meshtal import analysis
        a, b = small(), small(result=small().result * 3, error=numpy.full((3, 1, 2, 1, 3), 0.2))
        self.assertEqual(a + b, analysis.add(a, b))
        self.assertEqual(a - b, analysis.subtract(a, b))
        self.assertEqual(a * 2.5, analysis.scale(a, 2.5))
        self.assertEqual(2.5 * a, analysis.scale(a, 2.5))
        self.assertEqual(numpy.float64(2.5) * a, analysis.scale(a, 2.5))
        self.assertEqual(a / b, analysis.ratio(a, b))
        self.assertEqual(a / 4, analysis.scale(a, 0.25))
        self.assertEqual(-a, analysis.scale(a, -1))
        self.assertEqual(a * b, analysis.multiply(a, b))
        self.assertEqual(sum([a, b]), analysis.add(a, b))
        for bad in (lambda: a + 1, lambda: 1 - a, lambda: 2 / a, lambda: a * "2", lambda: a * True):
            self.assertRaises(TypeError, bad)

    def test_repr_and_doc(self):
        self.assertEqual(repr(small()), "<mesh.Tally 14 unknown xyz col shape=(3, 1, 2, 1, 3)>")
        self.assertIn("are required", mesh.Tally.__doc__)
        if sys.version_info[0] >= 3:
            import inspect
            params = inspect.signature(mesh.Tally).parameters
            self.assertEqual(list(params)[:3], ["number", "geometry", "edges"])
            self.assertEqual(params["particle"].default, "unknown")


if __name__ == "__main__":
    unittest.main()
