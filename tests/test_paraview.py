"""ParaView opens what write_vtk writes: a .vtr and a .vts, raw and
compressed by each compressor this Python has (VTK's own compressor
headers), loaded in `pvpython`, sliced, coloured by "result" and rendered
offscreen to PNG.
Skips when pvpython is not installed (`make test-paraview` installs Debian's
paraview and xvfb and runs this test alone)."""
from __future__ import print_function

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import helpers  # noqa: E402
from test_export import DEMO, HAS_NUMPY, matplotlib, read_file  # noqa: E402
from kuvo_splitters.meshtal import export  # noqa: E402

PVPYTHON = os.environ.get("PVPYTHON", "pvpython")

# Run by pvpython: open each file, slice it across its middle, colour the
# slice by "result" and save a picture; print the result range it saw.
SCRIPT = r"""
import sys
from paraview.simple import *
for path, png in zip(sys.argv[1::2], sys.argv[2::2]):
    reader = OpenDataFile(path)
    reader.UpdatePipeline()
    info = reader.GetDataInformation()
    bounds = info.GetBounds()
    # a little off the middle, not along the faces between theta bins
    centre = [(bounds[0] + bounds[1]) / 2, (bounds[2] + bounds[3]) / 2 + 0.01 * (bounds[3] - bounds[2]),
              (bounds[4] + bounds[5]) / 2]
    cut = Slice(Input=reader)
    cut.SliceType = "Plane"
    cut.SliceType.Origin = centre
    cut.SliceType.Normal = [0.0, 1.0, 0.0]
    view = CreateRenderView()
    view.ViewSize = [400, 300]
    view.OrientationAxesVisibility = 0
    shown = Show(cut, view)
    ColorBy(shown, ("CELLS", "result"))
    shown.RescaleTransferFunctionToDataRange(True)
    view.ResetCamera()
    view.CameraPosition = [centre[0], centre[1] - 10 * max(1.0, bounds[1] - bounds[0]), centre[2]]
    view.CameraFocalPoint = centre
    view.CameraViewUp = [0.0, 0.0, 1.0]
    view.ResetCamera()
    Render(view)
    SaveScreenshot(png, view, ImageResolution=[400, 300])
    rng = reader.CellData["result"].GetRange()
    print("%s %r %r %d" % (path, rng[0], rng[1], info.GetNumberOfCells()))
"""


def which(name):
    for d in os.environ.get("PATH", "").split(os.pathsep):
        if d and os.access(os.path.join(d, name), os.X_OK):
            return os.path.join(d, name)
    return None


def pvpython_works():
    try:
        return subprocess.call([PVPYTHON, "--version"], stdout=subprocess.PIPE, stderr=subprocess.PIPE) == 0
    except OSError:
        return False


@unittest.skipUnless(HAS_NUMPY, "needs numpy")
@unittest.skipUnless(matplotlib is not None, "needs matplotlib to look at the pictures")
class TestParaView(helpers.TempDirMixin, unittest.TestCase):
    def test_paraview_slices_a_vtr_and_a_vts(self):
        if not pvpython_works():
            self.skipTest("no pvpython (make test-paraview installs ParaView)")
        from kuvo_splitters.meshtal.export import compression
        d = self.tempdir()
        runs = []
        tallies = dict((t.number, t) for t in read_file(DEMO))
        for t in tallies.values():
            for comp in [None] + compression.available():
                name = "demo_%d_%s" % (t.number, comp or "raw")
                (path,) = export.write_vtk(t, os.path.join(d, name), compressor=comp)
                runs += [path, os.path.join(d, name + ".png")]
        script = os.path.join(d, "slice.py")
        with open(script, "w") as f:
            f.write(SCRIPT)
        # Debian's ParaView renders through X even offscreen: without a
        # display it runs under a virtual one (xvfb-run, Debian's xvfb)
        command = [PVPYTHON, "--force-offscreen-rendering", script] + runs
        if not os.environ.get("DISPLAY"):
            if which("xvfb-run") is None:
                self.skipTest("no display and no xvfb-run for pvpython (make test-paraview installs xvfb)")
            command = ["xvfb-run", "-a"] + command
        proc = subprocess.Popen(command, cwd=d, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = proc.communicate()
        self.assertEqual(proc.returncode, 0, err.decode("utf-8", "replace"))
        seen = [line.split() for line in out.decode("utf-8").splitlines() if line.startswith(d)]
        self.assertEqual([s[0] for s in seen], runs[0::2])
        for (path, lo, hi, ncells), png in zip(seen, runs[1::2]):
            t = tallies[int(os.path.basename(path).split("_")[1])]
            total = t.result[-1, -1]
            self.assertEqual((float(lo), float(hi)), (float(total.min()), float(total.max())))
            img = matplotlib.image.imread(png)
            self.assertEqual(img.shape[:2], (300, 400))
            # the slice shows colours, not only the background
            flat = img[..., :3].reshape(-1, 3)
            self.assertGreater(len(set(map(tuple, (flat * 255).astype(int)))), 2, png)


if __name__ == "__main__":
    unittest.main()
