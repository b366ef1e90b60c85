#!/usr/bin/env bash
# Whole-session benchmark with the real stack: builds a Release tree and runs
# bench/app/varnel_session_bench inside a network namespace of its own (scripts/in-netns.sh)
# with a private PulseAudio server (scripts/pulse-server.sh), stopped by its PID at the end.
# Needs root (the namespace), Chromium and the test peer's node modules.
#
#   scripts/bench-session.sh [--quick] [--build-dir DIR] [program options...]
#
# --quick: 5 offers, a 10 s call and a 30 s backlog run instead of 10, 30 s and 5 minutes.
# --build-dir: the build tree to use (default build-session-bench; scripts/bench.sh passes its own).
# Other options go to the program (--offers N, --cold N, --call-s S, --backlog-s S, --interval-s S).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
inside_marker=--varnel-session-bench-inside

# Second stage, inside the namespace: the sound server, the program, the server's end.
if [ "${1-}" = "$inside_marker" ]; then
  build=$2
  shift 2
  pulse_dir=$(mktemp -d /tmp/varnel-session-bench-pulse-XXXXXX)
  cleanup() {
    bash "$root/scripts/pulse-server.sh" stop "$pulse_dir" || true
    rm -rf "$pulse_dir"
  }
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  bash "$root/scripts/pulse-server.sh" start "$pulse_dir" >/dev/null
  set -a
  # shellcheck disable=SC1091
  . "$pulse_dir/env"
  set +a
  echo "load: $(uptime)"
  status=0
  VARNEL_SOURCE_DIR="$root" VARNEL_BINARY_DIR="$build" "$build/bench/app/varnel_session_bench" "$@" || status=$?
  echo "load: $(uptime)"
  exit $status
fi

# shellcheck source=scripts/bench-args.sh
. "$root/scripts/bench-args.sh"
bench_args bench-session.sh "$root/build-session-bench" "$@"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVARNEL_BUILD_TESTS=OFF -DVARNEL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target varnel-live varnel_session_bench

"$root/scripts/in-netns.sh" bash "$root/scripts/bench-session.sh" "$inside_marker" "$build" "${args[@]}"
