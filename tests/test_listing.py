"""The tally listing, run as a user runs it: through the launcher program
(launcher/meshtal under Python 3, launcher/meshtal2 under Python 2.7), with
whole outputs compared. A few checks that need the module namespace load the
module as main from a small script instead."""
from __future__ import print_function

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DATA = os.path.join(HERE, "data")
PLACEHOLDER = os.path.join(HERE, "support", "placeholder")
PY3 = sys.version_info[0] >= 3
LAUNCHER = os.path.join(ROOT, "launcher", "meshtal" if PY3 else "meshtal2")

CARTESIAN = "listing_v5_cartesian.meshtal"
CYLINDER = "listing_v6_cylinder.meshtal"
SEP = "*******************************************\n"

# The bins lines show the dictionary in the interpreter's own order.
if PY3:
    BINS_4 = "{'x': (-2.0, 0.0, 2.0), 'y': (-1.0, 1.0), 'z': (0.0, 4.0), 'e': (0.0, 1.0, 20.0, 't')}"
    BINS_34 = "{'x': (-2.0, 2.0), 'y': (-1.0, 1.0), 'z': (0.0, 2.0, 4.0), 'e': (0.001, 1e+36)}"
    BINS_14 = ("{'o': [1.0, 2.0, -3.0], 'a': [0.0, 0.0, 1.0], 'd': [1.0, 0.0, 0.0], 'r': (0.0, 3.0), "
               "'z': (0.0, 5.0, 10.0), 't': (0.0, 1.0), 'e': (0.0, 1e+36)}")
    NO_FILE_ERROR = "FileNotFoundError: [Errno 2] No such file or directory: 'no such file'"
else:
    BINS_4 = "{'y': (-1.0, 1.0), 'x': (-2.0, 0.0, 2.0), 'z': (0.0, 4.0), 'e': (0.0, 1.0, 20.0, 't')}"
    BINS_34 = "{'y': (-1.0, 1.0), 'x': (-2.0, 2.0), 'z': (0.0, 2.0, 4.0), 'e': (0.001, 1e+36)}"
    BINS_14 = ("{'a': [0.0, 0.0, 1.0], 'e': (0.0, 1e+36), 'd': [1.0, 0.0, 0.0], 'o': [1.0, 2.0, -3.0], "
               "'r': (0.0, 3.0), 't': (0.0, 1.0), 'z': (0.0, 5.0, 10.0)}")
    NO_FILE_ERROR = "IOError: [Errno 2] No such file or directory: 'no such file'"
NO_ARGV_ERROR = "ImportError: cannot import name argv"

CARTESIAN_RECORDS = (
    "('bins', " + BINS_4 + ")\n"
    "('order', 'exyz')\n"
    "('probid', 'mcnp   version 5     ld=09282010  probid =  02/07/22 16:20:11 \\n')\n"
    "('title', ' Listing fixture: two Cartesian mesh tallies                                     \\n')\n"
    "('nps', 150000)\n"
    "('tally info', (4, 'neutron', ''))\n"
    "('bins', " + BINS_34 + ")\n"
    "('order', 'exyz')\n"
    "('probid', 'mcnp   version 5     ld=09282010  probid =  02/07/22 16:20:11 \\n')\n"
    "('title', ' Listing fixture: two Cartesian mesh tallies                                     \\n')\n"
    "('nps', 150000)\n"
    "('tally info', (34, 'photon', ' This mesh tally is modified by a dose response function.'))\n"
)
CYLINDER_RECORD = (
    "('bins', " + BINS_14 + ")\n"
    "('order', 'erzt')\n"
    "('probid', 'mcnp   version 6     ld=02/20/18  probid =  03/09/23 08:02:45 \\n')\n"
    "('title', ' Listing fixture: one cylindrical mesh tally                                     \\n')\n"
    "('nps', 25000)\n"
    "('tally info', (14, 'neutron', ''))\n"
)


def child_env(pythonpath=()):
    """The environment of a launched program: PYTHONPATH holds only `pythonpath`
    and the numpy this process uses when it came through PYTHONPATH (or the
    placeholder numpy when there is none)."""
    env = dict(os.environ)
    given = [os.path.abspath(p) for p in env.pop("PYTHONPATH", "").split(os.pathsep) if p]
    path = list(pythonpath)
    try:
        import numpy
        if getattr(numpy, "__kuvo_placeholder__", False):
            path.append(PLACEHOLDER)
        else:
            where = os.path.dirname(os.path.dirname(os.path.abspath(numpy.__file__)))
            if where in given:
                path.append(where)
    except ImportError:
        path.append(PLACEHOLDER)
    if path:
        env["PYTHONPATH"] = os.pathsep.join(path)
    return env


