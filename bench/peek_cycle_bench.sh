#!/usr/bin/env bash
# The processor time of the panel's peek: COMPLETIONS (default 5) `task.completed` hook
# events, GAP seconds apart (default 8, longer than the peek is held), each of a task of
# its own while another task goes on running, so that the panel opens its peek, turns the
# working ring, holds and closes once per event. The app and its web processes together,
# with the rate the app takes at rest taken off; the main thread and the busiest threads
# are listed, and the writes of "settings.json" during the events are counted.
# Not a test: run by hand, e.g.
#   bench/peek_cycle_bench.sh build-rel/app/quillmoth_ai
#   bench/peek_cycle_bench.sh build-rel/app/quillmoth_ai /work/data/usage_bench/h30000
#   QUILLMOTH_BRIDGE: the bridge program (default: quillmoth-bridge of the build)
#   RUNNING: 1 (default) keeps another task running meanwhile; 0 runs none
#   PERF: a file; the app's and web processes' samples during the completions are
#   recorded there (perf record, PERF_OPTS: its call-graph options, default -g)
#   STRACE: a file; the app's system calls during the completions, counted there
#   (strace, STRACE_OPTS: default -f -c)
#   APP_OUT: a file for the app's output (default: thrown away with the work folder)
#   SHOTS: a folder; the screen is captured there while the first peek is held and once
#   it has closed (for a look beside an earlier build's captures)
# It starts its own Xvfb through xvfb-run when no display is set, with openbox and a D-Bus
# session of its own. The web views draw in software, as the app always has them.
set -euo pipefail

app="$(realpath "${1:-$(dirname "$0")/../build/app/quillmoth_ai}")"
codex_home="${2:-}"
[ -n "$codex_home" ] && codex_home="$(realpath "$codex_home")"
completions="${COMPLETIONS:-5}"
gap="${GAP:-8}"
bridge="${QUILLMOTH_BRIDGE:-$(dirname "$app")/../bridge/quillmoth-bridge}"
[ -x "$app" ] || { echo "no app program at $app" >&2; exit 2; }
[ -x "$bridge" ] || { echo "no bridge program at $bridge (QUILLMOTH_BRIDGE)" >&2; exit 2; }
bridge="$(realpath "$bridge")"
[ -n "${SHOTS:-}" ] && { mkdir -p "$SHOTS"; SHOTS="$(realpath "$SHOTS")"; }
script="$(realpath "$0")"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24 +extension RECORD" "$script" "$app" "$codex_home"
fi
if [ -z "${QM_BENCH_BUS:-}" ]; then
  QM_BENCH_BUS=1 exec dbus-run-session -- "$script" "$app" "$codex_home"
fi
bench_name=peek bench_tools="openbox python3 bc"
[ -n "${SHOTS:-}" ] && bench_tools+=" import"
source "$(dirname "$script")/bench_display.sh"
source "$(dirname "$script")/process_figures.sh"
if [ -z "$codex_home" ]; then codex_home="$work/codex"; mkdir -p "$codex_home/sessions"; fi
export CODEX_HOME="$codex_home"
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)

"$app" >"${APP_OUT:-$work/app.out}" 2>&1 &
app_pid=$!
pids+=("$app_pid")
wait_quiet "$app_pid" 5 1200 || echo "the app never went quiet" >&2
sleep 3
tck=$(getconf CLK_TCK)

send() {  # one hook call: session $1, event $2, hook $3
  printf '{"hook_event_name":"%s","session_id":"%s","turn_id":"1","cwd":"/home/dev/projects/quillmoth","prompt":"Tidy the usage view","tool_name":"shell","tool_input":{"command":["rg","-n","usage","src"]},"model":"gpt-5-codex","timestamp":"%s"}' \
    "$3" "$1" "$(date -u +%Y-%m-%dT%H:%M:%S.%3NZ)" | "$bridge" emit --source codex --event "$2" >/dev/null 2>&1
}
session() { echo "0199a2f4-7c1e-7d30-9b6c-$(printf '%012x' "$1")"; }
# The tasks first, each running: their own peeks, if any, are over before the measure.
[ "${RUNNING:-1}" = 1 ] && send "$(session 0)" task.progress PostToolUse
for i in $(seq 1 "$completions"); do send "$(session "$i")" task.progress PostToolUse; done
sleep "$gap"

