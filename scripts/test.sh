#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Tests that need a display
# run under a private Xvfb server, those of a Wayland session in a private mutter.
#
# Under CI=true no test may be reported skipped: the set-up installs everything the tests
# need, so a skip means a broken set-up (app/testsupport/requirements.h fails those tests
# itself; this is the check that also catches a skip made any other way). The only skips
# allowed are those marked "[skip allowed in CI]" by that table.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILLMOTH_BUILD_DIR:-$root/build}
step_start=$SECONDS
step_done() {
  echo "== $1: $((SECONDS - step_start)) s" >&2
  step_start=$SECONDS
}
bash "$root/scripts/setup.sh"
step_done set-up
bash "$root/scripts/build.sh"
step_done build
cd "$build"
jobs=$(nproc)
status=0
rm -f "$build"/ctest-*.junit.xml
# The reports keep the whole output of every test, passed ones too: a test that skipped
# inside a suite which passed is found there.
report_args=(--output-on-failure --test-output-size-passed 16777216 --test-output-size-failed 16777216)
ctest "${report_args[@]}" -j "$jobs" --timeout 600 -LE 'desktop|wayland' --output-junit "$build/ctest-main.junit.xml" || status=$?
step_done "tests without a display"
# The display tests share one X server (and some start a window manager), so they run
# one at a time on a private Xvfb.
if command -v xvfb-run >/dev/null 2>&1; then
  xvfb-run -a -s "-screen 0 1920x1080x24 +extension RECORD" \
    ctest "${report_args[@]}" -j 1 --timeout 600 -L desktop --output-junit "$build/ctest-desktop.junit.xml" || status=$?
else
  echo "xvfb-run is missing: the display tests did not run" >&2
  status=1
fi
step_done "display tests"

# The Wayland tests run one at a time in a GNOME compositor of their own: mutter, headless,
# with Xwayland, on a private session bus and a private runtime folder. mutter starts them
# once its Wayland socket and Xwayland's display answer, with WAYLAND_DISPLAY and DISPLAY
# set, and ends when they end.
# The session's document portal mounts a FUSE file system at the runtime folder's doc/
# and may still hold it, or leave it dead, for a moment after the session ends: such a
# mount is taken down lazily before the folder goes. A folder that still cannot be
# removed is reported; it is no test's failure.
remove_runtime() {
  local dir=$1 mnt
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    while read -r _ mnt _; do
      case $mnt in "$dir"/*) umount -l "$mnt" 2>/dev/null || fusermount3 -u -z "$mnt" 2>/dev/null || true ;; esac
    done </proc/mounts
    rm -rf "$dir" 2>/dev/null && return 0
    sleep 0.5
  done
  echo "could not remove the Wayland session's runtime folder $dir" >&2
}
if command -v mutter >/dev/null 2>&1 && command -v Xwayland >/dev/null 2>&1; then
  runtime=$(mktemp -d)  # 0700, as a session's runtime folder must be
  # Xwayland's socket folder: mutter refuses one that is not world-writable and sticky,
  # and makes it without those bits itself.
  mkdir -p /tmp/.X11-unix
  [ "$(stat -c %a /tmp/.X11-unix)" = 1777 ] || chmod 1777 /tmp/.X11-unix
  XDG_RUNTIME_DIR=$runtime XDG_SESSION_TYPE=wayland dbus-run-session -- \
    mutter --headless --wayland --virtual-monitor 1440x900 --wayland-display="quillmoth-test-$$" -- \
    ctest "${report_args[@]}" -j 1 --timeout 300 -L wayland --output-junit "$build/ctest-wayland.junit.xml" || status=$?
  remove_runtime "$runtime"
else
  echo "mutter or Xwayland is missing: the Wayland tests did not run" >&2
  status=1
fi
step_done "Wayland tests"

# Skipped tests in CTest's JUnit reports. A CTest test may run a whole GoogleTest suite
# (cmake/test_suites.cmake), so the tests are read from its output: each "[  SKIPPED ]"
# line names one, allowed when its own message carries the mark. A skipped CTest test
# whose output names none (a skip made any other way) is named itself.
skipped_tests() {
  awk '
    /<testcase / { name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name); skipped = 0; allowed = 0; named = 0; test_allowed = 0 }
    /<skipped/ { skipped = 1 }
    /^\[ RUN      \] / { test_allowed = 0 }
    /\[skip allowed in CI\]/ { allowed = 1; test_allowed = 1 }
    /^\[  SKIPPED \] [^ ]+ \([0-9]+ ms\)/ { named = 1; if (!test_allowed) { t = $4; print t } }
    /<\/testcase>/ { if (skipped && !named && !allowed) print name; skipped = 0 }
  ' "$@"
}
if [ "${CI:-}" = "true" ]; then
  reports=("$build"/ctest-*.junit.xml)
  if [ ! -e "${reports[0]}" ]; then
    echo "CI=true: CTest wrote no JUnit report, so skipped tests cannot be checked" >&2
    status=1
  else
    skipped=$(skipped_tests "${reports[@]}")
    if [ -n "$skipped" ]; then
      echo "CI=true: these tests were skipped; the set-up provides what they need, so this run fails:" >&2
      echo "$skipped" | sed 's/^/  /' >&2
      status=1
    fi
  fi
fi
exit "$status"
