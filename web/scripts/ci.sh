#!/usr/bin/env bash
# The whole front-end check: install the locked npm packages, rebuild dist/, make sure the
# committed dist/ is the build of these sources, and run the browser tests against dist/.
# Screenshots land in web/artifacts/.
set -euo pipefail
web="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
top="$(cd "$web/.." && pwd)"
cd "$web"

if ! command -v npm >/dev/null 2>&1; then echo "npm is missing: run scripts/setup.sh" >&2; exit 1; fi
if [ ! -x "${CHROMIUM:-/usr/bin/chromium}" ]; then echo "chromium is missing: run scripts/setup.sh" >&2; exit 1; fi

# npm ci only when the lock file changed since the last install (saves a minute per run).
stamp=node_modules/.quillmoth-lock.sha256
want="$(sha256sum package-lock.json | cut -d' ' -f1)"
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  npm ci --no-audit --no-fund
  echo "$want" > "$stamp"
fi

# Build into a scratch folder and compare with the committed dist/: dist/ itself is never
# rewritten here, so a C++ build running at the same time always sees a whole front end.
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
QM_OUT_DIR="$out" npm run build
if ! diff -r "$out" "$top/dist" >/dev/null; then
  echo "dist/ is not the build of these sources; run 'npm run build' in web/ and commit dist/:" >&2
  diff -rq "$out" "$top/dist" >&2 || true
  exit 1
fi

node --test --test-timeout=240000 --test-concurrency=2 tests/
