"""The commands meshtal-vtk, meshtal-csv and meshtal-plot.

    meshtal-vtk FILE... [-o DIR] [--tally N ...] [--energy B ...] [--time B ...] [--by-value]
                [--total] [--no-error] [--scale K] [--format xml|legacy] [--endian little|big]
                [--compressor zlib|lz4|lzma] [--level L] [--transform CARD] [--input DECK]
                [--points] [--segment-degrees DEG]
    meshtal-csv FILE... [-o DIR] [--tally N ...] (the choices of meshtal-vtk)
    meshtal-plot FILE --tally N [--axis L] [--profile L | --spectrum] [--at [L=]V ...]
                 [--index [L=]I ...] [--energy B] [--time B] [--by-value] [--error] [--linear]
                 [--size WxH] [--input DECK] -o OUT.png

--input DECK: the MCNP input that made the files; each mesh is placed by its
FMESH card's exact boundaries and its TR card (deck.read, mesh.read(input=)).

Bins are counted from 0 on the command line, as in Python (the pictures' titles
count from 1, as users read them).

Exit status 0 when everything asked for was written, 2 for a usage error (a
missing file, a tally the file does not have, a position outside the mesh,
an output path that is a directory or has an extension the format cannot
write, ...), 1 when reading or writing fails, 130 on Ctrl-C; messages go to
standard error. A command is all-or-nothing over its outputs: files are
written under temporary names in their folders and take their own names
only when every file asked for is done; on any error or interruption every
temporary file is removed.
"""
from __future__ import absolute_import, print_function

import argparse
import os
import signal
import sys
import warnings

from kuvo_splitters.meshtal.version import add_version_option

from . import frame, output, source, workers

USAGE_ERROR = 2
FAILURE = 1
INTERRUPTED = 130


# Tallies written at once by meshtal-vtk and meshtal-csv, at most: each one
# being written is held in memory, besides the one being read.
COMMAND_WRITERS = 4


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
    """Warnings (a tally the reader passes over, a guessed theta 0) as one line on stderr."""
    def show(message, category, filename, lineno, file=None, line=None):
        sys.stderr.write("%s: warning: %s\n" % (prog, message))
    warnings.showwarning = show


# The extensions of compressed inputs (mesh.read tells gzip, bzip2 and xz
# by their first bytes): the outputs are named by the file they hold.
COMPRESSED_SUFFIXES = (".gz", ".bz2", ".xz")


def _input_name(path):
    """The name a file's outputs start with: its own, less .gz, .bz2, .xz."""
    name = os.path.basename(path)
    for suffix in COMPRESSED_SUFFIXES:
        if name.lower().endswith(suffix) and len(name) > len(suffix):
            return name[:-len(suffix)]
    return name


def _out_name(path, number):
    return "%s_%s" % (_input_name(path), number)


# ---------------------------------------------------------------- running a command

class _Interrupts(object):
    """SIGINT as KeyboardInterrupt, remembered: an interrupt that an import
    turned into ImportError (numpy's C part does) is still an interrupt.
    While the temporary files are removed, a further Ctrl-C is only noted."""

    def __init__(self):
        self.seen = False
        self.finishing = False
        self.old = None
        try:
            self.old = signal.signal(signal.SIGINT, self._raise)
        except (ValueError, AttributeError):   # not the main thread
            self.old = None

    def _raise(self, signum, frame_):
        self.seen = True
        raise KeyboardInterrupt

    def _note(self, signum, frame_):
        self.seen = True

    def quiet(self):
        if self.old is not None and not self.finishing:
            signal.signal(signal.SIGINT, self._note)

    def _ignore(self, signum, frame_):
        pass

    def done(self):
        """The outputs are being given their names: from here on the command
        finishes, and a Ctrl-C no longer undoes it. An interrupt seen before
        (one that a callback swallowed, which Python only prints) stops the
        command here instead, before any file has its name."""
        self.finishing = True
        if self.old is not None:
            # Python 3 runs a pending handler first: its KeyboardInterrupt comes out here
            signal.signal(signal.SIGINT, signal.SIG_IGN if _ENTRY[0] else self._ignore)
        if self.seen:
            self.finishing = False
            raise KeyboardInterrupt

    def restore(self):
        if self.old is not None:
            if _ENTRY[0]:
                # run as a program: the process ends right after, its work done
                # or undone; ignored by the system, a late Ctrl-C cannot kill the
                # interpreter while it shuts down
                signal.signal(signal.SIGINT, signal.SIG_IGN)
            else:
                signal.signal(signal.SIGINT, self.old)
            self.old = None


