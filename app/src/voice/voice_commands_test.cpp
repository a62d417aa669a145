// The voice commands through the dispatcher, before the voice service exists and with
// the service the application starts (PulseAudio behind it, no display).
#include "voice/voice_commands.h"

#include <gtest/gtest.h>

#include "app/app_test_fixture.h"
#include "platform/fake/known_folders_fake.h"
#include "voice/voice_wiring.h"

namespace quillmoth::voice {
namespace {

using quillmoth::testing::AppFixture;

TEST(VoiceCommands, WithoutTheServiceTheyAnswerAsItsAbsenceRequires) {
  AppFixture f;
  auto state = f.call("voice_get_state");
  ASSERT_TRUE(state.ok);
  EXPECT_EQ(state.value.dump(), R"({"sessionId":0,"phase":"idle","subStage":null,"startedAtMs":null,"message":null,"text":null,"durationMs":null})");
  EXPECT_EQ(f.call("voice_list_history").value, Json::array());
  EXPECT_TRUE(f.call("voice_clear_history").ok);
  EXPECT_TRUE(f.call("voice_cancel", Json{{"sessionId", 3}}).ok);
  EXPECT_TRUE(f.call("voice_copy_and_dismiss", Json{{"text", "  "}}).ok);
  auto mic = f.call("voice_start_mic_test");
  EXPECT_FALSE(mic.ok);
  EXPECT_EQ(mic.value, "语音服务尚未初始化。");
  EXPECT_TRUE(f.call("voice_stop_mic_test").ok);
  EXPECT_FALSE(f.call("voice_cancel", Json{{"sessionId", "x"}}).ok);  // a malformed argument is refused
}

TEST(VoiceCommands, TheStartedServiceServesStateAndHistory) {
  AppFixture f;
  platform::FakeKnownFolders folders;
  ASSERT_TRUE(start_voice_service(f.app, folders));
  EXPECT_EQ(f.call("voice_get_state").value["phase"], "idle");
  EXPECT_EQ(f.call("voice_list_history", Json{{"limit", 5}, {"query", "50%"}}).value, Json::array());
  EXPECT_TRUE(f.call("voice_delete_history", Json{{"id", "vh-none"}}).ok);
  ASSERT_TRUE(f.app.surfaces().apply_voice_settings);
  f.app.surfaces().apply_voice_settings();
  stop_voice_service(f.app);
}

TEST(VoiceCommands, WaylandSessionSaysTheHotkeysAreUnavailable) {
  AppFixture f;
  platform::FakeKnownFolders folders;
  folders.vars["XDG_SESSION_TYPE"] = "wayland";
  auto st = start_voice_service(f.app, folders);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "无法启动全局快捷键监听线程：Wayland 会话不支持全局快捷键");
  EXPECT_EQ(f.call("voice_get_state").value["phase"], "idle");  // the rest works
  stop_voice_service(f.app);
}

}  // namespace
}  // namespace quillmoth::voice
