#!/usr/bin/env bash
# Measures the desktop app as it rests on a virtual display with a window manager: the CPU
# time and wake-ups of the app and its web processes, per process and per thread, over a
# window of seconds while the panel is pinned (the default) with every subsystem running
# on a fresh home, then the total memory (PSS from smaps_rollup, and RSS, of the app and every
# process below it: WebKitWebProcess, WebKitNetworkProcess, ...) with the panel alone, with the
# panel, the panel menu and the settings window open, and a minute after the settings window
# was closed (SECONDS_AFTER_CLOSE=60 by default).
# Not a test: run by hand, e.g.  bench/desktop_idle_bench.sh build/app/quillmoth_ai
# (it starts its own Xvfb through xvfb-run when no display is set; SECONDS_IDLE=60 by default,
# 0 measures the memory only; VOICE=on starts the app with voice input switched on, to compare
# its idle cost; SMAPS_DIR=<folder> also keeps each process's smaps at every memory report,
# for a look at where the memory is).
set -euo pipefail

app="$(realpath "${1:-$(dirname "$0")/../build/app/quillmoth_ai}")"
idle="${SECONDS_IDLE:-60}"
after_close="${SECONDS_AFTER_CLOSE:-60}"
[ -x "$app" ] || { echo "no app program at $app (build the quillmoth_ai target)" >&2; exit 2; }
bench_name=idle bench_tools="openbox xwininfo cc"
source "$(dirname "$0")/bench_display.sh"
if [ "${VOICE:-off}" = "on" ]; then
  mkdir -p "$XDG_CONFIG_HOME/quillmoth-ai"
  echo '{"voice":{"enabled":true}}' >"$XDG_CONFIG_HOME/quillmoth-ai/settings.json"
fi

# A right click through XTest, to open the panel's menu as a user does.
cat > "$work/click.c" <<'C'
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <stdlib.h>
#include <unistd.h>
int main(int argc, char** argv) {
  Display* d = XOpenDisplay(NULL);
  if (!d || argc < 4) return 1;
  XTestFakeMotionEvent(d, -1, atoi(argv[1]), atoi(argv[2]), CurrentTime);
  XFlush(d);
  usleep(150000);
  XTestFakeButtonEvent(d, atoi(argv[3]), True, CurrentTime);
  XTestFakeButtonEvent(d, atoi(argv[3]), False, CurrentTime);
  XFlush(d);
  usleep(100000);
  XTestFakeMotionEvent(d, -1, 5, 1000, CurrentTime);
  XCloseDisplay(d);
  return 0;
}
C
cc -O1 -o "$work/click" "$work/click.c" -lX11 -lXtst

# A close through the window manager's protocol, as the title bar's close button asks for it.
cat > "$work/close.c" <<'C'
#include <X11/Xlib.h>
#include <stdlib.h>
#include <string.h>
int main(int argc, char** argv) {
  Display* d = XOpenDisplay(NULL);
  if (!d || argc < 2) return 1;
  XEvent e;
  memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.window = (Window)strtoul(argv[1], NULL, 0);
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, e.xclient.window, False, NoEventMask, &e);
  XCloseDisplay(d);
  return 0;
}
C
cc -O1 -o "$work/close" "$work/close.c" -lX11

openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
sleep 1
"$app" >"$work/app.out" 2>&1 &
app_pid=$!
pids+=("$app_pid")

# The panel: the viewable window titled "Quillmoth" of 48 x 48.
panel_geometry() {
  xwininfo -root -tree 2>/dev/null | awk '/"Quillmoth": \("quillmoth_ai"/ && / 48x48\+/ && !found {print $0; found = 1}'
}
for _ in $(seq 1 100); do
  [ -n "$(panel_geometry)" ] && break
  sleep 0.2
