#!/usr/bin/env bash
# Installs everything varnel-live needs to build, run and be tested on Debian 12, as root.
# Safe to run again: apt and npm skip what is already there.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

# libunwind-dev is named although libgstreamer1.0-dev brings it: gstreamer-1.0.pc needs its
# libunwind.pc, and installing libc++-dev replaces it (see the libc++ build below).
build_pkgs=(g++ cmake make pkg-config libopus-dev libgstreamer1.0-dev libunwind-dev
  libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev libcubeb-dev
  nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev libssl-dev libsystemd-dev)
run_pkgs=(gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-nice libopus0 libcubeb0 libsystemd0)
# The second toolchain: clang with LLVM's libc++, as on macOS (scripts/test.sh builds the
# product and its unit tests with it, GoogleTest from Debian's sources in googletest).
libcxx_pkgs=(clang libc++1-14 libc++abi-dev googletest)
# Real-time priority as a normal user: RealtimeKit on a private system bus (dbus-daemon),
# which asks polkit; setpriv runs the helper as another user.
rt_test_pkgs=(rtkit dbus-daemon polkitd util-linux)
# pion (Go, built offline from Debian's sources) is the second WebRTC stack the tests use as
# the remote service, next to Chromium.
test_pkgs=(pulseaudio pulseaudio-utils sox chromium iproute2 procps clang libclang-rt-14-dev
  golang-go golang-github-pion-webrtc.v3-dev)

missing=()
for p in "${build_pkgs[@]}" "${run_pkgs[@]}" "${test_pkgs[@]}" "${libcxx_pkgs[@]}" "${rt_test_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js with npm drives the test peer; a machine may already carry a newer Node.js
# (whose npm is built in and conflicts with Debian's npm package), so only add it when absent.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt_opts=(-o DPkg::Lock::Timeout=900 -o Acquire::Retries=3)
  apt-get "${apt_opts[@]}" update -q
  apt-get "${apt_opts[@]}" install -y -q --no-install-recommends "${missing[@]}"
fi

# libc++'s headers for the libc++ build. Debian's libc++-14-dev cannot be installed beside
# GStreamer's development files: it needs libunwind-14-dev, which takes libunwind-dev's place,
# and without libunwind.pc pkg-config refuses gstreamer-1.0. Its files are unpacked into
# .deps/ instead (only the headers and the linker script are used; the shared libraries are
# libc++1-14's and libc++abi's, installed above).
libcxx_root="$here/.deps/libc++-14"
if [ ! -f "$libcxx_root/usr/lib/llvm-14/include/c++/v1/version" ]; then
  download=$(mktemp -d)
  get_libcxx() { (cd "$download" && apt-get -q -o APT::Sandbox::User=root download libc++-14-dev >/dev/null); }
  get_libcxx || { apt-get -o DPkg::Lock::Timeout=900 -o Acquire::Retries=3 update -q && get_libcxx; }
  mkdir -p "$libcxx_root"
  dpkg-deb -x "$download"/libc++-14-dev_*.deb "$libcxx_root"
  rm -rf "$download"
fi

# The test peer (headless Chromium driven by playwright-core) lives in tests/remote.
if [ -f "$here/tests/remote/package.json" ] && [ ! -d "$here/tests/remote/node_modules/playwright-core" ]; then
  (cd "$here/tests/remote" && npm install --no-audit --no-fund --loglevel=error)
fi
