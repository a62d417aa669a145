#!/usr/bin/env bash
# The front-end check: install the locked npm packages, rebuild dist/, make sure the
# committed dist/ is the build of these sources, and run the browser tests against dist/.
# Screenshots land in web/artifacts/.
#
#   ci.sh                 all of it (what a developer runs)
#   ci.sh install         npm ci, when the lock file changed since the last install
#   ci.sh dist            the build, compared with the committed dist/
#   ci.sh test FILE...    the browser tests of these files (tests/*.test.mjs)
#
# CTest runs the parts as separate tests (app/cmake/web_tests.cmake): the install once
# before the others, then the build check and one test per browser-test file side by side.
set -euo pipefail
web="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
top="$(cd "$web/.." && pwd)"
cd "$web"

if ! command -v npm >/dev/null 2>&1; then echo "npm is missing: run scripts/setup.sh" >&2; exit 1; fi

install() {
  # npm ci only when the lock file changed since the last install (saves a minute per run).
  local stamp=node_modules/.quillmoth-lock.sha256 want
  want="$(sha256sum package-lock.json | cut -d' ' -f1)"
  if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
    npm ci --no-audit --no-fund
    echo "$want" > "$stamp"
  fi
  # The font slices' rules (src/fonts.css, not committed) that the build and the
  # interface-font test read.
  node scripts/fonts.mjs
}

# Builds into a scratch folder and compares with the committed dist/: dist/ itself is never
# rewritten here, so a C++ build running at the same time always sees a whole front end.
dist() {
  out="$(mktemp -d)"
  trap 'rm -rf "$out"' EXIT
  QM_OUT_DIR="$out" npm run build
  if ! diff -r "$out" "$top/dist" >/dev/null; then
    echo "dist/ is not the build of these sources; run 'npm run build' in web/ and commit dist/:" >&2
    diff -rq "$out" "$top/dist" >&2 || true
    exit 1
  fi
}

# Every test file starts its own Chromium; two files at a time keep two cores busy.
browser_tests() {
  if [ ! -x "${CHROMIUM:-/usr/bin/chromium}" ]; then echo "chromium is missing: run scripts/setup.sh" >&2; exit 1; fi
  node --test --test-timeout=240000 --test-concurrency=2 "$@"
}

case "${1:-all}" in
  install) install ;;
  dist) dist ;;
  test)
    shift
    [ $# -gt 0 ] || { echo "ci.sh test: name the test files" >&2; exit 2; }
    browser_tests "$@" ;;
  all) install; dist; browser_tests tests/ ;;
  *) echo "usage: ci.sh [install | dist | test FILE...]" >&2; exit 2 ;;
esac
