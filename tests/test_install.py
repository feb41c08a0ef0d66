"""`pip install .` as a user runs it, into a fresh place outside the source
tree (tests/support/installed.py: a wheel installed into a virtual
environment under Python 3, a `--prefix` directory under Python 2.7, which
has no venv). Then the module is imported and the launcher run from outside
the tree, without the tree on any path."""
from __future__ import print_function

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import helpers  # noqa: E402
import installed  # noqa: E402
from test_listing import CYLINDER, CYLINDER_RECORD, DATA, SEP, child_env, run  # noqa: E402

IMPORT_CHECK = (
    "import sys, kuvo_utils\n"
    "import kuvo_splitters.meshtal.meshtal as m\n"
    "records = list(m.read(sys.argv[1]))\n"
    "print(m.__file__)\n"
    "print(kuvo_utils.__file__)\n"
    "print([r[6] for r in records])\n"
)


class TestInstall(unittest.TestCase):
    def setUp(self):
        self.inst = installed.installation()
        self.work = tempfile.mkdtemp(prefix="kuvo-install-")
        self.addCleanup(shutil.rmtree, self.work)
        shutil.copy(os.path.join(DATA, CYLINDER), self.work)

    def test_install_then_import_and_list(self):
        inst = self.inst
        place = os.path.dirname(inst.bin)

        rc, out, err = run([inst.python, "-c", IMPORT_CHECK, CYLINDER], self.work, child_env(inst.pythonpath))
        self.assertEqual((rc, err), (0, ""), err)
        module_file, utils_file, headers = out.splitlines()
        self.assertTrue(module_file.startswith(place + os.sep), module_file)
        self.assertTrue(utils_file.startswith(place + os.sep), utils_file)
        self.assertEqual(headers, "[(14, 'neutron', '')]")

        # The launcher in the bin directory finds its install by itself.
        launcher = inst.command(installed.LAUNCHER_NAME)
        self.assertTrue(os.access(launcher, os.X_OK), launcher)
        rc, out, err = run([launcher, CYLINDER], self.work, child_env())
        self.assertEqual((rc, out, err), (0, SEP + CYLINDER + "\n" + CYLINDER_RECORD, ""))

    def test_commands_take_the_deck(self):
        # The deck package is installed: TR2 moves mesh 2224 by (1, 1, 1), so
        # (1.5, 1.5, 1.5) is then in its middle voxel, that of the source.
        names = ("F4Enix__meshtal_transform", "inputs/F4Enix__transforms.i")
        if not helpers.has_real_files(*names):
            self.skipTest(helpers.ABSENT % ", ".join(names))
        inst = self.inst
        meshtal, deck = [helpers.corpus_file(n) for n in names]
        point = [inst.command("meshtal-point"), meshtal, "--tally", "2224", "1.5", "1.5", "1.5", "3.5", "3.5", "3.5"]
        env = child_env(inst.pythonpath)
        rc, out, err = run(point, self.work, env)
        self.assertEqual((rc, out.splitlines()[1:], err), (0, ["1.5,1.5,1.5,0.0,0.0", "3.5,3.5,3.5,,"], ""), err)
        rc, out, err = run(point + ["--input", deck], self.work, env)
        self.assertEqual((rc, out.splitlines()[1:], err), (0, ["1.5,1.5,1.5,0.138374,0.0", "3.5,3.5,3.5,0.0,0.0"], ""),
                         err)
        rc, out, err = run([inst.command("meshtal-vtk"), meshtal, "--tally", "2024", "--input", deck], self.work, env)
        self.assertEqual((rc, err), (0, ""), err)
        self.assertTrue(out.strip().endswith("_2024.vts"), out)

if __name__ == "__main__":
    unittest.main()
