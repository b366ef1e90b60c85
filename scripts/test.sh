#!/usr/bin/env bash
# Installs what is missing, builds varnel-live and runs every test; non-zero on any failure.
#   build/       the normal build: unit tests in parallel, then the tests that use real
#                components (sound server, browser, the binary itself) one at a time
#   build-libcxx/ clang and libc++: the product and the unit tests
#   build-asan/, build-tsan/, fuzz: see the sanitizer section at the end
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

# The second toolchain, the macOS build's: clang with LLVM's libc++ (Debian's 14, unpacked by
# setup.sh) and GoogleTest built from its sources with it; the product and its unit tests.
cmake -S . -B build-libcxx -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=cmake/clang-libcxx.cmake \
  -DVARNEL_LIBCXX_ROOT="$root/.deps/libc++-14" -DVARNEL_GTEST_SOURCE=/usr/src/googletest \
  -DVARNEL_BUILD_BENCH=OFF >/dev/null
cmake --build build-libcxx -j"$jobs" --target varnel-live varnel_unit_tests
ctest --test-dir build-libcxx --output-on-failure -j"$jobs" -L unit

# Sanitizers and fuzzing (VARNEL_SKIP_SANITIZERS=1 skips them):
#   build-asan/  every test again under AddressSanitizer, LeakSanitizer and
#                UndefinedBehaviorSanitizer. Full stacks on malloc, so that the LeakSanitizer
#                suppressions (third-party library constructors only) can match.
#   build-tsan/  everything built under ThreadSanitizer; the tests labelled tsan run: audio
#                pipes, device backend (fake layer and a private sound server), session loop,
#                the process itself. GLib's own calls are left out (tsan.supp: it is not
#                instrumented, so its synchronisation is invisible).
#   fuzz         scripts/fuzz.sh, FUZZ_SECONDS (default 45) per target.
if [ "${VARNEL_SKIP_SANITIZERS:-0}" != 1 ]; then
  build build-asan -DVARNEL_SANITIZE=address,undefined -DVARNEL_BUILD_BENCH=OFF
  asan_env=(ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0
    LSAN_OPTIONS=suppressions="$root/scripts/sanitizers/lsan.supp":print_suppressions=0
    UBSAN_OPTIONS=print_stacktrace=1)
  env "${asan_env[@]}" ctest --test-dir build-asan --output-on-failure -j"$jobs" -L unit
  env "${asan_env[@]}" ctest --test-dir build-asan --output-on-failure -LE unit

  build build-tsan -DVARNEL_SANITIZE=thread -DVARNEL_BUILD_BENCH=OFF
  tsan_env=(TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions="$root/scripts/sanitizers/tsan.supp")
  env "${tsan_env[@]}" ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L '^tsan$' -L '^unit$'
  env "${tsan_env[@]}" ctest --test-dir build-tsan --output-on-failure -L '^tsan$' -LE '^unit$'

  FUZZ_SECONDS="${FUZZ_SECONDS:-45}" bash scripts/fuzz.sh
fi
echo "all tests passed"
