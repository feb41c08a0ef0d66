"""The mesh-array functions: tonumpy, indexing, crop, integrate, pprint.

numpy-backed tests skip under the placeholder numpy (Python 2.7 here); the
call order, the index tuples, crop's new boundaries and pprint's lines are
checked with stand-in objects under both interpreters.
"""
import contextlib
import os
import sys
import unittest

import numpy

from kuvo_splitters.meshtal import meshtal

HAVE_NUMPY = not getattr(numpy, "__kuvo_placeholder__", False)
needs_numpy = unittest.skipUnless(HAVE_NUMPY, "needs numpy")
PY2 = sys.version_info[0] == 2
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import helpers  # noqa: E402
from helpers import CORPUS, corpus_files, data_path  # noqa: E402

FULL = slice(None, None, 1)


def rebound(name, value):
    """Binds `name` in the module namespace for the duration of a block."""
    return helpers.rebound(meshtal, **{name: value})


class KeyEcho(object):
    """An array stand-in whose subscript returns the key it was given."""

    shape = (7,)

    def __getitem__(self, key):
        return key


def echo_tonumpy(bins, val, h):
    return KeyEcho()


class CallLog(object):
    """A numpy stand-in that logs every attribute taken and every call.

    With `real`, attributes come from the real numpy; `extra` adds or hides
    attributes (a value of None hides one)."""

    def __init__(self, real=None, results=None, **extra):
        self.log = []
        self._real = real
        self._results = results or {}
        self._extra = extra

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        self.log.append(("get", name))
        if name in self._extra:
            value = self._extra[name]
            if value is None:
                raise AttributeError(name)
            return value
        if self._real is not None:
            target = getattr(self._real, name)
        else:
            result = self._results[name]
            target = lambda *args, **kwargs: result
        if not callable(target) or isinstance(target, type):
            return target

        def call(*args, **kwargs):
            self.log.append(("call", name, args, kwargs))
            return target(*args, **kwargs)

        return call


class Stdout(object):
    """Collects what is written to sys.stdout; has the soft-space attribute."""

    def __init__(self):
        self.parts = []
        self.softspace = 0

    def write(self, text):
        self.parts.append(text)

    def lines(self):
        return "".join(self.parts).split("\n")[:-1]


@contextlib.contextmanager
def captured_stdout():
    out = Stdout()
    old = sys.stdout
    sys.stdout = out
    try:
        yield out
    finally:
        sys.stdout = old


def pairs(n):
    """n value pairs (k, k + 0.5), k counted from 0."""
    return tuple((float(k), k + 0.5) for k in range(n))


def typed(seq):
    """The items of seq with their types, to tell 1 from 1.0."""
    return [(type(x).__name__, x) for x in seq]


class TonumpyTest(unittest.TestCase):

    def test_calls_array_then_reshape_positionally(self):
        fake = CallLog(results={"array": "A", "reshape": "R"})
        val = ((1.0, 0.1),) * 6
        with rebound("numpy", fake):
            r = meshtal.tonumpy({"e": (0.0, 1.0, "t"), "x": (0.0, 1.0, 2.0, 3.0)}, val, "ex")
        self.assertEqual(r, "R")
        self.assertEqual(fake.log, [("get", "array"), ("call", "array", (val,), {}),
                                    ("get", "reshape"), ("call", "reshape", ("A", (2, 3, 2)), {})])

    def test_shape_size_is_boundary_count_minus_one(self):
        # (bins, h) -> new_shape handed to reshape
        cases = [
            ({"e": (0.0, 1.0, 2.0, "t"), "x": (0, 1, 2, 3), "y": (0, 1, 2), "z": (0, 1)}, "exyz", (3, 3, 2, 1, 2)),
            ({"e": (0.0, 1.0), "x": (0, 1, 2)}, "ex", (1, 2, 2)),
            ({}, "", (2,)),
            ({"x": (0, 1, 2)}, "xx", (2, 2, 2)),
            ({"x": (0, 1, 2), "y": [0, 1]}, ["y", "x"], (1, 2, 2)),
            ({"x": (5.0,)}, "x", (0, 2)),
            ({"x": ()}, "x", (-1, 2)),
        ]
        for bins, h, shape in cases:
            fake = CallLog(results={"array": "A", "reshape": "R"})
            with rebound("numpy", fake):
                meshtal.tonumpy(bins, (), h)
            self.assertEqual(fake.log[-1], ("call", "reshape", ("A", shape), {}), (bins, h))

    def test_first_failing_step_raises(self):
        fake = CallLog(results={"array": "A", "reshape": "R"})
        with rebound("numpy", fake):
            self.assertRaises(KeyError, meshtal.tonumpy, {"x": (0, 1)}, (), "xq")
            self.assertRaises(TypeError, meshtal.tonumpy, {"x": 5}, (), "x")
            self.assertRaises(TypeError, meshtal.tonumpy, {}, (), None)
        self.assertNotIn(("get", "reshape"), fake.log)
        with rebound("numpy", CallLog()):  # no attribute array: fails before bins are read
            self.assertRaises(KeyError, meshtal.tonumpy, {}, (), "x")

    @needs_numpy
    def test_cells_fill_row_major_with_value_and_error_last(self):
        bins = {"e": (0.0, 1.0, 2.0, "t"), "x": (0.0, 1.0, 2.0, 3.0), "y": (0.0, 1.0, 2.0), "z": (0.0, 1.0)}
        val = pairs(18)
        a = meshtal.tonumpy(bins, val, "exyz")
        self.assertEqual(a.shape, (3, 3, 2, 1, 2))
        self.assertEqual(a.dtype, numpy.float64)
        for ie, ix, iy in [(0, 0, 0), (1, 2, 1), (2, 0, 1)]:
            k = (ie * 3 + ix) * 2 + iy
            self.assertEqual(tuple(a[ie, ix, iy, 0]), val[k])
        self.assertEqual(tuple(a[-1, -1, -1, -1]), val[-1])
        self.assertEqual(a[0, 0, 1, 0, 1], 1.5)
        by_keyword = meshtal.tonumpy(h="exyz", val=val, bins=bins)
        self.assertTrue((by_keyword == a).all())

    @needs_numpy
    def test_result_never_shares_val(self):
        val = numpy.arange(12.0).reshape(6, 2)
        a = meshtal.tonumpy({"x": (0, 1, 2, 3), "y": (0, 1, 2)}, val, "xy")
        self.assertEqual(a.shape, (3, 2, 2))
        self.assertFalse(numpy.shares_memory(a, val))
        a[...] = -1.0
        self.assertEqual(val[5, 1], 11.0)

    @needs_numpy
    def test_values_not_stored(self):
        a = meshtal.tonumpy({"e": (0.0, 1.0), "x": (0.0, 2.0)}, (None, None), "ex")
        self.assertEqual(a.shape, (1, 1, 2))
        self.assertEqual(a.dtype, object)
        self.assertEqual(list(a.ravel()), [None, None])
        self.assertRaises(ValueError, meshtal.tonumpy, {"e": (0.0, 1.0), "x": (0.0, 1.0, 2.0)}, (None, None), "ex")

    @needs_numpy
    def test_count_mismatch_is_numpys_reshape_error(self):
        self.assertRaises(ValueError, meshtal.tonumpy, {"x": (0, 1, 2)}, pairs(3), "x")

    def test_numpy_looked_up_at_each_call(self):
        with rebound("numpy", None):
            del meshtal.numpy
            self.assertRaises(NameError, meshtal.tonumpy, {}, (), "")


