#!/usr/bin/env bash
# The helper's main job, shown live: installs what is missing, builds, and runs one voice
# session against a local stand-in for the voice service, inside a private network
# namespace (no traffic leaves the machine). Ctrl-C ends the session.
#   bash scripts/demo.sh [--seconds N]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target varnel-live
exec scripts/in-netns.sh node scripts/demo.mjs "$@"
