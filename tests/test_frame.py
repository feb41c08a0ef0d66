"""The module object: its names and doc strings, argument binding and its
exact TypeError messages, names looked up at the moment of use, the order of
the imports while loading, and the Timer of kuvo_utils."""
from __future__ import print_function

import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import helpers  # noqa: E402
from helpers import PY2  # noqa: E402

m = helpers.module()
FULL_NAME = "kuvo_splitters.meshtal.meshtal"

FUNCTIONS = ("pprint", "integrate", "tonumpy", "indexing", "crop", "read", "_read_head", "_get_version",
             "_skip_empty_lines", "_read_tally_head", "_read_tally_bins", "_read_tally_vals")

DOCS = {
    "pprint": "\n    Print mesh including its bins.\n    ",
    "integrate": "\n    Integrate mesh (bins, a, h) in direction d.\n\n    Argument `d` is one of 'xyz'.\n    ",
    "tonumpy": "\n    Convert tally values to numpy array.\n\n    Arguments bins, val and h are those returned by read()\n    ",
    "indexing": "\n    kwargs: argument names are charecters used in h. Their values -- instances\n"
                "    of slice().\n    ",
    "crop": "\n    Return array of values val, cropped by boundaries specified in bounds.\n    ",
    "read": "\n    Reads meshtallies from meshtal file `fname`.\n\n"
            "    An iterator returning a tuple with data for each tally stored in `fname`.\n\n"
            "    Arguments\n    ------------\n\n"
            "    readvalue: boolean\n"
            "        if True (default) then values are actually read and returned.\n"
            "        Otherwise, lines with values are skipped and an empty tuple of values is\n"
            "        returned. `False` is usefull when only mesh geometry is needed.\n\n"
            "    tally: integer or a set of integers\n"
            "        yield data only for specified tally names.\n    ",
    "_read_head": "\n    Read header information from file iterator fi\n    ",
    "_get_version": None,
    "_skip_empty_lines": "\n    Skip empty lines, return 1-st non-emtpy, splitted.\n    ",
    "_read_tally_head": "\n    Read tally number and comment, if any.\n    ",
    "_read_tally_bins": "\n    Read block of tally bins.\n    ",
    "_read_tally_vals": "\n    Read block with tally values. When unsupported format -- return None instead\n"
                        "    of the order as a flag.\n\n    ",
}


def takes(name, kind, count, given):
    return "%s() takes %s %d positional argument%s (%d given)" % (name, kind, count, "" if count == 1 else "s",
                                                                 given)


