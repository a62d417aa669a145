/*
 * Checks the HUD's size thresholds, its placement in a work area and the choice of that area,
 * using plain values without a window or desktop.
 */
#include "voice/hud_geometry.h"

#include <gtest/gtest.h>

namespace quillmoth::voice {
namespace {

// Here n counts copies of s, not bytes, so a Chinese character repeated 19 times is 19 characters
// and 38 units.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(HudGeometry, SizeByPhaseAndPreviewText) {
  using P = VoicePhase;
  EXPECT_FALSE(voice_hud_size(P::idle, "").has_value());
  EXPECT_FALSE(voice_hud_size(P::arming, "").has_value());
  for (P p : {P::recording, P::processing, P::delivering, P::done, P::copied_fallback, P::error})
    EXPECT_EQ(voice_hud_size(p, "long text that is ignored"), (HudSize{296, 72}));
  struct Case {
    std::string text;
    HudSize size;
  };
  // The texts sit on both sides of each threshold: 38 and 39 units, then 88 and 90. The line break
  // forces the largest size although the text is short.
  const Case cases[] = {
      {"   ", {432, 78}},
      {"two\nlines", {472, 118}},
      {repeat("a", 38), {432, 78}},
      {repeat("你", 19), {432, 78}},   // 38 units
      {repeat("a", 39), {456, 98}},
      {repeat("你", 38), {456, 98}},   // 76 units
      {repeat("a", 88), {456, 98}},
      {repeat("你", 45), {472, 118}},  // 90 units
  };
  for (const auto& c : cases) EXPECT_EQ(voice_hud_size(P::result_preview, c.text), c.size) << c.text;
  EXPECT_TRUE(voice_hud_interactive(P::processing));
  EXPECT_TRUE(voice_hud_interactive(P::result_preview));
  EXPECT_FALSE(voice_hud_interactive(P::recording));
}

TEST(HudGeometry, PlacedCentredAtTheBottomOfTheArea) {
  // At 150 % the processing HUD is 444 × 108 and sits 24 pixels above the bottom.
  EXPECT_EQ(voice_hud_frame({296, 72}, {0, 0, 1920, 1040}, 1.5), (HudFrame{738, 908, 444, 108}));
  // The second monitor's work area.
  EXPECT_EQ(voice_hud_frame({296, 72}, {1920, 0, 3840, 1040}, 1.0), (HudFrame{1920 + 812, 952, 296, 72}));
  // Narrower than the HUD: its left edge; lower than the HUD: its top edge.
  EXPECT_EQ(voice_hud_frame({296, 72}, {100, 50, 300, 100}, 1.0), (HudFrame{100, 50, 296, 72}));
  // A NaN scale must end as zero rather than reach the integer conversion.
  EXPECT_EQ(voice_hud_frame({296, 72}, {0, 0, 100, 100}, std::nan("")).width, 0);
}

TEST(HudGeometry, AreaPrefersTheTargetThenTheWindowMonitor) {
  VoiceTargetContext t;
  // The area is filled in while its flag is still off, which shows that the flag decides and not
  // the coordinates.
  t.work_area = {5, 5, 10, 10};
  EXPECT_EQ(voice_hud_area(t, WorkArea{1, 2, 3, 4}), (WorkArea{1, 2, 3, 4}));
  EXPECT_EQ(voice_hud_area(t, std::nullopt), (WorkArea{0, 0, 1920, 1040}));
  t.work_area_valid = true;
  EXPECT_EQ(voice_hud_area(t, WorkArea{1, 2, 3, 4}), (WorkArea{5, 5, 10, 10}));
}

}  // namespace
}  // namespace quillmoth::voice
