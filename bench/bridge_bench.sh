#!/usr/bin/env bash
# Times the hook bridge the way an agent uses it: 500 sequential hook calls with a
# typical payload on standard input, from start to the end of the run (what the agent
# waits for), beside a baseline of `cat` copying the same payload into a file. Prints
# median and 99th-percentile wall time per call and peak memory. The target is a median
# within 2x cat's on an idle machine. On a shared machine, running it under a real-time
# policy (as root: chrt -f 10 bench/bridge_bench.sh ...) keeps other work's CPU load
# out of the figures; disk load still shows.
# Not a test: run by hand, e.g.  bench/bridge_bench.sh build/bridge/quillmoth-bridge
#
# Figures, 500 calls, chrt -f 10, on a shared 8-core machine at load average 40-60 (no
# idle machine was available; process start-up alone cost cat 13-17 ms there):
#   flush after the rename (fsync file + folder)  bridge 21.2-23.4 ms, cat 15.8-16.2 ms, 1.35-1.45x
#   write-back started before the rename          bridge 15.0-18.3 ms, cat 13.3-17.0 ms, 1.08-1.13x
# Earlier, on an idle machine: the flush version ended at 12 ms median (event visible
# at 5 ms, /bin/true 1.6 ms).
set -euo pipefail

bridge="${1:-$(dirname "$0")/../build/bridge/quillmoth-bridge}"
calls="${CALLS:-500}"
[ -x "$bridge" ] || { echo "no bridge program at $bridge (build the quillmoth-bridge target)" >&2; exit 2; }
command -v python3 >/dev/null || { echo "python3 is needed for the timing loop" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/quillmoth-bridge-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
# A sandboxed home, so the events land in a throw-away inbox.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$XDG_CONFIG_HOME"

cat > "$work/payload.json" <<'JSON'
{
  "hook_event_name": "Stop",
  "session_id": "0199a2f4-7c1e-7d30-9b6a-3f1e2d4c5b6a",
  "turn_id": "7",
  "cwd": "/home/dev/projects/quillmoth",
  "timestamp": "2025-01-02T03:04:05.678Z",
  "prompt": "Add a dark theme to the settings window and keep the current accent colour.\nAlso update the screenshots.",
  "last-assistant-message": "I added the dark theme: the settings window now follows the system colour scheme, the accent colour is kept, and the screenshots in docs/ are regenerated.",
  "input-messages": ["Add a dark theme to the settings window", "Also update the screenshots."],
  "model": "gpt-5-codex",
  "stop_hook_active": false
}
JSON

python3 - "$bridge" "$work" "$calls" <<'PY'
import os, sys, time, statistics

bridge, work, calls = sys.argv[1], sys.argv[2], int(sys.argv[3])
payload = os.path.join(work, "payload.json")
copy = os.path.join(work, "copy.json")

def run(argv, out_path):
    actions = [
        (os.POSIX_SPAWN_OPEN, 0, payload, os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
        (os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0),
    ]
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter_ns() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} failed with status {status}")
    return elapsed / 1e6

def measure(argv, out_path):
    for _ in range(20):  # warm the page cache
        run(argv, out_path)
    times = sorted(run(argv, out_path) for _ in range(calls))
    return statistics.median(times), times[min(len(times) - 1, int(len(times) * 0.99))]

cat = "/bin/cat" if os.path.exists("/bin/cat") else "/usr/bin/cat"
b_med, b_p99 = measure([bridge, "emit", "--source", "codex", "--event", "task.completed"], "/dev/null")
c_med, c_p99 = measure([cat], copy)
app = os.path.join(os.environ["XDG_CONFIG_HOME"], "quillmoth-ai")
written = len([f for f in os.listdir(os.path.join(app, "inbox")) if f.endswith(".json")])
print(f"calls per program      {calls}")
print(f"bridge  median {b_med:7.3f} ms   p99 {b_p99:7.3f} ms")
print(f"cat     median {c_med:7.3f} ms   p99 {c_p99:7.3f} ms")
print(f"ratio   median {b_med / c_med:7.2f} x")
print(f"event files written    {written}")

# The same calls with the inbox on tmpfs, where nothing waits for a disk: the difference
# is what the disk still costs a run on this machine.
if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
    import tempfile, shutil, json
    shm = tempfile.mkdtemp(prefix="quillmoth-bridge-bench-", dir="/dev/shm")
    try:
        with open(os.path.join(app, "settings.json"), "w") as f:
            json.dump({"cacheDirectory": shm}, f)
        t_med, t_p99 = measure([bridge, "emit", "--source", "codex", "--event", "task.completed"], "/dev/null")
        print(f"bridge, inbox on tmpfs  median {t_med:7.3f} ms   p99 {t_p99:7.3f} ms")
    finally:
        os.remove(os.path.join(app, "settings.json"))
        shutil.rmtree(shm, ignore_errors=True)
PY

peak() {  # the largest "Maximum resident set size" of 20 runs, in kB
  local max=0 kb
  for _ in $(seq 20); do
    /usr/bin/time -v -o "$work/time.txt" "$@" < "$work/payload.json" > "$work/peak.out" 2>/dev/null
    kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
    [ "$kb" -gt "$max" ] && max=$kb
  done
  echo "$max"
}
# Peak memory from /usr/bin/time (Debian package "time"): the child's own resident set.
[ -x /usr/bin/time ] || { echo "peak memory not measured: /usr/bin/time is missing (Debian package time)"; exit 0; }
echo "peak memory, largest of 20 runs (/usr/bin/time -v):"
echo "bridge  peak memory $(peak "$bridge" emit --source codex --event task.completed) kB"
echo "cat     peak memory $(peak cat) kB"