# True when a command runs as a program (the console scripts), not called from Python.
_ENTRY = [False]


def _run(prog, body, what_needs, interrupts):
    """Runs body(outputs) and turns what stops it into a message and an exit
    status; every temporary file of `outputs` is removed on the way out."""
    outputs = output.Outputs()
    status = 0
    try:
        try:
            status = body(outputs)
        except BaseException as e:
            if interrupts.seen and not isinstance(e, KeyboardInterrupt):
                e = KeyboardInterrupt()
            if not isinstance(e, _REPORTED):
                raise
            status = _report(prog, e, what_needs)
        finally:
            interrupts.quiet()
            outputs.discard()
    except KeyboardInterrupt:
        status = _report(prog, KeyboardInterrupt(), what_needs)
    finally:
        interrupts.restore()
    if interrupts.seen:
        status = INTERRUPTED
    return status


def _describe(e):
    if isinstance(e, (IOError, OSError)) and getattr(e, "filename", None):
        return "%s: %s" % (e.filename, e.strerror or e)
    return str(e)


# What stops a command with a message on standard error instead of a traceback.
_REPORTED = (UsageError, output.OutputError, KeyboardInterrupt, ImportError, IOError, OSError, ValueError,
             EOFError, MemoryError)


def _report(prog, e, what_needs):
    """Writes the message for e (one of _REPORTED) and returns the exit status."""
    if isinstance(e, (UsageError, output.OutputError)):
        sys.stderr.write("%s: error: %s\n" % (prog, e))
        return USAGE_ERROR
    if isinstance(e, KeyboardInterrupt):
        sys.stderr.write("%s: interrupted\n" % prog)
        return INTERRUPTED
    if isinstance(e, ImportError):
        sys.stderr.write("%s: error: %s (numpy is needed to read the arrays%s)\n" % (prog, e, what_needs))
        return FAILURE
    if isinstance(e, MemoryError):
        sys.stderr.write("%s: error: out of memory\n" % prog)
        return FAILURE
    sys.stderr.write("%s: error: %s\n" % (prog, _describe(e)))
    return FAILURE


def _usage(func, *args, **kwargs):
    """func(...) with its ValueError (a choice the tally cannot meet) made a usage error."""
    try:
        return func(*args, **kwargs)
    except ValueError as e:
        raise UsageError(str(e))


# ---------------------------------------------------------------- options shared by meshtal-vtk and -csv

def _bin_name(text):
    """A bin as typed: 'total', a bin number from 0, a label, or with
    --by-value a number; kept as text until the tally is known."""
    text = text.strip()
    if not text:
        raise argparse.ArgumentTypeError("an empty bin name")
    return text


