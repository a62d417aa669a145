#!/usr/bin/env bash
# The installed app at a heavy Codex history, beside ccusage's native scan of the same
# files in the same run: the first collection after a start (until the store holds every
# record the repair finds in the history, and until the app's processor goes quiet), a
# second start with nothing changed, the processor time and wake-ups of the app with its
# web processes at rest, and the app process's PSS. The rounds alternate the app and
# ccusage so that a busy machine weighs on both alike; load averages come with each round.
# Not a test: run by hand, e.g.
#   bench/app_history_bench.sh build-rel/app/quillmoth_ai /work/data/usage_bench/h30000 [rounds]
# CODEX_HOME holds sessions/ (grow one with grow_codex_history.py SRC CODEX_HOME/sessions N;
# without real sessions at hand, bench/make_codex_corpus.py SRC makes 60 of their shape).
#   QUILLMOTH_TALLYFIX: the tallyfix program (default: tallyfix beside the app)
#   QUILLMOTH_CCUSAGE: ccusage's native program (default: the copy pinned in tests/peers)
#   REST_SECONDS: how long the app at rest is measured (default 60)
#   QUILLMOTH_APP_BASELINE: another app (say, of an earlier commit) timed beside it, each
#     round, with its own tallyfix-free store
#   QUILLMOTH_LOOP_PROBE: the main-loop probe (default: main_loop_probe.so of the build's
#     bench folder, when there is one), preloaded into the first start of each round: the
#     main thread's late ticks during the first collection, counted over 20 and 50 ms
#     (QM_LOOP_PROBE_SOURCES=1 in the environment: also which source's dispatch made a turn
#     late, in ${TMPDIR:-/tmp}/quillmoth-loop-round<n>.txt)
#   SMAPS_DUMP: a file name prefix; the app process's memory map at rest is copied to
#     <prefix>-<round>-<n>.smaps (n: 1 for the app, 2 for the baseline)
# It starts its own Xvfb through xvfb-run when no display is set, with openbox and a D-Bus
# session of its own.
set -euo pipefail

app="$(realpath "${1:-$(dirname "$0")/../build/app/quillmoth_ai}")"
codex_home="$(realpath "${2:?CODEX_HOME}")"
rounds="${3:-2}"
rest="${REST_SECONDS:-60}"
tallyfix="${QUILLMOTH_TALLYFIX:-$(dirname "$app")/tallyfix}"
probe="${QUILLMOTH_LOOP_PROBE:-$(dirname "$app")/../bench/main_loop_probe.so}"
[ -f "$probe" ] && probe="$(realpath "$probe")" || probe=""
ccusage="${QUILLMOTH_CCUSAGE:-$(dirname "$0")/../tests/peers/node_modules/@ccusage/ccusage-linux-x64/bin/ccusage}"
[ -x "$app" ] || { echo "no app program at $app" >&2; exit 2; }
[ -x "$tallyfix" ] || { echo "no tallyfix program at $tallyfix (QUILLMOTH_TALLYFIX)" >&2; exit 2; }
[ -x "$ccusage" ] || { echo "no ccusage native program at $ccusage (QUILLMOTH_CCUSAGE)" >&2; exit 2; }
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24 +extension RECORD" "$0" "$app" "$codex_home" "$rounds"
fi
if [ -z "${QM_BENCH_BUS:-}" ]; then
  QM_BENCH_BUS=1 exec dbus-run-session -- "$0" "$app" "$codex_home" "$rounds"
fi
bench_name=history bench_tools="openbox python3 bc"
source "$(dirname "$0")/bench_display.sh"
source "$(dirname "$0")/process_figures.sh"
export CODEX_HOME="$codex_home"
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)

