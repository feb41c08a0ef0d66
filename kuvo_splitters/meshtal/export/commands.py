"""The commands meshtal-vtk and meshtal-plot.

    meshtal-vtk FILE... [-o DIR] [--tally N ...]
    meshtal-plot FILE --tally N [--axis x|y|z|r|t] [--at VALUE | --index I]
                 [--energy total|I] [--time total|I] [--error] [--linear] -o OUT.png

Exit status 0 when everything asked for was written, 2 for a usage error (a
missing file, a tally the file does not have, a position outside the mesh,
...), 1 when reading or writing fails; messages go to standard error. Nothing
is left behind on an error: files are written under temporary names and take
their own names only when every tally asked for was written.
"""
from __future__ import absolute_import, print_function

import argparse
import os
import sys
import tempfile
import warnings

from . import frame, source

USAGE_ERROR = 2
FAILURE = 1


class UsageError(Exception):
    pass


def _prog(default):
    name = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else default
    return default if name in ("", "-c", "__main__.py") or name.endswith(".py") else name


def _check_files(files):
    for f in files:
        if not os.path.exists(f):
            raise UsageError("%s: no such file" % f)
        if os.path.isdir(f):
            raise UsageError("%s: is a directory" % f)
        if not os.access(f, os.R_OK):
            raise UsageError("%s: not readable" % f)


def _numbers_in(path):
    try:
        return [n for n, _ in source.tally_offsets(path)[0]]
    except (IOError, OSError, ValueError):
        return []


def _lacking(path, missing):
    have = _numbers_in(path)
    absent = sorted(n for n in missing if n not in have)
    skipped = sorted(n for n in missing if n in have)
    if not absent:
        return "%s: mesh tally %s could not be read (passed over, see the warning above)" % (
            path, ", ".join(str(n) for n in skipped))
    return "%s has no mesh tally %s (it has %s)" % (
        path, ", ".join(str(n) for n in absent), ", ".join(str(n) for n in have) if have else "none")


class Progress(object):
    """A tqdm bar over the bytes of a file, advanced as its tallies are done;
    only when stderr is a terminal and tqdm can be imported."""

    def __init__(self, path, enabled=None):
        self.bar = None
        if enabled is None:
            enabled = hasattr(sys.stderr, "isatty") and sys.stderr.isatty()
        if not enabled:
            return
        try:
            from tqdm import tqdm
        except ImportError:
            return
        try:
            self.offsets, size = source.tally_offsets(path)
        except (IOError, OSError, ValueError):
            return
        self.seen = 0
        self.bar = tqdm(total=size, unit="B", unit_scale=True, desc=os.path.basename(path),
                        leave=False, file=sys.stderr)

    def done(self, number):
        if self.bar is None:
            return
        # the tally just done is the first one of that number not yet passed
        for k in range(self.seen, len(self.offsets)):
            if self.offsets[k][0] == number:
                self.seen = k + 1
                break
        end = self.offsets[self.seen][1] if self.seen < len(self.offsets) else self.bar.total
        self.bar.update(max(0, end - self.bar.n))

    def close(self):
        if self.bar is not None:
            self.bar.update(self.bar.total - self.bar.n)
            self.bar.refresh()
            self.bar.close()
            self.bar = None


def _plain_warnings(prog):
    """Warnings (a tally the reader passes over, say) as one line on stderr."""
    def show(message, category, filename, lineno, file=None, line=None):
        sys.stderr.write("%s: warning: %s\n" % (prog, message))
    warnings.showwarning = show


def _out_name(path, number):
    return "%s_%s" % (os.path.basename(path), number)


def _temp_near(final):
    d = os.path.dirname(final) or "."
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(final) + ".", suffix=".part", dir=d)
    os.close(fd)
    # the file gets the modes of a file written by open(), not mkstemp's 0600
    umask = os.umask(0)
    os.umask(umask)
    os.chmod(tmp, 0o666 & ~umask)
    return tmp


# ---------------------------------------------------------------- meshtal-vtk

