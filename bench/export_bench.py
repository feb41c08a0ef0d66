"""Benchmark of the VTK export against reading: `make bench` runs it after
bench/run.py, or

  /usr/bin/python3 bench/export_bench.py [--rows 1000000] [--repeat 5] [--warmup 1]
                                         [--dir build/bench] [--results bench/EXPORT_RESULTS.md]

On the mixed file of bench/generate.py (four tallies: two Cartesian, two
cylindrical of ten theta bins), each round measures in this one process:

  read     list(mesh.read(f)): every tally, the default threads
  read1    list(mesh.read(f, threads=1))
  write    write_vtk of every tally read, into a fresh directory (removed after the round)
  write_bins  the same with segment_degrees=360 (one segment per theta bin here)
  write_zlib1 the same compressed by zlib at level 1 (VTK's vtkZLibDataCompressor)
  floor    the same number of bytes per file written from memory with one os.write each
  and, per tally, the write time and the bytes written.

The targets: write at most 1.0x read, zlib at level 1 at most 3x. Cylinders are written with each theta bin
cut into segments of at most 10 degrees (the default), so that they look round;
the ten bins of 36 degrees here become 40 segments of 9 degrees, and their
arrays and points grow with them (83 MB written for the four tallies).
Without the mesh module the reading is that of export.source (meshtal.read
plus tonumpy), and the table says so.
"""
from __future__ import division, print_function

import argparse
import os
import platform
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, ROOT)

import generate  # noqa: E402
from kuvo_splitters.meshtal.export import source, vtk_xml  # noqa: E402
from timing import median  # noqa: E402

MAX_WRITE_OVER_READ = 1.0
MAX_ZLIB_OVER_READ = 3.0


def timed(func):
    t0 = time.perf_counter() if hasattr(time, "perf_counter") else time.time()
    result = func()
    t1 = time.perf_counter() if hasattr(time, "perf_counter") else time.time()
    return t1 - t0, result


