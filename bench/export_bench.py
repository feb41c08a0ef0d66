"""Benchmark of the export against reading: `make bench` runs it after
bench/run.py, `make bench-export` alone, or

  /usr/bin/python3 bench/export_bench.py [--rows 1000000] [--repeat 5] [--warmup 1]
                                         [--dir build/bench] [--results bench/EXPORT_RESULTS.md]

On the mixed file of bench/generate.py (four tallies: two Cartesian, two
cylindrical of ten theta bins), each round measures in this one process:

  read        list(mesh.read(f)): every tally, the default threads
  read1       list(mesh.read(f, threads=1))
  write_all   export.write_vtk_all of every tally read: the files side by side
  write_all_1 the same with vtk_xml.ARRAY_WRITERS = 1: a large file's arrays made by one
              thread and written by another (as before the arrays were written at their offsets)
  write       write_vtk of every tally, one after the other
  write_bins  the same with segment_degrees=360 (one segment per theta bin here)
  write_zlib1 the same compressed by zlib at level 1 (VTK's vtkZLibDataCompressor)
  write_lz4   the same by lz4 at level 1 (vtkLZ4DataCompressor), where python3-lz4 is there
  floor_one   the bytes of all the files written from memory as ONE file, posix_fallocate and
              one os.write: the bytes' own floor for one file. The bytes are the files' own,
              read back (memory touched before); fallocate as write_vtk does, a third faster
              on ext4 than a file that allocates as it grows
  floor_one_plain  the same size from a fresh zeroed buffer, no fallocate (the floor as it
              was measured before: slower than the writer itself can be)
  floor_side  the same bytes, each file's from memory, the files side by side on threads
  floor_big   the largest file's bytes alone, posix_fallocate and one os.write
  make        every array of every tally made piece by piece as write_vtk makes them, not
              written; make_side the same with the tallies side by side on threads
  csv         write_csv of every tally, one after the other (full-precision text)
  and, per tally, the write time and the bytes written.

Every write goes into a fresh directory (removed after the round, and the
dirty pages written back with os.sync before the next measure), so that no
write pays for removing the file it replaces nor for another's writeback. The targets: write_all at
most 1.2x floor_one and at most 1.0x read; csv at most 10x read.
Cylinders are written with each theta bin cut into segments of at most 10
degrees (the default), so that they look round; the ten bins of 36 degrees
here become 40 segments of 9 degrees, and their arrays and points grow with
them (83 MB written for the four tallies). Without the mesh module the
reading is that of export.source (meshtal.read plus tonumpy), and the table
says so.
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

import threading  # noqa: E402

import generate  # noqa: E402
from kuvo_splitters.meshtal.export import compression, source, table, vtk_xml  # noqa: E402
from timing import median  # noqa: E402

MAX_ALL_OVER_READ = 1.0
MAX_ALL_OVER_FLOOR = 1.2
MAX_ZLIB_OVER_READ = 3.0
MAX_CSV_OVER_READ = 10.0


def timed(func):
    t0 = time.perf_counter() if hasattr(time, "perf_counter") else time.time()
    result = func()
    t1 = time.perf_counter() if hasattr(time, "perf_counter") else time.time()
    return t1 - t0, result


def _write_once(path, data, reserve=True):
    """One file from memory with one os.write; its blocks allocated first
    (posix_fallocate) as write_vtk does, unless reserve is False."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        if reserve and hasattr(os, "posix_fallocate") and len(data):
            os.posix_fallocate(fd, 0, len(data))
        view = memoryview(data)
        while len(view):
            view = view[os.write(fd, view):]
    finally:
        os.close(fd)


def _side_by_side(jobs):
    threads = [threading.Thread(target=func, args=args) for func, args in jobs]
    for th in threads:
        th.start()
    for th in threads:
        th.join()


