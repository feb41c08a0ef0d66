"""The package as pip builds and installs it (tests/support/installed.py):
its metadata (pyproject.toml's, also where Python 2.7's setuptools cannot
read that file), one version everywhere, and every installed command but
the listing answering --version and --help from outside the source tree."""
from __future__ import print_function

import ast
import os
import re
import shutil
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import helpers  # noqa: E402
import installed  # noqa: E402
from test_listing import child_env, run  # noqa: E402

PY3 = sys.version_info[0] >= 3
PYPROJECT = os.path.join(helpers.ROOT, "pyproject.toml")

EXPORT_COMMANDS = ("meshtal-vtk", "meshtal-plot", "meshtal-csv")
# their parsers live in the analysis package, whose loading needs numpy
ANALYSIS_COMMANDS = ("meshtal-merge", "meshtal-stats", "meshtal-point", "meshtal-split", "meshtal-ww")
EXTRAS = {"vtk": ["vtk"], "plot": ["matplotlib"], "runs": ["xarray", "dask", "distributed", "netCDF4"],
          "hdf5": ["h5py"]}


def tree_version():
    with open(os.path.join(helpers.ROOT, "kuvo_splitters", "meshtal", "__init__.py")) as f:
        return re.search(r'^__version__ = "([^"]+)"', f.read(), re.M).group(1)


def setup_function(name):
    """A function of setup.py, compiled alone (running setup.py would build)."""
    with open(os.path.join(helpers.ROOT, "setup.py")) as f:
        tree = ast.parse(f.read())
    node = [n for n in tree.body if isinstance(n, ast.FunctionDef) and n.name == name][0]
    namespace = {}
    exec(compile(ast.Module(body=[node], **({"type_ignores": []} if PY3 else {})), "setup.py", "exec"), namespace)
    return namespace[name]


def pyproject():
    """pyproject.toml as setup.py's own reader sees it (the one Python 2.7 uses)."""
    return setup_function("read_toml_tables")(PYPROJECT)


class MetadataTest(unittest.TestCase):
    def test_setup_py_reads_pyproject_as_tomllib_does(self):
        try:
            import tomllib
        except ImportError:
            self.skipTest("tomllib is Python 3.11's")
        with open(PYPROJECT, "rb") as f:
            self.assertEqual(pyproject(), tomllib.load(f))

    def test_pyproject_declares_what_users_install_by(self):
        project = pyproject()["project"]
        self.assertEqual((project["name"], project["dependencies"], project["license"]),
                         ("kuvo-splitters-meshtal", ["numpy"], {"text": "BSD-3-Clause"}))
        self.assertEqual(project["optional-dependencies"], EXTRAS)
        self.assertEqual(sorted(project["scripts"]), sorted(EXPORT_COMMANDS + ANALYSIS_COMMANDS))
        self.assertEqual(project["dynamic"], ["version"])
        self.assertTrue(os.path.isfile(os.path.join(helpers.ROOT, "LICENSE")))

    def test_one_version(self):
        import kuvo_splitters.meshtal as package
        self.assertEqual(package.__version__, tree_version())
        self.assertTrue(re.match(r"^\d+\.\d+\.\d+$", package.__version__), package.__version__)


@unittest.skipUnless(PY3, "the wheel is built under Python 3 (Python 2.7 here has no wheel package)")
class WheelTest(unittest.TestCase):
    def setUp(self):
        self.wheel = zipfile.ZipFile(installed.installation().wheel)
        self.addCleanup(self.wheel.close)
        self.names = self.wheel.namelist()

    def read(self, suffix):
        return self.wheel.read([n for n in self.names if n.endswith(suffix)][0]).decode("utf-8")

    def test_metadata(self):
        fields = {}
        for line in self.read(".dist-info/METADATA").split("\n\n")[0].splitlines():
            key, _, value = line.partition(": ")
            fields.setdefault(key, []).append(value)
        self.assertEqual((fields["Name"], fields["Version"], fields["License"]),
                         (["kuvo-splitters-meshtal"], [tree_version()], ["BSD-3-Clause"]))
        self.assertIn("numpy", fields["Requires-Dist"])
        self.assertEqual(sorted(fields["Provides-Extra"]), sorted(EXTRAS))
        for extra, packages in EXTRAS.items():
            for name in packages:
                self.assertIn("%s ; extra == '%s'" % (name, extra), fields["Requires-Dist"])
        self.assertTrue(fields["Requires-Python"][0].endswith(">=2.7"), fields["Requires-Python"])

    def test_contents(self):
        self.assertTrue(any(n.endswith(".dist-info/LICENSE") for n in self.names))
        self.assertTrue(any(n.endswith(".data/scripts/meshtal") for n in self.names))
        self.assertEqual([n for n in self.names if n.endswith((".cpp", ".h"))], [])
        for module in ("meshtal", "mesh"):
            self.assertTrue(any(re.match(r"kuvo_splitters/meshtal/%s\..*\.so$" % module, n) for n in self.names),
                            module)
        scripts = dict(line.split(" = ") for line in self.read(".dist-info/entry_points.txt").splitlines()
                       if " = " in line)
        self.assertEqual(scripts, pyproject()["project"]["scripts"])


class InstalledCommandsAnswerTest(unittest.TestCase):
    """Each command from the installation's bin folder, run from elsewhere,
    with nothing of the installation on PYTHONPATH (under Python 2.7 the
    commands find a --prefix install themselves)."""

    def setUp(self):
        self.inst = installed.installation()
        self.work = tempfile.mkdtemp(prefix="kuvo-packaging-")
        self.addCleanup(shutil.rmtree, self.work)

    def check_answers(self, names):
        for name in names:
            rc, out, err = run([self.inst.command(name), "--version"], self.work, child_env())
            self.assertEqual((rc, out, err), (0, "%s (kuvo-splitters-meshtal) %s\n" % (name, tree_version()), ""))
            rc, out, err = run([self.inst.command(name), "--help"], self.work, child_env())
            self.assertEqual((rc, err), (0, ""), name)
            self.assertTrue(out.startswith("usage: " + name), out)
            self.assertIn("--version", out)

    def test_export_commands(self):
        self.check_answers(EXPORT_COMMANDS)

    @unittest.skipUnless(helpers.has_numpy(), "needs numpy")
    def test_analysis_commands(self):
        self.check_answers(ANALYSIS_COMMANDS)

    @unittest.skipIf(PY3, "Python 2.7's setuptools writes the metadata from setup.py's reading of pyproject.toml")
    def test_legacy_metadata(self):
        info = [d for d in os.listdir(self.inst.site) if d.endswith(".egg-info")]
        self.assertEqual(len(info), 1, info)
        with open(os.path.join(self.inst.site, info[0], "requires.txt")) as f:
            requires = f.read()
        self.assertEqual(requires.split("\n\n")[0].strip(), "numpy")
        for extra, packages in EXTRAS.items():
            self.assertIn("[%s]\n%s" % (extra, "\n".join(packages)), requires)
        with open(os.path.join(self.inst.site, info[0], "PKG-INFO")) as f:
            head = f.read()
        for field in ("Version: " + tree_version(), "License: BSD-3-Clause", "Name: kuvo-splitters-meshtal"):
            self.assertIn(field + "\n", head)


if __name__ == "__main__":
    unittest.main()
