#!/usr/bin/env bash
# The whole-call benchmark: the helper beside a browser client (headless Chromium with
# getUserMedia), each in a 60 s call and a freeze call, on an idle machine and with every
# core running a busy loop, and one table of the figures with the targets beside them; on
# the direct path, or over the network simulator's links (--net), one table per link.
# Builds a Release tree (build-call-bench) and runs bench/app/varnel_whole_call_bench inside
# a network namespace of its own (scripts/in-netns.sh); the program starts and stops its own
# private PulseAudio server, the test peers and the busy loops, by PID. Takes about 6
# minutes on the direct path. Needs root (the namespace), Chromium and the test peer's node
# modules.
#
#   scripts/bench-call.sh [--build-dir DIR] [program options...]
#
# Program options: --call-s S (60), --onsets N (16), --conditions idle,busy,
# --clients helper,chromium, --busy-loops N (one per core), --processing (Chromium's echo
# cancellation, noise suppression and gain control on the microphone), --as-user (the helper
# runs as a desktop user would: the user nobody with RLIMIT_RTPRIO 0, its audio threads
# real-time through RealtimeKit on a private system bus, scripts/realtime-kit-bus.sh),
# --net LINKS (direct, the default; a profile: clean, wifi, lossy, bursty; a comma-separated
# list; or all: direct and every profile), --seed N (the links' seed, 17).
#
# The benchmark over every link (about 15 minutes, on an idle machine):
#   scripts/bench-call.sh --net all --conditions idle
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# shellcheck source=scripts/bench-args.sh
. "$root/scripts/bench-args.sh"
bench_args bench-call.sh "$root/build-call-bench" "$@"

if [ ! -d "$root/tests/remote/node_modules/playwright-core" ]; then
  (cd "$root/tests/remote" && npm install --no-audit --no-fund --loglevel=error)
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVARNEL_BUILD_TESTS=OFF -DVARNEL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target varnel-live varnel_whole_call_bench

echo "load: $(uptime)"
status=0
VARNEL_SOURCE_DIR="$root" VARNEL_BINARY_DIR="$build" \
  "$root/scripts/in-netns.sh" "$build/bench/app/varnel_whole_call_bench" "${args[@]}" || status=$?
echo "load: $(uptime)"
exit $status