def vtk_parser():
    p = argparse.ArgumentParser(
        prog=_prog("meshtal-vtk"),
        description="Write the mesh tallies of MCNP meshtal files as VTK XML files for ParaView: "
                    "<file name>_<tally number>.vtr for Cartesian meshes, .vts for cylindrical ones "
                    "(cuv tallies also get <file name>_<tally number>_cells.vtu).")
    p.add_argument("files", nargs="+", metavar="FILE", help="meshtal file")
    p.add_argument("-o", "--output-dir", metavar="DIR", default=".",
                   help="directory to write into (default: the current directory; made when missing)")
    p.add_argument("--tally", metavar="N", type=int, nargs="+", action="append",
                   help="only these tally numbers (each file must have them)")
    p.add_argument("--segment-degrees", metavar="DEG", type=float, default=frame.SEGMENT_DEGREES,
                   help="largest angle of one theta segment of a cylinder (default %g)" % frame.SEGMENT_DEGREES)
    return p


def vtk_main(argv=None):
    from . import vtk_xml
    what_needs = ""
    parser = vtk_parser()
    args = parser.parse_args(argv)
    _plain_warnings(parser.prog)
    wanted = None
    if args.tally:
        wanted = set(n for group in args.tally for n in group)
    if not args.segment_degrees > 0:
        parser.error("--segment-degrees must be positive")
    outdir = args.output_dir
    pending = []   # (temporary path, final path)
    made_dir = False
    try:
        _check_files(args.files)
        names = [os.path.basename(f) for f in args.files]
        if len(set(names)) != len(names):
            raise UsageError("two files have the same name, so their outputs would too: %s"
                             % ", ".join(sorted(set(n for n in names if names.count(n) > 1))))
        if os.path.exists(outdir) and not os.path.isdir(outdir):
            raise UsageError("%s: not a directory" % outdir)
        for path in args.files:
            found = set()
            progress = Progress(path)
            try:
                for tally in source.read_tallies(path, wanted):
                    found.add(tally.number)
                    if getattr(tally, "geometry", None) not in vtk_xml.EXTENSIONS:
                        sys.stderr.write("%s: tally %s has geometry %r, passed over\n"
                                         % (path, tally.number, getattr(tally, "geometry", None)))
                        continue
                    if not made_dir and not os.path.isdir(outdir):
                        os.makedirs(outdir)
                        made_dir = True
                    final = vtk_xml.target_path(os.path.join(outdir, _out_name(path, tally.number)),
                                                tally.geometry)
                    tmp = _temp_near(final)
                    pending.append((tmp, final))
                    tmp_cells = None
                    if getattr(tally, "cells", None):
                        tmp_cells = _temp_near(vtk_xml.cells_path(final))
                        pending.append((tmp_cells, vtk_xml.cells_path(final)))
                    _write_vtk_to(tally, tmp, tmp_cells, args.segment_degrees)
                    progress.done(tally.number)
            finally:
                progress.close()
            if wanted is not None and wanted - found:
                raise UsageError(_lacking(path, wanted - found))
        for tmp, final in pending:
            os.rename(tmp, final)
            print(final)
        pending = []
        return 0
    except _REPORTED as e:
        return _report(parser.prog, e, what_needs)
    finally:
        for tmp, _ in pending:
            try:
                os.remove(tmp)
            except OSError:
                pass
        if made_dir and not os.listdir(outdir):
            os.rmdir(outdir)


def _write_vtk_to(tally, tmp, tmp_cells, segment_degrees):
    """write_vtk into the temporary names (the writer names its files by the
    tally's path; here the temporary ones are given)."""
    from . import vtk_xml
    written = vtk_xml.write_vtk(tally, tmp + vtk_xml.EXTENSIONS[tally.geometry], segment_degrees=segment_degrees)
    os.rename(written[0], tmp)
    if len(written) > 1:
        os.rename(written[1], tmp_cells)


def _describe(e):
    if isinstance(e, (IOError, OSError)) and getattr(e, "filename", None):
        return "%s: %s" % (e.filename, e.strerror or e)
    return str(e)


# What stops a command with a message on standard error instead of a traceback.
_REPORTED = (UsageError, KeyboardInterrupt, ImportError, IOError, OSError, ValueError, MemoryError)


