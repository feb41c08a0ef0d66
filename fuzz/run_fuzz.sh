#!/usr/bin/env bash
# Runs every libFuzzer target of build-fuzz/ for FUZZ_SECONDS each, after its
# committed regression inputs, then the differential mutation fuzzer under
# both interpreters for the same time. Fails on the first crash, sanitizer
# report, timeout or disagreement. Usage (from the Makefile):
#   fuzz/run_fuzz.sh BUILD_DIR SECONDS PYTHON2 PYTHON3 TARGET...
set -u
build=$1; seconds=$2; py2=$3; py3=$4; shift 4
here=$(cd "$(dirname "$0")" && pwd)
status=0
summary=()
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for target in "$@"; do
  seeds=$here/seeds/${target#fuzz_}
  seeds=${seeds%_py2}; seeds=${seeds%_py3}
  regress=$here/regressions/${target#fuzz_}
  corpus=$build/corpus/$target
  mkdir -p "$corpus" "$build/artifacts/$target"
  if [ -d "$regress" ] && [ -n "$(ls -A "$regress")" ]; then
    echo "== $target: regression inputs"
    if ! "$build/$target" "$regress"/* >"$build/$target.regress.log" 2>&1; then
      echo "FAIL: $target crashes on a regression input (see $build/$target.regress.log)"; status=1; continue
    fi
  fi
  echo "== $target: ${seconds}s from $(ls "$seeds" | wc -l) seeds"
  "$build/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -max_len=8192 \
      -artifact_prefix="$build/artifacts/$target/" -print_final_stats=1 "$corpus" "$seeds" \
      >"$build/$target.log" 2>&1
  rc=$?
  line=$(grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE)' "$build/$target.log" | tail -1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$target.log")
  cov=$(echo "$line" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
  ft=$(echo "$line" | sed -n 's/.*ft: \([0-9]*\).*/\1/p')
  summary+=("$target: ${runs:-?} executions, cov ${cov:-?} edges, ft ${ft:-?} features, corpus $(ls "$corpus" | wc -l) inputs, exit $rc")
  if [ $rc -ne 0 ]; then
    echo "FAIL: $target exited $rc; last lines of $build/$target.log:"; tail -30 "$build/$target.log"
    ls "$build/artifacts/$target/"
    status=1
  fi
done
for py in "$py3" "$py2"; do
  echo "== mutation fuzzer under $py: ${seconds}s"
  if ! "$py" "$here/mutate.py" --seconds "$seconds" --count 100000000 --seed "$RANDOM" --save "$build/mutants"; then
    echo "FAIL: mutants disagree (saved under $build/mutants)"; status=1
  fi
done
echo "== summary"
printf '%s\n' "${summary[@]}"
exit $status
