#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again:
# apt-get skips what is already there. Non-interactive, so CI can run it unattended.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build lld
  libsqlite3-dev libzstd-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  libbrotli-dev libpng-dev libtomlplusplus-dev libicu-dev libhowardhinnant-date-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  tzdata time
)

# The desktop shell and its tests (GTK, WebKitGTK, tray, secrets, audio with a private Pulse
# server fed by spoken test sentences, X11, Xvfb; a keyring
# on a private session bus for the Secret Service test; the accessibility bus that tells
# whether the focused control of another program takes text).
if [ "${QUILLMOTH_NO_DESKTOP:-0}" != "1" ]; then
  packages+=(
    libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsecret-1-dev
    libpulse-dev pulseaudio espeak-ng sox libx11-dev libxcb1-dev libxext-dev libxtst-dev libxi-dev libxrandr-dev xvfb xauth openbox xcompmgr trayer imagemagick
    gnome-keyring dbus libatspi2.0-dev at-spi2-core
  )
  # GNOME's compositor with Xwayland, for the tests of the app in a Wayland session.
  packages+=(mutter xwayland)
  # KDE Plasma's compositor, its portal and the fake-input protocol file, for the portal
  # test in a KDE session of its own (app/testsupport/kde/kde_session.sh); zenity gives that
  # test a Wayland window of another program.
  packages+=(kwin-wayland xdg-desktop-portal xdg-desktop-portal-kde qtwayland5 plasma-wayland-protocols libwayland-dev zenity)
  # XFCE's window manager, which focuses and stacks differently from openbox; ibus's GTK
  # module and a Chinese locale for the input-method tests.
  packages+=(xfwm4 ibus-gtk3 locales)
  # An X server with an output for each of two monitors (Xvfb has one, and a monitor made
  # without an output is known neither to GDK nor to xfwm4), for the drags across them.
  packages+=(tigervnc-standalone-server)
  # A CJK font for what GTK draws itself (tray menu, tooltips, pop-up lists, window titles):
  # a default Debian has none and shows boxes there. The installed app needs it too.
  packages+=(fonts-wqy-microhei)
fi

# The web front end's browser tests run in headless Chromium; the build needs node and npm
# (only installed from Debian when the machine has no npm of its own, so a newer one stays).
if [ "${QUILLMOTH_NO_WEB:-0}" != "1" ]; then
  packages+=(chromium)
  # web/scripts/ui_font.py cuts the interface's own face from the font's slices.
  packages+=(python3-fonttools python3-brotli)
  command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi

# The Chinese locale the input-method tests type in (and the app's users run).
if [ "${QUILLMOTH_NO_DESKTOP:-0}" != "1" ] && ! locale -a 2>/dev/null | grep -qix 'zh_CN\.utf-\?8'; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  if grep -q '^# *zh_CN\.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    "${sudo_cmd[@]}" sed -i 's/^# *\(zh_CN\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  elif ! grep -q '^zh_CN\.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    echo 'zh_CN.UTF-8 UTF-8' | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
  fi
  "${sudo_cmd[@]}" locale-gen >/dev/null
fi

# The agents the tests run as peers (the Codex CLI), the readers of their files (the
# Gemini CLI's `dotenv`) and the usage report the repair bench is measured against
# (`ccusage`), pinned by tests/peers/package-lock.json.
# Without npm, or offline, their tests skip themselves; under CI=true that is a failed
# set-up instead, since a skipped peer test proves nothing.
if [ "${QUILLMOTH_NO_PEERS:-0}" != "1" ]; then
  root=$(cd "$(dirname "$0")/.." && pwd)
  if ! command -v npm >/dev/null 2>&1; then
    if [ "${CI:-}" = "true" ]; then
      echo "npm is missing, so the peer agents cannot be installed (CI=true: failing the set-up)" >&2
      exit 1
    fi
    echo "npm is missing, so the peer agents are not installed: their tests will skip" >&2
  else
    # ccusage is pinned as its static Linux x64 build (an optional package, so other
    # machines go without it and the bench leaves its comparison out); npm leaves that
    # file without the execute bit.
    ccusage="$root/tests/peers/node_modules/@ccusage/ccusage-linux-x64/bin/ccusage"
    if [ ! -x "$root/tests/peers/node_modules/.bin/codex" ] || [ ! -f "$root/tests/peers/node_modules/dotenv/package.json" ] ||
       { [ "$(uname -m)" = "x86_64" ] && [ ! -x "$ccusage" ]; }; then
      if ! npm ci --prefix "$root/tests/peers" --no-audit --no-fund --loglevel=error; then
        if [ "${CI:-}" = "true" ]; then
          echo "the peer agents could not be installed (CI=true: failing the set-up)" >&2
          exit 1
        fi
        echo "the peer agents could not be installed: their tests will skip" >&2
      fi
      if [ -f "$ccusage" ]; then chmod +x "$ccusage"; fi
    fi
  fi
fi