def _make_only(tally):
    """Every array of a tally's grid file made as write_vtk makes it, piece
    by piece into a scratch buffer used again, and not written: what the
    making costs without the file."""
    from kuvo_splitters.meshtal.export import dataset
    ds, _ = dataset.grid(tally, dataset.Options(tally=tally))
    ctx = vtk_xml.Context("<", vtk_xml._Scratch())
    arrays = list(ds.field) + list(ds.cell_data) + list(ds.coordinates or []) + \
        ([ds.points] if ds.points is not None else [])
    for array in arrays:
        if array.code != "str":
            for _ in vtk_xml.pieces_of(array, ctx):
                pass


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
    lz4 = "lz4" in compression.available()
    keys = ["write_all", "write_all_1", "write", "write_bins", "write_zlib1"] + (["write_lz4"] if lz4 else []) + \
        ["floor_one", "floor_one_plain", "floor_side", "floor_big", "make", "make_side", "csv"]
    times = dict((k, []) for k, _, _ in read_cases)
    for k in keys:
        times[k] = []
    per_tally = {}
    own_floor = {}
    sizes = {}

    def fresh():
        # the files of the write before removed, and every dirty page written
        # back: no measure pays for the writeback of another's pages (the
        # kernel throttles writers once too many pages are dirty)
        shutil.rmtree(out_dir, True)
        os.makedirs(out_dir)
        if hasattr(os, "sync"):
            os.sync()

    def stem(t):
        return os.path.join(out_dir, "t%d" % t.number)

    for rnd in range(args.warmup + args.repeat):
        counted = rnd >= args.warmup

        def note(key, seconds):
            if counted:
                times[key].append(seconds)
        tallies = None
        for key, _, func in read_cases:
            seconds, tallies = timed(func)
            note(key, seconds)
        fresh()
        seconds, _ = timed(lambda: vtk_xml.write_vtk_all(tallies, stem))
        note("write_all", seconds)
        fresh()
        saved = vtk_xml.ARRAY_WRITERS
        vtk_xml.ARRAY_WRITERS = 1
        try:
            seconds, _ = timed(lambda: vtk_xml.write_vtk_all(tallies, stem))
        finally:
            vtk_xml.ARRAY_WRITERS = saved
        note("write_all_1", seconds)
        fresh()
        seconds, _ = timed(lambda: [_make_only(t) for t in tallies])
        note("make", seconds)
        seconds, _ = timed(lambda: _side_by_side([(_make_only, (t,)) for t in tallies]))
        note("make_side", seconds)
        total = 0.0
        for t in tallies:
            seconds, paths = timed(lambda: vtk_xml.write_vtk(t, stem(t)))
            total += seconds
            if counted:
                per_tally.setdefault(t.number, []).append(seconds)
                sizes[t.number] = (t.geometry, sum(os.path.getsize(p) for p in paths), t.result.size)
        note("write", total)
        # the floors: the files' own bytes, read back into memory (so that
        # no write of them pays for the first touch of a fresh buffer)
        names = sorted(os.listdir(out_dir))
        blobs = []
        for n in names:
            with open(os.path.join(out_dir, n), "rb") as f:
                blobs.append(f.read())
        fresh()
        for name, b in zip(names, blobs):
            seconds, _ = timed(lambda: _write_once(os.path.join(out_dir, name), b))
            if counted:
                own_floor.setdefault(name, []).append(seconds)
        whole = b"".join(blobs)
        fresh()
        seconds, _ = timed(lambda: _write_once(os.path.join(out_dir, "one"), whole))
        note("floor_one", seconds)
        whole = None
        fresh()
        plain = bytearray(sum(len(b) for b in blobs))
        seconds, _ = timed(lambda: _write_once(os.path.join(out_dir, "one"), plain, reserve=False))
        note("floor_one_plain", seconds)
        plain = None
        fresh()
        seconds, _ = timed(lambda: _side_by_side([(_write_once, (os.path.join(out_dir, "f%d" % k), b))
                                                  for k, b in enumerate(blobs)]))
        note("floor_side", seconds)
        fresh()
        big = max(blobs, key=len)
        seconds, _ = timed(lambda: _write_once(os.path.join(out_dir, "big"), big))
        note("floor_big", seconds)
        blobs = big = None
        for key, kw in (("write_bins", dict(segment_degrees=360.0)),
                        ("write_zlib1", dict(compressor="zlib", level=1)),
                        ("write_lz4", dict(compressor="lz4", level=1))):
            if key not in times:
                continue
            fresh()
            seconds, _ = timed(lambda: [vtk_xml.write_vtk(t, stem(t), **kw) for t in tallies])
            note(key, seconds)
        fresh()
        seconds, _ = timed(lambda: [table.write_csv(t, stem(t) + ".csv") for t in tallies])
        note("csv", seconds)
        if counted:
            sizes["csv"] = sum(os.path.getsize(os.path.join(out_dir, n)) for n in os.listdir(out_dir))
        tallies = None
        shutil.rmtree(out_dir, True)
        sys.stderr.write("round %d: %s\n" % (rnd, ", ".join("%s %.3f s" % (k, v[-1]) for k, v in times.items()
                                                            if v)))

    read = median(times["read"])
    m = dict((k, median(v)) for k, v in times.items())
    lines = ["# VTK and CSV export against reading", "",
             "%s, %d value rows (%.1f MB), Python %s, %s, %d processors; medians of %d rounds (after %d warm-up), "
             "all in one run." % (os.path.basename(path), manifest["rows"], manifest["bytes"] / 1e6,
                                  platform.python_version(), platform.machine(), vtk_xml._cpu_count(), args.repeat,
                                  args.warmup), "",
             "| | seconds | min | max |", "|---|---:|---:|---:|"]
    labels = [(key, label) for key, label, _ in read_cases] + [
        ("write_all", "write_vtk_all, every tally, the files side by side"),
        ("write_all_1", "write_vtk_all, the arrays of a file made by one thread and written by another"),
        ("write", "write_vtk, every tally, one after the other"),
        ("write_bins", "write_vtk(segment_degrees=360): one segment per theta bin"),
        ("write_zlib1", "write_vtk(compressor=\"zlib\", level=1)"),
        ("write_lz4", "write_vtk(compressor=\"lz4\", level=1)"),
        ("floor_one", "the same bytes from memory as one file, posix_fallocate + one os.write (floor for one file)"),
        ("floor_one_plain", "the same size from a fresh zeroed buffer, one os.write, no posix_fallocate"),
        ("floor_side", "the same bytes from memory, the files side by side on threads (posix_fallocate + one os.write each)"),
        ("floor_big", "the largest file's bytes alone, posix_fallocate + one os.write"),
        ("make", "every array of every tally made, not written, one tally after the other"),
        ("make_side", "the same, the tallies side by side on threads"),
        ("csv", "write_csv, every tally, one after the other (%.1f MB of text)" % (sizes.get("csv", 0) / 1e6))]
    for key, label in labels:
        if key in times and times[key]:
            lines.append("| %s | %.4f | %.4f | %.4f |" % (label, m[key], min(times[key]), max(times[key])))
    lines += ["", "| tally | geometry | values | bytes written | write_vtk seconds | its bytes from memory, fallocate + one os.write "
              "| write / that floor |", "|---:|---|---:|---:|---:|---:|---:|"]
    for number in sorted(per_tally):
        geometry, nbytes, nvalues = sizes[number]
        floor = [v for k, v in own_floor.items() if k.startswith("t%d." % number)]
        floor = median(floor[0]) if floor else float("nan")
        lines.append("| %d | %s | %d | %d | %.4f | %.4f | %.2f |" % (number, geometry, nvalues, nbytes,
                                                                  median(per_tally[number]), floor,
                                                                  median(per_tally[number]) / floor))
    nbytes = sum(v[1] for k, v in sizes.items() if k != "csv")

    def verdict(ok):
        return "met" if ok else "NOT MET"
    lines += ["",
              "write_all / floor_one = %.2f (target at most %.1f): %s"
              % (m["write_all"] / m["floor_one"], MAX_ALL_OVER_FLOOR,
                 verdict(m["write_all"] <= MAX_ALL_OVER_FLOOR * m["floor_one"])),
              "write_all / read = %.2f (target at most %.1f): %s"
              % (m["write_all"] / read, MAX_ALL_OVER_READ, verdict(m["write_all"] <= MAX_ALL_OVER_READ * read)),
              "csv / read = %.2f (target at most %.1f): %s"
              % (m["csv"] / read, MAX_CSV_OVER_READ, verdict(m["csv"] <= MAX_CSV_OVER_READ * read)),
              "write (one after the other) / read = %.2f; write_all / write = %.2f"
              % (m["write"] / read, m["write_all"] / m["write"]),
              "floor_big / read = %.2f, floor_side / read = %.2f: no side-by-side write can take less than its "
              "largest file alone" % (m["floor_big"] / read, m["floor_side"] / read),
              "this file system takes one file's bytes at %.1f GB/s, the files side by side at %.1f GB/s"
              % (nbytes / m["floor_one"] / 1e9, nbytes / m["floor_side"] / 1e9),
              "write_all / floor_side = %.2f; write_all / write_all with one making thread a file = %.2f"
              % (m["write_all"] / m["floor_side"], m["write_all"] / m["write_all_1"]),
              "floor_one_plain / floor_one = %.2f (a fresh zeroed buffer and no fallocate)"
              % (m["floor_one_plain"] / m["floor_one"]),
              "making alone: make / read = %.2f, make_side / make = %.2f (side by side on threads)"
              % (m["make"] / read, m["make_side"] / m["make"]),
              "write_all / (floor_side + make_side) = %.2f, (floor_side + make_side) / read = %.2f: the making "
              "and the page cache's copies share the memory" % (m["write_all"] / (m["floor_side"] + m["make_side"]),
                                                               (m["floor_side"] + m["make_side"]) / read),
              "write_all / floor_one_plain = %.2f (against the floor as measured before)"
              % (m["write_all"] / m["floor_one_plain"])]
    if "read1" in times:
        lines.append("write_all / read with one thread = %.2f" % (m["write_all"] / median(times["read1"])))
    lines.append("one segment per theta bin: write / read = %.2f" % (m["write_bins"] / read))
    lines.append("zlib at level 1: write / read = %.2f (target at most %.1f): %s"
                 % (m["write_zlib1"] / read, MAX_ZLIB_OVER_READ, verdict(m["write_zlib1"] <= MAX_ZLIB_OVER_READ * read)))
    if "write_lz4" in m:
        lines.append("lz4 at level 1: write / read = %.2f, write_lz4 / write_zlib1 = %.2f"
                     % (m["write_lz4"] / read, m["write_lz4"] / m["write_zlib1"]))
    text = "\n".join(lines) + "\n"
    print(text)
    with open(args.results, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
