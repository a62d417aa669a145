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
status=0
ctest --output-on-failure -j "$jobs" --timeout 600 -LE desktop || status=$?
# The display tests share one X server (and some start a window manager), so they run
# one at a time on a private Xvfb.
if command -v xvfb-run >/dev/null 2>&1; then
  # A display test that fails is run once more: they drive a real window manager under a
  # loaded machine, and a second failure still fails the run.
  xvfb-run -a -s "-screen 0 1920x1080x24 +extension RECORD" ctest --output-on-failure -j 1 --timeout 600 --repeat until-pass:2 -L desktop || status=$?
else
  echo "xvfb-run is missing: the display tests did not run" >&2
  status=1
fi
exit "$status"
