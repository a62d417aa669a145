#!/usr/bin/env bash
# The installed app at rest beside a Codex history, all its processes (the app and its web
# processes) over REST_SECONDS: processor time (% of one core), wake-ups a second (context
# switches) and the threads that took most. With INOTIFY_TAKEN=1 (the default) every
# inotify instance of the user is held by another process first, so that every watch of
# the app scans its folders; the kernel counts instances per user, so as root the run
# becomes a user of its own (an id no account and no process has) and takes that user's
# instances, never those of root's other programs.
# Not a test: run by hand, e.g.
#   bench/app_rest_bench.sh build-rel/app/quillmoth_ai /work/data/usage_bench/h30000
# CODEX_HOME holds sessions/ (grow one with grow_codex_history.py SRC CODEX_HOME/sessions N;
# without real sessions at hand, bench/make_codex_corpus.py SRC makes 60 of their shape).
# The scans look at a file by how long ago it was written (its mtime): a history grown a
# moment ago is all recent files, unlike any user's; set its files' times back first, e.g.
#   find CODEX_HOME/sessions -name '*.jsonl' -exec touch -d '40 days ago' {} +
# REST_SECONDS of 300 or more takes in the look at every file of a day-old history.
#   REST_SECONDS: how long the app at rest is measured (default 60)
#   INOTIFY_TAKEN: 1 (default) or 0
# The first collection of the history is waited for (the app quiet for 5 s) before the
# measure starts. It starts its own Xvfb through xvfb-run when no display is set, with
# openbox and a D-Bus session of its own.
set -euo pipefail

app="$(realpath "${1:-$(dirname "$0")/../build/app/quillmoth_ai}")"
codex_home="$(realpath "${2:?CODEX_HOME}")"
rest="${REST_SECONDS:-60}"
taken="${INOTIFY_TAKEN:-1}"
[ -x "$app" ] || { echo "no app program at $app" >&2; exit 2; }
script="$(realpath "$0")"

if [ "$taken" = 1 ] && [ "$(id -u)" = 0 ] && [ -z "${QM_BENCH_OWN_USER:-}" ]; then
  uid=$((61000 + $$ % 1000))
  while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null || pgrep -u "$uid" >/dev/null; do uid=$((uid + 1)); done
  # A Codex home of that user's: its sessions linked, not copied (the files stay root's, readable).
  own="$(mktemp -d "${TMPDIR:-/tmp}/quillmoth-rest-home-XXXXXX")"
  trap 'rm -rf "$own"' EXIT
  mkdir -p "$own/codex"
  [ -d "$codex_home/sessions" ] && cp -al "$codex_home/sessions" "$own/codex/sessions"
  chown "$uid:$uid" "$own" "$own/codex"
  QM_BENCH_OWN_USER=1 TMPDIR="$own" setpriv --reuid="$uid" --regid="$uid" --clear-groups -- "$script" "$app" "$own/codex"
  exit $?
fi
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24 +extension RECORD" "$script" "$app" "$codex_home"
fi
if [ -n "${QM_BENCH_OWN_USER:-}" ]; then
  # The bus daemon refuses a user without an account: the app runs without a session bus.
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$TMPDIR/no-bus"
elif [ -z "${QM_BENCH_BUS:-}" ]; then
  QM_BENCH_BUS=1 exec dbus-run-session -- "$script" "$app" "$codex_home"
fi
bench_name=rest bench_tools="openbox python3 bc"
source "$(dirname "$script")/bench_display.sh"
source "$(dirname "$script")/process_figures.sh"
export CODEX_HOME="$codex_home"
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)

if [ "$taken" = 1 ]; then
  python3 - >"$work/holder.out" <<'PY' &
import ctypes, sys, time
libc = ctypes.CDLL(None, use_errno=True)
held = []
while True:
    fd = libc.inotify_init1(0o2000000)
    if fd < 0: break
    held.append(fd)
print(len(held), flush=True)
time.sleep(100000)
PY
  pids+=($!)
  while [ ! -s "$work/holder.out" ]; do sleep 0.05; done
  echo "inotify instances taken by another process: $(cat "$work/holder.out")"
fi
echo "history: $codex_home, $(find -L "$codex_home" -name 'rollout-*' | wc -l) rollout files"

XDG_CONFIG_HOME="$XDG_CONFIG_HOME" "$app" >"$work/app.out" 2>&1 &
app_pid=$!
pids+=("$app_pid")
t0=$(date +%s)
wait_quiet "$app_pid" 5 1200 || echo "the app never went quiet" >&2
echo "first collection over after $(( $(date +%s) - t0 )) s"
sleep 5
snapshot_threads $(descendants "$app_pid") >"$work/s0"
sleep "$rest"
snapshot_threads $(descendants "$app_pid") >"$work/s1"
read -r ticks switches <<<"$(between "$work/s0" "$work/s1")"
tck=$(getconf CLK_TCK)
printf 'at rest (%s s, app + web, inotify %s):  %6.2f %% of a core, %6.1f wake-ups/s\n' "$rest" \
  "$([ "$taken" = 1 ] && echo taken || echo free)" "$(echo "$ticks * 100 / $tck / $rest" | bc -l)" \
  "$(echo "$switches / $rest" | bc -l)"
echo "busiest threads (process/thread, ticks of 1/$tck s, switches):"
busiest_threads "$work/s0" "$work/s1" 12 | sed 's/^/  /'
grep -m1 "fell back" "$work/app.out" | sed 's/^/  log: /' || true
