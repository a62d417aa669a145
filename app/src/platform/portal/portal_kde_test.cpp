// The portal backends against the real xdg-desktop-portal-kde of Plasma 5.27, inside a
// KWin session of their own (kwin_wayland --virtual --xwayland, started around this
// program by testsupport/kde/kde_session.sh): the voice hotkey, and a key given to it in
// kglobalaccel, typed through KWin's fake input, reach the app as the hotkey, in this run
// and the next, and of the two Alt keys that KDE binds as one only the chosen one does;
// the paste keys of the remote-desktop session reach an X11 window.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "kde/kwin_fake_input.h"
#include "platform/portal/portal_global_keyboard.h"
#include "platform/portal/portal_kde_shortcuts.h"
#include "platform/portal/portal_key_synthesizer.h"
#include "platform/x11/x11_key_presses.h"
#include "platform/x11/x11_layout_keys.h"
#include "voice/hotkey_listener.h"

#include <signal.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace quillmoth::platform::portal {
namespace {

using namespace std::chrono_literals;
using namespace voice::hotkey_event;

constexpr std::uint32_t kEvdevF12 = 88;
constexpr std::uint32_t kEvdevRightAlt = 100;
constexpr std::uint32_t kEvdevLeftAlt = 56;
constexpr std::uint32_t kEvdevLeftCtrl = 29;
constexpr std::uint32_t kEvdevLeftShift = 42;
constexpr std::uint32_t kEvdevRightMeta = 126;
constexpr std::uint32_t kEvdevSpace = 57;
constexpr std::uint32_t kEvdev1 = 2;
constexpr std::uint32_t kEvdevF9 = 67;
constexpr std::uint32_t kEvdevTab = 15;
constexpr int kQtKeyF12 = 0x0100003b;
constexpr std::uint32_t kEvdev7 = 8;
constexpr int kQtKeyAlt = 0x01000023;
constexpr int kQtKeyAltGr = 0x01001103;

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

// The keys kglobalaccel holds for an action of a component (Qt key codes).
std::vector<int> stored_keys(GDBusConnection* bus, const std::string& component, const std::string& action,
                             std::string& error) {
  const std::string path = "/component/" + component;
  GVariant* infos = kglobalaccel(bus, path.c_str(), "org.kde.kglobalaccel.Component", "allShortcutInfos", nullptr, error);
  if (!infos) return {};
  std::vector<int> keys = active_keys(infos, action);
  g_variant_unref(infos);
  return keys;
}

// The key an action has in kglobalshortcutsrc, as KDE writes it and its shortcut settings
// show it ("Ctrl+Space"); none while the action is not written there.
std::optional<std::string> written_key(const std::string& component, const std::string& action) {
  const char* root = std::getenv("QM_KDE_ROOT");
  if (!root) return std::nullopt;
  std::ifstream in(std::string(root) + "/home/.config/kglobalshortcutsrc");
  std::string line;
  bool in_group = false;
  while (std::getline(in, line)) {
    if (line.starts_with("[")) in_group = line == "[" + component + "]";
    else if (in_group && line.starts_with(action + "=")) {
      const std::string value = line.substr(action.size() + 1);
      return value.substr(0, value.find(','));
    }
  }
  return std::nullopt;
}

class KdePortal : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(bus);
    // This program's settings folder is its own, not the session's: KWin's settings are
    // read from there as the app reads them from the user's.
    const char* root = std::getenv("QM_KDE_ROOT");
    const char* config = std::getenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(root && config);
    const std::filesystem::path ours = std::filesystem::path(config) / "kwinrc";
    std::error_code ec;
    std::filesystem::create_directories(ours.parent_path(), ec);
    std::filesystem::remove(ours, ec);
    std::filesystem::create_symlink(std::filesystem::path(root) / "home/.config/kwinrc", ours, ec);
    ASSERT_FALSE(ec) << ec.message();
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

// The layout's keysyms as the app reads them in a Wayland session: through Xwayland.
LayoutKeysyms xwayland_layout(std::uint16_t vk) {
  auto [plain, shifted] = x11::layout_keysyms(vk);
  return {plain, shifted};
}

// Which key went down, as the app sees it through Xwayland, with the app's timings.
KeyWitness xwayland_witness() {
  auto presses = x11::X11KeyPresses::open();
  if (!presses) return {};
  std::shared_ptr<x11::X11KeyPresses> shared = std::move(*presses);
  return {[shared](std::uint16_t vk) { return shared->pressed_within(vk, kKeyPressFresh, kKeyEventWait); },
          [shared](std::uint16_t vk) { return shared->released_within(vk, kKeyEventWait); }};
}

// Whether a modifier key typed now reaches X clients within `limit` (Left Shift, which
// fires nothing): always while an X window has the keyboard, from a Wayland window only
// where KWin passes modifier keys on.
bool modifiers_reach_x11(testing::KwinFakeInput& typing, std::chrono::milliseconds limit) {
  auto presses = x11::X11KeyPresses::open();
  if (!presses) return false;
  return eventually([&] {
    (void)typing.key(kEvdevLeftShift, true);
    const bool got = (*presses)->pressed_within(0xA0, 500ms, 200ms);
    (void)typing.key(kEvdevLeftShift, false);
    return got;
  }, limit);
}

// A Wayland window of another program in front, as a desktop always has one: KWin passes
// keys to X clients only while some window has the keyboard.
class WaylandWindowInFront {
 public:
  explicit WaylandWindowInFront(testing::KwinFakeInput& typing) {
    const gchar* argv[] = {"zenity", "--info", "--text", "a Wayland window", nullptr};
    gchar** env = g_environ_setenv(g_get_environ(), "GDK_BACKEND", "wayland", TRUE);
    GError* error = nullptr;
    const bool spawned = g_spawn_async(nullptr, const_cast<gchar**>(argv), env, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                       &pid_, &error);
    g_strfreev(env);
    if (!spawned) {
      error_ = error ? error->message : "zenity did not start";
      if (error) g_error_free(error);
      return;
    }
    // Where no key reaches X clients, nothing tells when it is in front: a while.
    if (!kwin_passes_modifiers_to_x11()) std::this_thread::sleep_for(3s);
    else if (!modifiers_reach_x11(typing, 20s)) error_ = "no modifier key typed into the window reached X clients";
  }
  ~WaylandWindowInFront() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  const std::string& error() const { return error_; }

