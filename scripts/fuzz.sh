#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang with AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each for a bounded time on a copy of its seed corpus; non-zero when any target
# finds a crash, a property violation, a time-out or runs out of memory.
#
#   FUZZ_SECONDS   seconds per target (default 60)
#   FUZZ_TARGETS   space-separated subset of the targets (default: all)
#
# The committed corpus in fuzz/corpus/<target>/ is never changed; what a run adds stays in
# build-fuzz/run/<target>/corpus, and a crashing input is saved as
# build-fuzz/run/<target>/crash-* (replay it with: build-fuzz/<target> <file>).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

seconds=${FUZZ_SECONDS:-60}
targets=(${FUZZ_TARGETS:-fuzz_stdin_lines fuzz_events fuzz_dc_error_message fuzz_answer_sdp})
build=build-fuzz

cmake -S fuzz -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

failed=()
for target in "${targets[@]}"; do
  run="$build/run/$target"
  rm -rf "$run"
  mkdir -p "$run/corpus"
  cp -R "fuzz/corpus/$target/." "$run/corpus/"
  echo "== $target: ${seconds}s"
  status=0
  UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len=8192 \
      -print_final_stats=1 -artifact_prefix="$run/" "$run/corpus" >"$run/log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/log" | tail -1)
  units=$(find "$run/corpus" -type f | wc -l)
  if [ "$status" != 0 ]; then
    echo "$target FAILED (exit $status) after ${execs:-?} executions; log: $run/log" >&2
    grep -E 'property violated|ERROR: |SUMMARY: |runtime error' "$run/log" | head -20 >&2 || true
    ls "$run"/crash-* "$run"/timeout-* "$run"/oom-* "$run"/leak-* >&2 2>/dev/null || true
    failed+=("$target")
  else
    echo "$target: ${execs:-?} executions, corpus $units inputs, no failure"
  fi
done

if ((${#failed[@]})); then
  echo "fuzzing found failures in: ${failed[*]}" >&2
  exit 1
fi