done
[ -n "$(panel_geometry)" ] || { echo "the panel never showed" >&2; cat "$work/app.out" >&2; exit 1; }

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
cpu_ns() {  # time on a CPU of every live thread of the process, in nanoseconds
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.0f", s}'
}
thread_switches() {  # "name/tid<TAB>context switches (voluntary + involuntary)<TAB>CPU ns" for every thread
  for t in /proc/"$1"/task/*; do
    printf '%s\t%s\t%s\n' "$(cat "$t/comm" 2>/dev/null)/$(basename "$t")" \
      "$(awk '/^(voluntary|nonvoluntary)_ctxt_switches/ {s += $2} END {print s + 0}' "$t/status" 2>/dev/null)" \
      "$(awk '{print $1 + 0}' "$t/schedstat" 2>/dev/null)"
  done | sort
}
# Wake-ups over the window: per thread, the switches at the end less those at the start
# (threads started meanwhile count from 0; those that ended meanwhile are lost).
wakeups_between() {
  join -t $'\t' -a 2 -e 0 -o 0,1.2,2.2 "$1" "$2" | awk -F'\t' '{s += $3 - $2} END {print s + 0}'
}

sleep 10  # start-up passes settle
if [ "$idle" -gt 0 ]; then
  declare -A cpu0
  procs=$(descendants "$app_pid")
  for p in $procs; do
    cpu0[$p]=$(cpu_ns "$p")
    thread_switches "$p" >"$work/threads0.$p"
  done
  load0=$(cut -d' ' -f1-3 /proc/loadavg)
  t0=$(date +%s.%N)
  sleep "$idle"
  t1=$(date +%s.%N)
  for p in $procs; do thread_switches "$p" >"$work/threads1.$p"; done
  span=$(echo "$t1 - $t0" | bc -l)

  echo "At rest, pinned, ${idle} s under Xvfb with openbox, voice ${VOICE:-off}, every subsystem running:"
  # Other work on the machine inflates the switches (preemptions count) and the CPU time.
  echo "  machine load (1, 5, 15 min) before: ${load0}, after: $(cut -d' ' -f1-3 /proc/loadavg)"
  total_cpu_ns=0
  total_wakeups=0
  for p in $procs; do
    [ -r /proc/"$p"/stat ] || continue
    name=$(cat /proc/"$p"/comm)
    # Per thread, as the wake-ups: a start-up thread that ended meanwhile would take its
    # whole time off a sum over the live threads.
    dc=$(join -t $'\t' -a 2 -e 0 -o 0,1.3,2.3 "$work/threads0.$p" "$work/threads1.$p" |
      awk -F'\t' '{d = $3 - $2; if (d > 0) s += d} END {printf "%.0f", s}')
    dw=$(wakeups_between "$work/threads0.$p" "$work/threads1.$p")
    total_cpu_ns=$((total_cpu_ns + dc))
    total_wakeups=$((total_wakeups + dw))
    printf '  %-22s pid %-7s CPU %7.4f %% of one core   wake-ups %7.1f /s\n' "$name" "$p" \
      "$(echo "100 * $dc / 1000000000 / $span" | bc -l)" "$(echo "$dw / $span" | bc -l)"
  done
  printf '  together: CPU %.4f %% of one core (target under 0.1 %%), wake-ups %.1f /s (target at most 10)\n' \
    "$(echo "100 * $total_cpu_ns / 1000000000 / $span" | bc -l)" "$(echo "$total_wakeups / $span" | bc -l)"
  # Wake-ups are context switches, voluntary and involuntary, from /proc/<pid>/task/*/status.
  for p in $procs; do
    [ -r /proc/"$p"/stat ] || continue
    echo "  threads of $(cat /proc/"$p"/comm) (pid $p) that woke: wake-ups/s, % of one core:"
    join -t $'\t' -a 2 -e 0 -o 0,1.2,2.2,1.3,2.3 "$work/threads0.$p" "$work/threads1.$p" |
      awk -F'\t' -v span="$span" '{d = $3 - $2; c = $5 - $4; if (d > 0) printf "    %-28s %7.2f %9.4f\n", $1, d / span, 100 * c / 1e9 / span}' |
      sort -k2 -n -r || true
  done
fi

# The memory of the app and every process below it, now, under a heading.
memory_report() {
  local total_pss=0 total_rss=0 web=0 p name pss rss
  echo "$1"
  for p in $(descendants "$app_pid"); do
    [ -r /proc/"$p"/smaps_rollup ] || continue
    name=$(cat /proc/"$p"/comm)
    pss=$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup)
    rss=$(awk '/^Rss:/ {print $2}' /proc/"$p"/smaps_rollup)
    [ -n "$pss" ] || continue  # ended meanwhile
    total_pss=$((total_pss + pss))
    total_rss=$((total_rss + rss))
    case "$name" in WebKitWebProces*) web=$((web + 1)) ;; esac
    # Anonymous (heaps, the script engine's, caches) against file-backed (libraries, fonts)
    # and shared memory (the pages' drawings handed to the app).
    printf '  %-22s pid %-7s PSS %7.1f MB   RSS %7.1f MB   (anon %.1f, file %.1f, shmem %.1f)\n' "$name" "$p" \
      "$(echo "$pss / 1024" | bc -l)" "$(echo "$rss / 1024" | bc -l)" \
      $(awk '/^Pss_(Anon|File|Shmem):/ {printf "%s ", $2 / 1024}' /proc/"$p"/smaps_rollup)
    if [ -n "${SMAPS_DIR:-}" ]; then
      mkdir -p "$SMAPS_DIR"
      cp /proc/"$p"/smaps "$SMAPS_DIR/$3.$name.$p.smaps" 2>/dev/null || true
    fi
  done
  printf '  total: PSS %.1f MB (target under %s MB), RSS %.1f MB, %d web process(es), %s windows of the app\n' \
    "$(echo "$total_pss / 1024" | bc -l)" "$2" "$(echo "$total_rss / 1024" | bc -l)" "$web" \
    "$(xwininfo -root -tree | grep -c '"quillmoth_ai"' || true)"
}

