#!/usr/bin/env bash
# Configures and builds everything into build/ (or $QUILLMOTH_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILLMOTH_BUILD_DIR:-$root/build}
# CI keeps line tables only (cmake/build_speed.cmake): its build serves the tests alone.
ci_args=()
[ "${CI:-}" = "true" ] && ci_args+=(-DQUILLMOTH_LINE_TABLES_ONLY=ON)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${QUILLMOTH_BUILD_TYPE:-RelWithDebInfo} "${ci_args[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"
