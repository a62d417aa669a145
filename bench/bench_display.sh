# Sourced by the bench scripts that run the app on a virtual display. With no display set
# the calling script runs itself again under xvfb-run; then it checks the tools the script
# needs, makes a fresh home in a temporary work folder ($work), and ends what the script
# started (the process ids it adds to $pids) and removes $work when the script exits.
# Before sourcing set: app (the program, passed on to the run under xvfb-run),
# bench_name (names the work folder) and bench_tools (the commands needed, space-separated).

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24 +extension RECORD" "$0" "$app"
fi
for tool in $bench_tools; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/setup.sh installs it)" >&2; exit 2; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/quillmoth-${bench_name}-bench-XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" XDG_STATE_HOME="$work/home/.local/state"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"
