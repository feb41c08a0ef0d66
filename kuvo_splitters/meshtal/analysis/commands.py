"""The commands meshtal-merge, meshtal-stats, meshtal-point and meshtal-split.

    meshtal-merge RUN... -o OUT [--tally N ...] [--exact] [--scheduler ADDRESS | --workers N] [--input DECK]
    meshtal-stats FILE... [--tally N ...]
    meshtal-point FILE --tally N (X Y Z [X Y Z ...] | --points FILE.csv)
                  [--energy total|E] [--time total|T] [--transform CARD] [--input DECK] [-o OUT.csv]
    meshtal-split FILE [-o DIR] [--tally N ...]

As meshtal-vtk and meshtal-plot: messages on standard error; exit status 0
when done, 2 for a usage error (a missing file, a tally a file does not
have, runs that are not of one problem, a point file that is no CSV of
three numbers a row), 1 when reading or writing fails, 130 on Ctrl-C.
Files are written under temporary names and renamed only when everything
asked for was written, so an error leaves nothing behind.

--input DECK (the MCNP input that made the files): meshtal-point places the
mesh by its FMESH card's exact boundaries and its TR card (the points are in
the problem's frame); meshtal-merge checks every run against the deck (a
warning for a run the deck does not fit) and merges the values as read.
"""
from __future__ import absolute_import, division, print_function

import argparse
import os
import re
import signal
import sys

from kuvo_splitters.meshtal.export import commands as export_commands
from kuvo_splitters.meshtal.export import output
from kuvo_splitters.meshtal.export.commands import UsageError, _check_files, _lacking, _plain_warnings, _prog
from kuvo_splitters.meshtal.version import add_version_option

_REPORTED = export_commands._REPORTED


def _report(prog, e, interrupts=None):
    if interrupts is not None:
        interrupts.quiet()
        if interrupts.seen:
            e = KeyboardInterrupt()
    return export_commands._report(prog, e, "")


def _tally_numbers(text):
    try:
        numbers = [int(n) for n in text.replace(",", " ").split()]
    except ValueError:
        raise argparse.ArgumentTypeError("expected tally numbers, not %r" % text)
    if not numbers:
        raise argparse.ArgumentTypeError("expected tally numbers")
    return numbers


def _tally_option(p, help_text):
    p.add_argument("--tally", metavar="N", type=_tally_numbers, action="append",
                   help=help_text + " (N N ... or N,N,...; the numbers end at the first word that is not one)")


def _is_tally_number(text):
    return all(part.strip().lstrip("+").isdigit() for part in text.split(",") if part) and text.strip(",") != ""


def _tally_words(argv):
    """argv with each `--tally N N ...` made one word `--tally=N,N,...`: the
    numbers after --tally end at the first word that is not a number, so
    that `--tally 14 run1 run2` takes run1 and run2 for runs (argparse's
    nargs="+" would take them for tally numbers and fail)."""
    argv = list(sys.argv[1:] if argv is None else argv)
    out = []
    k = 0
    while k < len(argv):
        word = argv[k]
        if word == "--":
            out += argv[k:]
            break
        if word != "--tally":
            out.append(word)
            k += 1
            continue
        numbers = []
        k += 1
        while k < len(argv) and _is_tally_number(argv[k]):
            numbers.append(argv[k])
            k += 1
        out.append("--tally=" + ",".join(numbers) if numbers else word)
    return out


def _wanted(args):
    if not args.tally:
        return None
    return set(n for group in args.tally for n in group)


# ---------------------------------------------------------------- meshtal-merge