class ArrayHook(tuple):
    """A pair that hands numpy.array other numbers through __array__: the
    result shows whether numpy.array read it."""

    def __array__(self, dtype=None, copy=None):
        return numpy.array([7.0, 8.0])


class HookedValues(tuple):
    """A tuple of pairs that hands numpy.array its own array."""

    def __array__(self, dtype=None, copy=None):
        return numpy.array([[7.0, 8.0]] * len(self))


class SubFloat(float):
    pass


def reference_array(bins, val, h):
    """What the documented algorithm makes: numpy.array, then numpy.reshape."""
    shape = tuple(len(bins[c]) - 1 for c in h) + (2,)
    return numpy.reshape(numpy.array(val), shape)


def array_traits(a):
    """Everything a caller can see of a result short of its memory address."""
    flags = ("C_CONTIGUOUS", "F_CONTIGUOUS", "OWNDATA", "WRITEABLE", "ALIGNED", "WRITEBACKIFCOPY")
    base = a.base
    return {
        "type": type(a), "dtype": a.dtype.str, "shape": a.shape, "strides": a.strides,
        "bytes": a.tobytes(), "flags": [a.flags[f] for f in flags],
        "base": None if base is None else (type(base), base.shape, base.strides, base.dtype.str,
                                           [base.flags[f] for f in flags], base.base is None),
    }


def outcome(call, *args):
    """The traits of the array a call returns, or the type and text of its error."""
    try:
        return array_traits(call(*args))
    except Exception as e:
        return (type(e), str(e))


