"""Where the reader's time goes, from a callgrind profile of list(read(f)).

  python3 bench/profile_summary.py callgrind.out [--top 20]

The profile is collected inside the stream's advance only (callgrind's
--toggle-collect on stream_iternext, see bench/profile.sh). The breakdown
is disjoint: the module's own functions by their self cost, and each call
from a module function into the interpreter (or libc) by the inclusive cost
of that call, so a PyFloat_FromDouble made for a row is counted once, under
"float objects", with the allocation it does. The shares are of instructions
(Ir), not of time: cache misses and page faults weigh more in time than here.
"""
from __future__ import print_function

import argparse
import collections
import os
import re
import sys

MODULE = re.compile(r"^meshtal::|^[\w ]+ meshtal::|fast_float::|^std::|^operator (new|delete)|^void std::|^RowList")

# The module's own code, by self cost; the first match counts.
SELF_CATEGORIES = [
    ("text core: byte classes 64 at a time (classify kernels)", r"core::.*classify|core::.*find_special"),
    ("text core: value rows from the buffer (rows read by their shape, scan_value_rows; number parsing inlined)",
     r"core::.*read_rows|core::.*rows_of_shape|core::.*take_shape|core::scan_value_rows|core::.*one_row|core::.*walk_row|core::.*BlockCursor|core::.*parse_number|"
     r"core::exponent_shape|core::skip_to_blank_line"),
    ("number parsing (parse_short_decimal, parse_plain_double, fast_float)",
     r"parse_short_decimal|parse_plain_double|fast_float::|float_of_token|doubles_of"),
    ("line finding in the native buffer (ChunkReader)", r"ChunkReader::|LineSource::line_of"),
    ("pair assembly and value sharing (PairMaker, pair_of_ranges)", r"PairMaker|pair_of_ranges"),
    ("values loop: pairs made and kept, rows of the line-by-line path",
     r"pair_of_bytes|pair_of_glued_row|read_tally_vals_core|text::"),
    ("line plumbing (LineSource, Line::of_object)", r"LineSource::|Line::|take_object|loop_next"),
    ("row list (std::vector of pairs, to_tuple)", r"RowList|std::vector|_M_realloc|std::"),
]
# Calls out of the module, by the inclusive cost of each call: (label,
# callee pattern, caller pattern or None), the first match counts.
CALL_CATEGORIES = [
    ("file reads (fread)", r"fread|_IO_|^read$|__libc_read", None),
    ("line finding in the native buffer (ChunkReader)", r".", r"ChunkReader::"),
    ("float objects (PyFloat_FromDouble)", r"^PyFloat_FromDouble", None),
    ("tuple objects (PyTuple_New, GC untrack)", r"^PyTuple_New|^PyTuple_Pack|PyObject_GC_UnTrack", None),
    ("text file iteration (PyIter_Next of the file, Python 3)", r"^PyIter_Next|textiowrapper|iternext", None),
    ("freeing the line objects (Python 3)", r"_Py_Dealloc|unicode_dealloc|PyObject_Free|dealloc", None),
    ("row list (std::vector of pairs, to_tuple)", r"^operator new|^malloc|^realloc|^free|memmove|memcpy|"
                                                  r"^operator delete|_int_", None),
    ("number parsing (parse_short_decimal, parse_plain_double, fast_float)", r"float_new|PyOS_string_to_double",
     None),
    ("signal checks", r"PyErr_CheckSignals", None),
]
GC = re.compile(r"gc_collect|collect_with_callback|^collect$|collect_generations")


def parse(path):
    """Self cost per function, inclusive cost per (caller, callee) call, and
    self cost per (source file, line): inlined code counts at its own line."""
    names = {}
    files = {}
    self_cost = collections.Counter()
    by_line = collections.Counter()
    calls = collections.Counter()
    totals = 0
    fn = None
    cfn = None
    fl = fi = None
    pending_call = False
    last = 0

    def name_of(text, table):
        m = re.match(r"\((\d+)\)(?: (.*))?$", text.strip())
        if not m:
            return text.strip()
        if m.group(2) is not None:
            table[m.group(1)] = m.group(2)
        return table.get(m.group(1), "?" + m.group(1))

    with open(path) as fh:
        for line in fh:
            if not line or line[0] == "#":
                continue
            c = line[0]
            if c.isdigit() or c in "+-*":
                parts = line.split()
                if len(parts) < 2:
                    continue
                pos = parts[0]
                if pos == "*":
                    here = last
                elif pos[0] in "+-":
                    here = last + int(pos)
                else:
                    here = int(pos)
                last = here
                cost = int(parts[1])
                if pending_call:
                    calls[(fn, cfn)] += cost
                    pending_call = False
                else:
                    self_cost[fn] += cost
                    by_line[(fi or fl, here)] += cost
                continue
            if line.startswith("fn="):
                fn = name_of(line[3:], names)
                fi = None
            elif line.startswith("cfn="):
                cfn = name_of(line[4:], names)
            elif line.startswith("fl="):
                fl = name_of(line[3:], files)
                fi = None
            elif line.startswith("fi=") or line.startswith("fe="):
                fi = name_of(line[3:], files)
            elif line.startswith(("cfi=", "cfl=")):
                name_of(line[4:], files)
            elif line.startswith("calls="):
                pending_call = True
            elif line.startswith("summary:") or line.startswith("totals:"):
                totals = max(totals, int(line.split()[1]))
    return self_cost, calls, totals, by_line


