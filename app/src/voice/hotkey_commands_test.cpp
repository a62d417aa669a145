#include "voice/hotkey_commands.h"
#include "voice/voice_commands.h"

#include <gtest/gtest.h>

#include <future>

#include "app_test_fixture.h"
#include "ipc/command_dispatcher.h"
#include "fake/clipboard_fake.h"
#include "fake/global_keyboard_fake.h"
#include "failure_text.h"

namespace quillmoth::voice {
namespace {

TEST(VoiceInputCommands, CaptureSwitchesAndHistoryCopy) {
  quillmoth::testing::AppFixture base;
  platform::FakeGlobalKeyboard kb;
  auto listener = std::make_shared<HotkeyListener>(&kb);
  auto clipboard = std::make_shared<platform::FakeClipboard>();
  // A dispatcher of their own: the application's already has the voice subsystem's.
  CommandDispatcher dispatcher{&base.app, base.app.states(), base.pool};
  CommandRegistry registry{dispatcher};
  register_voice_input_commands(registry, listener, clipboard);
  ASSERT_TRUE(registry.problems().empty()) << registry.problems().front();
  auto call = [&](const std::string& name, OrderedJson payload = OrderedJson::object()) {
    auto done = std::make_shared<std::promise<quillmoth::testing::CommandReply>>();
    auto fut = done->get_future();
    EXPECT_TRUE(dispatcher.dispatch(InvokeRequest{name, std::move(payload), "main", [done](bool ok, OrderedJson v) {
      done->set_value({ok, quillmoth::testing::value_or_failure_text(ok, std::move(v)), true});
    }}));
    return fut.get();
  };

  auto started = call("voice_start_hotkey_capture");
  EXPECT_TRUE(started.ok);
  EXPECT_TRUE(started.value.is_null());
  EXPECT_TRUE(listener->state().hotkey_capturing);
  EXPECT_TRUE(kb.exclusive);
  EXPECT_TRUE(call("voice_stop_hotkey_capture").ok);
  EXPECT_TRUE(call("voice_stop_hotkey_capture").ok);  // without a capture: still null
  EXPECT_FALSE(listener->state().hotkey_capturing);

  EXPECT_TRUE(call("voice_copy_history_text", {{"text", "  原样 "}}).ok);
  EXPECT_EQ(clipboard->text, "  原样 ");
  clipboard->refuse = "无法取得剪贴板";
  auto failed = call("voice_copy_history_text", {{"text", "x"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "写入剪贴板失败：无法取得剪贴板");
  EXPECT_FALSE(call("voice_copy_history_text").ok);
}

// Before the voice service runs (or after it stopped), a result the HUD offers is still
// copied through the clipboard, and a refusal gives the clipboard's own reason.
TEST(VoiceInputCommands, CopyAndDismissWithoutTheServiceStillCopies) {
  quillmoth::testing::AppFixture base;
  auto clipboard = std::make_shared<platform::FakeClipboard>();
  CommandDispatcher dispatcher{&base.app, base.app.states(), base.pool};
  CommandRegistry registry{dispatcher};
  register_voice_commands(registry, std::make_shared<VoiceCommandTargets>(), clipboard);
  auto call = [&](OrderedJson payload) {
    auto done = std::make_shared<std::promise<quillmoth::testing::CommandReply>>();
    auto fut = done->get_future();
    EXPECT_TRUE(dispatcher.dispatch(InvokeRequest{"voice_copy_and_dismiss", std::move(payload), "voice-hud",
                                                  [done](bool ok, OrderedJson v) { done->set_value({ok, quillmoth::testing::value_or_failure_text(ok, std::move(v)), true}); }}));
    return fut.get();
  };
  EXPECT_TRUE(call({{"text", "识别结果 ok"}}).ok);
  EXPECT_EQ(clipboard->text, "识别结果 ok");
  EXPECT_TRUE(call({{"text", "   "}}).ok);  // nothing to copy
  EXPECT_EQ(clipboard->text, "识别结果 ok");
  clipboard->refuse = "无法取得剪贴板";
  auto refused = call({{"text", "x"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "写入剪贴板失败：无法取得剪贴板");
}

// The settings view shows why the hotkeys cannot work: the keyboard that could not be
// observed at all, one that failed to start, or a desktop that declined to bind them;
// nothing while they work. Beside it, what the desktop answered, where it was asked.
TEST(VoiceInputCommands, HotkeyStatusSaysWhyTheKeysAreNotObserved) {
  const std::string wayland = "当前是 Wayland 会话，无法监听全局快捷键；语音输入的快捷键不可用";
  quillmoth::testing::AppFixture base;
  platform::FakeGlobalKeyboard kb;
  platform::FakeGlobalKeyboard refusing;
  refusing.refuse = wayland;
  platform::FakeGlobalKeyboard bound;
  bound.answer = platform::HotkeyBindingAnswer{platform::HotkeyBindingAnswer::State::bound, "桌面已绑定语音快捷键：右 Alt", "", true};
  platform::FakeGlobalKeyboard declined;
  declined.answer = platform::HotkeyBindingAnswer{platform::HotkeyBindingAnswer::State::refused, "桌面未同意绑定语音快捷键", wayland};
  struct Case {
    std::shared_ptr<HotkeyListener> listener;
    OrderedJson status, answer;
    bool configurable = false;  // the desktop has its own dialog for the keys
  } cases[] = {
      {std::make_shared<HotkeyListener>(&kb), nullptr, nullptr},
      // A Wayland session with no shortcuts portal (or a keyboard that says so at its start):
      // how to bind the voice command instead.
      {std::make_shared<HotkeyListener>(nullptr, wayland), wayland, no_global_shortcuts_advice("quillmoth_ai --voice")},
      {std::make_shared<HotkeyListener>(&refusing), wayland, no_global_shortcuts_advice("quillmoth_ai --voice")},
      {std::make_shared<HotkeyListener>(&bound), nullptr, "桌面已绑定语音快捷键：右 Alt", true},
      {std::make_shared<HotkeyListener>(&declined), wayland, "桌面未同意绑定语音快捷键"},
  };
  for (auto& c : cases) {
    CommandDispatcher dispatcher{&base.app, base.app.states(), base.pool};
    CommandRegistry registry{dispatcher};
    register_voice_input_commands(registry, c.listener, std::make_shared<platform::FakeClipboard>());
    ASSERT_TRUE(c.listener->start());
    auto ask = [&](const char* command, bool succeeds = true) {
      std::promise<OrderedJson> reply;
      EXPECT_TRUE(dispatcher.dispatch(InvokeRequest{command, OrderedJson::object(), "main", [&](bool ok, OrderedJson v) {
                                                      EXPECT_EQ(ok, succeeds) << command;
                                                      reply.set_value(std::move(v));
                                                    }}));
      return reply.get_future().get();
    };
    EXPECT_EQ(ask("voice_get_hotkey_status"), c.status);
    EXPECT_EQ(ask("voice_hotkey_binding_answer"), c.answer);
    EXPECT_EQ(ask("voice_can_configure_hotkeys"), c.configurable);
    (void)ask("voice_configure_hotkeys", c.configurable);
    c.listener->stop();
  }
  EXPECT_EQ(bound.configured, 1);
}

}  // namespace
}  // namespace quillmoth::voice