@needs_numpy
class TonumpyDirectTest(unittest.TestCase):
    """tonumpy on the values the reader hands out gives exactly what
    numpy.array and numpy.reshape give, and anything else goes to them."""

    def assert_same_as_numpy(self, bins, val, h):
        got = outcome(meshtal.tonumpy, bins, val, h)
        self.assertEqual(got, outcome(reference_array, bins, val, h), (bins, h))
        return got

    def test_tallies_as_read(self):
        files = [data_path("listing_v5_cartesian.meshtal"), data_path("listing_v6_cylinder.meshtal")] + corpus_files()
        seen = 0
        for path in files:
            try:
                records = list(meshtal.read(path))
            except Exception:  # files the reader refuses are the reader tests' business
                continue
            for bins, val, h in (r[:3] for r in records):
                got = self.assert_same_as_numpy(bins, val, h)
                seen += isinstance(got, dict)
        self.assertGreater(seen, 1)

    def test_float_pairs_of_every_kind(self):
        nan = float("nan")
        special = ((nan, -0.0), (float("inf"), -float("inf")), (5e-324, 1.7976931348623157e308),
                   (-nan, 0.0), (1e-310, -2.5))
        cases = [
            ({"x": (0.0, 1.0)}, ((1.25, 0.5),), "x"),
            ({"e": (0.0, 1.0, 2.0, "t"), "x": (0.0, 1.0, 2.0), "y": (0.0, 1.0)}, pairs(6), "exy"),
            ({"e": (0.0, 1.0), "x": tuple(range(6))}, special, "ex"),
            ({"e": (0.0, 1.0), "r": (0.0, 1.0, 2.0), "z": (0.0, 5.0), "t": (0.0, 0.5, 1.0)}, pairs(4), "erzt"),
            ({}, ((3.0, 0.25),), ""),
            ({"x": ()}, pairs(3), "x"),                     # size -1: numpy infers it
            ({"x": (0.0, 1.0, 2.0)}, pairs(3), "x"),        # count mismatch: numpy's error
            ({"x": (0.0, 1.0)}, pairs(1), "xq"),            # missing letter: KeyError
        ]
        for bins, val, h in cases:
            self.assert_same_as_numpy(bins, val, h)
        a = meshtal.tonumpy({"x": (0.0, 1.0, 2.0, 3.0, 4.0, 5.0)}, special, "x")
        self.assertEqual(a.tobytes(), numpy.array(special).tobytes())   # nan payloads and signs too
        a[0, 0] = 1.0                                                    # writeable, owns no view of val

    def test_values_that_go_to_numpy_array(self):
        bins = {"x": (0.0, 1.0, 2.0, 3.0)}
        three = pairs(3)
        cases = [
            list(three),                                   # a list
            (three[0], three[1], list(three[2])),          # a list among the pairs
            (three[0], (1, 2), three[2]),                  # ints: numpy makes them floats here
            ((1, 2), (3, 4), (5, 6)),                      # ints only: an integer array
            (three[0], three[1], (SubFloat(2.0), 2.5)),    # a float subclass
            (three[0], three[1], (numpy.float64(2.0), 2.5)),
            (three[0], three[1], (2.0, 2.5, 3.0)),          # a triple: numpy's error
            (three[0], three[1], (2.0,)),
            (three[0], three[1], "ab"),
            ((True, 0.5), three[1], three[2]),
            (three[0], three[1], (2.0, None)),             # an object array
            (three[0], three[1], ArrayHook((2.0, 2.5))),   # numpy.array reads its __array__
            HookedValues(three),
            numpy.array(three),
            (),
        ]
        for val in cases:
            self.assert_same_as_numpy(bins if len(val) else {"x": (0.0,)}, val, "x")
        hooked_val = (three[0], three[1], ArrayHook((2.0, 2.5)))
        hooked = meshtal.tonumpy(bins, hooked_val, "x")
        # numpy reads the __array__ of a pair inside the values since 1.17;
        # 1.16 (the last for Python 2.7) takes the pair as the tuple it is.
        # Either way tonumpy gives what numpy.array gives.
        nested_hook_read = numpy.array(hooked_val)[2].tolist() == [7.0, 8.0]
        self.assertEqual(hooked[2].tolist(), [7.0, 8.0] if nested_hook_read else [2.0, 2.5])
        self.assertEqual(meshtal.tonumpy(bins, HookedValues(three), "x")[:, 0].tolist(), [7.0] * 3)

    def test_numpy_stand_ins_get_the_calls(self):
        import types
        val = pairs(2)
        bins = {"x": (0.0, 1.0, 2.0)}
        meshtal.tonumpy(bins, val, "x")          # the real numpy has been met
        log = []
        original_array, original_reshape = numpy.array, numpy.reshape

        def array(v):
            log.append(("array", v))
            return original_array(v)

        def reshape(a, shape):
            log.append(("reshape", shape))
            return original_reshape(a, shape)

        module = types.ModuleType("numpy")
        module.array, module.reshape = array, reshape
        with rebound("numpy", module):
            self.assertEqual(meshtal.tonumpy(bins, val, "x").tolist(), [list(p) for p in val])
        self.assertEqual(log, [("array", val), ("reshape", (2, 2))])
        del log[:]
        # the real numpy with its array or its reshape replaced
        for name, replacement in (("array", array), ("reshape", reshape)):
            original = getattr(numpy, name)
            setattr(numpy, name, replacement)
            try:
                self.assertEqual(meshtal.tonumpy(bins, val, "x").tolist(), [list(p) for p in val])
            finally:
                setattr(numpy, name, original)
            self.assertEqual(log, [(name, val if name == "array" else (2, 2))])
            del log[:]
        # the real numpy's own functions under a numpy stand-in's name
        module = types.ModuleType("numpy")
        module.array, module.reshape = numpy.array, numpy.reshape
        with rebound("numpy", module):
            self.assert_same_as_numpy(bins, val, "x")
        fake = CallLog(numpy)
        with rebound("numpy", fake):
            self.assert_same_as_numpy(bins, val, "x")
        self.assertEqual([e[:2] for e in fake.log], [("get", "array"), ("call", "array"),
                                                     ("get", "reshape"), ("call", "reshape")])

    def test_crop_takes_the_same_array(self):
        bins = {"e": (0.0, 1.0, 2.0, "t"), "x": (0.0, 1.0, 2.0, 3.0)}
        val = pairs(9)
        new_bins, cut = meshtal.crop(bins, val, "ex", {"x": (0.5, 2.0)})
        whole = reference_array(bins, val, "ex")
        self.assertEqual(cut.tobytes(), whole[:, 0:2].tobytes())
        self.assertIs(cut.base.base, None)
        self.assertEqual(cut.base.shape, (9, 2))


