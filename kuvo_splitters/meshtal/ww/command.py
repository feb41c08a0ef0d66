"""The meshtal-ww command (python -m kuvo_splitters.meshtal.ww.command):

    meshtal-ww MESHTAL -o WWINP [--tally N] [--method gvr|magic] [--ratio S]
               [--softening P ...] [--max-error R] [--total] [--scale K]
               [--max-ratio M] [--input DECK]
    meshtal-ww --info WWINP

--input DECK: the MCNP input that made the file; the tally takes its FMESH
card's exact boundaries and its TR card (mesh.read(input=)), and the windows
are written in the problem frame (ww.from_tally's transform).

and meshtal-vtk's reading of WWINP files (vtk_main). Exit status 0, 1 for a
file that cannot be read or written, 2 for a usage error, 130 on Ctrl-C.
"""
from __future__ import absolute_import, print_function

import argparse
import os
import sys
import warnings

from kuvo_splitters.meshtal.version import add_version_option

PROG = "meshtal-ww"


def parser():
    p = argparse.ArgumentParser(
        prog=PROG,
        description="Make MCNP mesh-based weight windows (a WWINP file) from a mesh tally by global variance "
                    "reduction, w = (phi / phi_max) * 2 / (S + 1) per energy group, or MAGIC (S = 3); "
                    "or describe a WWINP file (--info).")
    p.add_argument("file", metavar="FILE", help="the meshtal file (the WWINP file with --info)")
    p.add_argument("-o", "--output", metavar="WWINP", help="the WWINP file to write")
    p.add_argument("--info", action="store_true",
                   help="describe FILE, a WWINP file: geometry, particles, groups, values and neighbour ratios")
    p.add_argument("--tally", metavar="N", type=int, help="the tally to use (default: the file's only tally)")
    p.add_argument("--method", choices=["gvr", "magic"], default="gvr", help="gvr (default) or magic (S = 3)")
    p.add_argument("--ratio", metavar="S", type=float, default=5.0,
                   help="the upper over the lower bound of a window, S (gvr; default 5)")
    p.add_argument("--softening", metavar="P", type=float, nargs="+",
                   help="a power applied to the normalised windows, one, or one per energy group")
    p.add_argument("--max-error", metavar="R", type=float,
                   help="no window in voxels whose relative error is above R")
    p.add_argument("--total", action="store_true", help="one group, from the tally's Total energy bin")
    p.add_argument("--scale", metavar="K", type=float, default=1.0, help="multiply every window by K")
    p.add_argument("--max-ratio", metavar="M", type=float,
                   help="no window in voxels whose ratio to a face neighbour exceeds M (long histories)")
    p.add_argument("--input", metavar="DECK",
                   help="the MCNP input that made the file: the mesh gets its FMESH card's exact boundaries and "
                        "its TR card, and the windows are placed in the problem frame (a warning where the deck "
                        "does not fit the file)")
    return add_version_option(p)


def _tally(path, number, deck=None):
    from kuvo_splitters.meshtal import mesh
    found = []
    # only the tally asked for is read (and checked against the deck)
    options = {} if deck is None else {"input": deck}
    if number is not None:
        options["tallies"] = number
    with warnings.catch_warnings():
        # a tally that is not there is this command's own error below
        warnings.filterwarnings("ignore", message=".*asked for by tallies=")
        for t in mesh.read(path, **options):
            if number is None or t.number == number:
                found.append(t)
    if number is None and len(found) != 1:
        raise ValueError("%s holds %d tallies (%s): choose one with --tally"
                         % (path, len(found), ", ".join(str(t.number) for t in found)))
    if not found:
        raise ValueError("%s: no tally %d" % (path, number))
    return found[0]


def _range(values):
    v = values[values > 0]
    if not v.size:
        return "no windows"
    return "%.5g to %.5g" % (v.min(), v.max())


