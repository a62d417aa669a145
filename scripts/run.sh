#!/usr/bin/env bash
# Installs what is missing, builds, and starts the desktop application.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILLMOTH_BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
exec "$build/app/quillmoth_ai" "$@"
