// The portal backends against the real xdg-desktop-portal-kde of Plasma 5.27, inside a
// KWin session of their own (kwin_wayland --virtual --xwayland, started around this
// program by testsupport/kde/kde_session.sh): the voice hotkey, and a key given to it in
// kglobalaccel, typed through KWin's fake input, reach the app as the hotkey, in this run
// and the next; the paste keys of the remote-desktop session reach an X11 window.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "kde/kwin_fake_input.h"
#include "platform/portal/portal_global_keyboard.h"
#include "platform/portal/portal_key_synthesizer.h"
#include "voice/hotkey_listener.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace quillmoth::platform::portal {
namespace {

using namespace std::chrono_literals;
using namespace voice::hotkey_event;

constexpr std::uint32_t kEvdevF12 = 88;
constexpr std::uint32_t kEvdevRightAlt = 100;
constexpr int kQtKeyF12 = 0x0100003b;

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A call of kglobalaccel on the session bus; null on an error (given in `error`).
GVariant* kglobalaccel(GDBusConnection* bus, const char* path, const char* interface, const char* method,
                       GVariant* args, std::string& error) {
  GError* e = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.kde.kglobalaccel", path, interface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (!reply) {
    error = e ? e->message : "unknown error";
    if (e) g_error_free(e);
  }
  return reply;
}

// The kglobalaccel component that holds the action `action`, as the portal registered it.
std::optional<std::string> component_with(GDBusConnection* bus, const std::string& action, std::string& error) {
  GVariant* all = kglobalaccel(bus, "/kglobalaccel", "org.kde.KGlobalAccel", "allComponents", nullptr, error);
  if (!all) return std::nullopt;
  std::optional<std::string> found;
  GVariantIter* paths = nullptr;
  g_variant_get(all, "(ao)", &paths);
  const gchar* path = nullptr;
  std::string seen;
  while (!found && g_variant_iter_next(paths, "&o", &path)) {
    GVariant* names = kglobalaccel(bus, path, "org.kde.kglobalaccel.Component", "shortcutNames", nullptr, error);
    if (!names) continue;
    GVariantIter* it = nullptr;
    g_variant_get(names, "(as)", &it);
    const gchar* name = nullptr;
    seen += std::string(" ") + path + ":";
    while (g_variant_iter_next(it, "&s", &name))
      if (seen += std::string(" ") + name; action == name) {
        GVariant* unique = nullptr;
        GError* e = nullptr;
        unique = g_dbus_connection_call_sync(bus, "org.kde.kglobalaccel", path, "org.freedesktop.DBus.Properties", "Get",
                                             g_variant_new("(ss)", "org.kde.kglobalaccel.Component", "uniqueName"),
                                             nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
        if (unique) {
          GVariant* boxed = nullptr;
          g_variant_get(unique, "(v)", &boxed);
          found = g_variant_get_string(boxed, nullptr);
          g_variant_unref(boxed);
          g_variant_unref(unique);
        } else if (e) {
          g_error_free(e);
        }
      }
    g_variant_iter_free(it);
    g_variant_unref(names);
  }
  g_variant_iter_free(paths);
  g_variant_unref(all);
  if (!found) error = "components:" + seen;
  return found;
}

class KdePortal : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(bus);
  }
  void TearDown() override {
    if (bus) g_object_unref(bus);
  }
  GDBusConnection* bus = nullptr;
};

std::optional<voice::HotkeyEvent> next_event(voice::HotkeyChannel& channel, std::chrono::milliseconds limit = 5s) {
  std::optional<voice::HotkeyEvent> got;
  eventually([&] { return (got = channel.try_receive()).has_value(); }, limit);
  return got;
}