def merge_parser():
    p = argparse.ArgumentParser(
        prog=_prog("meshtal-merge"),
        description="Merge the mesh tallies of independent runs of one MCNP problem into one meshtal file, "
                    "as one run of all their histories (N = sum N_i, x = sum N_i x_i / N, errors pooled "
                    "from each run's sum of squares).")
    p.add_argument("runs", nargs="+", metavar="RUN", help="meshtal file of one run")
    p.add_argument("-o", "--output", metavar="OUT", required=True, help="the merged meshtal file to write")
    _tally_option(p, "only these tally numbers (every run must have them)")
    p.add_argument("--exact", action="store_true",
                   help="write every number in full (repr) instead of MCNP's five-digit mantissas")
    export_commands.add_input_option(p)
    where = p.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="merge on the dask cluster of this scheduler (e.g. tcp://head:8786): its workers read "
                            "the runs, each reduced where it was read (needs dask and distributed; the workers "
                            "must see the files under the same paths)")
    where.add_argument("--workers", metavar="N", type=int,
                       help="merge on a dask LocalCluster of N worker processes of one thread each, started "
                            "and stopped by the command")
    return add_version_option(p)


def _merge_on_cluster(paths, wanted, address, workers):
    """The merged tallies (first file's order), each file read on a dask worker; a
    progress bar on standard error when that is a terminal."""
    import contextlib
    import logging
    try:
        import distributed
        from . import datasets, lazy_runs
        lazy_runs.import_dask()
    except ImportError as e:
        raise UsageError("--scheduler and --workers need dask and distributed, which Python %s here cannot "
                         "import (%s)" % (".".join(str(v) for v in sys.version_info[:3]), e))
    numbers = export_commands._numbers_in(paths[0])
    if wanted is not None:
        numbers = [n for n in numbers if n in wanted]
    if not numbers:
        raise UsageError("%s has no mesh tally" % paths[0])
    cluster = None
    if workers is not None:
        if workers < 1:
            raise UsageError("--workers: at least 1 (got %d)" % workers)
        # no dashboard; the scheduler's HTTP server (health checks) on a free port.
        # The workers start with SIGINT ignored (a process keeps an ignored
        # signal ignored, and Python leaves it so): a Ctrl-C at the terminal
        # reaches every process of the group, and this one stops them itself.
        try:
            previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
        except ValueError:  # not the main thread: signals are not this call's to set
            previous = None
        try:
            cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                               dashboard_address=None, silence_logs=logging.ERROR,
                                               scheduler_kwargs={"dashboard_address": ":0"})
        finally:
            if previous is not None:
                signal.signal(signal.SIGINT, previous)
    try:
        try:
            # the merged arrays come straight from the workers of a cluster it
            # started (on this machine); a remote cluster's may be out of reach
            client = distributed.Client(address or cluster, timeout="20s", direct_to_workers=cluster is not None)
        except (IOError, OSError) as e:
            raise UsageError("no dask scheduler at %s (%s)" % (address, e))
        try:
            merged = [lazy_runs.merge(lazy_runs.open_runs(paths, n)) for n in numbers]
            futures = client.compute(merged)
            if hasattr(sys.stderr, "isatty") and sys.stderr.isatty():
                with contextlib.redirect_stdout(sys.stderr):  # the bar draws on stdout
                    distributed.progress(futures)
            return [datasets.from_xarray(ds) for ds in client.gather(futures)]
        except KeyboardInterrupt:
            # the client's and the cluster's pending work ends in errors of no
            # interest now (asyncio reports the futures nobody waits for)
            for name in ("asyncio", "distributed", "tornado"):
                logging.getLogger(name).setLevel(logging.CRITICAL + 1)
            raise
        finally:
            client.close()
    finally:
        if cluster is not None:
            cluster.close()


def _check_runs(paths, wanted, deck):
    """Each run's tallies (their bins only) checked against the deck: a
    FormatWarning for each the deck does not fit (see deck/placement.py)."""
    from kuvo_splitters.meshtal.export import source
    mesh = source.mesh_module()
    for path in paths:
        if mesh is not None:
            for _ in mesh.read(path, tallies=wanted, values=False, input=deck):
                pass
        else:
            for _ in source.read_tallies(path, wanted, input=deck):
                pass


def merge_main(argv=None):
    return export_commands._interruptible("meshtal-merge", _merge_main, argv)