class IndexingTest(unittest.TestCase):

    def test_index_tuple_by_letter(self):
        s25, tail = slice(2, 5), slice(-1, None)
        cases = [
            ("exyz", {"x": s25, "e": tail}, (tail, s25, FULL, FULL, FULL)),
            ("exyz", {}, (FULL,) * 5),
            ("exyz", {"q": slice(0, 1)}, (FULL,) * 5),
            (["e", "x"], {"x": 0}, (FULL, 0, FULL)),
            ("xx", {"x": s25}, (s25, s25, FULL)),
            ("", {"x": s25}, (FULL,)),
        ]
        for h, kwargs, mi in cases:
            self.assertEqual(meshtal.indexing(KeyEcho(), h, **kwargs), mi, (h, kwargs))

    def test_full_slices_are_shared_constants(self):
        whole = meshtal.indexing(KeyEcho(), "")
        self.assertIs(meshtal.indexing(KeyEcho(), ""), whole)
        ex = meshtal.indexing(KeyEcho(), "ex")
        self.assertIs(ex[0], whole[0])
        self.assertIs(ex[2], whole[0])
        self.assertEqual(whole[0], slice(None, None, 1))

    def test_errors(self):
        self.assertRaises(TypeError, meshtal.indexing, KeyEcho(), None)
        self.assertRaises(TypeError, meshtal.indexing, KeyEcho(), [["x"]])  # unhashable letter
        self.assertRaises(TypeError, meshtal.indexing, 5, "x")
        with self.assertRaises(TypeError) as cm:
            meshtal.indexing(KeyEcho(), "x", 1)
        self.assertEqual(str(cm.exception), "indexing() takes exactly 2 positional arguments (3 given)")

    @needs_numpy
    def test_numpy_selections(self):
        a = numpy.arange(4 * 5 * 3 * 2 * 2.0).reshape(4, 5, 3, 2, 2)
        cases = [
            ({}, (4, 5, 3, 2, 2)),
            ({"x": slice(2, 5), "e": slice(-1, None)}, (1, 3, 3, 2, 2)),
            ({"e": 0}, (5, 3, 2, 2)),
            ({"x": slice(3, 3)}, (4, 0, 3, 2, 2)),
        ]
        for kwargs, shape in cases:
            self.assertEqual(meshtal.indexing(a, "exyz", **kwargs).shape, shape, kwargs)
        view = meshtal.indexing(a, "exyz", y=slice(1, 2))
        view[...] = -1.0
        self.assertEqual(a[0, 0, 1, 0, 0], -1.0)
        self.assertEqual(meshtal.indexing(a, "").shape, a.shape)
        self.assertEqual(meshtal.indexing(a, "ex").shape, a.shape)
        self.assertRaises(IndexError, meshtal.indexing, a, "exyzex")
        self.assertRaises(IndexError, meshtal.indexing, a, "exyz", x=9)


class CropBoundsTest(unittest.TestCase):
    """New boundaries and selections, with a tonumpy stand-in that echoes the
    index tuple of the cut."""

    B = (0.0, 1.0, 2.0, 3.0)
    E = (0.0, 0.1, 0.2, "t")

    def crop(self, bins, h, bounds, val=()):
        with rebound("tonumpy", echo_tonumpy):
            return meshtal.crop(bins, val, h, bounds)

    def check_axis_table(self, b, rows):
        for bounds, new, imin, imax in rows:
            new_bins, iii = self.crop({"x": b}, "x", {"x": bounds})
            self.assertEqual(typed(new_bins["x"]), typed(new), bounds)
            self.assertEqual(iii, (slice(imin, imax, 1), FULL), bounds)

    def test_worked_example(self):
        self.check_axis_table(self.B, [
            ((0.5, 2.5), [0.5, 1.0, 2.0, 2.5], 0, 3),
            ((1, 2), [1, 2], 1, 2),
            ((-5, 10), [0.0, 1.0, 2.0, 3.0], 0, 3),
            ((1.5, 1.5), [1.5], 1, 2),
            ((1, 1), [1], 1, 1),
            ((2.5, 0.5), [0.5, 2.5], 2, 1),
            ((5, 10), [3.0], 3, 3),                # beyond the mesh: its edge alone
        ])

    def test_integer_bounds_and_exact_boundaries(self):
        self.check_axis_table(self.B, [
            ((1, 2.5), [1, 2.0, 2.5], 1, 3),
            ((0.5, 2), [0.5, 1.0, 2], 0, 2),
            ([-1, 1.5], [0.0, 1.0, 1.5], 0, 2),
        ])

    def test_total_marker_orders_above_every_number(self):
        self.check_axis_table(self.E, [
            ((0.05, 1.0), [0.05, 0.1, 0.2, 1.0], 0, 3),    # total group kept
            ((0.05, 0.15), [0.05, 0.1, 0.15], 0, 2),
            ((0.0, 0.2), [0.0, 0.1, 0.2], 0, 2),           # total group dropped
            ((0.5, 7), [0.5, 7], 2, 3),                    # only the total group
            ((-1, 1e30), [0.0, 0.1, 0.2, 1e30], 0, 3),
            ((0.05, "z"), [0.05, 0.1, 0.2, "t"], 0, 3),    # the clip to "t" sorts numbers first
            (("a", "z"), ["a", "t"], 2, 3),
        ])

    def test_bounds_beyond_the_mesh_leave_an_empty_axis_with_its_edge(self):
        # (5, 10) on 0..3 kept no bin but gave the boundaries [3.0, 5]: one
        # bin in the bins, none in the array. Now the edge the bounds lie
        # beyond is the one boundary left, as bounds that touch the edge give.
        self.check_axis_table(self.B, [
            ((5, 10), [3.0], 3, 3),
            ((3, 10), [3], 3, 3),                  # touching the edge: as before
            ((-10, -5), [0.0], 0, 0),
            ((10, -5), [3.0], 3, 0),
        ])
        self.check_axis_table(self.E, [
            ((-5, -1), [0.0], 0, 0),
        ])

    def test_lower_bound_below_every_boundary_starts_at_bin_0(self):
        # nan orders against nothing: no boundary is <= it, and the count
        # minus one is raised to 0
        new_bins, iii = self.crop({"x": self.B}, "x", {"x": (float("nan"), 2.5)})
        self.assertEqual(iii, (slice(0, 3, 1), FULL))
        self.assertEqual(len(new_bins["x"]), 2)

    def test_new_bins_hold_the_letters_of_h(self):
        y_list = [0.0, 5.0]
        bins = {"x": self.B, "y": y_list, "o": [1.0, 2.0, 3.0], "z": (0.0, 1.0)}
        new_bins, iii = self.crop(bins, "xyz", {"q": (0, 1)})
        self.assertEqual(sorted(new_bins), ["x", "y", "z"])
        self.assertIs(new_bins["x"], self.B)                 # b[:] of a tuple is the tuple
        self.assertEqual(new_bins["y"], y_list)
        self.assertIsNot(new_bins["y"], y_list)              # b[:] of a list is a copy
        self.assertEqual(iii, (FULL,) * 4)
        self.assertIs(iii[0], meshtal.indexing(KeyEcho(), "")[0])

    def test_letter_twice_and_h_as_list(self):
        for h in ("xx", ["x", "x"]):
            new_bins, iii = self.crop({"x": self.B}, h, {"x": (0.5, 1.5)})
            self.assertEqual(new_bins, {"x": [0.5, 1.0, 1.5]})
            self.assertEqual(iii, (slice(0, 2, 1), slice(0, 2, 1), FULL))
        new_bins, iii = self.crop({"x": self.B, "y": (0.0, 1.0, 2.0)}, ["y", "x"], {"x": (1, 3)})
        self.assertEqual(new_bins, {"x": [1, 2.0, 3.0], "y": (0.0, 1.0, 2.0)})
        self.assertEqual(iii, (FULL, slice(1, 3, 1), FULL))

    def test_empty_h(self):
        self.assertEqual(self.crop({"x": self.B}, "", {"x": (0, 1)}), ({}, (FULL,)))

    def test_false_bounds_return_the_bins_object(self):
        bins = {"x": self.B}
        for bounds in ({}, None, 0):
            got, cut = self.crop(bins, "x", bounds)
            self.assertIs(got, bins)
            self.assertIsInstance(cut, KeyEcho)
        with rebound("tonumpy", echo_tonumpy):
            for _ in range(2):
                got, cut = meshtal.crop(bins, (), "x")
                self.assertIs(got, bins)

    def test_bounds_are_only_read(self):
        bounds = {"x": (0.5, 2.5), "q": (1, 2)}
        saved = dict(bounds)
        self.crop({"x": self.B}, "x", bounds)
        self.assertEqual(bounds, saved)

    def test_tonumpy_looked_up_by_name(self):
        seen = []

        def mine(bins, val, h):
            seen.append((bins, val, h))
            return KeyEcho()

        bins = {"x": self.B}
        with rebound("tonumpy", mine):
            meshtal.crop(bins, "V", "x", bounds={"x": (0, 1)})
        self.assertEqual(seen, [(bins, "V", "x")])

    def test_bounds_errors(self):
        many = "too many values to unpack (expected 2)"
        cases = [
            ({"x": (1, 2, 3)}, ValueError, many),
            ({"x": [1]}, ValueError, "need more than 1 value to unpack"),
            ({"x": ()}, ValueError, "need more than 0 values to unpack"),
            ({"x": iter([1, 2, 3])}, ValueError, many),
            ({"x": iter([1])}, ValueError, "need more than 1 value to unpack"),
        ]
        for bounds, error, message in cases:
            with self.assertRaises(error) as cm:
                self.crop({"x": self.B}, "x", bounds)
            self.assertEqual(str(cm.exception), message, bounds)
        self.assertRaises(TypeError, self.crop, {"x": self.B}, "x", {"x": 5})
        self.assertRaises(AttributeError, self.crop, {"x": self.B}, "x", [("x", (0, 1))])
        self.assertRaises(IndexError, self.crop, {"x": ()}, "x", {"x": (0, 1)})

    def test_tonumpy_fails_before_bounds_are_read(self):
        def failing(bins, val, h):
            raise KeyError("q")

        with rebound("tonumpy", failing):
            self.assertRaises(KeyError, meshtal.crop, {}, (), "q", [1])

    def test_no_references_leak(self):
        bins = {"x": self.B, "y": [0.0, 1.0]}
        bounds = {"x": (0.5, 2.5)}
        pair = bounds["x"]
        before = [sys.getrefcount(o) for o in (bins, bounds, pair, self.B)]
        for _ in range(50):
            self.crop(bins, "xy", bounds)
            self.crop(bins, "xy", {})
        after = [sys.getrefcount(o) for o in (bins, bounds, pair, self.B)]
        self.assertEqual(before, after)


