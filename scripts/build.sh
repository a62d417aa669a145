#!/usr/bin/env bash
# Configures and builds everything into build/ (or $QUILLMOTH_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILLMOTH_BUILD_DIR:-$root/build}
# CI builds once and serves only the tests (cmake/build_speed.cmake): line tables only,
# unity batches and -O1 for the libraries, and no benchmarks (no test runs them).
ci_args=()
[ "${CI:-}" = "true" ] && ci_args+=(-DQUILLMOTH_LINE_TABLES_ONLY=ON -DQUILLMOTH_UNITY=ON -DQUILLMOTH_OPT_LEVEL=-O1
  -DQUILLMOTH_BENCHMARKS=OFF)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${QUILLMOTH_BUILD_TYPE:-RelWithDebInfo} "${ci_args[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"
