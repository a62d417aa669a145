// A page's <select> list, shown by the shell on a screen split into two monitors, where
// GDK lists only the left one: on the right one the list opens under its box, a click
// chooses an option and Escape closes it with the choice kept.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "display_test_support.h"
#include "own_xvfb.h"
#include "platform/gtk/gtk_shell.h"
#include "requirements.h"
#include "test_env.h"

// Last: Xlib defines macros (Status, None, Bool) that other headers would trip over.
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include "split_screen.h"
#include "xtest_pointer.h"

namespace quillmoth::platform::gtk {
namespace {

using namespace std::chrono_literals;
using testing::pump_for;
using testing::pump_until;
using testing::run_js;

constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"></head><body style="margin:0">
<select id="month" style="position:absolute; left:40px; top:60px; width:180px; height:32px">
<option>一月</option><option>二月</option><option>三月</option><option>四月</option><option>五月</option>
<option>六月</option><option>七月</option><option>八月</option></select></body></html>)";

// What shows the open list (a pop-up window's content); none while no list is open.
GtkWidget* open_list() {
  GtkWidget* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    if (gtk_widget_get_mapped(GTK_WIDGET(w)) && gtk_window_get_window_type(w) == GTK_WINDOW_POPUP && child)
      found = child;
  }
  g_list_free(tops);
  return found;
}

GdkRectangle screen_rect(GtkWidget* widget) {
  GdkRectangle r{};
  gtk_widget_get_allocation(widget, &r);
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
  if (!gtk_widget_get_has_window(widget)) x += r.x, y += r.y;
  return {x, y, r.width, r.height};
}

TEST(OptionMenu, OnAMonitorGdkDoesNotListTheListOpensUnderItsBoxAndChoosesAnOption) {
  static auto* server = new testing::OwnXvfb("2880x900x24");
  QM_SKIP_UNLESS_AVAILABLE(display, !server->name().empty());
  ::setenv("DISPLAY", server->name().c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(testing::split_screen_in_two(1440, 900));
  QM_SKIP_UNLESS_AVAILABLE(display, testing::init_display());
  auto d = app_config::generate_app_context(testing::page_assets(kPage));
  ASSERT_TRUE(d) << d.error();
  for (auto& w : d->windows)
    if (w.label == "main") w.width = 400, w.height = 300, w.x = 1700, w.y = 100, w.transparent = false;
  GtkShellOptions o;
  o.data_dir = testing::test_root() / "webview";
  auto shell = GtkShell::create(*d, o);
  ASSERT_TRUE(shell) << shell.error();
  ASSERT_TRUE((*shell)->create_configured_windows());
  GtkWindow* window = (*shell)->native_window("main");
  WebKitWebView* view = (*shell)->native_webview("main");
  ASSERT_TRUE(testing::wait_loaded(view));
  gtk_window_move(window, 1700, 100);
  int ox = 0, oy = 0;
  ASSERT_TRUE(pump_until([&] {
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view)), &ox, &oy);
    return ox == 1700 && gtk_widget_get_allocated_width(GTK_WIDGET(view)) == 400;
  }, 5s)) << "the window stayed at " << ox << "," << oy;
  ASSERT_EQ(run_js(view, "window.changes = 0; document.getElementById('month').addEventListener('change', () => ++window.changes); return 'ok'"), "ok");
  pump_for(300ms);
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  auto click = [&](int x, int y) {
    testing::fake_pointer_to(dpy, x, y, 100ms);
    testing::fake_button(dpy, true, 1, 30ms);
    testing::fake_button(dpy, false, 1, 100ms);
  };

  // The box is at 40,60 in the page, 180 x 32: its list opens right under it.
  click(ox + 40 + 90, oy + 60 + 16);
  GtkWidget* list = nullptr;
  ASSERT_TRUE(pump_until([&] { return (list = open_list()) != nullptr; }, 5s)) << "no list opened";
  pump_for(200ms);
  const GdkRectangle at = screen_rect(gtk_widget_get_toplevel(list));
  EXPECT_LE(std::abs(at.x - (ox + 40)), 4) << "the list opened at " << at.x << "," << at.y;
  EXPECT_LE(std::abs(at.y - (oy + 60 + 32)), 8) << "the list opened at " << at.x << "," << at.y;

  // A click on its third option chooses it, as the page learns.
  ASSERT_TRUE(GTK_IS_MENU(list)) << G_OBJECT_TYPE_NAME(list);
  GList* items = gtk_container_get_children(GTK_CONTAINER(list));
  ASSERT_EQ(g_list_length(items), 8u);
  const GdkRectangle third = screen_rect(GTK_WIDGET(g_list_nth_data(items, 2)));
  g_list_free(items);
  click(third.x + third.width / 2, third.y + third.height / 2);
  EXPECT_TRUE(pump_until([&] { return open_list() == nullptr; }, 5s)) << "the list stayed open";
  EXPECT_TRUE(pump_until([&] { return run_js(view, "return document.getElementById('month').value + ' ' + window.changes") ==
                                       "三月 1"; }, 5s))
      << run_js(view, "return document.getElementById('month').value + ' ' + window.changes");

  // Opened again, Escape closes it and the choice stays.
  click(ox + 40 + 90, oy + 60 + 16);
  ASSERT_TRUE(pump_until([&] { return open_list() != nullptr; }, 5s)) << "no list opened again";
  pump_for(200ms);
  XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_Escape), True, CurrentTime);
  XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_Escape), False, CurrentTime);
  XFlush(dpy);
  EXPECT_TRUE(pump_until([&] { return open_list() == nullptr; }, 5s)) << "Escape left the list open";
  pump_for(300ms);
  EXPECT_EQ(run_js(view, "return document.getElementById('month').value + ' ' + window.changes"), "三月 1");
  shell->reset();
  pump_for(50ms);
}

}  // namespace
}  // namespace quillmoth::platform::gtk