# (function, positional arguments, keyword arguments, expected message)
ARGUMENT_ERRORS = [
    # too few or too many positional arguments, no keywords
    ("pprint", (1, 2), {}, takes("pprint", "exactly", 3, 2)),
    ("pprint", (), {}, takes("pprint", "exactly", 3, 0)),
    ("pprint", (1, 2, 3, 4), {}, takes("pprint", "exactly", 3, 4)),
    ("tonumpy", (1,), {}, takes("tonumpy", "exactly", 3, 1)),
    ("indexing", (1,), {}, takes("indexing", "exactly", 2, 1)),
    ("indexing", (1, 2, 3), {}, takes("indexing", "exactly", 2, 3)),
    ("_read_tally_head", (1,), {}, takes("_read_tally_head", "exactly", 2, 1)),
    ("_read_tally_head", (1, 2, 3), {}, takes("_read_tally_head", "exactly", 2, 3)),
    ("_read_tally_bins", (1, 2), {}, takes("_read_tally_bins", "exactly", 3, 2)),
    ("integrate", (1, 2, 3), {}, takes("integrate", "at least", 4, 3)),
    ("integrate", (1, 2, 3, 4, 5, 6), {}, takes("integrate", "at most", 5, 6)),
    ("crop", (1, 2), {}, takes("crop", "at least", 3, 2)),
    ("crop", (1, 2, 3, 4, 5), {}, takes("crop", "at most", 4, 5)),
    ("read", (), {}, takes("read", "at least", 1, 0)),
    ("read", (1, 2, 3, 4, 5), {}, takes("read", "at most", 4, 5)),
    ("_read_head", (), {}, takes("_read_head", "at least", 1, 0)),
    ("_read_head", (1, 2, 3), {}, takes("_read_head", "at most", 2, 3)),
    ("_skip_empty_lines", (), {}, takes("_skip_empty_lines", "at least", 1, 0)),
    ("_skip_empty_lines", (1, 2, 3), {}, takes("_skip_empty_lines", "at most", 2, 3)),
    ("_read_tally_vals", (1,), {}, takes("_read_tally_vals", "at least", 2, 1)),
    ("_read_tally_vals", (1, 2, 3, 4), {}, takes("_read_tally_vals", "at most", 3, 4)),
    # a required parameter missing in a call with keywords: the parameters ahead of the first missing one
    ("_read_tally_bins", (1,), {"mcnp_ver": 5}, takes("_read_tally_bins", "exactly", 3, 1)),
    ("_read_tally_bins", (), {"l1": 1, "mcnp_ver": 5}, takes("_read_tally_bins", "exactly", 3, 0)),
    ("_read_tally_bins", (), {"fi": 1, "l1": 2}, takes("_read_tally_bins", "exactly", 3, 2)),
    ("_read_tally_bins", (), {"fi": 1, "mcnp_ver": 2}, takes("_read_tally_bins", "exactly", 3, 1)),
    ("integrate", (1, 2), {"d": 4}, takes("integrate", "at least", 4, 2)),
    ("integrate", (), {"a": 1, "h": 2, "d": 3, "average": True}, takes("integrate", "at least", 4, 0)),
    ("read", (), {"timing": True}, takes("read", "at least", 1, 0)),
    ("_read_tally_vals", (1,), {"storevalues": False}, takes("_read_tally_vals", "at least", 2, 1)),
    ("_read_tally_head", (), {"l1": "x"}, takes("_read_tally_head", "exactly", 2, 0)),
    ("indexing", (), {"h": 1}, takes("indexing", "exactly", 2, 0)),
    ("indexing", (1,), {"x": 2}, takes("indexing", "exactly", 2, 1)),
    # too many positional arguments count as given even next to keywords
    ("read", (1, 2, 3, 4, 5), {"tally": 3}, takes("read", "at most", 4, 5)),
    ("pprint", (1, 2, 3, 4), {"h": 5}, takes("pprint", "exactly", 3, 4)),
    # keywords that name no parameter
    ("read", ("f",), {"bogus": 1}, "read() got an unexpected keyword argument 'bogus'"),
    # a missing required parameter is reported before a keyword that names none
    ("pprint", (1, 2), {"zz": 3}, takes("pprint", "exactly", 3, 2)),
    ("pprint", (1, 2, 3), {"zz": 3}, "pprint() got an unexpected keyword argument 'zz'"),
    ("_read_tally_bins", (1, 2, 3), {"storevalues": 1}, "_read_tally_bins() got an unexpected keyword argument "
                                                         "'storevalues'"),
    ("_read_head", (), {"fi": 1, "L1": 2}, "_read_head() got an unexpected keyword argument 'L1'"),
    ("crop", (1, 2, 3), {"bound": {}}, "crop() got an unexpected keyword argument 'bound'"),
    # one parameter by position and by keyword
    ("_read_head", (1,), {"fi": 2}, "_read_head() got multiple values for keyword argument 'fi'"),
    ("read", ("f", False), {"fname": "g"}, "read() got multiple values for keyword argument 'fname'"),
    ("read", ("f", False, True, 0), {"tally": 1}, "read() got multiple values for keyword argument 'tally'"),
    ("indexing", (1, "h"), {"a": 3}, "indexing() got multiple values for keyword argument 'a'"),
    ("indexing", (1, "h"), {"h": 3}, "indexing() got multiple values for keyword argument 'h'"),
    ("_read_tally_vals", (1, 2, 3), {"storevalues": 4}, "_read_tally_vals() got multiple values for keyword "
                                                        "argument 'storevalues'"),
    # keywords that are not strings (both interpreters hand such a dict on to the function)
    ("read", (), {1: 2}, takes("read", "at least", 1, 0)),
    ("read", ("f",), {1: 2}, "read() keywords must be strings"),
    ("indexing", (1, 2), {1: 2}, "indexing() keywords must be strings"),
    ("_read_tally_vals", (1, 2), {3: 4}, "_read_tally_vals() keywords must be strings"),
    # _get_version: one argument, by position only
    ("_get_version", (), {}, "_get_version() takes exactly one argument (0 given)"),
    ("_get_version", (1, 2), {}, "_get_version() takes exactly one argument (2 given)"),
    ("_get_version", (), {"probid": "x"}, "_get_version() takes no keyword arguments"),
    ("_get_version", ("x",), {"probid": "x"}, "_get_version() takes no keyword arguments"),
    ("_get_version", (1, 2), {"x": 1}, "_get_version() takes no keyword arguments"),
    ("_get_version", (), {1: 2}, "_get_version() takes no keyword arguments"),
]