 private:
  GPid pid_ = 0;
  std::string error_;
};

// What the voice settings add after Right Alt where KWin shows the app no modifier keys
// typed into other programs' windows.
constexpr const char* kRightAltAdvice =
    "（KDE 不分左右两侧的 Alt 键，本应用只在看到按下的是右 Alt 时才录音，而 KDE 默认不让应用看到其他窗口中的按键："
    "请在“系统设置 → 旧式 X11 应用程序支持”中选择“仅 Meta、Ctrl、Alt、Shift 键”，或改用 KDE 能准确绑定的组合键，"
    "如 Ctrl + Space）";

// One run of the app's hotkeys: Right Alt alone, as by default, or the bindings given.
struct HotkeyRun {
  explicit HotkeyRun(std::vector<VoiceHotkeySpec> bindings = {{"RightAlt", {}, voice::kVkRightAlt, {}}})
      : keyboard(make_portal_global_keyboard(nullptr, xwayland_layout, xwayland_witness())), listener(keyboard.get()) {
    auto started = listener.start();
    if (started) channel = *started;
    listener.set_bindings(true, bindings, VoiceTriggerMode::hold);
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
  // The keys typed down in order, held as long as given each, then up in reverse, start
  // no binding.
  void fires_nothing(testing::KwinFakeInput& typing, const std::vector<std::pair<std::uint32_t, std::chrono::milliseconds>>& keys,
                     const std::string& what) {
    for (auto [k, hold] : keys) {
      ASSERT_TRUE(typing.key(k, true));
      std::this_thread::sleep_for(hold);
    }
    for (auto k = keys.rbegin(); k != keys.rend(); ++k) ASSERT_TRUE(typing.key(k->first, false));
    EXPECT_EQ(next_event(*channel, 500ms), std::nullopt) << what << " fired the hotkey";
  }
  // The keys typed down in order then up in reverse start a binding, then end it.
  void chord(testing::KwinFakeInput& typing, const std::vector<std::uint32_t>& keys, const std::string& what) {
    for (auto k : keys) ASSERT_TRUE(typing.key(k, true));
    auto pressed = next_event(*channel);
    EXPECT_TRUE(pressed && std::holds_alternative<Pressed>(*pressed)) << what << " did not fire";
    for (auto k = keys.rbegin(); k != keys.rend(); ++k) ASSERT_TRUE(typing.key(*k, false));
    EXPECT_EQ(next_event(*channel), (std::optional<voice::HotkeyEvent>{Released{}})) << what;
  }
  std::unique_ptr<GlobalKeyboard> keyboard;
  voice::HotkeyListener listener;
  std::shared_ptr<voice::HotkeyChannel> channel;
};

// KDE 5.27 registers the session's shortcuts with kglobalaccel, under a component named
// after the session's token, from CreateSession's options; Right Alt then fires. KDE
// binds it as Qt's Alt key, which either Alt key fires and which its shortcut settings
// cannot name (Qt 5 writes a broken character): the app tells the keys apart through
// Xwayland, where KWin passes it the modifier keys, and names the key itself. A key the
// user gives the hotkey there (kglobalaccel's own call, as System Settings makes it)
// fires too, and still in the next run: the component and the ids are the same.
TEST_F(KdePortal, TheHotkeyFiresAndAKeyTheUserGivesItKeepsWorkingNextRun) {
  testing::KwinFakeInput typing;
  ASSERT_TRUE(typing.ready()) << typing.error();
  WaylandWindowInFront other(typing);
  ASSERT_EQ(other.error(), "");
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
    EXPECT_EQ(stored_keys(bus, *component, "voice-Alt_R", error), std::vector<int>{kQtKeyAlt}) << error;
    EXPECT_EQ(run.listener.binding_answer(), "桌面已绑定语音快捷键：右 Alt");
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
  // The hotkey's own key back, for the tests after this one.
  GVariantBuilder alt;
  g_variant_builder_init(&alt, G_VARIANT_TYPE("ai"));
  g_variant_builder_add(&alt, "i", kQtKeyAlt);
  const gchar* const action[] = {kShortcutsComponent, "voice-Alt_R", "", "", nullptr};
  std::string error;
  GVariant* set = kglobalaccel(bus, "/kglobalaccel", "org.kde.KGlobalAccel", "setForeignShortcut",
                               g_variant_new("(^asai)", action, &alt), error);
  ASSERT_TRUE(set) << error;
  g_variant_unref(set);
}

// The combinations the voice settings allow are stored under the names KDE's shortcut
// settings show, and fire when typed: Shift with a digit as the symbol it types, a lone
// Win key and a modifier key after another one with their own modifier counted. KDE
// cannot name a lone modifier key; the app's answer names those itself.
TEST_F(KdePortal, TheCombinationsTheSettingsAllowAreStoredReadableAndFire) {
  testing::KwinFakeInput typing;
  ASSERT_TRUE(typing.ready()) << typing.error();
  WaylandWindowInFront other(typing);
  ASSERT_EQ(other.error(), "");
  struct Case {
    VoiceHotkeySpec binding;
    const char* id;
    std::vector<std::uint32_t> keys;
    const char* written;  // null: KDE cannot name it
  };
  const std::vector<Case> cases = {
      {{"Space", {"Ctrl"}, 0x20, {}}, "voice-CTRL-space", {kEvdevLeftCtrl, kEvdevSpace}, "Ctrl+Space"},
      {{"F9", {"LeftAlt"}, 0x78, {}}, "voice-ALT-F9-sides4", {kEvdevLeftAlt, kEvdevF9}, "Alt+F9"},
      {{"Digit1", {"Shift"}, '1', {}}, "voice-SHIFT-1", {kEvdevLeftShift, kEvdev1}, "!"},
      {{"RightWin", {}, 0x5C, {}}, "voice-Super_R", {kEvdevRightMeta}, nullptr},
      {{"RightAlt", {"Ctrl"}, voice::kVkRightAlt, {}}, "voice-CTRL-Alt_R", {kEvdevLeftCtrl, kEvdevRightAlt}, nullptr},
  };
  std::vector<VoiceHotkeySpec> bindings;
  for (const auto& c : cases) bindings.push_back(c.binding);
  HotkeyRun run(bindings);
  ASSERT_TRUE(run.channel);
  ASSERT_TRUE(run.bound()) << run.listener.binding_answer().value_or("(none)");
  EXPECT_EQ(run.listener.binding_answer(),
            "桌面已绑定语音快捷键：Ctrl+Space、Alt+F9、!、右 Super、Ctrl + 右 Alt");
  for (const auto& c : cases) {
    std::optional<std::string> written;
    if (c.written) {
      EXPECT_TRUE(eventually([&] { return (written = written_key(kShortcutsComponent, c.id)).has_value(); }))
          << c.id << " is not in kglobalshortcutsrc";
      EXPECT_EQ(written, c.written) << c.id;
    }
    run.chord(typing, c.keys, c.id);
  }
  run.listener.stop();
}

// Where KDE binds Right Alt as Alt, the Left Alt key fires it too: held alone, or held a
// while before Tab as a slow Alt+Tab through the windows holds it. Only Right Alt itself
// starts a recording, which the app tells where KWin passes the modifier keys typed into
// other windows to X clients (this session's legacy X11 app support); Right Alt used for
// Alt+Tab cancels the recording it began. Where KWin passes no keys (its default,
// kde_portal_kwin_defaults' session), none does, and the voice settings say why and what
// to do.
TEST_F(KdePortal, OnlyTheChosenAltKeyFiresTheHotkeyKdeBindsAsAlt) {
  testing::KwinFakeInput typing;
  ASSERT_TRUE(typing.ready()) << typing.error();
  // Two windows, for Alt+Tab to switch between.
  WaylandWindowInFront first(typing);
  ASSERT_EQ(first.error(), "");
  WaylandWindowInFront second(typing);
  ASSERT_EQ(second.error(), "");
  HotkeyRun run;
  ASSERT_TRUE(run.channel);
  ASSERT_TRUE(run.bound()) << run.listener.binding_answer().value_or("(none)");
  if (!kwin_passes_modifiers_to_x11()) {
    ASSERT_TRUE(typing.key(kEvdevRightAlt, true));
    EXPECT_EQ(next_event(*run.channel, 1s), std::nullopt) << "a key the app could not see fired the hotkey";
    ASSERT_TRUE(typing.key(kEvdevRightAlt, false));
    run.fires_nothing(typing, {{kEvdevLeftAlt, 1200ms}}, "Left Alt held, unseen");
    run.fires_nothing(typing, {{kEvdevLeftAlt, 600ms}, {kEvdevTab, 100ms}}, "a slow Alt+Tab, unseen");
    EXPECT_EQ(run.listener.binding_answer(), std::string("桌面已绑定语音快捷键：右 Alt") + kRightAltAdvice);
    run.listener.stop();
    return;
  }
  EXPECT_EQ(run.listener.binding_answer(), "桌面已绑定语音快捷键：右 Alt");
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    run.fires_nothing(typing, {{kEvdevLeftAlt, 1200ms}}, "Left Alt held");
    run.fires_nothing(typing, {{kEvdevLeftAlt, 600ms}, {kEvdevTab, 100ms}}, "a slow Alt+Tab");
    run.fires_nothing(typing, {{kEvdevLeftAlt, 50ms}, {kEvdevTab, 50ms}}, "a quick Alt+Tab");
    ASSERT_TRUE(typing.key(kEvdevRightAlt, true));
    EXPECT_EQ(next_event(*run.channel), (std::optional<voice::HotkeyEvent>{Pressed{false, false, true}}));
    std::this_thread::sleep_for(1200ms);  // held as one speaks
    ASSERT_TRUE(typing.key(kEvdevRightAlt, false));
    EXPECT_EQ(next_event(*run.channel), (std::optional<voice::HotkeyEvent>{Released{}}));
  }
  // Last: KWin passes X clients no release of an Alt key held through its window
  // switcher, nor then that key's next press (to its mind still down); the app takes the
  // press it cannot see for none.
  ASSERT_TRUE(typing.key(kEvdevRightAlt, true));
  EXPECT_EQ(next_event(*run.channel), (std::optional<voice::HotkeyEvent>{Pressed{false, false, true}}));
  run.listener.set_recording_active(true);  // as the voice service sets it while recording
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(typing.key(kEvdevTab, true));
  ASSERT_TRUE(typing.key(kEvdevTab, false));
  EXPECT_EQ(next_event(*run.channel), (std::optional<voice::HotkeyEvent>{Cancel{}})) << "Right Alt+Tab";
  ASSERT_TRUE(typing.key(kEvdevRightAlt, false));
  EXPECT_EQ(next_event(*run.channel, 500ms), std::nullopt);
  run.listener.set_recording_active(false);
  run.listener.stop();
}

// Where Right Alt is AltGr (a German layout, the session's own here), KDE matches it as
// AltGr, never as Alt: the trigger names the keysym the layout gives it, which fires on
// Right Alt alone and which the app names as that key. Shift with a digit is the symbol
// that layout types ("/" for Shift+7).
TEST(KdeAltGrLayout, RightAltIsBoundAsTheKeyTheLayoutGivesIt) {
  if (xwayland_layout(voice::kVkRightAlt).plain != "ISO_Level3_Shift") GTEST_SKIP() << "Right Alt is no AltGr here";
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_TRUE(bus);
  testing::KwinFakeInput typing;
  ASSERT_TRUE(typing.ready()) << typing.error();
  HotkeyRun run({{"RightAlt", {}, voice::kVkRightAlt, {}}, {"Digit7", {"Shift"}, '7', {}}});
  ASSERT_TRUE(run.channel);
  ASSERT_TRUE(run.bound()) << run.listener.binding_answer().value_or("(none)");
  EXPECT_EQ(run.listener.binding_answer(), "桌面已绑定语音快捷键：右 Alt、/");
  std::string error;
  EXPECT_EQ(stored_keys(bus, kShortcutsComponent, "voice-Alt_R", error), std::vector<int>{kQtKeyAltGr}) << error;
  run.press_and_release(typing, kEvdevRightAlt);
  ASSERT_TRUE(typing.key(kEvdevLeftAlt, true));
  EXPECT_EQ(next_event(*run.channel, 500ms), std::nullopt) << "Left Alt fired the Right Alt hotkey";
  ASSERT_TRUE(typing.key(kEvdevLeftAlt, false));
  run.chord(typing, {kEvdevLeftShift, kEvdev7}, "Shift+7");
  std::optional<std::string> written;
  EXPECT_TRUE(eventually([&] { return (written = written_key(kShortcutsComponent, "voice-SHIFT-7")).has_value(); }));
  EXPECT_EQ(written, "/");
  run.listener.stop();
  g_object_unref(bus);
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

