#!/usr/bin/env bash
# The whole front-end check: install the locked npm packages, rebuild dist/, make sure the
# committed dist/ is the build of the committed sources, and run the browser tests.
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

npm run build

# A stale committed build would ship something other than these sources.
if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  if [ -n "$(git -C "$top" status --porcelain -- dist)" ]; then
    echo "dist/ differs from the committed build; commit the rebuilt dist/:" >&2
    git -C "$top" status --short -- dist >&2
    [ "${QUILLMOTH_ALLOW_DIRTY_DIST:-0}" = "1" ] || exit 1
  fi
fi

node --test --test-timeout=240000 --test-concurrency=2 tests/
