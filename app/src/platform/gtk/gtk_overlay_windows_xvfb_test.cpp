// The voice HUD as a real GTK window on a virtual display: the built-in front end in HUD
// mode, shown at the bottom of the target's work area, clicks passing through while it
// records and reaching it while it processes, and never focused.
#include "platform/gtk/gtk_overlay_windows.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "display_test_support.h"
#include "platform/gtk/gtk_shell.h"
#include "test_env.h"
#include "voice/voice_hud.h"
#include "requirements.h"

// X11 last: its macros (Status, None, Bool) would clash with the names above.
#include <gdk/gdkx.h>
#include <X11/extensions/shape.h>

namespace quillmoth::platform::gtk {
namespace {

using namespace std::chrono_literals;
using testing::init_display;
using testing::pump_for;
using testing::pump_until;
using testing::run_js;

// How many rectangles make up the window's input shape (0: clicks pass through).
int input_rectangles(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(dpy, GDK_WINDOW_XID(gdk), ShapeInput, &count, &ordering);
  if (rects) XFree(rects);
  return count;
}

TEST(VoiceHudWindow, ShownPlacedClickThroughAndNeverFocused) {
  QM_SKIP_UNLESS_AVAILABLE(display, init_display());
  auto d = app_config::generate_app_context(app_config::embedded_asset_table());
  ASSERT_TRUE(d) << d.error();
  GtkShellOptions o;
  o.data_dir = quillmoth::testing::test_root() / "webview";
  auto shell = GtkShell::create(*d, o);
  ASSERT_TRUE(shell) << shell.error();
  (*shell)->set_app_command_handler([](const std::string& name, OrderedJson, const Caller&, Responder r) {
    if (name == "voice_get_state")
      return r(OrderedJson::parse(R"({"sessionId":3,"phase":"recording","subStage":"聆听中","startedAtMs":null,"message":null,"text":null,"durationMs":null})"));
    r(OrderedJson(nullptr));
  });
  auto overlay = make_gtk_overlay_windows(**shell);
  voice::HudView view;
  view.phase = voice::VoicePhase::recording;
  view.target.work_area_valid = true;
  view.target.work_area = {100, 0, 1100, 700};
  voice::VoiceHud hud(**shell, **shell, **shell, *overlay, [&] { return std::optional<voice::HudView>(view); });

  hud.sync();
  GtkWindow* window = nullptr;
  ASSERT_TRUE(pump_until([&] {
    window = (*shell)->native_window(voice::kHudLabel);
    return window && gtk_widget_get_visible(GTK_WIDGET(window));
  }));
  WebKitWebView* page = (*shell)->native_webview(voice::kHudLabel);
  ASSERT_TRUE(testing::wait_loaded(page));
  EXPECT_EQ(run_js(page, "return document.body.dataset.window"), "voice-hud");
  EXPECT_TRUE(pump_until([&] {
    return run_js(page, "return document.querySelector('.voice-hud')?.dataset.phase ?? ''") == "recording";
  }));
  pump_for(100ms);
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(window, &x, &y);
  gtk_window_get_size(window, &w, &h);
  EXPECT_EQ(w, 296);
  EXPECT_EQ(h, 72);
  EXPECT_EQ(x, 100 + (1000 - 296) / 2);
  EXPECT_EQ(y, 700 - 16 - 72);
  EXPECT_EQ(input_rectangles(window), 0);
  EXPECT_FALSE(gtk_window_get_accept_focus(window));
  EXPECT_FALSE(gtk_window_has_toplevel_focus(window));
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(window));

  view.phase = voice::VoicePhase::processing;
  hud.sync();
  pump_for(100ms);
  EXPECT_GT(input_rectangles(window), 0);
  EXPECT_FALSE(gtk_window_has_toplevel_focus(window));

  view.phase = voice::VoicePhase::idle;
  hud.sync();
  EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(window)); }));
  EXPECT_EQ(input_rectangles(window), 0);
  shell->reset();
  pump_for(50ms);
}

}  // namespace
}  // namespace quillmoth::platform::gtk