def _merge_main(argv, interrupts):
    from . import runs, writer
    parser = merge_parser()
    # runs may stand on both sides of an option (RUN --tally 14 RUN), which
    # argparse's positionals do not take: the words left over are runs too
    args, rest = parser.parse_known_args(_tally_words(argv))
    for word in rest:
        if word.startswith("-"):
            parser.error("unrecognized arguments: %s" % " ".join(rest))
        args.runs.append(word)
    _plain_warnings(parser.prog)
    progress = None
    try:
        _check_files(args.runs)
        out_dir = os.path.dirname(os.path.abspath(args.output))
        if not os.path.isdir(out_dir):
            raise UsageError("%s: no such directory" % os.path.dirname(args.output))
        if os.path.isdir(args.output):
            raise UsageError("%s: is a directory" % args.output)
        wanted = _wanted(args)
        if wanted is not None:
            for path in args.runs:
                have = export_commands._numbers_in(path)
                if have and wanted - set(have):
                    raise UsageError(_lacking(path, wanted - set(have)))
        deck = export_commands.read_deck(args)
        if deck is not None:
            _check_runs(args.runs, wanted, deck)
        try:
            runs.check_distinct(args.runs)
            # what the merged file could not hold is refused once the first run is
            # read (from its bins alone before a cluster is started), before the others
            if args.scheduler is None and args.workers is None:
                progress = _MergeProgress(args.runs, wanted)
                merged = runs.merge_files(args.runs, wanted, on_tally=progress.done,
                                          check_first=lambda tallies: _check_writable(args.runs[0], tallies))
            else:
                _check_writable(args.runs[0], _bins_of(args.runs[0], wanted))
                merged = _merge_on_cluster(args.runs, wanted, args.scheduler, args.workers)
        except runs.RunMismatch as e:
            raise UsageError("not runs of one problem: %s" % e)
        finally:
            if progress is not None:
                progress.close()
        if not merged:
            raise UsageError("%s has no mesh tally" % args.runs[0])
        writer.write(args.output, merged, exact=args.exact)
        print(args.output)
        return 0
    except _REPORTED as e:
        return _report(parser.prog, e, interrupts)


def _bins_of(path, wanted):
    """The tallies of a file without their values (mesh.read(values=False))."""
    from kuvo_splitters.meshtal.export import source
    mesh = source.mesh_module()
    if mesh is None:
        return []
    with mesh.read(path, tallies=sorted(wanted) if wanted else None, values=False) as stream:
        return list(stream)


def _check_writable(path, tallies):
    """UsageError, before the other runs are read, when a tally of the first
    run cannot be written in MCNP's column layout (the merged file's)."""
    from . import writer
    refused = []
    fine = []
    for t in tallies:
        why = writer.why_not_writable(t)
        if why is None:
            fine.append(t.number)
        else:
            refused.append((t.number, why))
    if not refused:
        return
    text = "; ".join("tally %s %s" % (n, why) for n, why in refused)
    if fine:
        hint = "choose the tallies to merge with --tally (%s can be merged: --tally %s)" % (
            ", ".join(str(n) for n in fine), " ".join(str(n) for n in fine))
    else:
        hint = "no tally of it can be merged into a meshtal file"
    raise UsageError("%s: the merged file cannot hold %s: %s; %s" % (
        path, "it" if len(refused) == 1 else "them", text, hint))


class _MergeProgress(object):
    """A tqdm bar over the tallies of all runs (stderr a terminal and tqdm
    importable, as meshtal-vtk's bar), advanced as each is added."""

    def __init__(self, paths, wanted):
        self.bar = None
        if not (hasattr(sys.stderr, "isatty") and sys.stderr.isatty()):
            return
        try:
            from tqdm import tqdm
        except ImportError:
            return
        per_run = len(wanted) if wanted else len(export_commands._numbers_in(paths[0]))
        self.bar = tqdm(total=max(1, per_run) * len(paths), unit="tally", desc="merging", leave=False,
                        file=sys.stderr)

    def done(self, path, number):
        if self.bar is not None:
            self.bar.update(1)

    def close(self):
        if self.bar is not None:
            self.bar.close()
            self.bar = None


# ---------------------------------------------------------------- meshtal-stats

