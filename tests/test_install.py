"""`pip install .` as a user runs it, into a fresh place outside the source
tree: a virtual environment under Python 3 (Debian's Python 3 accepts no
other), a `--prefix` directory under Python 2.7 (which has no venv). Then the
module is imported and the launcher run from outside the tree, without the
tree on any path. Slow-ish (one full build per interpreter); skips when venv
or pip is unavailable."""
from __future__ import print_function

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from test_listing import CYLINDER, CYLINDER_RECORD, DATA, ROOT, SEP, child_env, run

PY3 = sys.version_info[0] >= 3
LAUNCHER_NAME = "meshtal" if PY3 else "meshtal2"

# What `pip install .` needs of the tree; build products are left behind.
SOURCE_ITEMS = ("setup.py", "setup.cfg", "pyproject.toml", "MANIFEST.in", "README.md",
                "kuvo_splitters", "kuvo_utils", "launcher")
IGNORED = shutil.ignore_patterns("*.so", "*.o", "*.pyc", "__pycache__", "*.egg-info", "build")

IMPORT_CHECK = (
    "import sys, kuvo_utils\n"
    "import kuvo_splitters.meshtal.meshtal as m\n"
    "records = list(m.read(sys.argv[1]))\n"
    "print(m.__file__)\n"
    "print(kuvo_utils.__file__)\n"
    "print([r[6] for r in records])\n"
)


def copy_source(dest):
    for item in SOURCE_ITEMS:
        src = os.path.join(ROOT, item)
        if os.path.isdir(src):
            shutil.copytree(src, os.path.join(dest, item), ignore=IGNORED)
        elif os.path.isfile(src):
            shutil.copy(src, dest)
    for name in ("meshtal", "meshtal2"):
        built = os.path.join(dest, "launcher", name)
        if os.path.exists(built):
            os.remove(built)


def check_call(cmd, env, cwd):
    proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = proc.communicate()[0]
    if proc.returncode != 0:
        raise AssertionError("%s failed:\n%s" % (" ".join(cmd), out.decode("utf-8", "replace")))


class TestInstall(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kuvo-install-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.src = os.path.join(self.dir, "src")
        os.mkdir(self.src)
        copy_source(self.src)
        self.work = os.path.join(self.dir, "work")
        os.mkdir(self.work)
        shutil.copy(os.path.join(DATA, CYLINDER), self.work)
        self.env = child_env()
        self.env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
        self.env["PIP_NO_WARN_SCRIPT_LOCATION"] = "1"

    def pip_works(self, python):
        return subprocess.call([python, "-m", "pip", "--version"], env=self.env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE) == 0

    def pip_install(self, python, *options):
        check_call([python, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-index", "--no-cache-dir"]
                   + list(options) + [self.src], self.env, self.work)

    def environment(self):
        """Installs into a fresh place; returns its python, its bin directory
        and the PYTHONPATH entries the python needs to see the install."""
        if PY3:
            venv = os.path.join(self.dir, "venv")
            made = subprocess.call([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", venv],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            python = os.path.join(venv, "bin", "python")
            if made != 0 or not self.pip_works(python):
                self.skipTest("no venv with pip for %s" % sys.executable)
            self.pip_install(python)
            return python, os.path.join(venv, "bin"), []
        if not self.pip_works(sys.executable):
            self.skipTest("no pip for %s" % sys.executable)
        prefix = os.path.join(self.dir, "prefix")
        self.pip_install(sys.executable, "--prefix", prefix)
        site = os.path.join(prefix, "lib", "python%d.%d" % sys.version_info[:2], "site-packages")
        return sys.executable, os.path.join(prefix, "bin"), [site]

    def test_install_then_import_and_list(self):
        python, bindir, pythonpath = self.environment()
        place = os.path.dirname(bindir)

        rc, out, err = run([python, "-c", IMPORT_CHECK, CYLINDER], self.work, child_env(pythonpath))
        self.assertEqual((rc, err), (0, ""), err)
        module_file, utils_file, headers = out.splitlines()
        self.assertTrue(module_file.startswith(place + os.sep), module_file)
        self.assertTrue(utils_file.startswith(place + os.sep), utils_file)
        self.assertEqual(headers, "[(14, 'neutron', '')]")

        # The launcher in the bin directory finds its install by itself.
        launcher = os.path.join(bindir, LAUNCHER_NAME)
        self.assertTrue(os.access(launcher, os.X_OK), launcher)
        rc, out, err = run([launcher, CYLINDER], self.work, child_env())
        self.assertEqual((rc, out, err), (0, SEP + CYLINDER + "\n" + CYLINDER_RECORD, ""))

        # The commands take the deck that made a file (the deck package is
        # installed): TR2 moves mesh 2224 by (1, 1, 1), (1, 1, 1) is then in its
        # middle voxel, that of the source.
        corpus = os.path.normpath(os.path.join(ROOT, "..", "shared", "corpus"))
        meshtal = os.path.join(corpus, "F4Enix__meshtal_transform")
        deck = os.path.join(corpus, "inputs", "F4Enix__transforms.i")
        if os.path.isfile(meshtal) and os.path.isfile(deck):
            point = [os.path.join(bindir, "meshtal-point"), meshtal, "--tally", "2224", "1", "1", "1", "3.5", "3.5", "3.5"]
            env = child_env(pythonpath)
            rc, out, err = run(point, self.work, env)
            self.assertEqual((rc, out.splitlines()[1:], err), (0, ["1.0,1.0,1.0,0.0,0.0", "3.5,3.5,3.5,,"], ""), err)
            rc, out, err = run(point + ["--input", deck], self.work, env)
            self.assertEqual((rc, out.splitlines()[1:], err), (0, ["1.0,1.0,1.0,0.138374,0.0", "3.5,3.5,3.5,0.0,0.0"], ""), err)
            rc, out, err = run([os.path.join(bindir, "meshtal-vtk"), meshtal, "--tally", "2024", "--input", deck],
                               self.work, env)
            self.assertEqual((rc, err), (0, ""), err)
            self.assertTrue(out.strip().endswith("_2024.vts"), out)


if __name__ == "__main__":
    unittest.main()