class ModuleObjectTest(unittest.TestCase):

    def test_module_name_and_doc(self):
        self.assertEqual(m.__name__, FULL_NAME)
        self.assertEqual(m.__doc__, "\nPure Python2 implementation of reading meshtal files.\n")

    def test_namespace_holds_timer_numpy_and_the_twelve_functions(self):
        import kuvo_utils
        import numpy
        self.assertIs(m.Timer, kuvo_utils.Timer)
        self.assertIs(m.numpy, numpy)
        for name in FUNCTIONS:
            self.assertTrue(callable(getattr(m, name)), name)
        for name in ("argv", "f", "m"):
            self.assertFalse(hasattr(m, name), name)

    def test_function_names_modules_and_docs(self):
        for name in FUNCTIONS:
            func = getattr(m, name)
            self.assertEqual(func.__name__, name)
            self.assertEqual(func.__module__, FULL_NAME, name)
            self.assertEqual(func.__doc__, DOCS[name], name)
        self.assertIsNone(m._get_version.__doc__)


class ArgumentErrorTest(unittest.TestCase):

    def test_argument_errors(self):
        wrong = []
        for name, args, kwargs, message in ARGUMENT_ERRORS:
            func = getattr(m, name)
            try:
                func(*args, **kwargs)
            except TypeError as e:
                got = str(e)
            except Exception as e:
                got = "%s: %s" % (type(e).__name__, e)
            else:
                got = "nothing raised"
            if got != message:
                wrong.append("%s%r %r: %r, expected %r" % (name, args, kwargs, got, message))
        self.assertEqual(wrong, [])

    def test_argument_error_comes_before_any_work(self):
        fi = helpers.LineProxy(iter(["a\n", "b\n", "c 3\n", "d\n"]))
        self.assertRaises(TypeError, m._read_head, fi, None, 3)
        self.assertRaises(TypeError, m._read_tally_vals, fi, None, True, bogus=1)
        self.assertRaises(TypeError, m._read_tally_head, fi)
        self.assertEqual(fi.taken, [])

    def test_every_parameter_by_keyword(self):
        lines = ["p version 6\n", "t\n", "n 12\n", "4\n"]
        fi = iter(lines)
        self.assertEqual(m._read_head(l1=None, fi=fi), ("p version 6\n", "t\n", 12))
        self.assertEqual(next(fi), "4\n")
        self.assertEqual(m._skip_empty_lines(l1="a b", fi=None), ["a", "b"])
        fi = iter(["neutron\n", "comment\n"])
        self.assertEqual(m._read_tally_head(l1="Mesh Tally 7", fi=fi), (7, "neutron", "comment"))
        fi = iter(["Tally bin boundaries:\n", " Energy bin boundaries: 1 2\n"])
        self.assertEqual(m._read_tally_bins(mcnp_ver=5, l1=None, fi=fi), {"e": (1.0, 2.0)})
        fi = iter(["X Y Z Result Rel Error\n", "1 2 3 4 5\n"])
        self.assertEqual(m._read_tally_vals(storevalues=False, l1=None, fi=fi), ("exyz", (None, None)))
        self.assertEqual(m._get_version("version 6", **{}), 6)

    def test_defaults(self):
        fi = iter(["", "a b\n"])
        self.assertEqual(m._skip_empty_lines(fi), ["a", "b"])
        fi = iter(["p\n", "t\n", "n 3\n"])
        self.assertEqual(m._read_head(fi), ("p\n", "t\n", 3))
        fi = iter(["X Y Z Result Rel Error\n", "1 2 3 4 5\n"])
        self.assertEqual(m._read_tally_vals(fi, None), ("exyz", ((4.0, 5.0),)))


class SentinelError(Exception):
    pass


class RaisingNumpy(object):
    """Stands in for numpy: any attribute raises SentinelError naming it."""

    def __getattr__(self, name):
        raise SentinelError(name)


