// The voice commands through the dispatcher, before the voice service exists and with
// the service the voice subsystem starts (PulseAudio behind it, no display).
#include "voice/voice_commands.h"
#include "voice/voice_service.h"

#include <gtest/gtest.h>

#include "app_test_fixture.h"
#include "app/subsystem_list.h"

namespace quillmoth::voice {
namespace {

using quillmoth::testing::AppFixture;

TEST(VoiceCommands, WithoutTheServiceTheyAnswerAsItsAbsenceRequires) {
  AppFixture f;
  auto state = f.call("voice_get_state");
  ASSERT_TRUE(state.ok);
  EXPECT_EQ(state.value.dump(), R"({"sessionId":0,"phase":"idle","subStage":null,"startedAtMs":null,"message":null,"text":null,"durationMs":null})");
  EXPECT_EQ(f.call("voice_list_history").value, OrderedJson::array());
  EXPECT_TRUE(f.call("voice_clear_history").ok);
  EXPECT_TRUE(f.call("voice_cancel", OrderedJson{{"sessionId", 3}}).ok);
  EXPECT_TRUE(f.call("voice_copy_and_dismiss", OrderedJson{{"text", "  "}}).ok);
  auto mic = f.call("voice_start_mic_test");
  EXPECT_FALSE(mic.ok);
  EXPECT_EQ(mic.value, "语音服务尚未初始化。");
  EXPECT_TRUE(f.call("voice_stop_mic_test").ok);
  EXPECT_FALSE(f.call("voice_cancel", OrderedJson{{"sessionId", "x"}}).ok);  // a malformed argument is refused
}

TEST(VoiceCommands, TheStartedServiceServesStateAndHistory) {
  AppFixture f;
  const auto* voice = find_subsystem("voice_service");
  ASSERT_NE(voice, nullptr);
  ASSERT_TRUE(f.subsystems.start(*voice));
  EXPECT_EQ(f.call("voice_get_state").value["phase"], "idle");
  EXPECT_EQ(f.call("voice_list_history", OrderedJson{{"limit", 5}, {"query", "50%"}}).value, OrderedJson::array());
  EXPECT_TRUE(f.call("voice_delete_history", OrderedJson{{"id", "vh-none"}}).ok);
  EXPECT_TRUE(f.call("voice_start_hotkey_capture").ok);
  EXPECT_TRUE(f.call("voice_stop_hotkey_capture").ok);
  // Without a display nothing can be put on the clipboard, and the reason is said.
  auto copy = f.call("voice_copy_history_text", OrderedJson{{"text", "x"}});
  EXPECT_FALSE(copy.ok);
  EXPECT_EQ(copy.value, "写入剪贴板失败：剪贴板不可用");
  ASSERT_TRUE(f.services.hooks.apply_voice_settings);
  f.services.hooks.apply_voice_settings();
  f.subsystems.stop_all();
  // After the stop the commands answer as without the service.
  EXPECT_EQ(f.call("voice_get_state").value["phase"], "idle");
  EXPECT_EQ(f.call("voice_list_history").value, OrderedJson::array());
}

}  // namespace
}  // namespace quillmoth::voice
