#!/usr/bin/env bash
# The time to connect over a simulated network, phase by phase: the helper beside a browser
# client (headless Chromium offering as the helper does), each connecting to the test peer
# through the same UdpRelay with the same seed, one seed after another; per call where the time
# from the answer went (read off the wire, and as each client reports it), then the median and
# range of each phase. Builds a Release tree (build-call-bench) and runs
# bench/app/varnel_connect_bench inside a network namespace of its own (scripts/in-netns.sh).
# Needs root (the namespace), Chromium and the test peer's node modules.
#
#   scripts/bench-connect.sh [--build-dir DIR] [program options...]
#
# Program options: --net clean|wifi|lossy|bursty (lossy), --seeds A-B (1-10),
# --clients helper,chromium, --service chromium|pion (pion needs a tree built with tests),
# --one-way (the helper's second address is heard but never heard back), --trace (every
# handshake packet of each call, with its fate).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# shellcheck source=scripts/bench-args.sh
. "$root/scripts/bench-args.sh"
bench_args bench-connect.sh "$root/build-call-bench" "$@"

if [ ! -d "$root/tests/remote/node_modules/playwright-core" ]; then
  (cd "$root/tests/remote" && npm install --no-audit --no-fund --loglevel=error)
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVARNEL_BUILD_TESTS=OFF -DVARNEL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target varnel-live varnel_connect_bench

echo "load: $(uptime)"
status=0
VARNEL_SOURCE_DIR="$root" VARNEL_BINARY_DIR="$build" \
  "$root/scripts/in-netns.sh" "$build/bench/app/varnel_connect_bench" "${args[@]}" || status=$?
echo "load: $(uptime)"
exit $status