procs=($(descendants "$app_pid"))
main_tid="$app_pid"
snapshot_threads "${procs[@]}" >"$work/r0"
sleep $((completions * gap))
snapshot_threads "${procs[@]}" >"$work/r1"
read -r rest_ticks _ <<<"$(between "$work/r0" "$work/r1")"
rest_span=$((completions * gap))

settings="$XDG_CONFIG_HOME/quillmoth-ai/settings.json"
# Each save replaces the file by a rename: a new inode each time.
watch_settings() {
  python3 - "$settings" "$work/stop-watch" <<'PY'
import os, sys, time
path, stop = sys.argv[1], sys.argv[2]
seen, writes = None, 0
def inode():
    try: return os.stat(path).st_ino
    except OSError: return None
seen = inode()
while not os.path.exists(stop):
    now = inode()
    if now != seen: writes += 1; seen = now
    time.sleep(0.005)
print(writes)
PY
}
watch_settings >"$work/writes" &
watcher=$!

if [ -n "${STRACE:-}" ]; then
  strace ${STRACE_OPTS:--f -c} -o "$STRACE" -p "$app_pid" >/dev/null 2>&1 &
  perf_pid=$!
  sleep 1
fi
if [ -n "${PERF:-}" ]; then
  perf record -q ${PERF_OPTS:--g} -F 999 -o "$PERF" -p "$(descendants "$app_pid" | tr ' ' ,)" >/dev/null 2>&1 &
  perf_pid=$!
  sleep 1
fi
snapshot_threads $(descendants "$app_pid") >"$work/e0"
start=$(date +%s.%N)
for i in $(seq 1 "$completions"); do
  send "$(session "$i")" task.completed Stop
  if [ "$i" = 1 ] && [ -n "${SHOTS:-}" ]; then
    sleep 2.5; import -window root "$SHOTS/peek-held.png"
  fi
  sleep "$(echo "$start + $i * $gap - $(date +%s.%N)" | bc -l | sed 's/^-.*/0/')"
  [ "$i" = 1 ] && [ -n "${SHOTS:-}" ] && import -window root "$SHOTS/peek-closed.png"
done
snapshot_threads $(descendants "$app_pid") >"$work/e1"
span=$(echo "$(date +%s.%N) - $start" | bc -l)
touch "$work/stop-watch"; wait "$watcher" || true
if [ -n "${PERF:-}${STRACE:-}" ]; then kill -INT "$perf_pid"; wait "$perf_pid" || true; fi
read -r ticks switches <<<"$(between "$work/e0" "$work/e1")"
main_ticks=$(awk -v t="$main_tid" '$1 == t {print $2}' "$work/e1")
main_ticks0=$(awk -v t="$main_tid" '$1 == t {print $2}' "$work/e0")
main_rest=$(( $(awk -v t="$main_tid" '$1 == t {print $2}' "$work/r1") - $(awk -v t="$main_tid" '$1 == t {print $2}' "$work/r0") ))
per=$(echo "($ticks - $rest_ticks * $span / $rest_span) * 1000 / $tck / $completions" | bc -l)
main_per=$(echo "($main_ticks - $main_ticks0 - $main_rest * $span / $rest_span) * 1000 / $tck / $completions" | bc -l)
printf 'at rest: %.2f %% of a core; %s completions over %.1f s: %.0f ms of processor time per peek (app + web, rest taken off), app main thread %.0f ms; %s writes of settings.json\n' \
  "$(echo "$rest_ticks * 100 / $tck / $rest_span" | bc -l)" "$completions" "$span" "$per" "$main_per" "$(cat "$work/writes")"
echo "busiest threads during the completions (process/thread, ticks of 1/$tck s, switches):"
busiest_threads "$work/e0" "$work/e1" 12 | sed 's/^/  /'
