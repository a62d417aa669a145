#!/usr/bin/env bash
# The move of the cache directory's task store at grown Codex histories: for each history,
# a store filled by the usage-history repair (tallyfix, the same rows the app collects),
# then cache_move_bench on it (the move beside cp + sync, the store in use meanwhile).
# Not a test: run by hand, e.g.
#   bench/cache_move_bench.sh build-rel /tmp/move_bench/h3000 /tmp/move_bench/h30000
# Each CODEX_HOME holds sessions/ (bench/make_codex_corpus.py SRC, then
# grow_codex_history.py SRC CODEX_HOME/sessions N). The stores are kept beside each
# history (store/quillmoth-ai/tasks.sqlite) and made again only when missing.
#   ROUNDS: rounds per store (default 3)
set -euo pipefail
build="$(realpath "${1:?build folder}")"
shift
bench="$build/bench/cache_move_bench"
tallyfix="$build/app/tallyfix"
[ -x "$bench" ] || { echo "no $bench (configure with -DQUILLMOTH_BENCHMARKS=ON)" >&2; exit 2; }
[ -x "$tallyfix" ] || { echo "no $tallyfix" >&2; exit 2; }
for home in "$@"; do
  home="$(realpath "$home")"
  store="$home/store/quillmoth-ai/tasks.sqlite"
  if [ ! -f "$store" ]; then
    mkdir -p "$home/store"
    echo "filling $store from $(find "$home/sessions" -name '*.jsonl' | wc -l) rollout files"
    CODEX_HOME="$home" XDG_CONFIG_HOME="$home/store" "$tallyfix" >/dev/null 2>"$home/tallyfix.err" ||
      { cat "$home/tallyfix.err" >&2; exit 1; }
  fi
  "$bench" "$store" "${ROUNDS:-3}"
done