load() { cut -d' ' -f1-3 /proc/loadavg; }
cpu_of() {  # processor seconds of the given processes (user + system)
  local t=0 p
  for p in "$@"; do
    [ -r /proc/"$p"/stat ] && t=$((t + $(awk '{print $14 + $15}' /proc/"$p"/stat)))
  done
  echo "scale=3; $t / $(getconf CLK_TCK)" | bc -l
}
snapshot_switches() {  # "<tid> <context switches>" for every thread of the given processes
  local p s
  for p in "$@"; do
    for s in /proc/"$p"/task/*/status; do
      awk -v t="${s%/status}" '/ctxt_switches/ {n += $2} END {sub(/.*\//, "", t); print t, n + 0}' "$s" 2>/dev/null || true
    done
  done
}
switches_between() {  # the switches from snapshot $1 to snapshot $2, threads new in $2 counted whole
  awk 'NR == FNR {before[$1] = $2; next} {n += $2 - ($1 in before ? before[$1] : 0)} END {print n + 0}' "$1" "$2"
}
pss_of() { awk '/^Pss:/ {printf "%.1f", $2 / 1024}' /proc/"$1"/smaps_rollup; }

# The records the history holds: what the repair stores from it.
repair_config="$work/repair-config"
mkdir -p "$repair_config"
XDG_CONFIG_HOME="$repair_config" "$tallyfix" >/dev/null 2>"$work/tallyfix.err" || { cat "$work/tallyfix.err" >&2; exit 1; }
expected=$(python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("select count(*) from usage_records").fetchone()[0])' \
  "$repair_config/quillmoth-ai/tasks.sqlite")
echo "history: $codex_home, $(find "$codex_home" -name 'rollout-*' | wc -l) rollout files, $expected records"

# Waits for the app's first collection: prints "<s until every record is stored> <s until
# the processor went quiet> <app processor s by then>". Quiet: under a fifth of a core for 2 s.
# The store is looked at every 20 ms, the processor every 100 ms (its clock ticks are 10 ms).
# The watcher is started and ready before the app (start_app waits for it), so that neither
# its own start nor a coarse look adds to a short collection.
watch_collection() {  # ready_file app_pid_file t0_file config expected
  python3 - "$@" <<'PY'
import os, sqlite3, sys, time
ready, pid_file, t0_file, config, expected = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
open(ready, "w").close()
while not os.path.exists(t0_file): time.sleep(0.001)
time.sleep(0.001)
pid, t0 = int(open(pid_file).read()), float(open(t0_file).read())
db = os.path.join(config, "quillmoth-ai", "tasks.sqlite")
tck = os.sysconf("SC_CLK_TCK")
def cpu():
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / tck
stored_at, last_busy, quiet = None, None, 0.0
prev_t, prev = time.time(), cpu()
c = prev
while time.time() - t0 < 600:
    time.sleep(0.02)
    now = time.time()
    if stored_at is None and expected >= 0 and os.path.exists(db):
        try:
            n = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=0.01).execute("select count(*) from usage_records").fetchone()[0]
            if n >= expected: stored_at = now
        except sqlite3.Error: pass
    if now - prev_t >= 0.1:
        c = cpu()
        if c - prev > 0.2 * (now - prev_t): last_busy, quiet = now, 0.0
        else: quiet += now - prev_t
        prev, prev_t = c, now
    if (stored_at is not None or expected < 0) and last_busy is not None and quiet >= 2.0: break
print("%.2f %.2f %.2f" % ((stored_at or now) - t0, (last_busy or now) - t0, c))
PY
}

start_app() {  # config [probe output]; sets app_pid and t0
  t0=$(date +%s.%N)
  if [ -n "${2:-}" ] && [ -n "$probe" ]; then
    LD_PRELOAD="$probe" QM_LOOP_PROBE_OUT="$2" QM_LOOP_PROBE_SECONDS=600 XDG_CONFIG_HOME="$1" "$app" >"$work/app.out" 2>&1 &
  else
    XDG_CONFIG_HOME="$1" "$app" >"$work/app.out" 2>&1 &
  fi
  app_pid=$!
  pids+=("$app_pid")
}
# Starts the app with its collection watched from the first moment: sets app_pid, stored,
# quiet and cpu. config expected [probe output]
start_and_watch() {
  rm -f "$work/watch.ready" "$work/watch.pid" "$work/watch.t0"
  watch_collection "$work/watch.ready" "$work/watch.pid" "$work/watch.t0" "$1" "$2" >"$work/watch.out" &
  local watcher=$!
  while [ ! -e "$work/watch.ready" ]; do sleep 0.01; done
  start_app "$1" "${3:-}"
  echo "$app_pid" >"$work/watch.pid"
  echo "$t0" >"$work/watch.t0"
  wait "$watcher"
  read -r stored quiet cpu <"$work/watch.out"
}
stop_app() {
  kill "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
}

apps=("$app")
[ -n "${QUILLMOTH_APP_BASELINE:-}" ] && apps+=("$(realpath "$QUILLMOTH_APP_BASELINE")")
echo "ccusage native: $ccusage; apps: ${apps[*]}"
for round in $(seq 1 "$rounds"); do
 for app in "${apps[@]}"; do
  echo "round $round, $app (load $(load))"
  /usr/bin/time -f "%e %U %S" -o "$work/cc.time" "$ccusage" codex daily --json --offline >"$work/cc.json" 2>/dev/null
  read -r w u s <"$work/cc.time"
  printf '  ccusage native:            %6.2f s wall, %6.2f s CPU\n' "$w" "$(echo "$u + $s" | bc -l)"

  config="$work/config-$round"
  mkdir -p "$config"
  start_and_watch "$config" "$expected" "$work/loop.txt"
  printf '  first collection:          %6.2f s until stored, %6.2f s until quiet, %6.2f s CPU\n' "$stored" "$quiet" "$cpu"
  touch "$work/loop.txt.stop"; sleep 1
  if [ -n "$probe" ] && [ -f "$work/loop.txt" ]; then
    # The ticks late by the end of the collection (the first seconds are the window coming up).
    awk -v end="$quiet" '$1 ~ /^[0-9.]+$/ && $1 <= end {n++; if ($2 > 50) big++; if ($2 > m) m = $2; if ($1 > 3) {late++; if ($2 > 50) lbig++; if ($2 > lm) lm = $2}}
      END {printf "  main loop until quiet:     %d ticks over 20 ms, %d over 50 ms, max %.0f ms; after the first 3 s: %d, %d, max %.0f ms\n", n, big, m, late, lbig, lm}' "$work/loop.txt"
    cp "$work/loop.txt" "${TMPDIR:-/tmp}/quillmoth-loop-round$round.txt"
  fi
  rm -f "$work/loop.txt" "$work/loop.txt.stop"
  sleep 5
  procs=($(descendants "$app_pid"))
  c0=$(cpu_of "${procs[@]}"); snapshot_switches "${procs[@]}" >"$work/sw0"
  sleep "$rest"
  c1=$(cpu_of "${procs[@]}"); snapshot_switches "${procs[@]}" >"$work/sw1"
  w0=0; w1=$(switches_between "$work/sw0" "$work/sw1")
  printf '  at rest (%ss, app + web):  %6.2f %% of a core, %6.1f wake-ups/s; app PSS %s MB\n' "$rest" \
    "$(echo "($c1 - $c0) * 100 / $rest" | bc -l)" "$(echo "($w1 - $w0) / $rest" | bc -l)" "$(pss_of "$app_pid")"
  if [ -n "${SMAPS_DUMP:-}" ]; then
    n=1; [ "$app" != "${apps[0]}" ] && n=2
    cp /proc/"$app_pid"/smaps "$SMAPS_DUMP-$round-$n.smaps"
  fi
  stop_app

  start_and_watch "$config" -1
  printf '  second start, unchanged:   %6.2f s until quiet, %6.2f s CPU\n' "$quiet" "$cpu"
  stop_app
  rm -rf "$config"
  /usr/bin/time -f "%e %U %S" -o "$work/cc.time" "$ccusage" codex daily --json --offline >/dev/null 2>&1
  read -r w u s <"$work/cc.time"
  printf '  ccusage native again:      %6.2f s wall, %6.2f s CPU (load %s)\n' "$w" "$(echo "$u + $s" | bc -l)" "$(load)"
 done
done
