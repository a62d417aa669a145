/*
 * Checks the placement read-back at two levels: the judgement and the note text on hand-made
 * rectangles, then the whole watch against a fake window system. The fixture sets no post_to_main,
 * so no read is scheduled and each test runs its own through read_back(). A test asks for a frame,
 * overrides the place the fake reports through `placed`, and reads until the place settles. Reads,
 * corrections and the note gather in ctx.placement, so the number and order of the read_back()
 * calls decide what each expectation sees.
 */
#include "desktop/windows/placement_watch.h"

#include <gtest/gtest.h>

#include "desktop/windows/main_panel.h"
#include "fake/window_system_fake.h"

namespace quillmoth::windows {
namespace {

TEST(PlacementReadBack, ReadsSayWhetherThePanelIsWhereAskedStillMovingOffTheScreenOrElsewhere) {
  const Rect region{0, 32, 1440, 868};  // a work area under a 32-pixel top bar
  const Rect asked{696, 36, 48, 48};
  struct Case {
    const char* what;
    Rect placed;
    std::optional<Rect> previous;
    bool last_chance;
    PlacementReading reading;
  };
  // The edges allow one pixel of slack: 1420 + 48 = 1468 passes the right limit of 1440 + 1, and a
  // top of 0 lies above 32 - 1, so both count as off the screen once settled.
  const Case cases[] = {
      {"a pixel off is where asked", {697, 35, 48, 48}, std::nullopt, false, PlacementReading::as_asked},
      {"first read elsewhere", {696, 80, 48, 48}, std::nullopt, false, PlacementReading::unsettled},
      {"still moving", {696, 80, 48, 48}, Rect{696, 60, 48, 48}, false, PlacementReading::unsettled},
      {"twice at one place", {696, 80, 48, 48}, Rect{696, 80, 48, 48}, false, PlacementReading::elsewhere},
      {"resized by the desktop", {672, 425, 75, 50}, Rect{672, 425, 75, 50}, false, PlacementReading::elsewhere},
      {"left of the screen", {-48, 480, 48, 48}, Rect{-48, 480, 48, 48}, false, PlacementReading::off_screen},
      {"partly under the right edge", {1420, 36, 48, 48}, Rect{1420, 36, 48, 48}, false,
       PlacementReading::off_screen},
      {"over the top bar", {696, 0, 48, 48}, Rect{696, 0, 48, 48}, false, PlacementReading::off_screen},
      {"the last read judges a moving place", {-48, 480, 48, 48}, Rect{-30, 480, 48, 48}, true,
       PlacementReading::off_screen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_placement(asked, c.placed, c.previous, c.last_chance, region), c.reading);
  }
  // A pinned frame belongs at the top of the whole monitor, over the bar.
  const MonitorWorkArea area{"DP-1", 0, 32, 1440, 868, 1};
  const Rect monitor{0, 0, 1440, 900};
  // The pinned region grows by the bar's 32 pixels: y goes from 32 to 0 and the height from 868 to
  // 900, so its bottom edge stays at 900.
  EXPECT_TRUE(frame_within(placement_region(area, monitor, /*pinned=*/true), {696, 0, 48, 48}));
  EXPECT_FALSE(frame_within(placement_region(area, monitor, /*pinned=*/false), {696, 0, 48, 48}));
}

TEST(PlacementReadBack, TheNoteSaysWhereTheDesktopPutThePanelAndWhatWasAsked) {
  EXPECT_EQ(desktop_moved_note({696, 0, 48, 48}, {696, 32, 48, 48}),
            "此桌面把面板放在了 696,32（请求的是 696,0），面板以桌面给出的位置为准");
  // A width of 75 against 48 picks the longer text with both sizes, and 682.6 is rounded to 683.
  EXPECT_EQ(desktop_moved_note({696, 0, 48, 48}, {682.6, 425, 75, 50}),
            "此桌面把面板放在了 683,425、大小为 75×50（请求的是 696,0、48×48），面板以桌面给出的位置和大小为准");
}

class PlacementWatchTest : public ::testing::Test {
 protected:
  PlacementWatchTest() {
    // Scale 1 makes logical and physical numbers equal, so the expectations can use either.
    window.monitors = {{"DP-1", {0, 0, 1440, 900}, {0, 32, 1440, 868}, 1}};
    ctx.panel = &window;
  }
  // One read-back, as the timer would run it after the last ask.
  void read_back() { check_panel_placement(ctx, ctx.placement.generation.load()); }
  std::size_t frames_asked() const {
    std::size_t n = 0;
    for (const auto& c : window.calls) n += c.starts_with("frame");
    return n;
  }