@needs_numpy
class CropArrayTest(unittest.TestCase):

    def test_worked_example_cuts_the_array(self):
        bins = {"x": (0.0, 1.0, 2.0, 3.0)}
        val = pairs(3)
        rows = [((0.5, 2.5), [0, 1, 2]), ((1, 2), [1]), ((-5, 10), [0, 1, 2]), ((1.5, 1.5), [1]),
                ((1, 1), []), ((2.5, 0.5), []), ((5, 10), [])]
        for bounds, kept in rows:
            new_bins, a = meshtal.crop(bins, val, "x", {"x": bounds})
            self.assertEqual(a.shape, (len(kept), 2), bounds)
            self.assertEqual(list(a[:, 0]), [float(k) for k in kept], bounds)

    def test_bins_match_the_array_for_bounds_beyond_the_mesh(self):
        bins = {"e": (0.0, 0.1, 0.2, "t"), "x": (0.0, 1.0, 2.0, 3.0)}
        val = pairs(9)
        for bounds in ({"x": (5.0, 10.0)}, {"x": (-10.0, -5.0)}, {"e": (-5.0, -1.0)}, {"e": (0.0, 0.1), "x": (4, 5)}):
            new_bins, a = meshtal.crop(bins, val, "ex", bounds)
            self.assertEqual([len(new_bins[c]) - 1 for c in "ex"], list(a.shape[:2]), bounds)
            # and the pair goes on to integrate and pprint as a mesh
            with captured_stdout() as out:
                meshtal.pprint(new_bins, a, "ex")
            self.assertEqual(out.lines()[0], "('Array shape:', %r)" % (a.shape,))

    def test_energy_total_group_and_view(self):
        bins = {"e": (0.0, 0.1, 0.2, "t"), "x": (0.0, 1.0, 2.0)}
        val = numpy.array(pairs(6))
        new_bins, a = meshtal.crop(bins, val, "ex", {"e": (0.05, 5.0), "x": (1.5, 2.0)})
        self.assertEqual(new_bins, {"e": [0.05, 0.1, 0.2, 5.0], "x": [1.5, 2.0]})
        self.assertEqual(a.shape, (3, 1, 2))
        self.assertEqual(list(a[:, 0, 0]), [1.0, 3.0, 5.0])   # the total group is the last entry
        self.assertIsNotNone(a.base)
        self.assertFalse(numpy.shares_memory(a, val))
        new_bins, a = meshtal.crop(bins, val, "ex", {"e": (0.0, 0.2)})
        self.assertEqual(a.shape, (2, 2, 2))

    def test_values_not_stored(self):
        bins = {"e": (0.0, 1.0), "x": (0.0, 2.0)}
        new_bins, a = meshtal.crop(bins, (None, None), "ex", {"x": (0.5, 1.0)})
        self.assertEqual(new_bins, {"e": (0.0, 1.0), "x": [0.5, 1.0]})
        self.assertEqual(a.shape, (1, 1, 2))
        # the reshape fails before the bad bounds are looked at
        self.assertRaises(ValueError, meshtal.crop, {"x": (0.0, 1.0, 2.0)}, (None, None), "x", [1])


