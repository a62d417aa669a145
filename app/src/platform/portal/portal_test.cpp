// The portal backends against a stand-in portal on a private session bus: the voice
// hotkeys bound, pressed and released, refused, or without a portal; the paste keys
// through a remote keyboard, or the text left on the clipboard.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/fake/clipboard_fake.h"
#include "platform/fake/foreground_probe_fake.h"
#include "platform/fake/global_keyboard_fake.h"
#include "platform/portal/portal_global_keyboard.h"
#include "platform/portal/portal_key_synthesizer.h"
#include "portal_stand_in.h"
#include "private_session_bus.h"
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
  EXPECT_EQ(shortcuts[0].id, "hotkey-0");
  EXPECT_EQ(shortcuts[0].preferred_trigger, "Alt_R");
  EXPECT_EQ(shortcuts[1].preferred_trigger, "CTRL+space");

  portal.activate("hotkey-0");
  EXPECT_EQ(next_event(**channel), (std::optional<voice::HotkeyEvent>{Pressed{false, false, true}}));
  portal.deactivate("hotkey-0");
  EXPECT_EQ(next_event(**channel), (std::optional<voice::HotkeyEvent>{Released{}}));
  portal.activate("hotkey-1");
  EXPECT_EQ(next_event(**channel), (std::optional<voice::HotkeyEvent>{Pressed{false, true, false}}));
  portal.deactivate("hotkey-1");
  EXPECT_EQ(next_event(**channel), (std::optional<voice::HotkeyEvent>{Released{}}));

  // A change of bindings binds again in a new session; the old one's signals mean nothing.
  listener.set_bindings(true, {bindings[1]}, VoiceTriggerMode::hold);
  ASSERT_TRUE(portal.bound_times(2));
  ASSERT_TRUE(answer_is(listener, "桌面已绑定语音快捷键：Press CTRL+space"));
  portal.activate("hotkey-0");
  EXPECT_EQ(next_event(**channel), (std::optional<voice::HotkeyEvent>{Pressed{false, true, false}}));
  listener.stop();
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

TEST_F(PortalTest, WithoutTheShortcutsPortalTheHotkeysSayWhy) {
  for (bool other_interfaces_only : {false, true}) {
    std::optional<PortalStandIn> portal;
    if (other_interfaces_only) portal.emplace(PortalStandIn::Options{.global_shortcuts = false});
    auto keyboard = make_portal_global_keyboard();
    voice::HotkeyListener listener(keyboard.get());
    ASSERT_TRUE(listener.start());
    listener.set_bindings(true, bindings, VoiceTriggerMode::hold);
    EXPECT_EQ(listener.unavailable_reason(), kUnavailable) << other_interfaces_only;
    EXPECT_EQ(listener.binding_answer(), std::nullopt);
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

}  // namespace
}  // namespace quillmoth::platform::portal
