#!/usr/bin/env bash
# Installs what is missing, builds varnel-live and runs every test; non-zero on any failure.
#   build/       the normal build: unit tests in parallel, then the tests that use real
#                components (sound server, browser, the binary itself) one at a time
#   build-asan/  the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/setup.sh

jobs=$(nproc)
build() {  # build <dir> [cmake args...]
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

build build -DVARNEL_BUILD_BENCH=ON
ctest --test-dir build --output-on-failure -j"$jobs" -L unit
ctest --test-dir build --output-on-failure -LE unit

if [ "${VARNEL_SKIP_SANITIZERS:-0}" != 1 ]; then
  build build-asan -DVARNEL_SANITIZE=address,undefined -DVARNEL_BUILD_BENCH=OFF
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" -L unit
fi
echo "all tests passed"
