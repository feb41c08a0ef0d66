"""One installation of the package per test run, shared by the modules that
run what a user installs (test_install, test_export_commands,
test_analysis_commands, test_packaging): made on first use, from a copy of
the source tree outside it, and removed when the run ends.

- Python 3: `pip wheel .`, then the wheel installed with --no-deps into a
  virtual environment that sees the system's site packages (Debian's Python
  3 installs into no other place; numpy, VTK and matplotlib come from the
  system, which is why the dependencies are not installed).
- Python 2.7 (no venv, no wheel package): `pip install --no-use-pep517
  --prefix DIR`, the setup.py install.

The build reuses nothing of the tree's own build: the copy leaves build
products behind, and setup.py compiles each extension's sources side by side.
"""
from __future__ import print_function

import atexit
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import helpers

PY3 = sys.version_info[0] >= 3
LAUNCHER_NAME = "meshtal" if PY3 else "meshtal2"

# What `pip install .` needs of the tree; build products are left behind.
SOURCE_ITEMS = ("setup.py", "setup.cfg", "pyproject.toml", "MANIFEST.in", "README.md", "LICENSE",
                "kuvo_splitters", "kuvo_utils", "launcher")
IGNORED = shutil.ignore_patterns("*.so", "*.o", "*.pyc", "__pycache__", "*.egg-info", "build")

PIP = ["-m", "pip", "-q", "--disable-pip-version-check"]
PIP_OFFLINE = ["--no-build-isolation", "--no-index", "--no-cache-dir"]


def copy_source(dest):
    for item in SOURCE_ITEMS:
        src = os.path.join(helpers.ROOT, item)
        if os.path.isdir(src):
            shutil.copytree(src, os.path.join(dest, item), ignore=IGNORED)
        elif os.path.isfile(src):
            shutil.copy(src, dest)
    for name in ("meshtal", "meshtal2"):
        built = os.path.join(dest, "launcher", name)
        if os.path.exists(built):
            os.remove(built)


def pip_env():
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    env["PIP_NO_WARN_SCRIPT_LOCATION"] = "1"
    return env


def check_call(cmd, env, cwd):
    proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = proc.communicate()[0]
    if proc.returncode != 0:
        raise AssertionError("%s failed:\n%s" % (" ".join(cmd), out.decode("utf-8", "replace")))


def quiet_call(cmd, env=None):
    return subprocess.call(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


class Installation(object):
    """python: the interpreter of the installation; bin: its scripts folder;
    site: the folder that holds the package; pythonpath: what that python
    needs on PYTHONPATH to import it (the --prefix install's site); wheel:
    the wheel it was installed from (Python 3), else None; top: the folder
    everything lies in."""

    def __init__(self):
        self.top = tempfile.mkdtemp(prefix="kuvo-installed-")
        atexit.register(shutil.rmtree, self.top, True)
        self.src = os.path.join(self.top, "src")
        os.mkdir(self.src)
        copy_source(self.src)
        env = pip_env()
        self.wheel = None
        if PY3:
            venv = os.path.join(self.top, "venv")
            made = quiet_call([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", venv])
            self.python = os.path.join(venv, "bin", "python")
            if made != 0 or quiet_call([self.python, "-m", "pip", "--version"], env) != 0:
                raise unittest.SkipTest("no venv with pip for %s" % sys.executable)
            dist = os.path.join(self.top, "dist")
            check_call([sys.executable] + PIP + ["wheel", "--no-deps", "-w", dist] + PIP_OFFLINE + [self.src],
                       env, self.top)
            self.wheel = glob.glob(os.path.join(dist, "*.whl"))[0]
            check_call([self.python] + PIP + ["install", "--no-deps"] + PIP_OFFLINE + [self.wheel], env, self.top)
            self.bin = os.path.join(venv, "bin")
            self.site = self.module_place(self.python, [])
            self.pythonpath = []
        else:
            if quiet_call([sys.executable, "-m", "pip", "--version"], env) != 0:
                raise unittest.SkipTest("no pip for %s" % sys.executable)
            prefix = os.path.join(self.top, "prefix")
            check_call([sys.executable] + PIP + ["install", "--no-use-pep517", "--no-deps", "--prefix", prefix]
                       + PIP_OFFLINE + [self.src], env, self.top)
            self.python = sys.executable
            self.bin = os.path.join(prefix, "bin")
            self.site = os.path.join(prefix, "lib", "python%d.%d" % sys.version_info[:2], "site-packages")
            self.pythonpath = [self.site]

    @staticmethod
    def module_place(python, pythonpath):
        code = "import os, kuvo_splitters; print(os.path.dirname(os.path.dirname(kuvo_splitters.__file__)))"
        env = pip_env()
        if pythonpath:
            env["PYTHONPATH"] = os.pathsep.join(pythonpath)
        out = subprocess.check_output([python, "-c", code], env=env, cwd=tempfile.gettempdir())
        return out.decode("utf-8").strip()

    def command(self, name):
        return os.path.join(self.bin, name)


_made = []
_failed = []


def installation():
    """The shared Installation, made on the first call (a failure to make it
    fails every caller the same way; a missing pip skips them)."""
    if _failed:
        raise _failed[0]
    if not _made:
        try:
            _made.append(Installation())
        except (unittest.SkipTest, AssertionError) as e:
            _failed.append(e)
            raise
    return _made[0]
