#!/usr/bin/env bash
# kde_session.sh PROGRAM [ARGS...]: runs PROGRAM inside a KDE Plasma session of its own:
# kwin_wayland on a virtual output with Xwayland, a private session bus, runtime folder
# and home, kglobalaccel (inside KWin), xdg-desktop-portal-kde and xdg-desktop-portal.
# PROGRAM gets WAYLAND_DISPLAY and DISPLAY. QM_KDE_LAYOUT names the keyboard layout KWin
# gives the session (e.g. "de"; none: KWin's own, US); QM_KDE_LEGACY_X11_KEYS which keys
# typed into Wayland windows KWin passes to X clients (its legacy X11 app support:
# "Modifiers", "Combinations", "All"; none: KWin's default, none of them); QM_KDE_SIZE the
# virtual output's size (default 1280x800) and QM_KDE_SCALE its scale (default 1). As root (CI, containers) it runs in a mount
# and network namespace of its own, so its Xwayland display meets nobody else's.
# Exits with PROGRAM's status; 77 (skipped) when the session's programs are not installed,
# except under CI=true, where the set-up installs them and their absence is a failure.
set -uo pipefail

portal_kde=/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde
[ -x "$portal_kde" ] || portal_kde=$(ls /usr/lib/*/libexec/xdg-desktop-portal-kde 2>/dev/null | head -1)
missing=()
command -v kwin_wayland >/dev/null 2>&1 || missing+=(kwin_wayland)
[ -n "$portal_kde" ] && [ -x "$portal_kde" ] || missing+=(xdg-desktop-portal-kde)
[ -x /usr/libexec/xdg-desktop-portal ] || missing+=(xdg-desktop-portal)
command -v Xwayland >/dev/null 2>&1 || missing+=(Xwayland)
[ -n "${1:-}" ] && [ -x "$1" ] || missing+=("the test program (plasma-wayland-protocols at configure time)")
if [ "${#missing[@]}" -gt 0 ]; then
  echo "no KDE session: missing ${missing[*]}" >&2
  [ "${CI:-}" = "true" ] && exit 1
  exit 77
fi

if [ "${QM_KDE_INSIDE:-}" = "" ]; then
  export QM_KDE_INSIDE=namespace
  if [ "$(id -u)" -eq 0 ] && unshare -m -n true 2>/dev/null; then
    export QM_KDE_UNSHARED=1
    exec unshare -m -n --propagation private "$0" "$@"
  fi
fi

if [ "$QM_KDE_INSIDE" = "namespace" ]; then
  root=$(mktemp -d "${TMPDIR:-/tmp}/quillmoth-kde.XXXXXX")
  [ -n "${QM_KDE_KEEP:-}" ] || trap 'rm -rf "$root"' EXIT
  mkdir -p "$root/runtime" "$root/home/.config"
  [ -n "${QM_KDE_LAYOUT:-}" ] && printf '[Layout]\nLayoutList=%s\nUse=true\n' "$QM_KDE_LAYOUT" >"$root/home/.config/kxkbrc"
  [ -n "${QM_KDE_LEGACY_X11_KEYS:-}" ] &&
    printf '[Xwayland]\nXwaylandEavesdrops=%s\n' "$QM_KDE_LEGACY_X11_KEYS" >"$root/home/.config/kwinrc"
  chmod 700 "$root/runtime"
  # Xwayland's sockets, private to this namespace.
  mkdir -p /tmp/.X11-unix 2>/dev/null
  [ "${QM_KDE_UNSHARED:-}" = 1 ] && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
  # The packaged binary carries a file capability that a container may refuse to run; a
  # plain copy has none.
  cp "$(command -v kwin_wayland)" "$root/kwin_wayland"
  export XDG_RUNTIME_DIR=$root/runtime HOME=$root/home XDG_CONFIG_HOME=$root/home/.config
  export XDG_CURRENT_DESKTOP=KDE XDG_SESSION_TYPE=wayland KWIN_WAYLAND_NO_PERMISSION_CHECKS=1
  export QM_KDE_INSIDE=session QM_KDE_ROOT=$root QM_KDE_PORTAL=$portal_kde
  unset DISPLAY WAYLAND_DISPLAY
  # KWin keeps neither the output nor the status of the program it runs: both come back
  # through files.
  size=${QM_KDE_SIZE:-1280x800}
  dbus-run-session -- "$root/kwin_wayland" --virtual --xwayland --width "${size%x*}" --height "${size#*x}" \
    --scale "${QM_KDE_SCALE:-1}" --socket "quillmoth-kde" \
    --no-lockscreen --exit-with-session "$0 $*" >"$root/kwin.log" 2>&1
  [ -f "$root/output" ] && cat "$root/output"
  status=$(cat "$root/status" 2>/dev/null || echo 1)
  if [ "$status" -ne 0 ]; then
    echo "--- kwin_wayland's log:" >&2
    tail -n 30 "$root/kwin.log" >&2
    for f in "$root"/portal*.log; do [ -f "$f" ] && { echo "--- $f:" >&2; tail -n 30 "$f" >&2; }; done
  fi
  exit "$status"
fi

# Inside the session (started by KWin with WAYLAND_DISPLAY and DISPLAY).
export QT_QPA_PLATFORM=wayland
dbus-update-activation-environment WAYLAND_DISPLAY DISPLAY QT_QPA_PLATFORM XDG_CURRENT_DESKTOP 2>/dev/null || true
"$QM_KDE_PORTAL" >"$QM_KDE_ROOT/portal-kde.log" 2>&1 &
kde=$!
wait_name() {
  for _ in $(seq 100); do
    gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.NameHasOwner "$1" \
      2>/dev/null | grep -q true && return 0
    sleep 0.1
  done
  echo "$1 did not appear on the session bus" >&2
  return 1
}
exec >"$QM_KDE_ROOT/output" 2>&1
echo 1 >"$QM_KDE_ROOT/status"
wait_name org.freedesktop.impl.portal.desktop.kde || exit 1
/usr/libexec/xdg-desktop-portal >"$QM_KDE_ROOT/portal.log" 2>&1 &
portal=$!
wait_name org.freedesktop.portal.Desktop || exit 1
"$@"
echo $? >"$QM_KDE_ROOT/status"
kill "$portal" "$kde" 2>/dev/null
exit 0
