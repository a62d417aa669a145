// The voice HUD in a GNOME Wayland session (mutter with Xwayland, as scripts/test.sh starts
// it), whose compositor shows the window's own buffer with its transparency: a state drawn
// after another shows as that state drawn once into a clear buffer, with no trace of the
// state before (its text, its cancel button) under its translucent card.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "display_test_support.h"
#include "platform/gtk/gtk_overlay_windows.h"
#include "platform/gtk/gtk_shell.h"
#include "requirements.h"
#include "test_env.h"
#include "voice/voice_hud.h"

// X11 last: its macros (Status, None, Bool) would clash with the names above.
#include <gdk/gdkx.h>

namespace quillmoth::platform::gtk {
namespace {

using namespace std::chrono_literals;
using testing::pump_for;
using testing::pump_until;
using testing::run_js;

constexpr const char* kSignInFirst = "请先在 Quillmoth 设置中登录账号，再使用语音输入";

std::string snapshot(int session, const char* phase, const char* sub_stage, const char* message) {
  auto text = [](const char* s) { return s ? "\"" + std::string(s) + "\"" : std::string("null"); };
  return std::string("{\"sessionId\":") + std::to_string(session) + ",\"phase\":\"" + phase +
         "\",\"subStage\":" + text(sub_stage) + ",\"startedAtMs\":null,\"message\":" + text(message) +
         ",\"text\":null,\"durationMs\":null}";
}

// The window's own pixels, alpha included (its buffer as the compositor takes it).
std::vector<unsigned long> pixels(GtkWindow* window) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gw));
  XSync(dpy, False);
  XWindowAttributes a{};
  std::vector<unsigned long> out;
  if (!XGetWindowAttributes(dpy, GDK_WINDOW_XID(gw), &a) || a.depth != 32) return out;
  XImage* image = XGetImage(dpy, GDK_WINDOW_XID(gw), 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!image) return out;
  for (int j = 0; j < a.height; ++j)
    for (int i = 0; i < a.width; ++i) out.push_back(XGetPixel(image, i, j));
  XDestroyImage(image);
  return out;
}

// How many pixels differ by more than a rounding step in a channel.
long differing(const std::vector<unsigned long>& a, const std::vector<unsigned long>& b) {
  if (a.size() != b.size()) return -1;
  long n = 0;
  for (std::size_t k = 0; k < a.size(); ++k)
    for (int shift : {0, 8, 16, 24}) {
      const int d = static_cast<int>((a[k] >> shift) & 0xff) - static_cast<int>((b[k] >> shift) & 0xff);
      if (d > 8 || d < -8) { ++n; break; }
    }
  return n;
}

TEST(VoiceHudInWayland, AStateDrawnAfterAnotherKeepsNoTraceOfIt) {
  const char* wayland = ::getenv("WAYLAND_DISPLAY");
  QM_SKIP_UNLESS_AVAILABLE(wayland_session, wayland && *wayland && ::getenv("DISPLAY"));
  // The app's windows are X11 windows through Xwayland.
  gdk_set_allowed_backends("x11");
  QM_SKIP_UNLESS_AVAILABLE(display, testing::init_display());
  auto d = app_config::generate_app_context(app_config::embedded_asset_table());
  ASSERT_TRUE(d) << d.error();
  GtkShellOptions o;
  o.data_dir = quillmoth::testing::test_root() / "webview";
  auto shell = GtkShell::create(*d, o);
  ASSERT_TRUE(shell) << shell.error();
  std::string state = snapshot(1, "processing", "整理中…", nullptr);
  (*shell)->set_app_command_handler([&](const std::string& name, OrderedJson, const Caller&, Responder r) {
    if (name == "voice_get_state") return r(OrderedJson::parse(state));
    r(OrderedJson(nullptr));
  });
  auto overlay = make_gtk_overlay_windows(**shell);
  voice::HudView view;
  view.target.work_area_valid = true;
  view.target.work_area = {0, 0, 1440, 900};
  voice::VoiceHud hud(**shell, **shell, **shell, *overlay, [&] { return std::optional<voice::HudView>(view); });
  auto show = [&](voice::VoicePhase phase, const std::string& snap, const char* shown) {
    state = snap;
    view.phase = phase;
    hud.sync();
    GtkWindow* window = nullptr;
    EXPECT_TRUE(pump_until([&] {
      window = (*shell)->native_window(voice::kHudLabel);
      return window && gtk_widget_get_visible(GTK_WIDGET(window));
    }, 10s));
    WebKitWebView* page = (*shell)->native_webview(voice::kHudLabel);
    EXPECT_TRUE(testing::wait_loaded(page));
    (*shell)->emit("voice-state-changed", OrderedJson::parse(snap));
    EXPECT_TRUE(pump_until([&] {
      return run_js(page, "return document.querySelector('.voice-hud')?.dataset.phase ?? ''") == shown;
    }, 10s)) << shown;
    pump_for(800ms);  // drawn, and drawn afresh
    return window;
  };

  // Processing (its text and cancel button), then the sign-in error over it.
  show(voice::VoicePhase::processing, snapshot(1, "processing", "整理中…", nullptr), "processing");
  GtkWindow* window = show(voice::VoicePhase::error, snapshot(1, "error", nullptr, kSignInFirst), "error");
  ASSERT_NE(window, nullptr);
  const auto after = pixels(window);
  ASSERT_FALSE(after.empty()) << "the HUD has no window of its own with an alpha channel";

  // The same error in a HUD opened afresh.
  view.phase = voice::VoicePhase::idle;
  hud.sync();
  ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(window)); }, 5s));
  ASSERT_TRUE((*shell)->close_window(voice::kHudLabel));
  pump_for(200ms);
  GtkWindow* fresh = show(voice::VoicePhase::error, snapshot(2, "error", nullptr, kSignInFirst), "error");
  ASSERT_NE(fresh, nullptr);
  // Its first state, read and then announced, is drawn twice too: once more afresh.
  overlay->renew_drawing(voice::kHudLabel);
  pump_for(800ms);
  const auto clean = pixels(fresh);
  ASSERT_EQ(after.size(), clean.size()) << "the two HUDs differ in size";
  long opaque = 0;
  for (unsigned long p : clean) opaque += (p >> 24) > 0;
  ASSERT_GT(opaque, 1000) << "the HUD draws nothing";
  EXPECT_LE(differing(after, clean), 20) << "of " << opaque << " drawn pixels";
  // The card is one layer of its colour: the one before it does not show through.
  const int w = gdk_window_get_width(gtk_widget_get_window(GTK_WIDGET(fresh)));
  const unsigned long body = after[static_cast<std::size_t>(10 * w + w / 2)];
  EXPECT_NEAR(static_cast<int>(body >> 24), 235, 3) << "the card's alpha";
  shell->reset();
  pump_for(50ms);
}

}  // namespace
}  // namespace quillmoth::platform::gtk