  // Declared before ctx, which keeps a pointer to it, so it is destroyed after ctx.
  platform::FakePanelWindow window;
  SurfaceContext ctx;
};

TEST_F(PlacementWatchTest, APlaceTheDesktopInsistsOnIsAskedOnceMoreThenTakenAndTold) {
  ctx.pinned.store(true);
  ASSERT_TRUE(set_main_window_frame(ctx, DockSide::top, 0, PanelLayout::pinned_collapsed, false));
  ASSERT_EQ(window.frame, (platform::PhysicalRect{696, 0, 48, 48}));
  window.placed = platform::PhysicalRect{696, 32, 48, 48};  // kept under the top bar
  const std::size_t asked = frames_asked();
  // The first read finds 696,32 unsettled; the second finds it there again and, with no correction
  // used yet, asks for 696,0 once more.
  read_back();
  read_back();
  EXPECT_EQ(frames_asked(), asked + 1) << "the place was not asked for again";
  EXPECT_EQ(desktop_placement_note(ctx), "");
  // The repeated ask cleared the last read, so two more are needed to settle. The one correction
  // is now spent, and the place is accepted.
  read_back();
  read_back();
  EXPECT_EQ(frames_asked(), asked + 1) << "the desktop's second answer was fought";
  EXPECT_EQ(desktop_placement_note(ctx), "此桌面把面板放在了 696,32（请求的是 696,0），面板以桌面给出的位置为准");
  EXPECT_EQ(ctx.position.get(), (Point{696, 32})) << "the panel's place is not the real one";
}

TEST_F(PlacementWatchTest, APanelLeftOffTheScreenIsPutBackWhereItWasAsked) {
  ASSERT_TRUE(set_main_window_frame(ctx, DockSide::top, 300, PanelLayout::collapsed, false));
  ASSERT_EQ(window.frame, (platform::PhysicalRect{300, 36, 48, 48}));
  window.placed = platform::PhysicalRect{-48, 480, 48, 48};
  EXPECT_TRUE(move_answers_placement(ctx)) << "the move that took it there is the desktop's answer";
  read_back();
  read_back();
  EXPECT_EQ(window.calls.back(), "frame 300,36 48x48");
  window.placed.reset();  // the desktop takes it this time
  read_back();
  EXPECT_EQ(desktop_placement_note(ctx), "") << "a place put right is no desktop's choice";
  // Seen where asked, the panel's next move is someone's drag, not the desktop's answer.
  EXPECT_FALSE(move_answers_placement(ctx));
}

TEST_F(PlacementWatchTest, NothingIsJudgedWhileAButtonIsHeld) {
  ASSERT_TRUE(set_main_window_frame(ctx, DockSide::top, 300, PanelLayout::collapsed, false));
  window.placed = platform::PhysicalRect{-48, 480, 48, 48};
  window.button_held = true;
  const std::size_t asked = frames_asked();
  // Six reads exceed the four after which a place counts as settled, so this would fail if reads
  // under a held button were counted.
  for (int i = 0; i < 6; ++i) read_back();
  EXPECT_EQ(frames_asked(), asked);
  // A move while the button is held is the user's, not the desktop's answer.
  EXPECT_FALSE(move_answers_placement(ctx));
  window.button_held = false;
  // The earlier call set user_moved, which stays set until the next ask for a frame, even with the
  // button released.
  EXPECT_FALSE(move_answers_placement(ctx)) << "a drag's later moves are the user's too";
}

}  // namespace
}  // namespace quillmoth::windows