memory_report "Memory with the panel alone:" 200 panel

# Then the panel menu and the settings window.
line=$(panel_geometry)
# xwininfo ends the line with the position on the screen: "  +936+0".
px=$(echo "$line" | sed -E 's/.* \+(-?[0-9]+)\+(-?[0-9]+) *$/\1/')
py=$(echo "$line" | sed -E 's/.* \+(-?[0-9]+)\+(-?[0-9]+) *$/\2/')
"$work/click" $((px + 24)) $((py + 24)) 3
sleep 2
# How long the settings window takes to show once asked for (it shows when its page has
# drawn), through a second start of the program as the desktop's menu entry does.
asked=$(date +%s%N)
"$app" --settings >/dev/null 2>&1 || true
for _ in $(seq 1 500); do
  xwininfo -name "Quillmoth 设置" 2>/dev/null | grep -q 'IsViewable' && break
  sleep 0.01
done
echo "Settings window shown $((($(date +%s%N) - asked) / 1000000)) ms after it was asked for (load $(cut -d' ' -f1 /proc/loadavg))"
sleep 6
menu=$(xwininfo -root -tree | grep -c '260x401' || true)
settings=$(xwininfo -root -tree | grep -c 'Quillmoth 设置' || true)
memory_report "Memory with the panel, the menu (${menu} window) and settings (${settings} window) open:" 300 open

# A minute after the settings window was closed as the user closes it.
settings_id=$(xwininfo -root -tree | awk '/"Quillmoth 设置": \("quillmoth_ai"/ && !found {print $1; found = 1}')
if [ -z "$settings_id" ]; then
  echo "the settings window never showed" >&2
  exit 1
fi
"$work/close" "$settings_id"
sleep "$after_close"
settings=$(xwininfo -root -tree | grep -c 'Quillmoth 设置' || true)
memory_report "Memory ${after_close} s after the settings window closed (${settings} settings window left):" 200 closed