def info(path, out):
    import numpy
    from . import generate, wwinp, windows as _windows
    w = wwinp.read(path)
    letters = _windows.LETTERS[w.geometry]
    print("%s: %s mesh, %s fine meshes (%s), %d particle slot%s" % (
        path, {"xyz": "rectangular", "rzt": "cylindrical", "sph": "spherical"}[w.geometry],
        " x ".join(str(n) for n in w.shape), ", ".join(letters), w.slots, "" if w.slots == 1 else "s"), file=out)
    for c in letters:
        e = w.edges[c]
        print("  %s: %s to %s, %d coarse interval%s" % (c, "%.6g" % e[0], "%.6g" % e[-1], len(w.coarse[c][1]),
                                                        "" if len(w.coarse[c][1]) == 1 else "s"), file=out)
    if w.geometry != "xyz":
        print("  origin %s, axis %s, vec %s" % tuple(" ".join("%.6g" % x for x in v)
                                                    for v in (w.origin, w.axis, w.vec)), file=out)
    ratios = generate.ratios(w)
    for p in w.particles:
        lw = w.lower[p]
        ne, nt = lw.shape[:2]
        share = numpy.count_nonzero(lw) / float(lw.size) if lw.size else 0.0
        print("%s: %d energy group%s (upper bounds %s MeV)%s" % (
            _windows.particle_name(p), ne, "" if ne == 1 else "s", " ".join("%.5g" % e for e in w.energies[p]),
            ", %d time groups" % nt if nt > 1 else ""), file=out)
        print("  windows: %s, in %.1f%% of the voxels" % (_range(lw), 100.0 * share), file=out)
        r = ratios[p]
        print("  neighbour ratios: %s" % (_range(r)), file=out)
    return 0


def main_args(argv=None, out=None):
    out = out or sys.stdout
    p = parser()
    args = p.parse_args(argv)
    if args.info:
        if args.output:
            p.error("--info writes nothing: no -o")
        return info(args.file, out)
    if not args.output:
        p.error("-o WWINP is needed (or --info)")
    if args.ratio < 1:
        p.error("--ratio must be at least 1")
    if args.max_ratio is not None and args.max_ratio < 1:
        p.error("--max-ratio must be at least 1")
    if not args.scale > 0:
        p.error("--scale must be positive")
    deck = None
    if args.input is not None:
        if not os.path.isfile(args.input):
            p.error("--input %s: no such file" % args.input)
        from kuvo_splitters.meshtal import deck as _deck
        deck = _deck.read(args.input)
    from . import generate, wwinp
    tally = _tally(args.file, args.tally, deck)
    softening = 1.0 if args.softening is None else (args.softening[0] if len(args.softening) == 1
                                                    else args.softening)
    try:
        windows = generate.from_tally(tally, method=args.method, ratio=args.ratio, softening=softening,
                                      max_error=args.max_error, total_only=args.total, scale=args.scale)
    except ValueError as e:
        p.error(str(e))
    if args.max_ratio is not None:
        windows = generate.mitigate_long_histories(windows, args.max_ratio)
    wwinp.write(args.output, windows)
    return 0


def _run(body, prog):
    try:
        return body()
    except KeyboardInterrupt:
        sys.stderr.write("%s: interrupted\n" % prog)
        return 130
    except (IOError, OSError, ValueError, EOFError) as e:
        sys.stderr.write("%s: %s\n" % (prog, e))
        return 1


def _plain_warnings():
    """Warnings (a deck that does not fit the file, a tally passed over) as
    one line on stderr, as the other commands give them."""
    def show(message, category, filename, lineno, file=None, line=None):
        sys.stderr.write("%s: warning: %s\n" % (PROG, message))
    warnings.showwarning = show


def main():
    _plain_warnings()
    sys.exit(_run(lambda: main_args(), PROG))


# ---------------------------------------------------------------- meshtal-vtk of WWINP files

def vtk_parser():
    p = argparse.ArgumentParser(
        prog="meshtal-vtk",
        description="Write WWINP weight-window files as VTK files for ParaView: <file name>.vtr for rectangular "
                    "meshes, .vts for cylindrical ones, one cell array per particle and group and its neighbour "
                    "ratio.")
    p.add_argument("files", nargs="+", metavar="FILE", help="WWINP file")
    p.add_argument("-o", "--output-dir", metavar="DIR", default=".",
                   help="directory to write into (default: the current directory; made when missing)")
    p.add_argument("--format", choices=["xml", "legacy"], default="xml")
    p.add_argument("--endian", choices=["little", "big"])
    p.add_argument("--compressor", choices=["zlib", "lz4", "lzma"])
    p.add_argument("--level", metavar="L", type=int)
    p.add_argument("--segment-degrees", metavar="DEG", type=float, default=10.0)
    return add_version_option(p)


def vtk_main(argv):
    """meshtal-vtk for WWINP files: returns the exit status."""
    def body():
        from . import vtk
        args = vtk_parser().parse_args(argv)
        if not os.path.isdir(args.output_dir):
            os.makedirs(args.output_dir)
        for path in args.files:
            stem = os.path.join(args.output_dir, os.path.basename(path))
            vtk.write_vtk(path, stem, segment_degrees=args.segment_degrees, format=args.format,
                          byte_order=args.endian, compressor=args.compressor, level=args.level)
        return 0
    return _run(body, "meshtal-vtk")


if __name__ == "__main__":
    main()