_STAT_COLUMNS = (("energy", "energy", "%s"), ("time", "time", "%s"), ("voxels", "voxels", "%d"),
                 ("nonzero", "non-zero", "%d"), ("min", "min", "%.4E"), ("max", "max", "%.4E"),
                 ("sum", "sum", "%.4E"), ("max_error", "max err", "%.4f"), ("mean_error", "mean err", "%.4f"),
                 ("below_0.1", "err<0.1", "%.3f"), ("below_0.05", "err<0.05", "%.3f"))


def stats_parser():
    p = argparse.ArgumentParser(
        prog=_prog("meshtal-stats"),
        description="Print a table of statistics of each mesh tally of MCNP meshtal files, one row per energy "
                    "and time group: voxels, non-zero voxels, min/max/sum of the result, the largest and mean "
                    "relative error of the non-zero voxels and the fractions of them with errors below 0.1 and "
                    "0.05.")
    p.add_argument("files", nargs="+", metavar="FILE", help="meshtal file")
    _tally_option(p, "only these tally numbers (each file must have them)")
    return add_version_option(p)


def _cell(fmt, v):
    if isinstance(v, float) and v != v:
        return "-"
    return fmt % v


def stats_main(argv=None):
    return export_commands._interruptible("meshtal-stats", lambda a, interrupts: _stats_main(a), argv)


def _stats_main(argv=None):
    from . import query
    parser = stats_parser()
    args = parser.parse_args(_tally_words(argv))
    _plain_warnings(parser.prog)
    try:
        _check_files(args.files)
        wanted = _wanted(args)
        table = [["file", "tally", "particle"] + [head for _, head, _ in _STAT_COLUMNS]]
        for path in args.files:
            found = set()
            for t in _read(path, wanted):
                found.add(t.number)
                if t.result is None:
                    sys.stderr.write("%s: tally %s has no per-voxel results (layout %r), passed over\n"
                                     % (path, t.number, t.layout))
                    continue
                for row in query.stats(t):
                    table.append([path, str(t.number), t.particle]
                                 + [_cell(fmt, row[key]) for key, _, fmt in _STAT_COLUMNS])
            if wanted is not None and wanted - found:
                raise UsageError(_lacking(path, wanted - found))
        sys.stdout.write(_aligned(table))
        return 0
    except _REPORTED as e:
        return _report(parser.prog, e)


def _aligned(table):
    widths = [max(len(row[k]) for row in table) for k in range(len(table[0]))]
    lines = []
    for row in table:
        cells = [c.ljust(w) if k < 5 else c.rjust(w) for k, (c, w) in enumerate(zip(row, widths))]
        lines.append("  ".join(cells).rstrip())
    return "\n".join(lines) + "\n"


def _read(path, wanted, deck=None):
    return export_commands.read_tallies(path, wanted, deck)


# ---------------------------------------------------------------- meshtal-point

def _group_choice(text):
    if text.lower() == "total":
        return "total"
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected 'total' or a number, not %r" % text)


def point_parser():
    p = argparse.ArgumentParser(
        prog=_prog("meshtal-point"),
        description="The result and relative error of one mesh tally at points (x, y, z in cm, in the problem's "
                    "frame), as CSV: x,y,z,result,error; empty fields for points outside the mesh.")
    p.add_argument("file", metavar="FILE", help="meshtal file")
    p.add_argument("--tally", metavar="N", type=int, required=True, help="the tally number")
    p.add_argument("coords", nargs="*", type=float, metavar="X Y Z", help="the points, three numbers each")
    p.add_argument("--points", metavar="FILE.csv",
                   help="read the points from a file of x,y,z rows, the numbers separated by commas or blanks "
                        "(a header row and # comments allowed)")
    p.add_argument("--energy", metavar="total|E", type=_group_choice, default="total",
                   help="the energy group: 'total' (the Total or only group, default) or an energy in MeV (on a "
                        "boundary: the group whose upper bound it is, as MCNP labels its rows)")
    p.add_argument("--time", metavar="total|T", type=_group_choice, default="total",
                   help="the time group: 'total' (default) or a time in shakes")
    p.add_argument("--transform", metavar="CARD",
                   help="the TR card that placed the mesh (e.g. 'TR1 0 0 5'); default: the one --input gives, "
                        "else none")
    export_commands.add_input_option(p)
    p.add_argument("-o", "--output", metavar="OUT.csv", help="write the CSV here instead of standard output")
    return add_version_option(p)


