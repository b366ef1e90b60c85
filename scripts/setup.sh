#!/usr/bin/env bash
# Installs everything varnel-live needs to build, run and be tested on Debian 12, as root.
# Safe to run again: apt and npm skip what is already there.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

build_pkgs=(g++ cmake make pkg-config libopus-dev libgstreamer1.0-dev
  libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev libcubeb-dev
  nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev libssl-dev)
run_pkgs=(gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-nice libopus0 libcubeb0)
# pion (Go, built offline from Debian's sources) is the second WebRTC stack the tests use as
# the remote service, next to Chromium.
test_pkgs=(pulseaudio pulseaudio-utils sox chromium iproute2 procps clang libclang-rt-14-dev
  golang-go golang-github-pion-webrtc.v3-dev)

missing=()
for p in "${build_pkgs[@]}" "${run_pkgs[@]}" "${test_pkgs[@]}"; do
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

# The test peer (headless Chromium driven by playwright-core) lives in tests/remote.
if [ -f "$here/tests/remote/package.json" ] && [ ! -d "$here/tests/remote/node_modules/playwright-core" ]; then
  (cd "$here/tests/remote" && npm install --no-audit --no-fund --loglevel=error)
fi
