#!/usr/bin/env bash
# Profiles list(read(f)) with values stored, under Python 2.7 and Python 3.
#
#   bash bench/profile.sh            (ROWS=200000 PERF_ROWS=2000000 OUT=build/profile)
#   READ_ARGS="readvalues=False" bash bench/profile.sh     other arguments of read()
#
# The module is built again, with -g beside the usual flags, in a copy of the
# tree under $OUT (the worktree's own build is left alone). Then, per
# interpreter:
#   - callgrind on a file of $ROWS value rows, collecting only inside the
#     stream's advance (stream_iternext), summarised by bench/profile_summary.py
#     (instruction counts: exact and repeatable, blind to cache misses);
#   - perf with hardware cycles when `perf stat -e instructions true` works,
#     else perf's cpu-clock sampling, on $PERF_ROWS rows (time shares, whole
#     process; reading dominates at that size).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
ROWS=${ROWS:-200000}
PERF_ROWS=${PERF_ROWS:-2000000}
OUT=${OUT:-$ROOT/build/profile}
PYTHON2=${PYTHON2:-$(pyenv prefix 2.7.18 2>/dev/null)/bin/python2.7}
PYTHON3=${PYTHON3:-/usr/bin/python3}
mkdir -p "$OUT"

tree=$OUT/tree
rm -rf "$tree"
mkdir -p "$tree/tests/support"
cp -r setup.py kuvo_splitters kuvo_utils "$tree/"
cp -r tests/support/placeholder "$tree/tests/support/"
find "$tree" -name '*.so' -delete
for py in "$PYTHON2" "$PYTHON3"; do
  (cd "$tree" && MESHTAL_EXTRA_CFLAGS=-g "$py" setup.py -q build_ext --inplace >/dev/null)
done

f=$OUT/meshtal-$ROWS.txt
[ -f "$f" ] || "$PYTHON3" bench/generate.py --rows "$ROWS" "$f"
big=$OUT/meshtal-$PERF_ROWS.txt
[ -f "$big" ] || "$PYTHON3" bench/generate.py --rows "$PERF_ROWS" "$big"

driver=$OUT/driver.py
cat > "$driver" <<EOF
import sys
sys.path.insert(0, "$tree")
try:
    import numpy
except ImportError:
    sys.path.insert(0, "$tree/tests/support/placeholder")
from kuvo_splitters.meshtal import meshtal
records = list(meshtal.read(sys.argv[1], ${READ_ARGS:-}))
sys.stdout.write("%d records\n" % len(records))
sys.stdout.flush()
import os
os._exit(0)  # the records are not freed: perf sees no teardown
EOF

if perf stat -e instructions true 2>&1 | grep -q "not supported"; then
  event=cpu-clock
else
  event=cycles
fi

for tag in py2 py3; do
  py=$PYTHON2
  [ $tag = py3 ] && py=$PYTHON3
  out=$OUT/callgrind.$tag
  valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect='*stream_iternext*' \
    "$py" "$driver" "$f" 2>"$OUT/valgrind.$tag.log"
  callgrind_annotate --inclusive=yes "$out" >"$OUT/inclusive.$tag.txt"
  callgrind_annotate "$out" >"$OUT/exclusive.$tag.txt"
  echo "=== $tag: callgrind, $ROWS rows"
  rows=$("$PYTHON3" -c "import json, sys; print(json.load(open(sys.argv[1]))['rows'])" "$f.json")
  "$PYTHON3" bench/profile_summary.py --rows "$rows" --source-root "$OUT" "$out"
  echo
  perf record -q -e $event -F 2000 -o "$OUT/perf.$tag.data" -- "$py" "$driver" "$big" >/dev/null 2>"$OUT/perf.$tag.log"
  echo "=== $tag: perf $event, $PERF_ROWS rows, whole process, top symbols by self time"
  perf report -i "$OUT/perf.$tag.data" --stdio --no-children --sort symbol 2>/dev/null \
    | grep -v '^#' | grep -v '^$' | head -25 || true
  echo
done