class LookupAtUseTest(helpers.TempDirMixin, unittest.TestCase):
    """numpy, Timer and the functions are found in the module namespace, and
    then among the built-in names, at each use."""

    def test_tonumpy_uses_the_numpy_bound_now(self):
        with helpers.rebound(m, numpy=RaisingNumpy()):
            try:
                m.tonumpy({"e": (0.0, 1.0)}, ((1.0, 0.1),), "e")
            except SentinelError as e:
                self.assertEqual(str(e), "array")
            else:
                self.fail("tonumpy did not reach the rebound numpy")

    def test_crop_calls_the_tonumpy_bound_now_and_its_default_bounds_are_empty(self):
        calls = []

        def fake_tonumpy(*args, **kwargs):
            calls.append((args, kwargs))
            return "ARRAY"
        bins, val, h = {"e": (0.0, 1.0)}, ((1.0, 0.1),), "e"
        with helpers.rebound(m, tonumpy=fake_tonumpy):
            for _ in range(2):
                result = m.crop(bins, val, h)
                self.assertEqual(result, (bins, "ARRAY"))
                self.assertIs(result[0], bins)
            self.assertIs(m.crop(bins, val, h, {})[0], bins)
        self.assertEqual(len(calls), 3)
        self.assertEqual(calls[0], ((bins, val, h), {}))

    def test_timer_from_module_then_builtins_else_name_error(self):
        try:
            import builtins
        except ImportError:
            import __builtin__ as builtins
        path = self.write(helpers.three_tallies())
        log = []
        saved = m.Timer
        del m.Timer
        try:
            stream = m.read(path)
            self.assertRaises(NameError, next, stream)
            self.assertEqual(helpers.fds_on(path), 0)
            builtins.Timer = helpers.make_timer_class(log)
            try:
                self.assertEqual(len(list(m.read(path))), 3)
            finally:
                del builtins.Timer
        finally:
            m.Timer = saved
        self.assertEqual(log[0], ("new", (), {}))
        self.assertEqual(len(helpers.laps(log)), 6)

    def test_module_global_open_is_not_used(self):
        # open is taken from the built-in names once, while the module loads
        path = self.write(helpers.three_tallies())

        def no_open(*args, **kwargs):
            raise SentinelError("open")
        with helpers.rebound(m, open=no_open):
            self.assertEqual(len(list(m.read(path))), 3)

    def test_block_reader_uses_the_skip_function_bound_now(self):
        calls = []

        def fake_skip(fi, l1=None):
            calls.append(l1)
            return ["Mesh", "Tally", "Number", "99"]
        with helpers.rebound(m, _skip_empty_lines=fake_skip):
            fi = iter(["neutron\n", "\n"])
            self.assertEqual(m._read_tally_head(fi, "whatever\n"), (99, "neutron", ""))
        self.assertEqual(calls, ["whatever\n"])

    def test_version_error_message_does_not_use_module_global_value_error(self):
        fi = iter(["heading\n", " origin at 1 2 3 axis in 4 5 6\n", "R\n"])
        with helpers.rebound(m, ValueError=KeyError):
            self.assertRaises(ValueError, m._read_tally_bins, fi, None, 0)


LOADER = r"""
import json, os, sys
sys._kuvo_order = []
out = {}
try:
    import kuvo_splitters.meshtal.meshtal as m
except ImportError as e:
    out["error"] = [type(e).__name__, str(e)]
else:
    out["order"] = list(sys._kuvo_order)
    import kuvo_utils
    out["name"] = m.__name__
    out["timer_is_kuvo_utils_timer"] = m.Timer is kuvo_utils.Timer
    out["timer_module"] = m.Timer.__module__
    out["numpy_file"] = os.path.abspath(m.numpy.__file__)
out.setdefault("order", sys._kuvo_order)
sys.stdout.write("\nRESULT " + json.dumps(out) + "\n")
"""

NUMPY_STUB = "import sys\nsys._kuvo_order.append('numpy')\n__kuvo_placeholder__ = True\n"
NUMPY_MISSING = "import sys\nsys._kuvo_order.append('numpy')\nraise ImportError('numpy stub: cannot import')\n"
UTILS_WITH_TIMER = "import sys\nsys._kuvo_order.append('kuvo_utils')\nclass Timer(object):\n    pass\n"
UTILS_WITHOUT_TIMER = "import sys\nsys._kuvo_order.append('kuvo_utils')\nclock = None\n"