_POINT_FIELDS = re.compile(r"[,;\s]+")


def _read_points(path):
    """The points of a file of x, y, z rows: fields separated by commas,
    semicolons or blanks (a CSV, or columns as a spreadsheet or a listing
    writes them); `#` comments, blank lines and one header row of words
    (before the first point) passed over."""
    rows = []
    with open(path) as f:
        for lineno, line in enumerate(f, 1):
            text = line.split("#", 1)[0].strip()
            if not text:
                continue
            cells = [c for c in _POINT_FIELDS.split(text) if c]
            try:
                values = [float(c) for c in cells]
            except ValueError:
                if not rows and not any(_is_number(c) for c in cells):
                    continue  # a header row
                raise UsageError("%s, line %d: expected three numbers x, y, z (got: %s)" % (path, lineno, text))
            if len(values) != 3:
                raise UsageError("%s, line %d: expected three numbers x, y, z, got %d" % (path, lineno, len(values)))
            rows.append(values)
    if not rows:
        raise UsageError("%s: no points" % path)
    return rows


def _is_number(text):
    try:
        float(text)
        return True
    except ValueError:
        return False


def point_main(argv=None):
    return export_commands._interruptible("meshtal-point", lambda a, interrupts: _point_main(a), argv)


def _point_main(argv=None):
    from . import query
    from .transform import Transform
    parser = point_parser()
    # the numbers may stand after the options too (FILE --tally N X Y Z), which
    # argparse's positionals do not take: the leftovers that are numbers are
    # points as well
    args, rest = parser.parse_known_args(argv)
    for item in rest:
        try:
            args.coords.append(float(item))
        except ValueError:
            parser.error("unrecognized arguments: %s" % " ".join(r for r in rest))
    _plain_warnings(parser.prog)
    if args.points and args.coords:
        parser.error("give the points either on the command line or with --points, not both")
    if not args.points and not args.coords:
        parser.error("no points: give X Y Z ... or --points FILE.csv")
    if len(args.coords) % 3:
        parser.error("the coordinates come in threes (X Y Z); got %d numbers" % len(args.coords))
    outputs = output.Outputs()
    try:
        _check_files([args.file] + ([args.points] if args.points else []))
        transform = None
        if args.transform:
            try:
                transform = Transform.from_card(args.transform)
            except ValueError as e:
                raise UsageError("--transform: %s" % e)
        points = _read_points(args.points) if args.points else [args.coords[k:k + 3]
                                                                 for k in range(0, len(args.coords), 3)]
        deck = export_commands.read_deck(args)
        tally = None
        for t in _read(args.file, [args.tally], deck):
            if t.number == args.tally:
                tally = t
                break
        if tally is None:
            raise UsageError(_lacking(args.file, [args.tally]))
        try:
            result, error = query.at(tally, points, energy=args.energy, time=args.time, transform=transform)
        except ValueError as e:
            raise UsageError("%s: tally %s: %s" % (args.file, tally.number, e))
        lines = ["x,y,z,result,error"]
        for p, r, e in zip(points, result.tolist(), error.tolist()):
            value = "" if r != r else repr(r)
            err = "" if e != e else repr(e)
            lines.append("%r,%r,%r,%s,%s" % (float(p[0]), float(p[1]), float(p[2]), value, err))
        text = "\n".join(lines) + "\n"
        if args.output:
            final = os.path.abspath(args.output)
            if not os.path.isdir(os.path.dirname(final)):
                raise UsageError("%s: no such directory" % os.path.dirname(args.output))
            tmp = outputs.add(final)
            with _naming(args.output):
                with open(tmp, "w") as f:
                    f.write(text)
            outputs.commit()
        else:
            sys.stdout.write(text)
        return 0
    except _REPORTED as e:
        return _report(parser.prog, e)
    finally:
        outputs.discard()