def _positive_or_any_number(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected a number, not %r" % text)
    if value != value or value in (float("inf"), -float("inf")):
        raise argparse.ArgumentTypeError("expected a finite number, not %r" % text)
    return value


def _add_choices(p):
    p.add_argument("--tally", metavar="N", type=int, nargs="+", action="append",
                   help="only these tally numbers (each file must have them)")
    p.add_argument("--energy", metavar="B", type=_bin_name, nargs="+", action="append",
                   help="only these energy bins: 'total', a bin number from 0, a label of a list axis; "
                        "with --by-value an energy in MeV (default all)")
    p.add_argument("--time", metavar="B", type=_bin_name, nargs="+", action="append",
                   help="only these time bins, likewise (times in shakes with --by-value)")
    p.add_argument("--by-value", action="store_true",
                   help="--energy and --time name the bin holding that energy (MeV) or time (shakes)")
    p.add_argument("--total", action="store_true",
                   help="only the Total (or only) bin of energy and time, where not chosen")
    p.add_argument("--no-error", action="store_true", help="leave out the relative errors")
    p.add_argument("--scale", metavar="K", type=_positive_or_any_number, default=1.0,
                   help="multiply every result by K (a source strength, say)")
    p.add_argument("--transform", metavar="CARD",
                   help="an MCNP TR card that placed the mesh, e.g. 'TR1 0 0 5' or '*TR2 0 0 0 30 60 90'; "
                        "applied to every point written (instead of the TR card --input gives)")
    add_input_option(p)


def add_input_option(p):
    p.add_argument("--input", metavar="DECK",
                   help="the MCNP input that made the file(s): each mesh gets its FMESH card's exact boundaries "
                        "and its TR card, after a check against what the file printed (a warning where the deck "
                        "does not fit)")


def read_tallies(path, wanted, deck):
    """source.read_tallies, the deck passed on only when there is one."""
    if deck is None:
        return source.read_tallies(path, wanted)
    return source.read_tallies(path, wanted, input=deck)


def read_deck(args):
    """The Deck of --input (read once for all the files), or None."""
    if getattr(args, "input", None) is None:
        return None
    _check_files([args.input])
    from kuvo_splitters.meshtal import deck
    return deck.read(args.input)


def _flatten(groups):
    return None if not groups else [v for g in groups for v in g]


def _cli_bins(tally, letter, names, by_value):
    """The command line's bins (counted from 0, as write_vtk counts) as
    write_vtk's choices; labels and 'total' as they are."""
    if names is None:
        return None
    from . import bins
    labels = bins.labels_of(tally, letter) or []
    found = []
    for name in names:
        if name.lower() == "total" or name in labels or by_value:
            found.append(name)
            continue
        try:
            k = int(name)
        except ValueError:
            raise UsageError("tally %s: %s bin %r: expected 'total', a bin number from 0%s"
                             % (tally.number, bins.kind_of(tally, letter), name,
                                " or one of " + ", ".join(labels) if labels else ""))
        real = len([g for g in bins.groups(tally, letter) if not g.is_total])
        if not 0 <= k < real:
            raise UsageError("tally %s has %s bins 0..%d, not %d" % (tally.number, bins.kind_of(tally, letter),
                                                                    real - 1, k))
        found.append(k)
    return found


def _choices(args, tally):
    choices = dict(energy=_cli_bins(tally, "e", _flatten(args.energy), args.by_value),
                   time=_cli_bins(tally, "T", _flatten(args.time), args.by_value),
                   by_value=args.by_value, total_only=args.total, error=not args.no_error, scale=args.scale)
    if args.transform is not None:
        choices["transform"] = args.transform_value
    return choices


def _numpy_works():
    """True when numpy can be imported and is one (not an empty stand-in)."""
    try:
        import numpy
    except ImportError:
        return False
    return hasattr(numpy, "ndarray")


def _parse_transform(parser, args):
    args.transform_value = None
    if args.transform is not None:
        # the transforms live in the analysis package, whose loading needs numpy
        if not _numpy_works():
            parser.exit(FAILURE, "%s: error: --transform: numpy is needed to turn the mesh by a TR card\n"
                        % parser.prog)
        try:
            from kuvo_splitters.meshtal.analysis.transform import Transform
            args.transform_value = Transform.from_card(args.transform)
        except ValueError as e:
            parser.error("--transform: %s" % e)


def _prepare_dir(outdir, made):
    if os.path.exists(outdir) and not os.path.isdir(outdir):
        raise UsageError("%s: not a directory" % outdir)
    if not os.path.isdir(outdir):
        # the folders made, outermost first, to be taken away again when nothing was written
        missing = []
        d = os.path.abspath(outdir)
        while not os.path.exists(d):
            missing.insert(0, d)
            d = os.path.dirname(d)
        os.makedirs(outdir)
        made.extend(missing)


def _each_tally(args, wanted, on_tally):
    """Reads every file, calling on_tally(path, tally) for each tally asked
    for; a tally asked for and not found is a usage error."""
    deck = read_deck(args)
    for path in args.files:
        found = set()
        progress = Progress(path)
        try:
            for tally in read_tallies(path, wanted, deck):
                found.add(tally.number)
                on_tally(path, tally)
                progress.done(tally.number)
        finally:
            progress.close()
        if wanted is not None and wanted - found:
            raise UsageError(_lacking(path, wanted - found))


def _same_names(files):
    names = [_input_name(f) for f in files]
    if len(set(names)) != len(names):
        raise UsageError("two files have the same name, so their outputs would too: %s"
                         % ", ".join(sorted(set(n for n in names if names.count(n) > 1))))


def _remove_made(made):
    """Removes the folders a command made, innermost first, where they are empty."""
    for d in reversed(made):
        try:
            os.rmdir(d)
        except OSError:
            return


def _interruptible(prog, impl, argv):
    """impl(argv, interrupts), a Ctrl-C at any moment answered with exit status 130."""
    interrupts = _Interrupts()
    try:
        return impl(argv, interrupts)
    except KeyboardInterrupt:
        sys.stderr.write("%s: interrupted\n" % _prog(prog))
        return INTERRUPTED
    finally:
        interrupts.restore()


def _write_tallies(parser, args, interrupts, geometries, each_tally):
    """Runs a command that writes files per tally of args.files into
    args.output_dir: each_tally(path, tally, outputs) plans a tally's files
    (naming them in outputs) and returns the writing job, which runs on a
    thread of its own while the next tally is read, beside the jobs of the
    tallies before it (workers.Writers: several files are written at once);
    the files take their names when every tally is done. All or nothing: on any error or Ctrl-C
    the temporaries and the folders made are removed."""
    wanted = set(n for group in args.tally for n in group) if args.tally else None
    made = []

    def body(outputs):
        _check_files(args.files)
        _same_names(args.files)
        _prepare_dir(args.output_dir, made)
        background = workers.Writers(min(COMMAND_WRITERS, workers.default_writers()))
        try:
            def on_tally(path, tally):
                if getattr(tally, "geometry", None) not in geometries:
                    sys.stderr.write("%s: tally %s has geometry %r, passed over\n"
                                     % (path, tally.number, getattr(tally, "geometry", None)))
                    return
                background.submit(each_tally(path, tally, outputs))
            _each_tally(args, wanted, on_tally)
            background.finish()
        except BaseException:
            # the writers stop before the outputs are discarded: a writer
            # still running would make its temporary file again
            background.cancel()
            raise
        interrupts.done()
        for final in outputs.commit():
            print(final)
        return 0

    try:
        status = _run(parser.prog, body, "", interrupts)
    finally:
        if made:
            _remove_made(made)
    return status


# ---------------------------------------------------------------- meshtal-vtk

def vtk_parser():
    p = argparse.ArgumentParser(
        prog=_prog("meshtal-vtk"),
        description="Write the mesh tallies of MCNP meshtal files as VTK files for ParaView: "
                    "<file name>_<tally number>.vtr for Cartesian meshes, .vts for cylindrical ones "
                    "(and Cartesian ones turned by --transform), .vtk with --format legacy "
                    "(cuv tallies also get <file name>_<tally number>_cells.vtu).")
    p.add_argument("files", nargs="+", metavar="FILE", help="meshtal file")
    p.add_argument("-o", "--output-dir", metavar="DIR", default=".",
                   help="directory to write into (default: the current directory; made when missing)")
    _add_choices(p)
    p.add_argument("--format", choices=["xml", "legacy"], default="xml",
                   help="VTK's XML files (default) or its legacy .vtk files")
    p.add_argument("--endian", choices=["little", "big"],
                   help="byte order of the binary data (XML: little by default; legacy files are big)")
    p.add_argument("--compressor", choices=["zlib", "lz4", "lzma"],
                   help="compress the XML arrays as VTK does (lz4 needs python3-lz4, lzma Python 3)")
    p.add_argument("--level", metavar="L", type=int,
                   help="the compression level (zlib, lzma 0-9; lz4 1-9)")
    p.add_argument("--points", action="store_true",
                   help="also write the voxel centres as a point cloud, <file name>_<tally number>_points.vtp")
    p.add_argument("--segment-degrees", metavar="DEG", type=float, default=frame.SEGMENT_DEGREES,
                   help="largest angle of one theta segment of a cylinder, %g to %g (default %g)"
                        % (frame.MIN_SEGMENT_DEGREES, frame.MAX_SEGMENT_DEGREES, frame.SEGMENT_DEGREES))
    return add_version_option(p)


def vtk_main(argv=None):
    return _interruptible("meshtal-vtk", _vtk_main, argv)


def _vtk_main(argv, interrupts):
    parser = vtk_parser()
    args = parser.parse_args(argv)
    _plain_warnings(parser.prog)
    try:
        frame.check_segment_degrees(args.segment_degrees)
    except ValueError as e:
        parser.error("--segment-degrees: %s" % e)
    if args.format == "legacy" and (args.compressor or args.level is not None):
        parser.error("VTK's legacy format has no compression (--compressor)")
    if args.format == "legacy" and args.endian == "little":
        parser.error("VTK's legacy binary files are big-endian (--endian big, or --format xml)")
    if args.level is not None and not args.compressor:
        parser.error("--level needs --compressor")
    if args.compressor:
        from . import compression
        try:
            compression.codec(args.compressor, args.level)
        except ValueError as e:
            parser.error(str(e))
    _parse_transform(parser, args)

    def each_tally(path, tally, outputs):
        from . import vtk_xml
        stem = os.path.join(args.output_dir, _out_name(path, tally.number))
        choices = _choices(args, tally)
        planned = _usage(vtk_xml.plan, tally, stem, args.format, args.endian, args.compressor,
                         args.level, segment_degrees=args.segment_degrees, **choices)
        jobs = [lambda: vtk_xml.write_planned(planned, outputs, args.format)]
        if args.points:
            points = stem + "_points" + (".vtk" if args.format == "legacy" else ".vtp")
            output.check_target(points)
            jobs.append(lambda: vtk_xml.write_points(tally, points, format=args.format,
                                                     byte_order=args.endian, compressor=args.compressor,
                                                     level=args.level, outputs=outputs, **choices))
        # the temporary files made here, in the order the files are named;
        # the jobs, side by side, write into them
        for final, _ in planned[3]:
            outputs.reserve(final)
        if args.points:
            outputs.reserve(points)
        return lambda: [job() for job in jobs]

    return _write_tallies(parser, args, interrupts, ("xyz", "rzt"), each_tally)


# ---------------------------------------------------------------- meshtal-csv

def csv_parser():
    p = argparse.ArgumentParser(
        prog=_prog("meshtal-csv"),
        description="Write the mesh tallies of MCNP meshtal files as CSV tables, <file name>_<tally number>.csv: "
                    "a header row, then one row per voxel and energy/time bin with the bins' bounds and centres, "
                    "the result and the relative error at full precision.")
    p.add_argument("files", nargs="+", metavar="FILE", help="meshtal file")
    p.add_argument("-o", "--output-dir", metavar="DIR", default=".",
                   help="directory to write into (default: the current directory; made when missing)")
    _add_choices(p)
    return add_version_option(p)


def csv_main(argv=None):
    return _interruptible("meshtal-csv", _csv_main, argv)


def _csv_main(argv, interrupts):
    parser = csv_parser()
    args = parser.parse_args(argv)
    _plain_warnings(parser.prog)
    _parse_transform(parser, args)

    def each_tally(path, tally, outputs):
        from . import table
        final = os.path.join(args.output_dir, _out_name(path, tally.number) + ".csv")
        output.check_target(final)
        planned = _usage(table.plan, tally, **_choices(args, tally))
        outputs.reserve(final)
        return lambda: table.write_planned(planned, final, outputs)

    return _write_tallies(parser, args, interrupts, ("xyz", "rzt"), each_tally)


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


def _where(kind):
    """--at / --index: 'VALUE' or 'LETTER=VALUE'."""
    def parse(text):
        letter, sep, value = text.partition("=")
        if not sep:
            letter, value = None, text
        else:
            letter = letter.strip()
            if letter == "theta":
                letter = "t"
            if letter not in ("x", "y", "z", "r", "t"):
                raise argparse.ArgumentTypeError("%r: the letter before '=' must be x, y, z, r or t" % text)
        try:
            number = float(value) if kind is float else int(value)
        except ValueError:
            raise argparse.ArgumentTypeError("%r: expected %s" % (text, "a number" if kind is float
                                                                  else "a bin number from 0"))
        if kind is int and number < 0:
            raise argparse.ArgumentTypeError("%r: bins are counted from 0" % text)
        return (letter, number)
    return parse


def plot_parser():
    p = argparse.ArgumentParser(
        prog=_prog("meshtal-plot"),
        description="Draw one mesh tally of an MCNP meshtal file: a 2-D slice (default), a profile along "
                    "an axis (--profile) or a spectrum in one voxel (--spectrum), saved in the format "
                    "the output's extension names (.png, .pdf, .svg, ...). Bins are counted from 0.")
    p.add_argument("file", metavar="FILE", help="meshtal file")
    p.add_argument("--tally", metavar="N", type=int, required=True, help="the tally number")
    kind = p.add_mutually_exclusive_group()
    kind.add_argument("--axis", choices=["x", "y", "z", "r", "t"],
                      help="the axis to cut across (t: theta; a cylinder along x or y takes x or y, the "
                           "letter its pictures show, as well as z for its height); default the one "
                           "with the fewest bins")
    kind.add_argument("--profile", metavar="L", choices=["x", "y", "z", "r", "t"],
                      help="draw the values along this axis instead of a slice")
    kind.add_argument("--spectrum", action="store_true", help="draw the energy bins of one voxel")
    p.add_argument("--at", metavar="[L=]VALUE", type=_where(float), action="append",
                   help="where: a coordinate (cm; revolutions for t) as the pictures show it (a cylinder's "
                        "height in world coordinates), snapped to the bin it lies in (a bin's upper bound "
                        "belongs to it); L=VALUE for the other axes of a profile or the voxel of a spectrum")
    p.add_argument("--index", metavar="[L=]I", type=_where(int), action="append",
                   help="where, by bin number from 0 (default the middle bin)")
    p.add_argument("--energy", metavar="B", type=_bin_name, default="total",
                   help="the energy bin: 'total' (the Total or only bin, default), a bin number from 0, "
                        "a label of a list axis, or with --by-value an energy in MeV")
    p.add_argument("--time", metavar="B", type=_bin_name, default="total", help="the time bin, likewise")
    p.add_argument("--by-value", action="store_true", help="--energy and --time are an energy (MeV) or time (sh)")
    p.add_argument("--error", action="store_true", help="draw the relative error instead of the result")
    p.add_argument("--linear", action="store_true", help="a linear scale (default logarithmic)")
    p.add_argument("--size", metavar="WxH", type=_size, default=(800, 600),
                   help="picture size in pixels (default 800x600)")
    p.add_argument("-o", "--output", metavar="OUT.png", required=True,
                   help="the picture to write; its extension names the format")
    add_input_option(p)
    return add_version_option(p)


PICTURE_FORMATS = ("png", "pdf", "svg", "svgz", "eps", "ps", "jpg", "jpeg", "tif", "tiff", "webp", "pgf", "raw",
                   "rgba")


def picture_format(path):
    """The format a picture's extension names; OutputError when there is
    none or matplotlib cannot write it."""
    ext = os.path.splitext(path)[1].lower().lstrip(".")
    if not ext:
        raise output.OutputError("%s: name the picture's format by its extension (.png, .pdf, .svg, ...)" % path)
    supported = PICTURE_FORMATS
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
        supported = tuple(FigureCanvasAgg(Figure()).get_supported_filetypes())
    except ImportError:
        pass
    if ext not in supported:
        raise output.OutputError("%s: matplotlib cannot write .%s pictures (it writes %s)"
                                 % (path, ext, ", ".join("." + s for s in sorted(supported))))
    if ext in ("jpg", "jpeg", "tif", "tiff", "webp"):
        try:
            import PIL  # noqa: F401
        except ImportError:
            raise output.OutputError("%s: .%s pictures need Pillow (python3-pil)" % (path, ext))
    return "jpeg" if ext == "jpg" else "tiff" if ext == "tif" else ext


def _cli_where(args, tally, letters):
    """--at and --index as plot's `at` and `index` (bins from 0); a
    cylinder along x or y takes that letter for its height (see
    picture.mesh_letter)."""
    from .picture import mesh_letter
    at, index = {}, {}
    for letter, value in args.at or []:
        at[mesh_letter(tally, letter)] = value
    for letter, value in args.index or []:
        index[mesh_letter(tally, letter)] = value
    for d in (at, index):
        for letter in d:
            if letter is not None and letter not in letters:
                raise UsageError("tally %s is %r: no axis %r" % (tally.number, tally.geometry, letter))
    return at, index


def _plot_bin(tally, letter, name, by_value):
    """A bin of the command line as plot takes it: 'total', a bin number
    from 0 or a label."""
    if by_value and name.lower() != "total":
        from . import bins
        g = _usage(bins.choose, tally, letter, name, True)
        return "total" if g.is_total else g.bin
    return _cli_bins(tally, letter, [name], False)[0]


def plot_main(argv=None):
    return _interruptible("meshtal-plot", _plot_main, argv)


def _plot_main(argv, interrupts):
    parser = plot_parser()
    args = parser.parse_args(argv)
    if not args.profile and not args.spectrum and (
            (args.at and args.index) or len(args.at or []) > 1 or len(args.index or []) > 1):
        parser.error("a slice is cut at one place: give --at VALUE or --index I, once")
    _plain_warnings(parser.prog)

    def body(outputs):
        _check_files([args.file])
        output.check_target(args.output, "picture")
        fmt = picture_format(args.output)
        from . import slices, profiles
        deck = read_deck(args)
        tally = None
        progress = Progress(args.file)
        try:
            for t in read_tallies(args.file, [args.tally], deck):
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
        letters = "xyz" if tally.geometry == "xyz" else "rzt"
        at, index = _cli_where(args, tally, letters)
        from .picture import mesh_letter
        args.axis, args.profile = mesh_letter(tally, args.axis), mesh_letter(tally, args.profile)
        for letter in (args.axis, args.profile):
            if letter is not None and letter not in letters:
                raise UsageError("tally %s is %r: no axis %r" % (tally.number, tally.geometry, letter))
        energy = _plot_bin(tally, "e", args.energy, args.by_value)
        time = _plot_bin(tally, "T", args.time, args.by_value)
        kw = dict(size=args.size)
        try:
            if args.spectrum:
                if args.error:
                    raise UsageError("--spectrum draws the result with its error bars; --error does not apply")
                fig = profiles.plot_spectrum(tally, at=_voxel(at, letters), index=_voxel(index, letters),
                                             time=time, log=not args.linear, **kw)
            elif args.profile:
                if args.error:
                    raise UsageError("--profile draws the result with its error bars; --error does not apply")
                if None in at or None in index:
                    raise UsageError("--profile: give the other axes' positions as L=VALUE")
                fig = profiles.plot_profile(tally, axis=args.profile, at=at or None, index=index or None,
                                            energy=energy, time=time, log=not args.linear, **kw)
            else:
                cut = args.axis
                single_at, single_index = _single(at, cut), _single(index, cut)
                fig = slices.plot(tally, axis=cut, at=single_at, index=single_index, energy=energy, time=time,
                                  error=args.error, log=not args.linear, **kw)
        except ValueError as e:
            raise UsageError("%s: tally %s: %s" % (args.file, tally.number, e))
        tmp = outputs.add(args.output)
        try:
            fig.savefig(tmp, format=fmt, dpi=fig.dpi)
        except (IOError, OSError) as e:
            raise output.naming(e, args.output)
        interrupts.done()
        for final in outputs.commit():
            print(final)
        return 0

    return _run(parser.prog, body, ", matplotlib to draw them", interrupts)


def _single(where, cut):
    if not where:
        return None
    if len(where) > 1 or (cut is None and list(where)[0] is not None) or \
            (list(where)[0] not in (None, cut)):
        raise UsageError("a slice is cut at one place: give --at VALUE or --index I for the axis cut across")
    return list(where.values())[0]


def _voxel(where, letters):
    if not where:
        return None
    if None in where:
        raise UsageError("--spectrum: give the voxel as L=VALUE for each of %s" % ", ".join(letters))
    missing = [c for c in letters if c not in where]
    if missing:
        raise UsageError("--spectrum: give the voxel's %s too" % ", ".join(missing))
    return tuple(where[c] for c in letters)


def _entry(main):
    _ENTRY[0] = True
    try:
        status = main()
    except KeyboardInterrupt:
        status = INTERRUPTED
    sys.exit(status)


def vtk_entry():
    _entry(vtk_main)


def csv_entry():
    _entry(csv_main)


def plot_entry():
    _entry(plot_main)