class NoCopy(object):
    """A mapping of boundaries without copy()."""

    def __getitem__(self, key):
        return (0.0, 1.0, 2.0)


class IntegrateTest(unittest.TestCase):

    def test_axis_not_in_h_returns_the_arguments(self):
        bins, a = {"x": (0.0, 1.0)}, object()
        got = meshtal.integrate(bins, a, "ey", "x")
        self.assertIs(got[0], bins)
        self.assertIs(got[1], a)
        self.assertIs(meshtal.integrate(bins, a, ["e"], "x", True)[1], a)

    def test_h_without_in(self):
        self.assertRaises(TypeError, meshtal.integrate, {}, None, None, "x")

    @needs_numpy
    def test_worked_example(self):
        bins = {"x": (0.0, 1.0, 3.0), "e": (0.0, 1.0)}
        a = numpy.array([10.0, 20.0])
        new_bins, r = meshtal.integrate(bins, a, "x", "x")
        self.assertEqual(r.shape, (1,))
        self.assertEqual(r[0], 50.0)
        self.assertEqual(new_bins, {"x": (0.0, 3.0), "e": (0.0, 1.0)})
        self.assertIsInstance(new_bins["x"], tuple)
        self.assertEqual([type(v) for v in new_bins["x"]], [numpy.float64] * 2)
        self.assertIs(new_bins["e"], bins["e"])
        self.assertEqual(bins["x"], (0.0, 1.0, 3.0))
        new_bins, r = meshtal.integrate(bins, a, "x", "x", True)
        self.assertEqual(r[0], 50.0 / 3.0)

    @needs_numpy
    def test_second_axis_of_a_tally_array(self):
        widths = [1.0, 2.0, 1.0, 4.0, 2.0]
        x = tuple(numpy.cumsum([0.0] + widths))
        bins = {"e": (0, 1, 2, 3, 4), "x": x, "y": tuple(range(7)), "z": tuple(range(8))}
        a = numpy.arange(4 * 5 * 6 * 7 * 2, dtype=float).reshape(4, 5, 6, 7, 2)
        new_bins, r = meshtal.integrate(bins, a, "exyz", "x")
        self.assertEqual(r.shape, (4, 1, 6, 7, 2))
        cell = sum(w * a[3, k, 5, 6, 1] for k, w in enumerate(widths))
        self.assertEqual(r[3, 0, 5, 6, 1], cell)
        self.assertEqual(new_bins["x"], (0.0, 10.0))
        twice, r2 = meshtal.integrate(new_bins, r, "exyz", "z", average=1)
        self.assertEqual(r2.shape, (4, 1, 6, 1, 2))
        self.assertEqual(twice["x"], (0.0, 10.0))
        self.assertEqual(twice["z"], (0, 7))

    @needs_numpy
    def test_average_of_equal_widths_is_the_mean(self):
        a = numpy.arange(24.0).reshape(3, 4, 2)
        for truth in (True, 1, "yes"):
            _, r = meshtal.integrate({"x": (0, 2, 4, 6), "y": (0, 1, 2, 3, 4)}, a, "xy", "x", truth)
            self.assertTrue(numpy.allclose(r, a.mean(axis=0, keepdims=True)), truth)
        for false in (None, 0, "", False):
            _, r = meshtal.integrate({"x": (0, 2, 4, 6), "y": (0, 1, 2, 3, 4)}, a, "xy", "x", false)
            self.assertTrue(numpy.allclose(r, 2 * a.sum(axis=0, keepdims=True)), false)

    @needs_numpy
    def test_single_bin_axis_and_list_boundaries(self):
        a = numpy.array([[3.0, 0.5]])
        new_bins, r = meshtal.integrate({"x": [1.0, 2.5]}, a, "x", "x")
        self.assertTrue((r == a * 1.5).all())
        self.assertEqual(new_bins["x"], (1.0, 2.5))
        self.assertIsInstance(new_bins["x"], tuple)

    @unittest.skipUnless(HAVE_NUMPY and not PY2, "true division is Python 3's")
    def test_true_division_of_integers(self):
        a = numpy.array([10, 20])
        _, r = meshtal.integrate({"x": (0, 1, 3)}, a, "x", "x", True)
        self.assertEqual(r.dtype, numpy.float64)
        self.assertEqual(r[0], 50 / 3.0)

    @needs_numpy
    def test_numpy_calls(self):
        fake = CallLog(numpy)
        if hasattr(numpy, "int"):
            int_type = numpy.int
        else:
            int_type = int
        a = numpy.ones((2, 3, 2))
        with rebound("numpy", fake):
            meshtal.integrate({"x": (0.0, 1.0, 3.0), "y": (0, 1, 2, 3)}, a, "xy", "y", True)
        calls = [entry[1:] for entry in fake.log if entry[0] == "call"]
        gets = [entry[1] for entry in fake.log if entry[0] == "get"]
        self.assertEqual(gets, ["array", "ones", "int", "reshape", "sum"])
        self.assertEqual([c[0] for c in calls], ["array", "ones", "reshape", "sum"])
        self.assertEqual(calls[0][1], ((0, 1, 2, 3),))
        self.assertEqual(calls[1][1:], ((3, int_type), {}))
        self.assertEqual(list(calls[2][1][1]), [1, 3, 1])
        self.assertEqual(calls[2][2], {})
        self.assertEqual(calls[3][1][1:], (1,))
        self.assertEqual(calls[3][2], {"keepdims": True})
        # where numpy has an `int`, that is the data type
        fake = CallLog(numpy, int=numpy.int16)
        with rebound("numpy", fake):
            meshtal.integrate({"x": (0.0, 1.0, 3.0)}, numpy.ones(2), "x", "x")
        self.assertIn(("call", "ones", (1, numpy.int16), {}), fake.log)

    def test_energy_axis_with_total_group_is_refused_before_numpy(self):
        # numpy failed on it with a UFuncTypeError about '<U32' dtypes; the
        # error is a TypeError still, raised before numpy is called, naming
        # the axis and what to do about it.
        fake = CallLog(results={"array": "A"})
        bins = {"e": (0.0, 1.0, 2.0, "t"), "x": (0.0, 1.0)}
        for h in ("ex", ["e", "x"]):
            with rebound("numpy", fake):
                with self.assertRaises(TypeError) as cm:
                    meshtal.integrate(bins, object(), h, "e")
            self.assertEqual(str(cm.exception),
                             "integrate(): the boundaries of axis 'e' end with the total-group marker 't'; "
                             "take the total group off first (bins['e'][:-1] with the array's [:-1] on that axis)")
        self.assertEqual([e for e in fake.log if e[0] == "call"], [])
        self.assertEqual(bins["e"], (0.0, 1.0, 2.0, "t"))

    @needs_numpy
    def test_energy_axis_without_its_total_group(self):
        bins = {"e": (0.0, 1.0, 3.0, "t"), "x": (0.0, 1.0)}
        a = meshtal.tonumpy(bins, pairs(3), "ex")
        cut = meshtal.indexing(a, "ex", e=slice(0, -1))
        new_bins, r = meshtal.integrate(dict(bins, e=bins["e"][:-1]), cut, "ex", "e")
        self.assertEqual(r.tolist(), [[[0.0 * 1 + 1.0 * 2, 0.5 * 1 + 1.5 * 2]]])
        self.assertEqual(new_bins["e"], (0.0, 3.0))

    @needs_numpy
    def test_errors(self):
        a = numpy.ones((2, 2))
        self.assertRaises(KeyError, meshtal.integrate, {}, a, "x", "x")
        self.assertRaises(KeyError, meshtal.integrate, {"x": (0, 1, 2)}, a, "ex", "")
        self.assertRaises(KeyError, meshtal.integrate, {"x": (0, 1, 2)}, a, "ex", "ex")
        self.assertRaises(TypeError, meshtal.integrate, {"e": ("0.0", "1.0", "2.0")}, a, "e", "e")
        self.assertRaises(IndexError, meshtal.integrate, {"x": (0, 1)}, numpy.ones(2), "ex", "x")
        self.assertRaises(ValueError, meshtal.integrate, {"x": (0, 1, 2, 3)}, a, "x", "x")
        self.assertRaises(AttributeError, meshtal.integrate, NoCopy(), a, "x", "x")
        bins = {"x": (0.0, 1.0, 3.0)}
        meshtal.integrate(bins, a, "x", "x")
        self.assertEqual(bins, {"x": (0.0, 1.0, 3.0)})


