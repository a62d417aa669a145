// The portal backends against a stand-in portal on a private session bus: the voice
// hotkeys bound, pressed and released, refused, or without a portal; the paste keys
// through a remote keyboard, or the text left on the clipboard.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fake/clipboard_fake.h"
#include "fake/foreground_probe_fake.h"
#include "fake/global_keyboard_fake.h"
#include "platform/portal/portal_global_keyboard.h"
#include "platform/portal/portal_bus.h"
#include "platform/portal/portal_key_synthesizer.h"
#include "portal_stand_in.h"
#include "private_session_bus.h"
#include "test_env.h"
#include "voice/hotkey_listener.h"
#include "voice/text_delivery.h"

namespace quillmoth::platform::portal {
namespace {

using namespace std::chrono_literals;
using namespace voice::hotkey_event;
using testing::PortalStandIn;
using Keysym = PortalStandIn::Keysym;

const char* const kUnavailable = "当前是 Wayland 会话，无法监听全局快捷键；语音输入的快捷键不可用";

// The next hotkey event, or none after ten seconds.
std::optional<voice::HotkeyEvent> next_event(voice::HotkeyChannel& channel) {
  for (int i = 0; i < 1000; ++i) {
    if (auto e = channel.try_receive()) return e;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// Waits for the listener's answer from the desktop to be `wanted`.
bool answer_is(const voice::HotkeyListener& listener, const std::string& wanted) {
  for (int i = 0; i < 1000; ++i) {
    if (listener.binding_answer() == wanted) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Each Variant owns one reference: a full reference it is handed (a call's reply, a "@"
// result, a child value) is not referenced again, a floating one is sunk, and borrow()
// adds one. The value goes when its last owner does.
TEST(PortalVariant, OwnsExactlyTheReferenceItIsGiven) {
  static const char kText[] = "x";
  struct Watch {
    bool freed = false;
    GVariant* make() {
      return g_variant_new_from_data(G_VARIANT_TYPE_STRING, kText, sizeof kText, TRUE,
                                     [](gpointer w) { static_cast<Watch*>(w)->freed = true; }, this);
    }
  };
  Watch floating;
  { Variant v(floating.make()); }
  EXPECT_TRUE(floating.freed);

  Watch full;
  {
    Variant v(g_variant_ref_sink(full.make()));  // as a reply comes
    Variant copy = v;
    EXPECT_STREQ(g_variant_get_string(copy.get(), nullptr), "x");
  }
  EXPECT_TRUE(full.freed);

  Watch child;
  {
    Variant tuple(g_variant_new("(@s)", child.make()));
    Variant part(g_variant_get_child_value(tuple.get(), 0));
    Variant same = part;
  }
  EXPECT_TRUE(child.freed);

  Watch borrowed;
  GVariant* mine = g_variant_ref_sink(borrowed.make());
  { Variant b = Variant::borrow(mine); }
  EXPECT_FALSE(borrowed.freed);
  g_variant_unref(mine);
  EXPECT_TRUE(borrowed.freed);
}

class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus.ready()) << "dbus-daemon did not start"; }

  // The default hold-to-talk key (Right Alt alone) and Ctrl+Space.
  const std::vector<VoiceHotkeySpec> bindings = {{"RightAlt", {}, voice::kVkRightAlt, {}},
                                                 {"Space", {"Ctrl"}, 0x20, {}}};
  testing::PrivateSessionBus bus{false};  // no portal of this machine is started on demand
};

TEST_F(PortalTest, BoundHotkeysArePressedAndReleasedThroughThePortal) {
  PortalStandIn portal;
  ASSERT_TRUE(portal.ready());
  auto keyboard = make_portal_global_keyboard();
  voice::HotkeyListener listener(keyboard.get());
  auto channel = listener.start();
  ASSERT_TRUE(channel);
  listener.set_bindings(true, bindings, VoiceTriggerMode::hold);
  ASSERT_TRUE(answer_is(listener, "桌面已绑定语音快捷键：Press Alt_R、Press CTRL+space"));
  EXPECT_EQ(listener.unavailable_reason(), std::nullopt);
  auto shortcuts = portal.shortcuts();
  ASSERT_EQ(shortcuts.size(), 2u);
  EXPECT_EQ(shortcuts[0].id, "voice-Alt_R");
  EXPECT_EQ(shortcuts[0].preferred_trigger, "Alt_R");
  EXPECT_EQ(shortcuts[1].id, "voice-CTRL-space");
  EXPECT_EQ(shortcuts[1].preferred_trigger, "CTRL+space");

  portal.activate("voice-Alt_R");
  EXPECT_EQ(next_event(**channel), (std::optional<voice::HotkeyEvent>{Pressed{false, false, true}}));
  portal.deactivate("voice-Alt_R");
  EXPECT_EQ(next_event(**channel), (std::optional<voice::HotkeyEvent>{Released{}}));
  portal.activate("voice-CTRL-space");
  EXPECT_EQ(next_event(**channel), (std::optional<voice::HotkeyEvent>{Pressed{false, true, false}}));
  portal.deactivate("voice-CTRL-space");
  EXPECT_EQ(next_event(**channel), (std::optional<voice::HotkeyEvent>{Released{}}));

  // A change of bindings binds again in a new session; an id no longer bound means nothing.
  listener.set_bindings(true, {bindings[1]}, VoiceTriggerMode::hold);
  ASSERT_TRUE(portal.bound_times(2));
  ASSERT_TRUE(answer_is(listener, "桌面已绑定语音快捷键：Press CTRL+space"));
  portal.activate("voice-Alt_R");
  portal.activate("voice-CTRL-space");
  EXPECT_EQ(next_event(**channel), (std::optional<voice::HotkeyEvent>{Pressed{false, true, false}}));
  listener.stop();
}

// A desktop that takes the hotkeys without keys (KDE 5.27 answers with no shortcuts and
// opens its settings) is not told as bound: the settings say where to assign a key, and
// the first activation of one of ours shows that a key was assigned. The session and the
// shortcut ids are the same in every run, so that key keeps working.
TEST_F(PortalTest, AnAnswerWithoutShortcutsIsUnassignedUntilTheDesktopActivatesOne) {
  PortalStandIn portal(PortalStandIn::Options{.list_bound = false});
  ASSERT_TRUE(portal.ready());
  const std::string unassigned =
      "桌面尚未为语音输入分配快捷键：请在“系统设置 → 快捷键”的“quillmoth_voice”中为“语音输入”分配按键";
  for (int run = 1; run <= 2; ++run) {
    auto keyboard = make_portal_global_keyboard();
    voice::HotkeyListener listener(keyboard.get());
    auto channel = listener.start();
    ASSERT_TRUE(channel);
    listener.set_bindings(true, bindings, VoiceTriggerMode::hold);
    ASSERT_TRUE(answer_is(listener, unassigned)) << listener.binding_answer().value_or("");
    EXPECT_EQ(listener.unavailable_reason(), std::nullopt);
    EXPECT_FALSE(listener.hotkeys_configurable());  // version 1 has no dialog
    EXPECT_FALSE(listener.configure_hotkeys());
    portal.activate("voice-Alt_R");
    EXPECT_EQ(next_event(**channel), (std::optional<voice::HotkeyEvent>{Pressed{false, false, true}}));
    EXPECT_TRUE(answer_is(listener, "桌面已绑定语音快捷键"));
    portal.deactivate("voice-Alt_R");
    EXPECT_EQ(next_event(**channel), (std::optional<voice::HotkeyEvent>{Released{}}));
    listener.stop();
    ASSERT_EQ(portal.session_tokens().size(), static_cast<std::size_t>(run));
  }
  EXPECT_EQ(portal.session_tokens(), (std::vector<std::string>{"quillmoth_voice", "quillmoth_voice"}));
  auto shortcuts = portal.shortcuts();
  ASSERT_EQ(shortcuts.size(), 2u);
  EXPECT_EQ(shortcuts[0].id, "voice-Alt_R");
}

// A key the desktop cannot name (KDE 5.27 gives a lone Right Alt as a stray character and
// "?") is shown by the app's own name for what it bound: the Alt modifier, either side.
TEST_F(PortalTest, AKeyTheDesktopCannotNameIsShownByTheAppsNameForIt) {
  PortalStandIn portal(PortalStandIn::Options{.described_as = "\u17c0?"});
  ASSERT_TRUE(portal.ready());
  auto keyboard = make_portal_global_keyboard();
  voice::HotkeyListener listener(keyboard.get());
  ASSERT_TRUE(listener.start());
  listener.set_bindings(true, bindings, VoiceTriggerMode::hold);
  EXPECT_TRUE(answer_is(listener, "桌面已绑定语音快捷键：Alt（左右两侧的键都会触发）、CTRL+space"))
      << listener.binding_answer().value_or("");
  listener.stop();
}

// From version 2 the portal has its own dialog for the keys: the settings offer it.
TEST_F(PortalTest, ConfigureShortcutsOpensTheDesktopsDialogWhereOffered) {
  PortalStandIn portal(PortalStandIn::Options{.shortcuts_version = 2, .list_bound = false});
  ASSERT_TRUE(portal.ready());
  auto keyboard = make_portal_global_keyboard();
  voice::HotkeyListener listener(keyboard.get());
  ASSERT_TRUE(listener.start());
  listener.set_bindings(true, bindings, VoiceTriggerMode::hold);
  ASSERT_TRUE(portal.bound_times(1));
  for (int i = 0; i < 1000 && !listener.hotkeys_configurable(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(listener.hotkeys_configurable());
  EXPECT_TRUE(listener.configure_hotkeys());
  auto configured = portal.configured();
  ASSERT_EQ(configured.size(), 1u);
  EXPECT_TRUE(configured[0].ends_with("/quillmoth_voice")) << configured[0];
  listener.stop();
}

// A desktop that never answers a call holds nothing up: stop() cancels the call being
// waited for and makes no other.
TEST_F(PortalTest, StopDoesNotWaitForACallTheDesktopNeverAnswers) {
  PortalStandIn portal;
  ASSERT_TRUE(portal.ready());
  portal.stall_creates();
  auto keyboard = make_portal_global_keyboard();
  voice::HotkeyListener listener(keyboard.get());
  ASSERT_TRUE(listener.start());
  listener.set_bindings(true, bindings, VoiceTriggerMode::hold);
  ASSERT_TRUE(portal.wait_for([&] { return portal.create_calls() > 0; }));
  listener.set_bindings(true, {bindings[1]}, VoiceTriggerMode::hold);  // queues a rebind behind the stalled call
  const auto began = std::chrono::steady_clock::now();
  listener.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_EQ(portal.session_tokens().size(), 1u);
}

// The desktop may ask the user before it binds: starting does not wait for the answer,
// and the settings say that it is awaited until it comes.
TEST_F(PortalTest, TheHotkeysAwaitTheUsersAnswerWithoutHoldingUpTheStart) {
  PortalStandIn portal;
  ASSERT_TRUE(portal.ready());
  portal.hold_binds();
  auto keyboard = make_portal_global_keyboard();
  voice::HotkeyListener listener(keyboard.get());
  listener.set_bindings(true, bindings, VoiceTriggerMode::hold);  // as at start-up: before start()
  ASSERT_TRUE(listener.start());
  ASSERT_TRUE(portal.bind_held());
  EXPECT_EQ(listener.binding_answer(), "正在等待桌面确认语音快捷键");
  EXPECT_EQ(listener.unavailable_reason(), std::nullopt);
  portal.answer_held_bind();
  EXPECT_TRUE(answer_is(listener, "桌面已绑定语音快捷键：Press Alt_R、Press CTRL+space"));
  listener.stop();
}

// The portal delivers bound hotkeys only; a new one is captured from the keys another
// keyboard sees (through Xwayland: those typed into the settings window), and only then.
TEST_F(PortalTest, CaptureTakesTheKeysOfTheCaptureKeyboardOnlyWhileCapturing) {
  PortalStandIn portal;
  ASSERT_TRUE(portal.ready());
  auto owned = std::make_unique<FakeGlobalKeyboard>();
  FakeGlobalKeyboard& typed = *owned;
  auto keyboard = make_portal_global_keyboard(std::move(owned));
  voice::HotkeyListener listener(keyboard.get());
  auto channel = listener.start();
  ASSERT_TRUE(channel);
  EXPECT_TRUE(typed.running);
  EXPECT_TRUE(typed.quiet);
  typed.feed(ObservedKey{0x4B, 37, true, false, 0});
  EXPECT_EQ((*channel)->try_receive(), std::nullopt);

  listener.start_capture();
  EXPECT_TRUE(typed.exclusive);
  EXPECT_FALSE(typed.quiet);
  typed.feed(ObservedKey{0x4B, 37, true, false, 0});
  EXPECT_EQ((*channel)->try_receive(), (std::optional<voice::HotkeyEvent>{Preview{{{}, "K", 0x4B, true}}}));
  listener.stop_capture();
  EXPECT_FALSE(typed.exclusive);
  EXPECT_TRUE(typed.quiet);
  listener.stop();
  EXPECT_FALSE(typed.running);
}

TEST_F(PortalTest, ARefusedBindingKeepsTheMessageAndShowsTheAnswer) {
  const std::pair<std::uint32_t, const char*> answers[] = {{1, "桌面未同意绑定语音快捷键"},
                                                           {2, "桌面未能绑定语音快捷键"}};
  for (auto [code, text] : answers) {
    PortalStandIn portal;
    ASSERT_TRUE(portal.ready());
    portal.answer_binds_with(code);
    auto keyboard = make_portal_global_keyboard();
    voice::HotkeyListener listener(keyboard.get());
    auto channel = listener.start();
    ASSERT_TRUE(channel);
    listener.set_bindings(true, bindings, VoiceTriggerMode::hold);
    ASSERT_TRUE(answer_is(listener, text)) << code;
    EXPECT_EQ(listener.unavailable_reason(), kUnavailable);
    listener.stop();
  }
}

// No portal, a portal without GlobalShortcuts, and one that offers it with no backend
// (GNOME 43): the hotkeys say why, and the voice settings say how to bind the voice
// command in the desktop's keyboard settings instead of a failure.
TEST_F(PortalTest, WithoutAShortcutsServiceTheVoiceSettingsTellHowToBindTheCommand) {
  enum class Desktop { no_portal, no_interface, no_backend };
  for (Desktop desktop : {Desktop::no_portal, Desktop::no_interface, Desktop::no_backend}) {
    std::optional<PortalStandIn> portal;
    if (desktop == Desktop::no_interface) portal.emplace(PortalStandIn::Options{.global_shortcuts = false});
    if (desktop == Desktop::no_backend) portal.emplace(PortalStandIn::Options{.shortcuts_backend = false});
    auto keyboard = make_portal_global_keyboard();
    voice::HotkeyListener listener(keyboard.get());
    listener.set_voice_command("/opt/quillmoth/quillmoth_ai --voice");
    ASSERT_TRUE(listener.start());
    listener.set_bindings(true, bindings, VoiceTriggerMode::hold);
    const std::string advice = voice::no_global_shortcuts_advice("/opt/quillmoth/quillmoth_ai --voice");
    ASSERT_TRUE(answer_is(listener, advice.c_str())) << static_cast<int>(desktop) << ": " << listener.binding_answer().value_or("none");
    EXPECT_EQ(listener.unavailable_reason(), kUnavailable) << static_cast<int>(desktop);
    for (const char* said : {"“/opt/quillmoth/quillmoth_ai --voice”", "GNOME 设置 → 键盘 → 自定义快捷键", "只能切换"})
      EXPECT_NE(advice.find(said), std::string::npos) << said;
    listener.stop();
  }
}

class PortalPaste : public PortalTest {
 protected:
  PortalPaste() {
    probe.front = 0;  // a native client of the session is in front
    probe.sees_all = false;
  }
  voice::DeliveryResult deliver(KeySynthesizer& keys) {
    voice::PasteEnvironment env{clipboard, keys, probe, nullptr, [](std::chrono::milliseconds) {}};
    return voice::deliver_text(env, "你好", {false, {}}, true);
  }
  FakeClipboard clipboard;
  FakeForegroundProbe probe;
};

TEST_F(PortalPaste, CtrlVGoesThroughTheRemoteKeyboardInOrder) {
  PortalStandIn portal;
  ASSERT_TRUE(portal.ready());
  auto keys = make_portal_key_synthesizer(nullptr, 10s);
  EXPECT_EQ(deliver(*keys).outcome, voice::DeliveryOutcome::injected);
  EXPECT_EQ(clipboard.writes, std::vector<std::string>{"你好"});
  EXPECT_EQ(portal.selected_types(), 1u);  // the keyboard only
  EXPECT_EQ(portal.keysyms(), (std::vector<Keysym>{{0xffe3, 1}, {0x76, 1}, {0x76, 0}, {0xffe3, 0}}));
  // The session is kept for the next paste.
  EXPECT_EQ(deliver(*keys).outcome, voice::DeliveryOutcome::injected);
  auto calls = portal.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "RemoteDesktop.Start"), 1);
  EXPECT_EQ(portal.keysyms().size(), 8u);
}

// No remote keyboard, or the user did not allow it: the text is on the clipboard and the
// HUD says so; no key is sent to anything.
TEST_F(PortalPaste, WithoutARemoteKeyboardTheTextIsLeftOnTheClipboard) {
  struct Case {
    bool offered;
    std::uint32_t start_answer;
  };
  for (Case c : {Case{false, 0}, Case{true, 1}, Case{true, 2}}) {
    PortalStandIn portal(PortalStandIn::Options{.remote_desktop = c.offered});
    ASSERT_TRUE(portal.ready());
    portal.answer_starts_with(c.start_answer);
    auto fallback = std::make_shared<FakeKeySynthesizer>();
    auto keys = make_portal_key_synthesizer(fallback, 10s);
    clipboard.writes.clear();
    EXPECT_EQ(deliver(*keys), (voice::DeliveryResult{voice::DeliveryOutcome::copied_fallback, "已复制，按 Ctrl+V 粘贴",
                                                     "你好"}))
        << c.offered << c.start_answer;
    EXPECT_EQ(clipboard.writes, std::vector<std::string>{"你好"});
    EXPECT_TRUE(portal.keysyms().empty());
    EXPECT_TRUE(fallback->batches.empty());
  }
}

// The keyboard is asked for when a recording starts: the desktop's answer is in before
// the paste, which then needs no wait.
TEST_F(PortalPaste, PrepareAsksForTheKeyboardBeforeThePaste) {
  PortalStandIn portal;
  ASSERT_TRUE(portal.ready());
  auto keys = make_portal_key_synthesizer(nullptr, 0ms);
  keys->prepare();
  keys->prepare();  // a second recording while the first answer is awaited asks nothing more
  ASSERT_TRUE(portal.wait_for([&] { return portal.start_calls() > 0; }));
  bool granted = false;  // once the Start's answer has reached the synthesizer
  for (int i = 0; i < 500 && !granted; ++i, std::this_thread::sleep_for(10ms)) granted = keys->reaches_front(true);
  ASSERT_TRUE(granted);
  EXPECT_EQ(deliver(*keys).outcome, voice::DeliveryOutcome::injected);
  auto calls = portal.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "RemoteDesktop.Start"), 1);
}

// Where RemoteDesktop has version 2 the grant outlives the run: its restore token is kept
// (0600) and handed back, so the desktop asks the user once. Version 1 knows neither.
TEST_F(PortalPaste, TheGrantIsKeptFromRunToRunWhereThePortalCan) {
  const auto file = quillmoth::testing::test_root() / "remote-desktop-grant";
  {
    PortalStandIn portal;
    ASSERT_TRUE(portal.ready());
    for (const char* handed_back : {"", "grant-1"}) {
      auto keys = make_portal_key_synthesizer(nullptr, 10s, file);
      EXPECT_EQ(deliver(*keys).outcome, voice::DeliveryOutcome::injected);
      EXPECT_EQ(portal.persistence(), (std::pair<std::uint32_t, std::string>{2, handed_back}));
    }
    std::ifstream in(file);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "grant-2");
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  PortalStandIn old(PortalStandIn::Options{.remote_version = 1});
  ASSERT_TRUE(old.ready());
  auto keys = make_portal_key_synthesizer(nullptr, 10s, file);
  EXPECT_EQ(deliver(*keys).outcome, voice::DeliveryOutcome::injected);
  EXPECT_EQ(old.persistence(), (std::pair<std::uint32_t, std::string>{0, ""}));
}

}  // namespace
}  // namespace quillmoth::platform::portal