def _report(prog, e, what_needs):
    """Writes the message for e (one of _REPORTED) and returns the exit status."""
    if isinstance(e, UsageError):
        sys.stderr.write("%s: error: %s\n" % (prog, e))
        return USAGE_ERROR
    if isinstance(e, KeyboardInterrupt):
        sys.stderr.write("%s: interrupted\n" % prog)
        return 130
    if isinstance(e, ImportError):
        sys.stderr.write("%s: error: %s (numpy is needed to read the arrays%s)\n" % (prog, e, what_needs))
        return FAILURE
    sys.stderr.write("%s: error: %s\n" % (prog, _describe(e)))
    return FAILURE


# ---------------------------------------------------------------- meshtal-plot

def _size(text):
    try:
        w, h = text.lower().split("x")
        w, h = int(w), int(h)
    except ValueError:
        raise argparse.ArgumentTypeError("expected WIDTHxHEIGHT in pixels, e.g. 800x600, not %r" % text)
    if not (16 <= w <= 20000 and 16 <= h <= 20000):
        raise argparse.ArgumentTypeError("size %r out of 16..20000 pixels" % text)
    return (w, h)


def _bin_choice(text):
    if text.lower() == "total":
        return "total"
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected 'total' or a bin number, not %r" % text)


def plot_parser():
    p = argparse.ArgumentParser(
        prog=_prog("meshtal-plot"),
        description="Draw a 2-D slice of one mesh tally of an MCNP meshtal file as a PNG picture.")
    p.add_argument("file", metavar="FILE", help="meshtal file")
    p.add_argument("--tally", metavar="N", type=int, required=True, help="the tally number")
    p.add_argument("--axis", choices=["x", "y", "z", "r", "t"],
                   help="the axis to cut across (t: theta); default the one with the fewest bins")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--at", metavar="VALUE", type=float,
                       help="cut at this coordinate (cm; revolutions for t), snapped to its bin")
    where.add_argument("--index", metavar="I", type=int, help="cut at this bin index (default the middle bin)")
    p.add_argument("--energy", metavar="total|I", type=_bin_choice, default="total",
                   help="the energy bin: 'total' (the Total or only bin, default) or a bin number from 0")
    p.add_argument("--time", metavar="total|I", type=_bin_choice, default="total",
                   help="the time bin, likewise")
    p.add_argument("--error", action="store_true", help="draw the relative error instead of the result")
    p.add_argument("--linear", action="store_true", help="a linear colour scale (default logarithmic)")
    p.add_argument("--size", metavar="WxH", type=_size, default=(800, 600),
                   help="picture size in pixels (default 800x600)")
    p.add_argument("-o", "--output", metavar="OUT.png", required=True, help="the PNG file to write")
    return p


def plot_main(argv=None):
    from . import slices
    what_needs = ", matplotlib to draw them"
    parser = plot_parser()
    args = parser.parse_args(argv)
    _plain_warnings(parser.prog)
    tmp = None
    try:
        _check_files([args.file])
        outdir = os.path.dirname(os.path.abspath(args.output))
        if not os.path.isdir(outdir):
            raise UsageError("%s: no such directory" % os.path.dirname(args.output))
        tally = None
        progress = Progress(args.file)
        try:
            for t in source.read_tallies(args.file, [args.tally]):
                if t.number == args.tally:
                    tally = t
                    progress.done(t.number)
                    break
        finally:
            progress.close()
        if tally is None:
            raise UsageError(_lacking(args.file, [args.tally]))
        if getattr(tally, "geometry", None) not in ("xyz", "rzt"):
            raise UsageError("%s: tally %s has geometry %r, which cannot be drawn"
                             % (args.file, tally.number, getattr(tally, "geometry", None)))
        tmp = _temp_near(os.path.abspath(args.output))
        try:
            fig = slices.plot(tally, axis=args.axis, at=args.at, index=args.index, energy=args.energy,
                              time=args.time, error=args.error, log=not args.linear, size=args.size)
        except ValueError as e:
            raise UsageError("%s: tally %s: %s" % (args.file, tally.number, e))
        fig.savefig(tmp, format="png", dpi=fig.dpi)
        os.rename(tmp, args.output)
        tmp = None
        print(args.output)
        return 0
    except _REPORTED as e:
        return _report(parser.prog, e, what_needs)
    finally:
        if tmp is not None:
            try:
                os.remove(tmp)
            except OSError:
                pass


def vtk_entry():
    sys.exit(vtk_main())


def plot_entry():
    sys.exit(plot_main())