class ShapeOnly(object):
    def __init__(self, shape):
        self.shape = shape


class PprintTest(unittest.TestCase):

    def test_example_lines(self):
        bins = {"e": (0.0, 1.0, 2.0, "t"), "x": (0.0, 1.0, 2.5), "y": tuple(range(7)), "z": tuple(range(8)),
                "o": [0.0, 0.0, 0.0]}
        with captured_stdout() as out:
            result = meshtal.pprint(bins, ShapeOnly((4, 2, 6, 7, 2)), "exyz")
        self.assertIsNone(result)
        self.assertEqual(out.lines(), [
            "('Array shape:', (4, 2, 6, 7, 2))",
            "('      order:', 'exyz')",
            "('    ', 'e', 3, (0.0, 1.0, 2.0, 't'))",
            "('    ', 'x', 2, (0.0, 1.0, 2.5))",
            "('    ', 'y', 6, (0, 1, 2, 3, 4, 5, 6))",
            "('    ', 'z', 7, (0, 1, 2, 3, 4, 5, 6, 7))",
        ])

    def test_bin_counts_and_axis_orders(self):
        cases = [
            ({}, "", []),
            ({"x": ()}, "x", ["('    ', 'x', -1, ())"]),
            ({"x": [5.0]}, ["x"], ["('    ', 'x', 0, [5.0])"]),
            ({"x": (1, 2)}, "xx", ["('    ', 'x', 1, (1, 2))"] * 2),
        ]
        for bins, h, lines in cases:
            with captured_stdout() as out:
                self.assertIsNone(meshtal.pprint(bins, ShapeOnly(()), h))
            self.assertEqual(out.lines()[2:], lines, h)
            self.assertEqual(out.lines()[1], "('      order:', %r)" % (h,))

    def test_errors_leave_earlier_lines(self):
        cases = [
            ({}, object(), "x", AttributeError, 0),
            ({}, ShapeOnly((2,)), None, TypeError, 2),
            ({"x": (1, 2)}, ShapeOnly((2,)), "xq", KeyError, 3),
            ({"x": 5}, ShapeOnly((2,)), "x", TypeError, 2),
        ]
        for bins, a, h, error, printed in cases:
            with captured_stdout() as out:
                self.assertRaises(error, meshtal.pprint, bins, a, h)
            self.assertEqual(len(out.lines()), printed, (bins, h))

    def test_lost_stdout(self):
        old = sys.stdout
        del sys.stdout
        try:
            with self.assertRaises(RuntimeError) as cm:
                meshtal.pprint({}, ShapeOnly(()), "")
        finally:
            sys.stdout = old
        self.assertEqual(str(cm.exception), "lost sys.stdout")

    @unittest.skipUnless(PY2, "the soft-space flag is Python 2's")
    def test_soft_space_before_first_line(self):
        with captured_stdout() as out:
            out.softspace = 1
            meshtal.pprint({}, ShapeOnly(()), "")
        self.assertEqual(out.lines(), [" ('Array shape:', ())", "('      order:', '')"])

    @needs_numpy
    def test_after_integrate(self):
        bins = {"x": (0.0, 1.0, 3.0)}
        new_bins, r = meshtal.integrate(bins, numpy.ones((2, 2)), "x", "x")
        with captured_stdout() as out:
            meshtal.pprint(new_bins, r, "x")
        self.assertEqual(out.lines()[0], "('Array shape:', (1, 2))")
        self.assertEqual(out.lines()[2], "('    ', 'x', 1, (%r, %r))" % (numpy.float64(0.0), numpy.float64(3.0)))


