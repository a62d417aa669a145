#include "voice/hotkey_commands.h"

#include <gtest/gtest.h>

#include "app/app_test_fixture.h"
#include "platform/fake/clipboard_fake.h"
#include "platform/fake/global_keyboard_fake.h"

namespace quillmoth::voice {
namespace {

TEST(VoiceInputCommands, CaptureSwitchesAndHistoryCopy) {
  quillmoth::testing::AppFixture f;
  platform::FakeGlobalKeyboard kb;
  auto listener = std::make_shared<HotkeyListener>(&kb);
  auto clipboard = std::make_shared<platform::FakeClipboard>();
  register_voice_input_commands(f.registry, listener, clipboard);
  ASSERT_TRUE(f.registry.problems().empty()) << f.registry.problems().front();

  auto started = f.call("voice_start_hotkey_capture");
  EXPECT_TRUE(started.ok);
  EXPECT_TRUE(started.value.is_null());
  EXPECT_TRUE(listener->state().hotkey_capturing);
  EXPECT_TRUE(kb.exclusive);
  EXPECT_TRUE(f.call("voice_stop_hotkey_capture").ok);
  EXPECT_TRUE(f.call("voice_stop_hotkey_capture").ok);  // without a capture: still null
  EXPECT_FALSE(listener->state().hotkey_capturing);

  EXPECT_TRUE(f.call("voice_copy_history_text", {{"text", "  原样 "}}).ok);
  EXPECT_EQ(clipboard->text, "  原样 ");
  clipboard->refuse = "无法取得剪贴板";
  auto failed = f.call("voice_copy_history_text", {{"text", "x"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "写入剪贴板失败：无法取得剪贴板");
  EXPECT_FALSE(f.call("voice_copy_history_text").ok);
}

}  // namespace
}  // namespace quillmoth::voice
