#!/usr/bin/env bash
# The processor time that each hook event costs the app and its web processes together:
# EVENTS (default 30) `task.progress` events of one Codex session, one a second through
# the bridge as the agent's hook sends them, beside a Codex history (none, or one grown
# with grow_codex_history.py). The app at rest is measured first for as long, and its
# rate taken off; the threads that took most during the events are listed.
# Not a test: run by hand, e.g.
#   bench/hook_event_bench.sh build-rel/app/quillmoth_ai /work/data/usage_bench/h30000
#   bench/hook_event_bench.sh build-rel/app/quillmoth_ai ""        # without a history
#   QUILLMOTH_BRIDGE: the bridge program (default: quillmoth-bridge of the build)
#   TASKS: how many tasks the list holds while the events come (default 1: the session's
#   own; 50 fills the list the panel is sent), one event of another session each first
# It starts its own Xvfb through xvfb-run when no display is set, with openbox and a D-Bus
# session of its own.
set -euo pipefail

app="$(realpath "${1:-$(dirname "$0")/../build/app/quillmoth_ai}")"
codex_home="${2:-}"
[ -n "$codex_home" ] && codex_home="$(realpath "$codex_home")"
events="${EVENTS:-30}"
bridge="${QUILLMOTH_BRIDGE:-$(dirname "$app")/../bridge/quillmoth-bridge}"
[ -x "$app" ] || { echo "no app program at $app" >&2; exit 2; }
[ -x "$bridge" ] || { echo "no bridge program at $bridge (QUILLMOTH_BRIDGE)" >&2; exit 2; }
bridge="$(realpath "$bridge")"
script="$(realpath "$0")"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24 +extension RECORD" "$script" "$app" "$codex_home"
fi
if [ -z "${QM_BENCH_BUS:-}" ]; then
  QM_BENCH_BUS=1 exec dbus-run-session -- "$script" "$app" "$codex_home"
fi
bench_name=hook bench_tools="openbox python3 bc"
source "$(dirname "$script")/bench_display.sh"
source "$(dirname "$script")/process_figures.sh"
if [ -z "$codex_home" ]; then codex_home="$work/codex"; mkdir -p "$codex_home/sessions"; fi
export CODEX_HOME="$codex_home"
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
echo "history: $codex_home, $(find -L "$codex_home" -name 'rollout-*' | wc -l) rollout files"

"$app" >"$work/app.out" 2>&1 &
app_pid=$!
pids+=("$app_pid")
wait_quiet "$app_pid" 5 1200 || echo "the app never went quiet" >&2
sleep 3
tck=$(getconf CLK_TCK)
procs=($(descendants "$app_pid"))
snapshot_threads "${procs[@]}" >"$work/r0"
sleep "$events"
snapshot_threads "${procs[@]}" >"$work/r1"
read -r rest_ticks rest_switches <<<"$(between "$work/r0" "$work/r1")"

session="0199a2f4-7c1e-7d30-9b6a-$(printf '%012x' $$)"
send() {  # one PostToolUse hook call, of session $1 (default: the measured one)
  printf '{"hook_event_name":"PostToolUse","session_id":"%s","turn_id":"1","cwd":"/home/dev/projects/quillmoth","tool_name":"shell","tool_input":{"command":["rg","-n","usage","src"]},"model":"gpt-5-codex","timestamp":"%s"}' \
    "${1:-$session}" "$(date -u +%Y-%m-%dT%H:%M:%S.%3NZ)" | "$bridge" emit --source codex --event task.progress >/dev/null 2>&1
}
for k in $(seq 2 "${TASKS:-1}"); do send "0199a2f4-7c1e-7d30-9b6b-$(printf '%012x' "$k")"; done
send; sleep 3  # the session's task is made: the events after it are progress alone
procs=($(descendants "$app_pid"))
snapshot_threads "${procs[@]}" >"$work/e0"
start=$(date +%s.%N)
for i in $(seq 1 "$events"); do
  send
  sleep "$(echo "$start + $i - $(date +%s.%N)" | bc -l | sed 's/^-.*/0/')"
done
snapshot_threads $(descendants "$app_pid") >"$work/e1"
span=$(echo "$(date +%s.%N) - $start" | bc -l)
read -r ticks switches <<<"$(between "$work/e0" "$work/e1")"
per=$(echo "($ticks - $rest_ticks * $span / $events) * 1000 / $tck / $events" | bc -l)
printf 'at rest: %.2f %% of a core; %s events over %.1f s: %.1f ms of processor time per event (app + web, rest taken off)\n' \
  "$(echo "$rest_ticks * 100 / $tck / $events" | bc -l)" "$events" "$span" "$per"
echo "busiest threads during the events (process/thread, ticks of 1/$tck s, switches):"
busiest_threads "$work/e0" "$work/e1" 12 | sed 's/^/  /'
python3 - "$XDG_CONFIG_HOME/quillmoth-ai/tasks.sqlite" <<'PY' || true
import sqlite3, sys
db = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True)
print("  store: %d events, %d tasks, %d usage rows" % (db.execute("select count(*) from events").fetchone()[0],
                                                     db.execute("select count(*) from tasks").fetchone()[0],
                                                     db.execute("select count(*) from usage_records").fetchone()[0]))
PY
