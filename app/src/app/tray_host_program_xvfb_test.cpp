// The real quillmoth_ai program on a desktop whose tray is an XEmbed tray (trayer) rather
// than a status-notifier host: the tray icon docks without GTK complaining on standard
// error, and a click on it opens the tray menu.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_env.h"

// Last: Xlib defines macros (Status, None, Bool) that other headers would trip over.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "x11_test_client.h"
#include "requirements.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::wait_until;

// The window's class hint: its instance name, or with `of_class` its class name.
std::string class_hint(Display* dpy, Window w, bool of_class = false) {
  XClassHint hint{};
  if (!XGetClassHint(dpy, w, &hint)) return "";
  const char* part = of_class ? hint.res_class : hint.res_name;
  std::string name = part ? part : "";
  XFree(hint.res_name);
  XFree(hint.res_class);
  return name;
}

bool viewable(Display* dpy, Window w, XWindowAttributes& attrs) {
  return XGetWindowAttributes(dpy, w, &attrs) && attrs.map_state == IsViewable;
}

std::vector<Window> children(Display* dpy, Window w) {
  Window root, parent, *list = nullptr;
  unsigned int n = 0;
  std::vector<Window> out;
  if (XQueryTree(dpy, w, &root, &parent, &list, &n)) {
    out.assign(list, list + n);
    if (list) XFree(list);
  }
  return out;
}

// Our viewable window somewhere inside the tray's panel (class "trayer"): the docked icon.
Window docked_icon(Display* dpy, Window w, bool inside_tray = false) {
  XWindowAttributes attrs;
  if (inside_tray && class_hint(dpy, w) == "quillmoth_ai" && viewable(dpy, w, attrs)) return w;
  for (Window c : children(dpy, w))
    if (Window found = docked_icon(dpy, c, inside_tray || class_hint(dpy, w, true) == "trayer")) return found;
  return 0;
}

// Our viewable pop-up windows straight under the root: menus are override-redirect.
int open_popups(Display* dpy) {
  int n = 0;
  for (Window c : children(dpy, DefaultRootWindow(dpy))) {
    XWindowAttributes attrs;
    if (viewable(dpy, c, attrs) && attrs.override_redirect && class_hint(dpy, c) == "quillmoth_ai") ++n;
  }
  return n;
}

TEST(TrayHostProgram, TheIconDocksQuietlyAndItsClickOpensTheMenu) {
  Display* dpy = testing::open_test_display();
  QM_SKIP_UNLESS_AVAILABLE(display, dpy);
  QM_SKIP_UNLESS_AVAILABLE(tray_host, ::access("/usr/bin/trayer", X_OK) == 0);
  testing::ChildProgram wm({"openbox", "--sm-disable"});
  std::this_thread::sleep_for(500ms);
  testing::ChildProgram tray({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
                              "--height", "24"});
  ASSERT_TRUE(tray.started());
  // The tray is up once it owns the system tray selection.
  ASSERT_TRUE(wait_until([&] {
    return XGetSelectionOwner(dpy, XInternAtom(dpy, "_NET_SYSTEM_TRAY_S0", False)) != 0;
  }, 10s)) << "trayer did not start";

  const fs::path err = testing::test_root() / "app-stderr.txt";
  testing::ChildProgram app({testing::built_program("QUILLMOTH_APP_BIN").string()}, err);
  ASSERT_TRUE(app.started());
  Window icon = 0;
  ASSERT_TRUE(wait_until([&] {
    XSync(dpy, False);
    return (icon = docked_icon(dpy, DefaultRootWindow(dpy))) != 0;
  }, 30s)) << "the tray icon never docked; standard error:\n" << testing::read_file(err);
  std::this_thread::sleep_for(1500ms);  // the icon's first configures and draws

  int x = 0, y = 0;
  Window child;
  XWindowAttributes attrs;
  ASSERT_TRUE(XGetWindowAttributes(dpy, icon, &attrs));
  XTranslateCoordinates(dpy, icon, DefaultRootWindow(dpy), attrs.width / 2, attrs.height / 2, &x, &y, &child);
  const int before = open_popups(dpy);
  XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
  XFlush(dpy);
  std::this_thread::sleep_for(150ms);
  // The right button opens the menu; the left one shows or hides the panel.
  XTestFakeButtonEvent(dpy, 3, True, CurrentTime);
  XTestFakeButtonEvent(dpy, 3, False, CurrentTime);
  XFlush(dpy);
  EXPECT_TRUE(wait_until([&] {
    XSync(dpy, False);
    return open_popups(dpy) > before;
  }, 5s)) << "a click on the tray icon opened no menu";

  app.end();
  const std::string text = testing::read_file(err);
  EXPECT_EQ(text.find("-CRITICAL"), std::string::npos) << text;
  XCloseDisplay(dpy);
}

}  // namespace
}  // namespace quillmoth