class ReferenceTest(unittest.TestCase):
    """Calls, successful or failing, keep no reference to their arguments."""

    def assert_no_leak(self, objects, call):
        before = [sys.getrefcount(o) for o in objects]
        for _ in range(50):
            try:
                call()
            except Exception:
                pass
        self.assertEqual([sys.getrefcount(o) for o in objects], before)

    def test_pprint_and_indexing(self):
        bins, a, v = {"x": (0.0, 1.0)}, ShapeOnly((1, 2)), (0.0, 1.0)
        with captured_stdout():
            self.assert_no_leak([bins, a, v], lambda: meshtal.pprint(bins, a, "x"))
            self.assert_no_leak([bins, a, v], lambda: meshtal.pprint(bins, a, "xq"))
        s = slice(1, 2)
        echo = KeyEcho()
        self.assert_no_leak([echo, s], lambda: meshtal.indexing(echo, "ex", x=s))
        self.assert_no_leak([echo, s], lambda: meshtal.indexing(echo, [[]], x=s))

    @needs_numpy
    def test_tonumpy_integrate_crop(self):
        x = (0.0, 1.0, 3.0)
        bins, val = {"x": x}, pairs(2)
        a = meshtal.tonumpy(bins, val, "x")
        objects = [bins, val, a, x]
        self.assert_no_leak(objects, lambda: meshtal.tonumpy(bins, val, "x"))
        self.assert_no_leak(objects, lambda: meshtal.tonumpy(bins, val, "xx"))
        self.assert_no_leak(objects, lambda: meshtal.integrate(bins, a, "x", "x", True))
        self.assert_no_leak(objects, lambda: meshtal.integrate(bins, a, "ex", "e"))
        self.assert_no_leak(objects, lambda: meshtal.crop(bins, val, "x", {"x": (0.5, 2.0)}))
        self.assert_no_leak(objects, lambda: meshtal.crop(bins, val, "x", {"x": (0.5, 2.0, 3.0)}))


@needs_numpy
class CorpusTallyTest(unittest.TestCase):
    """A real tally with a total energy group, through tonumpy, crop, integrate."""

    path = os.path.join(CORPUS, "pyne__meshtal_2x2x1")

    def setUp(self):
        if not os.path.exists(self.path):
            self.skipTest(helpers.ABSENT % "pyne__meshtal_2x2x1")
        self.bins, self.val, self.h = next(iter(meshtal.read(self.path)))[:3]

    def test_tally_array(self):
        a = meshtal.tonumpy(self.bins, self.val, self.h)
        self.assertEqual(self.h, "exyz")
        self.assertEqual(a.shape, (3, 2, 1, 2, 2))
        self.assertEqual(tuple(a[-1, -1, -1, -1]), self.val[-1])

    def test_crop_energy_keeps_total_and_integrate(self):
        new_bins, a = meshtal.crop(self.bins, self.val, self.h, {"e": (0.15, 20.0), "x": (-1.0, 1.0)})
        self.assertEqual(new_bins["e"], [0.15, 0.2, 20.0])
        self.assertEqual(new_bins["x"], [-1.0, 0.0, 1.0])
        self.assertEqual(a.shape, (2, 2, 1, 2, 2))
        whole = meshtal.tonumpy(self.bins, self.val, self.h)
        self.assertTrue((a == whole[1:]).all())
        reduced, r = meshtal.integrate(new_bins, a, self.h, "z")
        self.assertEqual(r.shape, (2, 2, 1, 1, 2))
        self.assertEqual(reduced["z"], (-3.0, 3.0))


if __name__ == "__main__":
    unittest.main()