# ---------------------------------------------------------------- meshtal-split

def split_parser():
    p = argparse.ArgumentParser(
        prog=_prog("meshtal-split"),
        description="Split a meshtal file into one file per mesh tally, <file name>_<tally number>.meshtal, "
                    "each with the run header; the text of each tally is copied as it is.")
    p.add_argument("file", metavar="FILE", help="meshtal file")
    p.add_argument("-o", "--output-dir", metavar="DIR", default=".",
                   help="directory to write into (default: the current directory; made when missing)")
    _tally_option(p, "only these tally numbers (the file must have them)")
    return add_version_option(p)


def split_main(argv=None):
    return export_commands._interruptible("meshtal-split", lambda a, interrupts: _split_main(a), argv)


def _split_main(argv=None):
    from kuvo_splitters.meshtal.export import source
    parser = split_parser()
    args = parser.parse_args(_tally_words(argv))
    _plain_warnings(parser.prog)
    outdir = args.output_dir
    outputs = output.Outputs()
    made_dir = False
    try:
        _check_files([args.file])
        if os.path.exists(outdir) and not os.path.isdir(outdir):
            raise UsageError("%s: not a directory" % outdir)
        offsets, size = source.tally_offsets(args.file)
        if not offsets:
            raise UsageError("%s: no mesh tally found (no 'Mesh Tally Number' line)" % args.file)
        numbers = [n for n, _ in offsets]
        wanted = _wanted(args)
        if wanted is not None and wanted - set(numbers):
            raise UsageError(_lacking(args.file, wanted - set(numbers)))
        duplicated = sorted(set(n for n in numbers if numbers.count(n) > 1 and (wanted is None or n in wanted)))
        if duplicated:
            raise UsageError("%s: tally %s appears more than once, so its files would share a name"
                             % (args.file, ", ".join(str(n) for n in duplicated)))
        ends = [at for _, at in offsets[1:]] + [size]
        with open(args.file, "rb") as f:
            head = f.read(offsets[0][1])
            if not head.strip():
                raise UsageError("%s: no run header before the first tally" % args.file)
            for (number, start), end in zip(offsets, ends):
                if wanted is not None and number not in wanted:
                    continue
                if not made_dir and not os.path.isdir(outdir):
                    os.makedirs(outdir)
                    made_dir = True
                final = os.path.join(outdir, "%s_%d.meshtal" % (os.path.basename(args.file), number))
                tmp = outputs.add(final)
                f.seek(start)
                body = f.read(end - start)
                with _naming(final):
                    with open(tmp, "wb") as out:
                        out.write(head)
                        out.write(body)
        for final in outputs.commit():
            print(final)
        return 0
    except _REPORTED as e:
        return _report(parser.prog, e)
    finally:
        outputs.discard()
        if made_dir and not os.listdir(outdir):
            os.rmdir(outdir)


class _naming(object):
    """A with-block whose IOError or OSError names `path` when the error names
    no file (a write's "[Errno 27] File too large", "[Errno 28] No space")."""

    def __init__(self, path):
        self.path = path

    def __enter__(self):
        return self

    def __exit__(self, kind, e, tb):
        if isinstance(e, (IOError, OSError)) and not getattr(e, "filename", None) and e.errno:
            raise type(e)(e.errno, e.strerror, self.path)
        return False


def merge_entry():
    export_commands._entry(merge_main)


def stats_entry():
    export_commands._entry(stats_main)


def point_entry():
    export_commands._entry(point_main)


def split_entry():
    export_commands._entry(split_main)


if __name__ == "__main__":
    commands = {"merge": merge_entry, "stats": stats_entry, "point": point_entry, "split": split_entry}
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        sys.stderr.write("usage: python -m kuvo_splitters.meshtal.analysis.commands merge|stats|point|split ...\n")
        sys.exit(2)
    name = sys.argv.pop(1)
    commands[name]()
