#!/usr/bin/env bash
# Measures the panel's right-click menu in the built app on a virtual display, under xfwm4
# (without and with its compositing manager) and under openbox, each with a fresh home: for
# ROUNDS right clicks (20 by default) on the orb, each as the pointer arrives, the time from
# the click to the menu window being mapped and to its page showing on the screen (the first
# opening and the later ones apart), and whether Escape closed it (within 1.5 s).
# Not a test: run by hand, e.g.  bench/panel_menu_bench.sh build/app/quillmoth_ai
# (it starts its own Xvfb through xvfb-run when no display is set).
set -euo pipefail

app="$(realpath "${1:-$(dirname "$0")/../build/app/quillmoth_ai}")"
rounds="${ROUNDS:-20}"
[ -x "$app" ] || { echo "no app program at $app (build the quillmoth_ai target)" >&2; exit 2; }
bench_name=menu bench_tools="openbox xfwm4 dbus-run-session cc"
source "$(dirname "$0")/bench_display.sh"

cat > "$work/probe.c" <<'C'
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) { struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec * 1e3 + t.tv_nsec / 1e6; }
static int ignore_errors(Display* d, XErrorEvent* e) { (void)d; (void)e; return 0; }

/* The app's window of that width (the menu: 260 wide, about 400 high; the orb: 48 x 48). */
static Window find_window(Display* d, Window w, int width, int menu) {
  XWindowAttributes a;
  if (XGetWindowAttributes(d, w, &a) && a.class == InputOutput && a.width == width &&
      (menu ? a.height >= 380 && a.height <= 420 : a.height == 48 && a.map_state == IsViewable)) {
    char* name = NULL;
    if (XFetchName(d, w, &name) && name) {
      int ours = strstr(name, "Quillmoth") != NULL;
      XFree(name);
      if (ours) return w;
    }
  }
  Window root, parent, *kids = NULL, found = 0;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i) found = find_window(d, kids[i], width, menu);
  if (kids) XFree(kids);
  return found;
}
static int viewable(Display* d, Window w) { XWindowAttributes a; return w && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable; }
static void origin(Display* d, Window w, int* x, int* y) { Window c; XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, x, y, &c); }
static unsigned long pixel(Display* d, int x, int y) {
  XImage* i = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!i) return 0;
  unsigned long p = XGetPixel(i, 0, 0) & 0xffffff;
  XDestroyImage(i);
  return p;
}
static int by_value(const void* a, const void* b) { double x = *(const double*)a, y = *(const double*)b; return (x > y) - (x < y); }
static void report(const char* what, double* v, int n) {
  if (n == 0) { printf("  %-26s none\n", what); return; }
  qsort(v, n, sizeof *v, by_value);
  printf("  %-26s median %4.0f ms, longest %4.0f ms (%d)\n", what, v[n / 2], v[n - 1], n);
}

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 20;
  Display* d = XOpenDisplay(NULL);
  if (!d) return 1;
  XSetErrorHandler(ignore_errors);
  /* A grey desktop: the menu's page on the screen is anything but grey (or black). */
  XSetWindowBackground(d, DefaultRootWindow(d), 0x808080);
  XClearWindow(d, DefaultRootWindow(d));
  XSync(d, False);
  Window panel = 0;
  for (int i = 0; i < 300 && !(panel = find_window(d, DefaultRootWindow(d), 48, 0)); ++i) usleep(100000);
  if (!panel) { fprintf(stderr, "the panel did not show\n"); return 1; }
  sleep(3); /* placed, and the front end's first reads done */
  KeyCode esc = XKeysymToKeycode(d, XK_Escape);
  Window menu = 0;
  double mapped[200], drawn[200];
  int n = 0, left_open = 0, unopened = 0;
  if (rounds > 200) rounds = 200;
  for (int r = 0; r < rounds; ++r) {
    /* The orb, not a peek still closing after the last round. */
    XWindowAttributes a;
    for (int i = 0; i < 300 && XGetWindowAttributes(d, panel, &a) && a.width != 48; ++i) usleep(10000);
    int px, py;
    origin(d, panel, &px, &py);
    XTestFakeMotionEvent(d, -1, px + 20, py + 20, CurrentTime);
    XTestFakeMotionEvent(d, -1, px + 24, py + 24, CurrentTime);
    XFlush(d);
    usleep(5000);
    double t0 = now_ms(), m = -1, w = -1;
    XTestFakeButtonEvent(d, 3, True, CurrentTime);
    XTestFakeButtonEvent(d, 3, False, CurrentTime);
    XFlush(d);
    while (now_ms() - t0 < 5000) {
      if (!menu) menu = find_window(d, DefaultRootWindow(d), 260, 1);
      if (menu && viewable(d, menu)) {
        if (m < 0) m = now_ms() - t0;
        int mx, my;
        origin(d, menu, &mx, &my);
        unsigned long p = pixel(d, mx + 130, my + 100);
        if (p != 0x808080 && p != 0) { w = now_ms() - t0; break; }
      }
      usleep(1000);
    }
    if (m < 0) { ++unopened; continue; }
    if (r == 0) printf("  first opening:             mapped %4.0f ms, drawn %4.0f ms\n", m, w);
    else { mapped[n] = m; drawn[n] = w; ++n; }
    usleep(300000);
    double t1 = now_ms(), closed = -1;
    XTestFakeKeyEvent(d, esc, True, CurrentTime);
    XTestFakeKeyEvent(d, esc, False, CurrentTime);
    XFlush(d);
    while (now_ms() - t1 < 1500) { if (!viewable(d, menu)) { closed = now_ms() - t1; break; } usleep(1000); }
    if (closed < 0) {
      ++left_open;
      /* Closed as a user would then, with a click elsewhere, for the next round. */
      XTestFakeMotionEvent(d, -1, 900, 700, CurrentTime);
      XTestFakeButtonEvent(d, 1, True, CurrentTime);
      XTestFakeButtonEvent(d, 1, False, CurrentTime);
      XFlush(d);
    }
    XTestFakeMotionEvent(d, -1, 900, 700, CurrentTime);
    XFlush(d);
    usleep(500000);
  }
  report("later openings, mapped", mapped, n);
  report("later openings, drawn", drawn, n);
  printf("  Escape left it open %d of %d times; %d clicks opened nothing\n", left_open, rounds - unopened, unopened);
  return 0;
}
C
cc -O1 -o "$work/probe" "$work/probe.c" -lX11 -lXtst

