#!/usr/bin/env bash
# Measures a start with a backlog of waiting inbox files: the time from the app's start
# to its panel on the screen, the time until the inbox is empty, and the memory of the
# app (RSS, and PSS of the app with its WebKit helpers) once the backlog is taken in and
# again at rest. Run with FILES=0 for the figures of a start without backlog.
# Not a test: run by hand, e.g.  bench/inbox_backlog_bench.sh build/app/quillmoth_ai
# (it starts its own Xvfb through xvfb-run when no display is set; FILES=10000 by default).
set -euo pipefail

app="$(realpath "${1:-$(dirname "$0")/../build/app/quillmoth_ai}")"
files="${FILES:-10000}"
[ -x "$app" ] || { echo "no app program at $app (build the quillmoth_ai target)" >&2; exit 2; }
bench_name=backlog bench_tools="openbox xwininfo python3"
source "$(dirname "$0")/bench_display.sh"
inbox="$XDG_CONFIG_HOME/quillmoth-ai/inbox"
mkdir -p "$inbox"

# Completed Codex turns, one task each, as the bridge writes them.
python3 - "$inbox" "$files" <<'PY'
import datetime, json, os, sys
inbox, n = sys.argv[1], int(sys.argv[2])
now = datetime.datetime.now(datetime.timezone.utc)
for i in range(n):
    at = (now - datetime.timedelta(seconds=n - i)).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"
    ms = 1700000000000 + i
    event = {"eventId": f"hook:codex:s-{i}:Stop:task.completed:{at}", "hook_event_name": "Stop",
             "session_id": f"s-{i}", "cwd": f"/home/user/project-{i % 40}", "source": "codex",
             "type": "task.completed", "schemaVersion": 1, "title": f"Backlog turn {i}",
             "timestamp": at, "occurredAt": at}
    with open(os.path.join(inbox, f"{ms}-f-{ms}-{1000 + i}.json"), "w") as f:
        json.dump(event, f, indent=2, sort_keys=True, ensure_ascii=False)
PY

openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
sleep 1
t0=$(date +%s.%N)
"$app" >"$work/app.out" 2>&1 &
app_pid=$!
pids+=("$app_pid")

# The panel: the viewable window titled "Quillmoth" of 48 x 48.
panel_shown() {
  xwininfo -root -tree 2>/dev/null | grep -q '"Quillmoth": ("quillmoth_ai".* 48x48+'
}
until panel_shown; do
  kill -0 "$app_pid" 2>/dev/null || { echo "the app ended" >&2; cat "$work/app.out" >&2; exit 1; }
  if [ "$(echo "$(date +%s.%N) - $t0 > 300" | bc -l)" = 1 ]; then echo "the panel never showed" >&2; exit 1; fi
  sleep 0.05
done
t_panel=$(date +%s.%N)
until [ -z "$(ls -A "$inbox")" ]; do
  if [ "$(echo "$(date +%s.%N) - $t0 > 600" | bc -l)" = 1 ]; then echo "the inbox never emptied" >&2; exit 1; fi
  sleep 0.1
done
t_drained=$(date +%s.%N)

descendants() {  # the app and every process below it
  local all=("$1") queue=("$1") p c
  while [ "${#queue[@]}" -gt 0 ]; do
    p="${queue[0]}"
    queue=("${queue[@]:1}")
    for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do
      all+=("$c")
      queue+=("$c")
    done
  done
  echo "${all[@]}"
}
memory() {  # "<app RSS MB> <app and helpers PSS MB>"
  local pss=0 p
  for p in $(descendants "$app_pid"); do
    [ -r /proc/"$p"/smaps_rollup ] || continue
    pss=$((pss + $(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup)))
  done
  printf '%.1f %.1f' "$(echo "$(awk '/^VmRSS:/ {print $2}' /proc/"$app_pid"/status) / 1024" | bc -l)" \
    "$(echo "$pss / 1024" | bc -l)"
}
sleep 2  # the last broadcast reaches the page
read -r rss_after pss_after <<<"$(memory)"
sleep 20
read -r rss_rest pss_rest <<<"$(memory)"
hwm=$(awk '/^VmHWM:/ {printf "%.1f", $2 / 1024}' /proc/"$app_pid"/status)

echo "Start with ${files} waiting inbox files, under Xvfb with openbox:"
printf '  start to panel shown:   %6.2f s\n' "$(echo "$t_panel - $t0" | bc -l)"
printf '  start to inbox empty:   %6.2f s\n' "$(echo "$t_drained - $t0" | bc -l)"
printf '  2 s after the drain:    app RSS %7.1f MB   PSS with helpers %7.1f MB\n' "$rss_after" "$pss_after"
printf '  22 s after the drain:   app RSS %7.1f MB   PSS with helpers %7.1f MB\n' "$rss_rest" "$pss_rest"
printf '  app peak RSS:           %7.1f MB\n' "$hwm"