// One run of the app's hotkeys: Right Alt alone, as by default.
struct HotkeyRun {
  HotkeyRun() : keyboard(make_portal_global_keyboard()), listener(keyboard.get()) {
    auto started = listener.start();
    if (started) channel = *started;
    listener.set_bindings(true, {{"RightAlt", {}, voice::kVkRightAlt, {}}}, VoiceTriggerMode::hold);
  }
  bool bound() {
    return eventually([&] { return listener.binding_answer().value_or("").starts_with("桌面已绑定语音快捷键"); });
  }
  // The key typed through KWin is reported as the hotkey pressed, then released.
  void press_and_release(testing::KwinFakeInput& typing, std::uint32_t evdev) {
    ASSERT_TRUE(typing.key(evdev, true));
    EXPECT_EQ(next_event(*channel), (std::optional<voice::HotkeyEvent>{Pressed{false, false, true}})) << evdev;
    ASSERT_TRUE(typing.key(evdev, false));
    EXPECT_EQ(next_event(*channel), (std::optional<voice::HotkeyEvent>{Released{}})) << evdev;
  }
  std::unique_ptr<GlobalKeyboard> keyboard;
  voice::HotkeyListener listener;
  std::shared_ptr<voice::HotkeyChannel> channel;
};

// KDE 5.27 registers the session's shortcuts with kglobalaccel, under a component named
// after the session's token, from CreateSession's options; Right Alt then fires. A key
// the user gives the hotkey there (kglobalaccel's own call, as System Settings makes it)
// fires too, and still in the next run: the component and the ids are the same.
TEST_F(KdePortal, TheHotkeyFiresAndAKeyTheUserGivesItKeepsWorkingNextRun) {
  testing::KwinFakeInput typing;
  ASSERT_TRUE(typing.ready()) << typing.error();
  {
    HotkeyRun run;
    ASSERT_TRUE(run.channel);
    ASSERT_TRUE(run.bound()) << run.listener.binding_answer().value_or("(none)");
    EXPECT_EQ(run.listener.unavailable_reason(), std::nullopt);
    run.press_and_release(typing, kEvdevRightAlt);

    std::string error;
    std::optional<std::string> component;
    ASSERT_TRUE(eventually([&] { return (component = component_with(bus, "voice-Alt_R", error)).has_value(); }))
        << "no kglobalaccel component holds voice-Alt_R: " << error;
    EXPECT_EQ(*component, kShortcutsComponent);
    GVariantBuilder keys;
    g_variant_builder_init(&keys, G_VARIANT_TYPE("ai"));
    g_variant_builder_add(&keys, "i", kQtKeyF12);
    const gchar* const action[] = {component->c_str(), "voice-Alt_R", "", "", nullptr};
    GVariant* set = kglobalaccel(bus, "/kglobalaccel", "org.kde.KGlobalAccel", "setForeignShortcut",
                                 g_variant_new("(^asai)", action, &keys), error);
    ASSERT_TRUE(set) << error;
    g_variant_unref(set);
    std::this_thread::sleep_for(300ms);  // kglobalaccel takes up the new key
    run.press_and_release(typing, kEvdevF12);
    run.listener.stop();
  }
  HotkeyRun next;
  ASSERT_TRUE(next.channel);
  ASSERT_TRUE(next.bound()) << next.listener.binding_answer().value_or("(none)");
  next.press_and_release(typing, kEvdevF12);
  next.listener.stop();
}

// KDE grants the remote keyboard at once; Ctrl+V reaches the X11 window in front.
TEST_F(KdePortal, ThePasteKeysReachTheWindowInFront) {
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_TRUE(dpy) << "no Xwayland display";
  Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 100, 100, 300, 200, 0, 0, 0xffffff);
  XSelectInput(dpy, w, KeyPressMask | KeyReleaseMask | FocusChangeMask | StructureNotifyMask);
  XMapRaised(dpy, w);
  XFlush(dpy);
  bool focused = false;
  eventually([&] {
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == MapNotify) XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
      if (e.type == FocusIn) focused = true;
    }
    return focused;
  });
  ASSERT_TRUE(focused) << "the window did not get the focus";

  auto keys = make_portal_key_synthesizer(nullptr, 10s);
  keys->prepare();
  ASSERT_TRUE(keys->reaches_front(true));
  EXPECT_EQ(keys->send({{0x11, true}, {'V', true}, {'V', false}, {0x11, false}}), 4u);
  bool pasted = false;
  eventually([&] {
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == KeyPress && XLookupKeysym(&e.xkey, 0) == XK_v && (e.xkey.state & ControlMask)) pasted = true;
    }
    return pasted;
  });
  EXPECT_TRUE(pasted) << "no Ctrl+V reached the window";
  XDestroyWindow(dpy, w);
  XCloseDisplay(dpy);
}

}  // namespace
}  // namespace quillmoth::platform::portal
