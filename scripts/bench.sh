#!/usr/bin/env bash
# Builds a Release tree in build-bench (tests off) and runs every benchmark program found
# under build-bench/bench. Extra arguments are passed to each program (e.g.
# --benchmark_repetitions=5). The peer's programs (bench/peer: the offer, a call against the
# test peer) run inside a network namespace of their own (scripts/in-netns.sh), so they need
# root and are skipped otherwise. The whole-session benchmark (bench/app) needs a network
# namespace and a private sound server: it runs last, through scripts/bench-session.sh
# --quick on the same tree, when we are root, and is skipped otherwise.
# Exits non-zero if the build or any benchmark fails.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVARNEL_BUILD_TESTS=OFF -DVARNEL_BUILD_BENCH=ON
# Build everything that builds (-k): one broken module should not hide the others' figures.
build_status=0
cmake --build "$build" -j2 -- -k || build_status=$?

status=0
mapfile -t programs < <(find "$build/bench" -type f -executable -not -path '*/CMakeFiles/*' -not -path "$build/bench/app/*" | sort)
if [[ ${#programs[@]} -eq 0 ]]; then
  echo "bench.sh: no benchmark programs under $build/bench" >&2
  exit 1
fi
for program in "${programs[@]}"; do
  echo "== ${program#"$build"/}"
  if [[ $program == "$build/bench/peer/"* ]]; then
    if [[ $(id -u) -eq 0 ]]; then
      "$root/scripts/in-netns.sh" "$program" "$@" || status=$?
    else
      echo "skipped: needs root (network namespace)"
    fi
  else
    "$program" "$@" || status=$?
  fi
done

echo "== whole session (scripts/bench-session.sh --quick)"
if [[ $(id -u) -eq 0 ]]; then
  "$root/scripts/bench-session.sh" --quick --build-dir "$build" || status=$?
else
  echo "skipped: needs root (network namespace); run scripts/bench-session.sh as root"
fi

if [[ $build_status -ne 0 ]]; then
  echo "bench.sh: some targets failed to build (status $build_status)" >&2
  status=$build_status
fi
exit $status