# Each program runs on a session bus of its own; its process id is kept to end it by.
start_on_own_bus() {
  local pidfile=$1 log=$2; shift 2
  dbus-run-session -- sh -c 'echo $$ >"$0"; exec "$@"' "$pidfile" "$@" >"$log" 2>&1 &
  pids+=($!)
  while [ ! -s "$pidfile" ]; do sleep 0.05; done
}
stop() { kill "$(cat "$1")" 2>/dev/null || true; }

run_under() {
  local name=$1; shift
  local home="$work/$name"
  mkdir -p "$home/.config" "$home/.local/share" "$home/.cache" "$home/.local/state"
  echo "$name:"
  start_on_own_bus "$work/$name-wm.pid" "$work/$name-wm.log" "$@"
  sleep 2
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
    XDG_STATE_HOME="$home/.local/state" NO_AT_BRIDGE=1 start_on_own_bus "$work/$name-app.pid" "$work/$name-app.log" "$app"
  "$work/probe" "$rounds" || echo "  (no figures: see $work/$name-app.log)"
  stop "$work/$name-app.pid"
  sleep 1
  stop "$work/$name-wm.pid"
  sleep 1
}

run_under xfwm4 xfwm4 --compositor=off
run_under xfwm4-compositing xfwm4 --compositor=on
run_under openbox openbox
