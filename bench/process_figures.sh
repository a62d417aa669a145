# Sourced by the bench scripts that measure the running app: the processes below it, their
# processor time and wake-ups (context switches) and the processor time of each thread by
# name, and a wait for the app to go quiet.

descendants() {  # the process and every process below it
  local all=("$1") queue=("$1") p c
  while [ "${#queue[@]}" -gt 0 ]; do
    p="${queue[0]}"; queue=("${queue[@]:1}")
    for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do all+=("$c"); queue+=("$c"); done
  done
  echo "${all[@]}"
}
# "<tid> <processor ticks> <context switches> <process name>/<thread name>" for every thread
# of the given processes (one reader for all: a busy machine is slow to start processes).
snapshot_threads() {
  python3 - "$@" <<'PY'
import os, sys
for p in sys.argv[1:]:
    try:
        pname = open(f"/proc/{p}/comm").read().strip().replace(" ", "_")
        tids = os.listdir(f"/proc/{p}/task")
    except OSError:
        continue
    for t in tids:
        d = f"/proc/{p}/task/{t}"
        try:
            f = open(f"{d}/stat").read().rsplit(")", 1)[1].split()
            sw = sum(int(l.split()[1]) for l in open(f"{d}/status") if "ctxt_switches" in l)
            name = open(f"{d}/comm").read().strip().replace(" ", "_")
        except OSError:
            continue
        print(t, int(f[11]) + int(f[12]), sw, f"{pname}/{name}")
PY
}
# From snapshot $1 to snapshot $2 (threads new in $2 counted whole): "<ticks> <switches>".
between() {
  awk 'NR == FNR {t[$1] = $2; s[$1] = $3; next}
       {dt += $2 - ($1 in t ? t[$1] : 0); ds += $3 - ($1 in s ? s[$1] : 0)} END {print dt + 0, ds + 0}' "$1" "$2"
}
# The threads that took most processor time from snapshot $1 to $2, by name: "<name> <ticks> <switches>".
busiest_threads() {
  awk 'NR == FNR {t[$1] = $2; s[$1] = $3; next}
       {k = $4; dt[k] += $2 - ($1 in t ? t[$1] : 0); ds[k] += $3 - ($1 in s ? s[$1] : 0)}
       END {for (k in dt) if (dt[k] > 0 || ds[k] > 0) printf "%s %d %d\n", k, dt[k], ds[k]}' "$1" "$2" |
    sort -k2,2nr -k3,3nr | head -"${3:-10}"
}
# Waits until the processes of $1 took under a fifth of a core for $2 seconds in a row (at
# most $3 seconds in all).
wait_quiet() {
  python3 - "$@" <<'PY'
import os, sys, time
root, want, limit = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
tck = os.sysconf("SC_CLK_TCK")
def tree(p):
    out, queue = [p], [p]
    while queue:
        q = queue.pop()
        try:
            for t in os.listdir(f"/proc/{q}/task"):
                for c in open(f"/proc/{q}/task/{t}/children").read().split():
                    out.append(int(c)); queue.append(int(c))
        except OSError:
            pass
    return out
def cpu():
    n = 0
    for p in tree(root):
        try:
            f = open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()
            n += int(f[11]) + int(f[12])
        except OSError:
            pass
    return n / tck
t0 = time.time(); prev_t, prev = t0, cpu(); quiet_since = t0
while time.time() - t0 < limit:
    time.sleep(1)
    now, c = time.time(), cpu()
    if c - prev > 0.2 * (now - prev_t): quiet_since = now
    prev_t, prev = now, c
    if now - quiet_since >= want: sys.exit(0)
sys.exit(1)
PY
}