class LoadingTest(unittest.TestCase):
    """Loading in a fresh interpreter, over a copy of the package tree that
    holds the built extension and stub kuvo_utils / numpy packages."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="meshtal-load-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        src = os.path.join(helpers.ROOT, "kuvo_splitters")
        pkg = os.path.join(self.dir, "kuvo_splitters", "meshtal")
        os.makedirs(pkg)
        shutil.copy(os.path.join(src, "__init__.py"), os.path.join(self.dir, "kuvo_splitters"))
        shutil.copy(os.path.join(src, "meshtal", "__init__.py"), pkg)
        found = False
        for name in os.listdir(os.path.join(src, "meshtal")):
            if name.startswith("meshtal.") and name.endswith(".so"):
                os.symlink(os.path.join(src, "meshtal", name), os.path.join(pkg, name))
                found = True
        self.assertTrue(found, "the extension is not built")
        self.pkg = pkg

    def put(self, relpath, text):
        path = os.path.join(self.dir, relpath)
        if not os.path.isdir(os.path.dirname(path)):
            os.makedirs(os.path.dirname(path))
        with open(path, "w") as f:
            f.write(text)

    def load(self, kuvo_utils=None, numpy=None):
        if kuvo_utils is not None:
            self.put(os.path.join("kuvo_utils", "__init__.py"), kuvo_utils)
        if numpy is not None:
            self.put(os.path.join("numpy", "__init__.py"), numpy)
        env = dict(os.environ)
        env["PYTHONPATH"] = self.dir
        env["PYTHONNOUSERSITE"] = "1"
        proc = subprocess.Popen([sys.executable, "-c", LOADER], cwd=self.dir, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = proc.communicate()
        out = out.decode("utf-8")
        self.assertEqual(proc.returncode, 0, err.decode("utf-8", "replace"))
        head, _, result = out.rpartition("\nRESULT ")
        return head, json.loads(result)

    def test_normal_load_prints_nothing(self):
        printed, result = self.load(UTILS_WITH_TIMER, NUMPY_STUB)
        self.assertEqual(printed, "")
        self.assertNotIn("error", result)
        self.assertEqual(result["name"], FULL_NAME)
        self.assertTrue(result["timer_is_kuvo_utils_timer"])
        self.assertEqual(result["order"], ["kuvo_utils", "numpy"])
        self.assertEqual(os.path.realpath(result["numpy_file"]),
                         os.path.realpath(os.path.join(self.dir, "numpy", "__init__.py")))

    def test_missing_kuvo_utils_fails_before_numpy(self):
        _, result = self.load(None, NUMPY_STUB)
        self.assertEqual(result["error"][0] in ("ImportError", "ModuleNotFoundError"), True, result)
        self.assertIn("kuvo_utils", result["error"][1])
        self.assertEqual(result["order"], [])

    def test_kuvo_utils_without_timer(self):
        _, result = self.load(UTILS_WITHOUT_TIMER, NUMPY_STUB)
        self.assertEqual(result["error"][0], "ImportError")
        if PY2:
            self.assertEqual(result["error"][1], "cannot import name Timer")
        else:
            self.assertIn("Timer", result["error"][1])
        self.assertEqual(result["order"], ["kuvo_utils"])

    def test_missing_numpy(self):
        _, result = self.load(UTILS_WITH_TIMER, NUMPY_MISSING)
        self.assertEqual(result["error"], ["ImportError", "numpy stub: cannot import"])
        self.assertEqual(result["order"], ["kuvo_utils", "numpy"])

    @unittest.skipUnless(PY2, "implicit relative imports exist only in Python 2")
    def test_package_local_kuvo_utils_is_tried_first(self):
        self.put(os.path.join("kuvo_splitters", "meshtal", "kuvo_utils.py"),
                 "import sys\nsys._kuvo_order.append('local kuvo_utils')\nclass Timer(object):\n    pass\n")
        _, result = self.load(UTILS_WITH_TIMER, NUMPY_STUB)
        self.assertNotIn("error", result)
        self.assertEqual(result["order"], ["local kuvo_utils", "numpy"])
        self.assertEqual(result["timer_module"], "kuvo_splitters.meshtal.kuvo_utils")


class TimerTest(unittest.TestCase):
    """kuvo_utils.Timer: the stop-watch that the stream reports to."""

    def capture(self, action):
        saved = sys.stdout, sys.stderr
        out, err = (io.BytesIO(), io.BytesIO()) if PY2 else (io.StringIO(), io.StringIO())
        sys.stdout, sys.stderr = out, err
        try:
            action()
        finally:
            sys.stdout, sys.stderr = saved
        return out.getvalue(), err.getvalue()

    def test_inactive_timer_writes_nothing(self):
        from kuvo_utils import Timer
        t = Timer()
        out, err = self.capture(lambda: (t.lap(), t.lap("Read tally 4 from f")))
        self.assertEqual((out, err), ("", ""))

    def test_active_timer_writes_message_and_seconds_to_stderr(self):
        from kuvo_utils import Timer
        t = Timer()
        t.active = True
        self.assertTrue(t.active)
        out, err = self.capture(lambda: (t.lap(), t.lap("Read tally 4 from f"), t.lap(msg="again")))
        self.assertEqual(out, "")
        lines = err.splitlines()
        self.assertEqual(len(lines), 3, err)
        self.assertIn("Read tally 4 from f", lines[1])
        self.assertIn("again", lines[2])
        for line in lines:
            self.assertTrue(re.search(r"\d+(\.\d+)?", line), line)
        t.active = 0
        out, err = self.capture(lambda: t.lap("quiet"))
        self.assertEqual((out, err), ("", ""))


if __name__ == "__main__":
    unittest.main()