def run(cmd, cwd, env=None):
    proc = subprocess.Popen(cmd, cwd=cwd, env=env or child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate()
    return proc.returncode, out.decode("utf-8"), err.decode("utf-8")


def last_line(text):
    lines = text.strip().splitlines()
    return lines[-1] if lines else ""


def fixture_text(name):
    with open(os.path.join(DATA, name)) as f:
        return f.read()


class LauncherCase(unittest.TestCase):
    def setUp(self):
        if not os.path.isfile(LAUNCHER):
            self.skipTest("%s is not built (make launcher)" % LAUNCHER)
        self.dir = tempfile.mkdtemp(prefix="kuvo-listing-")
        self.addCleanup(shutil.rmtree, self.dir)

    def write(self, name, text):
        with open(os.path.join(self.dir, name), "w") as f:
            f.write(text)
        return name

    def listing(self, *files, **kw):
        return run([kw.pop("launcher", LAUNCHER)] + list(files), kw.pop("cwd", DATA), **kw)


class TestListing(LauncherCase):
    def test_whole_listings(self):
        cases = [
            ("no file named", [], ""),
            ("every tally of each file, in order", [CARTESIAN, CYLINDER],
             SEP + CARTESIAN + "\n" + CARTESIAN_RECORDS + SEP + CYLINDER + "\n" + CYLINDER_RECORD),
            ("a file named twice is listed twice", [CYLINDER, CYLINDER],
             2 * (SEP + CYLINDER + "\n" + CYLINDER_RECORD)),
        ]
        for label, files, expected in cases:
            rc, out, err = self.listing(*files)
            self.assertEqual((rc, out, err), (0, expected, ""), label)

    def test_file_names_are_printed_unchanged(self):
        name = self.write("run 7\tfinal.meshtal", fixture_text(CYLINDER))
        rc, out, err = self.listing(name, cwd=self.dir)
        self.assertEqual((rc, out, err), (0, SEP + "run 7\tfinal.meshtal\n" + CYLINDER_RECORD, ""))

    def test_ends_of_file(self):
        header_only = "".join(fixture_text(CARTESIAN).splitlines(True)[:3])
        text = fixture_text(CARTESIAN)
        cut_in_bins = text[:text.index("    Y direction:     -1.00      1.00\n    Z direction:      0.00      2.00")]
        cut_in_rows = text[:text.index("  1.000E+36     0.000     0.000     3.000")]
        one_blank = fixture_text(CYLINDER) + "\n"
        tally_4 = CARTESIAN_RECORDS.split("('bins', " + BINS_34)[0]
        cases = [
            ("header only", header_only, ""),
            ("one blank line after the last value block", one_blank, CYLINDER_RECORD),
            ("blank lines after the last value block", one_blank + "\n \n", CYLINDER_RECORD),
        ]
        shutil.copy(os.path.join(DATA, CYLINDER), self.dir)
        for label, text, records in cases:
            # the stream ends quietly and the listing goes on with the next file
            name = self.write("cut.meshtal", text)
            rc, out, err = self.listing(name, CYLINDER, cwd=self.dir)
            expected = SEP + name + "\n" + records + SEP + CYLINDER + "\n" + CYLINDER_RECORD
            self.assertEqual((rc, out, err), (0, expected, ""), label)
        # a file cut inside a tally: the tallies before it, then EOFError ends the listing
        for label, text, records in (("cut inside a bin block", cut_in_bins, tally_4),
                                     ("cut inside the value rows", cut_in_rows, tally_4)):
            name = self.write("cut.meshtal", text)
            rc, out, err = self.listing(name, CYLINDER, cwd=self.dir)
            self.assertEqual((rc, out), (1, SEP + name + "\n" + records), label)
            self.assertTrue(last_line(err).startswith("EOFError: tally 34 ends "), err)

    def test_missing_file_ends_listing(self):
        rc, out, err = self.listing(CYLINDER, "no such file", CARTESIAN)
        self.assertEqual(rc, 1)
        self.assertEqual(out, SEP + CYLINDER + "\n" + CYLINDER_RECORD + SEP + "no such file\n")
        self.assertEqual(last_line(err), NO_FILE_ERROR)

    def test_two_blank_lines_at_end(self):
        name = self.write("two blanks.meshtal", fixture_text(CARTESIAN) + "\n\n")
        shutil.copy(os.path.join(DATA, CYLINDER), self.dir)
        rc, out, err = self.listing(name, CYLINDER, cwd=self.dir)
        self.assertEqual((rc, out, err), (0, SEP + name + "\n" + CARTESIAN_RECORDS + SEP + CYLINDER + "\n" +
                                          CYLINDER_RECORD, ""))

    def test_example_file(self):
        rc, out, err = self.listing(os.path.join("examples", "demo.meshtal"), cwd=ROOT)
        self.assertEqual((rc, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(len(lines), 2 + 2 * 6)
        self.assertEqual([l for l in lines if l.startswith("('tally info'")],
                         ["('tally info', (14, 'neutron', ''))", "('tally info', (24, 'photon', ''))"])

    def test_found_from_anywhere_without_pythonpath(self):
        # Through a symbolic link in another directory, run from there: the
        # launcher still finds the tree it belongs to.
        link = os.path.join(self.dir, "meshtal-link")
        os.symlink(LAUNCHER, link)
        shutil.copy(os.path.join(DATA, CYLINDER), self.dir)
        rc, out, err = self.listing(CYLINDER, launcher=link, cwd=self.dir, env=child_env())
        self.assertEqual((rc, out, err), (0, SEP + CYLINDER + "\n" + CYLINDER_RECORD, ""))


# Loads the module as main from a script, then shows what the listing left in
# the module namespace and in sys.
NAMESPACE_SCRIPT = r"""
import sys
sys.path.insert(0, sys.argv[1])
files = sys.argv[2:]
PREPARE
sys._kuvo_meshtal_as_main = True
import kuvo_splitters.meshtal.meshtal
ns = vars(sys.modules['kuvo_splitters.meshtal.meshtal'])
sys.stdout.write('== %r %r %r %r %r\n' % (
    ns['__name__'], ns.get('argv') is sys.argv, ns.get('f'), ns.get('m', (None,) * 7)[6],
    hasattr(sys, '_kuvo_meshtal_as_main')))
"""


class NumpyThroughPythonpathTest(unittest.TestCase):
    """The listing tests pass whichever way numpy is found: here a stand-in
    numpy package that only PYTHONPATH names."""

    def test_listing_tests_with_numpy_on_pythonpath(self):
        if not os.path.isfile(LAUNCHER):
            self.skipTest("%s is not built (make launcher)" % LAUNCHER)
        d = tempfile.mkdtemp(prefix="kuvo-numpy-path-")
        self.addCleanup(shutil.rmtree, d)
        os.mkdir(os.path.join(d, "numpy"))
        with open(os.path.join(d, "numpy", "__init__.py"), "w") as f:
            f.write('"""A stand-in numpy found only through PYTHONPATH."""\n')
        env = dict(os.environ)
        env["PYTHONPATH"] = d
        proc = subprocess.Popen([sys.executable, os.path.join(HERE, "run.py"), "-k", "test_listing.TestListing"],
                                cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = proc.communicate()[0].decode("utf-8", "replace")
        self.assertEqual(proc.returncode, 0, out[-3000:])
        self.assertIn(" 0 failed, 0 skipped", out.strip().splitlines()[-1], out[-3000:])


class TestListingNamespace(LauncherCase):
    def script(self, prepare, files):
        code = NAMESPACE_SCRIPT.replace("PREPARE", prepare)
        return run([sys.executable, "-c", code, ROOT] + files, DATA)

    def test_names_left_by_the_listing(self):
        header_only = self.write("header.meshtal", "".join(fixture_text(CARTESIAN).splitlines(True)[:3]))
        header_only = os.path.join(self.dir, header_only)
        cases = [
            ([], "== '__main__' True None None False\n"),
            ([CYLINDER, header_only],
             "== '__main__' True %r (14, 'neutron', '') False\n" % header_only),
        ]
        for files, tail in cases:
            rc, out, err = self.script("sys.argv = ['meshtal'] + files", files)
            self.assertEqual((rc, err), (0, ""))
            self.assertTrue(out.endswith(tail), out)

    def test_sys_without_argv(self):
        rc, out, err = self.script("del sys.argv", [])
        self.assertEqual((rc, out), (1, ""))
        self.assertEqual(last_line(err), NO_ARGV_ERROR)


class ListingEntriesTest(LauncherCase):
    """`python -m kuvo_splitters.meshtal` lists as the launcher does, and both
    end quietly when the reader of their output goes away early."""

    def python_m(self):
        return [sys.executable, "-m", "kuvo_splitters.meshtal"]

    def test_python_m_lists_as_the_launcher(self):
        env = child_env([ROOT])
        cases = [[CARTESIAN, CYLINDER], [], ["--help"], [CYLINDER, "no such file", CARTESIAN]]
        for files in cases:
            expected = self.listing(*files, env=env)
            got = run(self.python_m() + files, DATA, env)
            self.assertEqual(got[:2], expected[:2], files)
            self.assertEqual(last_line(got[2]), last_line(expected[2]), files)
        self.assertEqual(run(self.python_m() + ["--help"], DATA, env)[0], 1)  # a file name like any other

    def test_a_closed_pipe_ends_the_listing_quietly(self):
        files = [CYLINDER] * 2000   # some 1.5 MB of listing: far more than a pipe holds
        for cmd in ([LAUNCHER], self.python_m()):
            proc = subprocess.Popen(cmd + files, cwd=DATA, env=child_env([ROOT]), stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            first = proc.stdout.readline()
            proc.stdout.close()
            err = proc.stderr.read()
            proc.stderr.close()
            self.assertEqual((first, proc.wait(), err), (SEP.encode(), 1, b""), cmd)


if __name__ == "__main__":
    unittest.main()
