// The HUD window over the fake shell: hidden in idle and arming, shown sized and placed
// at the bottom of the target's monitor, click-through except while processing or
// previewing, never focused.
#include "voice/voice_hud.h"

#include <gtest/gtest.h>

#include "app_config/app_description.h"
#include "fake/overlay_window_fake.h"
#include "fake/shell_fake.h"

namespace quillmoth::voice {
namespace {

struct HudFixture : ::testing::Test {
  app_config::ApplicationDescription description = *app_config::generate_app_context({});
  platform::FakeShell shell{description};
  platform::FakeOverlayWindows overlay;
  std::optional<HudView> view = HudView{};
  VoiceHud hud{shell, shell, shell, overlay, [this] { return view; }};

  void show(VoicePhase phase, std::optional<std::string> text = std::nullopt) {
    view->phase = phase;
    view->text = std::move(text);
    hud.sync();
    shell.drain();
  }
  platform::WindowState state() { return *shell.window_state(kHudLabel); }
};

TEST_F(HudFixture, PrewarmBuildsAHiddenNeverFocusedTransparentWindow) {
  hud.prewarm();
  shell.drain();
  auto s = state();
  EXPECT_FALSE(s.visible);
  EXPECT_FALSE(s.focused);
  EXPECT_TRUE(s.transparent);
  EXPECT_TRUE(s.always_on_top);
  EXPECT_FALSE(s.decorated);
  EXPECT_EQ(s.url, "index.html?window=voice-hud");
  EXPECT_EQ(shell.start_scripts[std::string(kHudLabel)], "window.__QUILLMOTH_WINDOW__='voice-hud';");
  EXPECT_TRUE(overlay.click_through[std::string(kHudLabel)]);
  hud.prewarm();  // kept, not made twice
  shell.drain();
  EXPECT_EQ(shell.window_labels().size(), 1u);
}

TEST_F(HudFixture, PhasesShowSizeAndPlaceTheHud) {
  view->target.work_area_valid = true;
  view->target.work_area = {1920, 0, 3840, 1040};  // the application in front is on the second monitor
  show(VoicePhase::recording);
  auto s = state();
  EXPECT_TRUE(s.visible);
  EXPECT_FALSE(s.focused);
  EXPECT_EQ(s.width, 296);
  EXPECT_EQ(s.height, 72);
  EXPECT_EQ(s.x, 1920 + 812);
  EXPECT_EQ(s.y, 1040 - 16 - 72);
  EXPECT_TRUE(overlay.click_through[std::string(kHudLabel)]);

  show(VoicePhase::processing);
  EXPECT_FALSE(overlay.click_through[std::string(kHudLabel)]);
  show(VoicePhase::result_preview, std::string(45, 'x') + "\n");  // trimmed: one line of 45 units
  EXPECT_EQ(state().width, 456);
  EXPECT_FALSE(overlay.click_through[std::string(kHudLabel)]);
  show(VoicePhase::done);
  EXPECT_TRUE(overlay.click_through[std::string(kHudLabel)]);

  show(VoicePhase::arming);
  EXPECT_FALSE(state().visible);
  show(VoicePhase::idle);
  EXPECT_FALSE(state().visible);
}

// Each new state is drawn again afresh once shown, the first too, and also after the HUD
// was hidden: a transparent page's repaint would keep traces of what it drew before.
TEST_F(HudFixture, EachNewStateShownIsDrawnAfresh) {
  const std::string label(kHudLabel);
  show(VoicePhase::recording);
  EXPECT_EQ(overlay.renewals[label], 1) << "the first state, drawn as read and again as announced";
  show(VoicePhase::recording);
  EXPECT_EQ(overlay.renewals[label], 1) << "nothing changed";
  show(VoicePhase::processing);
  EXPECT_EQ(overlay.renewals[label], 2);
  show(VoicePhase::error, std::string("请先在 Quillmoth 设置中登录账号，再使用语音输入"));
  EXPECT_EQ(overlay.renewals[label], 3);
  show(VoicePhase::idle);
  show(VoicePhase::recording);
  EXPECT_EQ(overlay.renewals[label], 4) << "shown again over what it showed before it was hidden";
}

TEST_F(HudFixture, WithoutATargetAreaTheHudGoesToItsOwnMonitor) {
  show(VoicePhase::error);
  auto s = state();
  EXPECT_EQ(s.x, (1920 - 296) / 2);
  EXPECT_EQ(s.y, 1040 - 16 - 72);
}

TEST_F(HudFixture, OwnWindowIdsComeFromTheMainThread) {
  overlay.ids = {{"main", 7}, {"voice-hud", 9}};
  std::vector<std::uint64_t> ids;
  std::thread worker([&] { ids = hud.own_window_ids(); });
  for (int i = 0; i < 100 && ids.empty(); ++i) {
    shell.drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  worker.join();
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{7, 9}));
}

}  // namespace
}  // namespace quillmoth::voice