def source_line(path, number, cache={}):
    if path not in cache:
        try:
            with open(path) as fh:
                cache[path] = fh.read().splitlines()
        except (IOError, OSError):
            cache[path] = []
    text = cache[path]
    return text[number - 1].strip() if 0 < number <= len(text) else "?"


def inclusive(self_cost, calls):
    inc = collections.Counter(self_cost)
    for (caller, callee), cost in calls.items():
        if caller != callee:
            inc[caller] += cost
    return inc


def breakdown(self_cost, calls):
    cats = collections.OrderedDict()
    for entry in CALL_CATEGORIES + SELF_CATEGORIES:
        cats.setdefault(entry[0], 0)
    cats["other module code"] = 0
    cats["other calls into the interpreter"] = 0
    detail = collections.defaultdict(collections.Counter)
    for fn, cost in self_cost.items():
        if not fn or not MODULE.search(fn):
            continue
        for label, pattern in SELF_CATEGORIES:
            if re.search(pattern, fn):
                break
        else:
            label = "other module code"
        cats[label] += cost
        detail[label][short(fn) + " (self)"] += cost
    for (caller, callee), cost in calls.items():
        if not caller or not MODULE.search(caller) or MODULE.search(callee or ""):
            continue
        for label, pattern, from_pattern in CALL_CATEGORIES:
            if re.search(pattern, callee) and (from_pattern is None or re.search(from_pattern, caller)):
                break
        else:
            label = "other calls into the interpreter"
        cats[label] += cost
        detail[label][short(callee)] += cost
    return cats, detail


def short(fn):
    fn = re.sub(r"\(anonymous namespace\)::", "", fn)
    fn = re.sub(r"\(.*\)( const)?$", "", fn)
    return fn


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("profile")
    ap.add_argument("--top", type=int, default=20)
    ap.add_argument("--rows", type=int, help="value rows of the profiled file, for the cost per row")
    ap.add_argument("--source-root", default="", help="where the module's sources named in the profile are")
    args = ap.parse_args(argv)
    self_cost, calls, totals, by_line = parse(args.profile)
    total = sum(self_cost.values()) or 1
    inc = inclusive(self_cost, calls)
    gc = sum(c for (a, b), c in calls.items() if b and GC.search(b) and not (a and GC.search(a)))

    print("%s: %s instructions collected%s" % (args.profile, format(total, ","), ", %.0f per value row" % (
        float(total) / args.rows) if args.rows else ""))
    print()
    print("Breakdown (disjoint):")
    cats, detail = breakdown(self_cost, calls)
    covered = 0
    for label, cost in sorted(cats.items(), key=lambda kv: -kv[1]):
        if not cost:
            continue
        covered += cost
        print("  %5.1f%%  %s" % (100.0 * cost / total, label))
        for name, c in detail[label].most_common(4):
            print("             %5.1f%%  %s" % (100.0 * c / total, name))
    print("  %5.1f%%  outside the module's calls (the stream's own Python calls: Timer.lap, set(), ...)" % (
        100.0 * (total - covered) / total))
    print("  (of all: %.1f%% in cyclic GC collections, triggered by the allocations)" % (100.0 * gc / total))
    print()
    print("Top functions by self cost:")
    for fn, c in self_cost.most_common(args.top):
        print("  %5.1f%%  %s" % (100.0 * c / total, short(fn)))
    print()
    print("Hottest source lines of the module (self cost; inlined helpers at their own lines):")
    module_lines = [(k, c) for k, c in by_line.items() if k[0] and "kuvo_splitters/meshtal" in k[0]]
    module_lines.sort(key=lambda kv: -kv[1])
    for (path, number), c in module_lines[:args.top]:
        where = path.split("kuvo_splitters/meshtal/")[-1]
        full = path if path.startswith("/") else os.path.join(args.source_root, path)
        print("  %5.1f%%  %s:%d  %s" % (100.0 * c / total, where, number, source_line(full, number)[:90]))
    print()
    print("Top functions by inclusive cost (below the stream's advance):")
    below = [(fn, c) for fn, c in inc.most_common() if c < 0.995 * total]
    for fn, c in below[:args.top]:
        print("  %5.1f%%  %s" % (100.0 * c / total, short(fn)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