def _write_once(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        view = memoryview(data)
        while len(view):
            view = view[os.write(fd, view):]
    finally:
        os.close(fd)


def main(argv):
    ap = argparse.ArgumentParser(description="Benchmark of write_vtk against mesh.read.")
    ap.add_argument("--rows", type=int, default=1000000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--warmup", type=int, default=1)
    ap.add_argument("--dir", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--results", default=os.path.join(HERE, "EXPORT_RESULTS.md"))
    args = ap.parse_args(argv)

    if not os.path.isdir(args.dir):
        os.makedirs(args.dir)
    path = os.path.join(args.dir, "rows_%d.meshtal" % args.rows)
    manifest, made = generate.cached_or_new(path, rows=args.rows)
    mesh = source.mesh_module()
    if mesh is not None:
        read_cases = [("read", "mesh.read(f)", lambda: list(mesh.read(path))),
                      ("read1", "mesh.read(f, threads=1)", lambda: list(mesh.read(path, threads=1)))]
    else:
        read_cases = [("read", "meshtal.read + tonumpy (no mesh module built)",
                       lambda: list(source.read_tallies(path)))]
    out_dir = os.path.join(args.dir, "vtk")
    times = dict((k, []) for k, _, _ in read_cases)
    times["write"] = []
    times["write_bins"] = []
    times["write_zlib1"] = []
    times["floor"] = []
    per_tally = {}
    sizes = {}
    for rnd in range(args.warmup + args.repeat):
        counted = rnd >= args.warmup
        tallies = None
        for key, _, func in read_cases:
            seconds, tallies = timed(func)
            if counted:
                times[key].append(seconds)
        shutil.rmtree(out_dir, True)
        os.makedirs(out_dir)
        total = 0.0
        for t in tallies:
            seconds, paths = timed(lambda: vtk_xml.write_vtk(t, os.path.join(out_dir, "t%d" % t.number)))
            total += seconds
            if counted:
                per_tally.setdefault(t.number, []).append(seconds)
                sizes[t.number] = (t.geometry, sum(os.path.getsize(p) for p in paths), t.result.size)
        if counted:
            times["write"].append(total)
        # the floor: the same bytes from memory, one os.write a file
        blobs = [bytearray(os.path.getsize(os.path.join(out_dir, n))) for n in sorted(os.listdir(out_dir))]
        shutil.rmtree(out_dir, True)
        os.makedirs(out_dir)
        seconds, _ = timed(lambda: [_write_once(os.path.join(out_dir, "f%d" % k), b) for k, b in enumerate(blobs)])
        if counted:
            times["floor"].append(seconds)
        blobs = None
        shutil.rmtree(out_dir, True)
        os.makedirs(out_dir)
        seconds, _ = timed(lambda: [vtk_xml.write_vtk(t, os.path.join(out_dir, "t%d" % t.number),
                                                      segment_degrees=360.0) for t in tallies])
        if counted:
            times["write_bins"].append(seconds)
        shutil.rmtree(out_dir, True)
        os.makedirs(out_dir)
        seconds, _ = timed(lambda: [vtk_xml.write_vtk(t, os.path.join(out_dir, "t%d" % t.number),
                                                      compressor="zlib", level=1) for t in tallies])
        if counted:
            times["write_zlib1"].append(seconds)
        tallies = None
        shutil.rmtree(out_dir, True)
        sys.stderr.write("round %d: %s\n" % (rnd, ", ".join("%s %.3f s" % (k, v[-1]) for k, v in times.items()
                                                            if v)))

    read = median(times["read"])
    write = median(times["write"])
    lines = ["# VTK export against reading", "",
             "%s, %d value rows (%.1f MB), Python %s, %s; medians of %d rounds (after %d warm-up)."
             % (os.path.basename(path), manifest["rows"], manifest["bytes"] / 1e6, platform.python_version(),
                platform.machine(), args.repeat, args.warmup), "",
             "| | seconds | min | max |", "|---|---:|---:|---:|"]
    for key, label, _ in read_cases:
        lines.append("| %s | %.3f | %.3f | %.3f |" % (label, median(times[key]), min(times[key]), max(times[key])))
    lines.append("| write_vtk, every tally | %.3f | %.3f | %.3f |" % (write, min(times["write"]), max(times["write"])))
    wb = times["write_bins"]
    lines.append("| write_vtk(segment_degrees=360): one segment per theta bin | %.3f | %.3f | %.3f |"
                 % (median(wb), min(wb), max(wb)))
    fl = times["floor"]
    lines.append("| the same bytes written from memory, one os.write a file (the floor) | %.3f | %.3f | %.3f |"
                 % (median(fl), min(fl), max(fl)))
    wz = times["write_zlib1"]
    lines.append("| write_vtk(compressor=\"zlib\", level=1) | %.3f | %.3f | %.3f |" % (median(wz), min(wz), max(wz)))
    lines += ["", "| tally | geometry | values | bytes written | write seconds |", "|---:|---|---:|---:|---:|"]
    for number in sorted(per_tally):
        geometry, nbytes, nvalues = sizes[number]
        lines.append("| %d | %s | %d | %d | %.3f |" % (number, geometry, nvalues, nbytes, median(per_tally[number])))
    ok = write <= MAX_WRITE_OVER_READ * read
    lines += ["", "write / read = %.2f (target at most %.1f): %s" % (write / read, MAX_WRITE_OVER_READ,
                                                                    "met" if ok else "NOT MET")]
    if "read1" in times:
        lines.append("write / read with one thread = %.2f" % (write / median(times["read1"])))
    lines.append("floor / read = %.2f, write / floor = %.2f: this file system takes one file's bytes at %.1f GB/s"
                 % (median(fl) / read, write / median(fl), sum(s[1] for s in sizes.values()) / median(fl) / 1e9))
    lines.append("one segment per theta bin: write / read = %.2f" % (median(wb) / read))
    ok_z = median(wz) <= MAX_ZLIB_OVER_READ * read
    lines.append("zlib at level 1: write / read = %.2f (target at most %.1f): %s"
                 % (median(wz) / read, MAX_ZLIB_OVER_READ, "met" if ok_z else "NOT MET"))
    text = "\n".join(lines) + "\n"
    print(text)
    with open(args.results, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
