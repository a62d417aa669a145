#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Tests that need a display
# run under a private Xvfb server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILLMOTH_BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
cd "$build"
jobs=$(nproc)
if command -v xvfb-run >/dev/null 2>&1; then
  xvfb-run -a -s "-screen 0 1920x1080x24" ctest --output-on-failure -j "$jobs" --timeout 600
else
  ctest --output-on-failure -j "$jobs" --timeout 600 -LE desktop
fi
