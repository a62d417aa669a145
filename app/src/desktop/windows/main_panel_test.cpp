#include "desktop/windows/main_panel.h"
#include "settings/settings_store.h"

#include <cmath>
#include <deque>

#include <gtest/gtest.h>

#include "fake/window_system_fake.h"
#include "base/util/log.h"
#include "desktop/windows/pin_guard.h"
#include "recording_event_sink.h"
#include "platform/known_folders.h"

namespace quillmoth::windows {
namespace {

using platform::FakePanelWindow;
using platform::MonitorInfo;

class PanelTest : public ::testing::Test {
 protected:
  PanelTest() {
    ctx.panel = &window;
    ctx.events = &events;
    ctx.settings = &settings;
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : events.events()) out.push_back(e.name);
    return out;
  }
  std::string last_payload(std::string_view name) const {
    std::string out;
    for (const auto& e : events.events())
      if (e.name == name) out = e.payload;
    return out;
  }
  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    for (const auto& c : window.calls)
      if (c.starts_with("frame")) out.push_back(c);
    return out;
  }
  std::size_t count_calls(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& c : window.calls) n += c.starts_with(prefix);
    return n;
  }

  FakePanelWindow window;
  RecordingEventSink events;
  std::shared_ptr<const platform::KnownFolders> settings_folders = platform::make_system_known_folders();
  SettingsState settings{*settings_folders};
  SurfaceContext ctx;
};

TEST_F(PanelTest, WidgetsDockToTheWorkAreaTopAndPinnedWidgetsToTheMonitorTop) {
  window.monitors = {{"DP-1", {0, 0, 1920, 1080}, {0, 30, 1920, 1050}, 1}};
  window.frame = {900, 500, 48, 48};
  ASSERT_TRUE(place_main_window_for_mode(ctx, PanelLayout::widgets, std::nullopt, std::nullopt));
  // Centred on the old centre (924), 4 below the work area's top.
  EXPECT_EQ(window.frame, (platform::PhysicalRect{524, 34, 800, 260}));
  EXPECT_EQ(last_payload("dock-changed"), R"({"side":"top","along":524.0,"preview":false,"x":524.0,"y":34.0})");

  ASSERT_TRUE(place_main_window_for_mode(ctx, PanelLayout::pinned_widgets, std::nullopt, std::nullopt));
  EXPECT_EQ(window.frame, (platform::PhysicalRect{560, 0, 800, 260}));
}

TEST_F(PanelTest, SideDockKeepsItsTopAndExplicitPositionIsPhysical) {
  window.monitors = {{"", {0, 0, 2880, 1620}, {0, 0, 2880, 1560}, 1.5}};
  window.frame = {2790, 600, 72, 72};  // logical 1860, 400: nearest edge right
  ASSERT_TRUE(place_main_window_for_mode(ctx, PanelLayout::expanded, std::nullopt, std::nullopt));
  // Right edge: x = 1920 - 440 - 4, y stays 400; committed in physical pixels.
  EXPECT_EQ(window.frame, (platform::PhysicalRect{2214, 600, 660, 630}));

  // x = 300 physical at scale 1.5 is logical 200: the panel's left edge counts as 200.
  window.frame = {0, 600, 72, 72};
  ASSERT_TRUE(place_main_window_for_mode(ctx, PanelLayout::widgets, Point{300, 15}, std::nullopt));
  // Centre x 200 + 24 = 224 → frame x 224 - 400 clamps to 0.
  EXPECT_EQ(window.frame.x, 0);
  ASSERT_TRUE(place_main_window_for_mode(ctx, PanelLayout::peek, Point{900, 15}, std::nullopt));
  // Centred on the current 800-wide frame's centre: 600 + 400 - 134.
  EXPECT_EQ(window.frame.x, to_physical(600 + 400 - 134, 1.5));
}

TEST_F(PanelTest, ADroppedPanelShrinksToTheOrbDockedAtTheNearestEdge) {
  struct Case {
    platform::PhysicalRect dropped;
    DockChange change;
    platform::PhysicalRect docked;
  };
  const Case cases[] = {
      // An open panel in mid-screen, centre (850, 400): the top is nearest (400 vs left 850
      // vs right 1070), and with no press known the orb goes under that centre.
      {{700, 300, 300, 200}, {DockSide::top, 826, false, 826, 4}, {826, 4, 48, 48}},
      // A wide peek dropped at the left edge: the orb docks there at the peek's middle.
      {{2, 600, 268, 48}, {DockSide::left, 600, false, 4, 600}, {4, 600, 48, 48}},
      // The orb itself, near the left edge.
      {{10, 500, 48, 48}, {DockSide::left, 500, false, 4, 500}, {4, 500, 48, 48}},
  };
  for (const auto& c : cases) {
    ctx.position.physical.reset();
    events.clear();
    window.frame = c.dropped;
    auto change = dock_main_window_after_drag(ctx, std::nullopt);
    ASSERT_TRUE(change);
    EXPECT_EQ(*change, c.change);
    EXPECT_EQ(window.frame, c.docked);
    EXPECT_EQ(ctx.position.get(), (Point{static_cast<double>(c.docked.x), static_cast<double>(c.docked.y)}));
    EXPECT_EQ(settings.copy().monitor_docks.at("FAKE-1"), (MonitorDock{c.change.side, c.change.along}));
    EXPECT_EQ(event_names(), std::vector<std::string>{"dock-changed"});
  }
}

// The window manager moves a peek by the point pressed, so the drop is where that point
// is: the orb goes under it and docks on the monitor under it, however far the peek's
// middle lies (on the next monitor, for a peek opening away from the pointer) and whatever
// size the frame took during the drag. Where the window system tells where the pointer is,
// that place decides.
TEST_F(PanelTest, ADroppedPeekDocksTheOrbUnderThePointerOnTheMonitorUnderIt) {
  window.monitors = {{"L", {0, 0, 1440, 900}, {0, 0, 1440, 900}, 1}, {"R", {1440, 0, 1440, 900}, {1440, 0, 1440, 900}, 1}};
  using Drag = platform::PanelWindow::HeldDrag;
  struct Case {
    const char* what;
    platform::PhysicalRect dropped;
    std::optional<Drag> drag;
    const char* monitor;
    platform::PhysicalRect docked;
  };
  const Case cases[] = {
      {"held at its right end, let go just inside the right monitor", {1246, 426, 268, 48}, Drag{{244, 24}, {}}, "R",
       {1444, 426, 48, 48}},
      {"held at its left end, near the right monitor's top", {1916, 56, 268, 48}, Drag{{24, 24}, {}}, "R",
       {1916, 4, 48, 48}},
      {"held in its middle, near the left monitor's right edge", {1200, 300, 268, 48}, Drag{{134, 20}, {}}, "L",
       {1388, 300, 48, 48}},
      {"the orb held off its middle keeps its place on it", {1500, 500, 48, 48}, Drag{{10, 40}, {}}, "R",
       {1444, 500, 48, 48}},
      {"a peek that closed under the drag is still held from the corner it had", {1256, 426, 48, 48},
       Drag{{244, 24}, {}}, "R", {1444, 426, 48, 48}},
      {"the pointer's place decides over the frame's", {1260, 426, 268, 48}, Drag{{244, 24}, {{1500, 450}}}, "R",
       {1444, 426, 48, 48}},
      {"the pointer just inside the left monitor, the frame mostly on the right", {1366, 276, 268, 48},
       Drag{{24, 24}, {{1390, 300}}}, "L", {1388, 276, 48, 48}},
      {"a frame no drag moved docks from its middle", {1500, 500, 48, 48}, std::nullopt, "R", {1444, 500, 48, 48}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ctx.position.physical.reset();
    (void)settings.modify_and_save([](PersistedSettings& s) { s.monitor_docks.clear(); });
    window.frame = c.dropped;
    window.drag = c.drag;
    auto change = dock_main_window_after_drag(ctx, std::nullopt);
    ASSERT_TRUE(change);
    EXPECT_EQ(window.frame, c.docked);
    const auto docks = settings.copy().monitor_docks;
    EXPECT_TRUE(docks.size() == 1 && docks.count(c.monitor)) << "saved for the wrong monitor";
    // The drop took the drag: docking again leaves the orb where it is.
    ASSERT_TRUE(dock_main_window_after_drag(ctx, std::nullopt));
    EXPECT_EQ(window.frame, c.docked);
  }
}

TEST_F(PanelTest, PinnedSettingsUpdateRedocksAtTheTopWithTheDefaultAlong) {
  ctx.pinned = true;
  ASSERT_TRUE(apply_settings_to_main_window(ctx, DockSide::left));
  auto saved = settings.copy();
  EXPECT_EQ(saved.app.dock_side, DockSide::top);
  EXPECT_EQ(window.frame, (platform::PhysicalRect{936, 0, 48, 48}));
  EXPECT_EQ(last_payload("dock-changed"), R"({"side":"top","along":1868.0,"preview":false,"x":936.0,"y":0.0})");
}

// A peek opens and closes by layouts alone: the orb's saved place stays the one the user
// gave it, the peek's wider frame never stands in for it, and a later drop is saved.
TEST_F(PanelTest, APeekOpeningAndClosingSavesNothingAndADropDoes) {
  settings.with_lock([](PersistedSettings& s) { s.monitor_docks["FAKE-1"] = MonitorDock{DockSide::top, 696}; });
  const PersistedSettings before = settings.copy();
  window.frame = {696, 4, 48, 48};
  for (PanelLayout layout : {PanelLayout::peek, PanelLayout::collapsed, PanelLayout::expanded, PanelLayout::collapsed,
                             PanelLayout::pinned_peek, PanelLayout::pinned_collapsed}) {
    ASSERT_TRUE(place_main_window_for_mode(ctx, layout, std::nullopt, std::nullopt));
    EXPECT_EQ(settings.copy(), before) << static_cast<int>(layout);
  }
  // The pinned orb sits at the top centre, told but not saved either.
  EXPECT_EQ(last_payload("dock-changed"), R"({"side":"top","along":936.0,"preview":false,"x":936.0,"y":0.0})");

  window.frame = {1000, 4, 48, 48};
  ASSERT_TRUE(dock_main_window_after_drag(ctx, std::nullopt));
  EXPECT_EQ(settings.copy().monitor_docks.at("FAKE-1"), (MonitorDock{DockSide::top, 1000}));
}

TEST_F(PanelTest, InvalidAnimatedSizesAreRefusedWithTheirOwnTexts) {
  struct Case {
    double w, h;
    bool pinned;
    const char* text;
  } cases[] = {{47, 100, false, "invalid animated panel size"},
               {100, std::nan(""), false, "invalid animated panel size"},
               {47, 100, true, "invalid pinned panel size"},
               {100, INFINITY, true, "invalid pinned panel size"}};
  for (const auto& c : cases) {
    auto r = resize_animated_panel_frame(ctx, c.w, c.h, c.pinned);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
  }
  // No panel: a zero change, no error, even for a bad size.
  window.present = false;
  EXPECT_EQ(resize_animated_panel_frame(ctx, 1, 1, false).value(), DockChange{});
}

TEST_F(PanelTest, AnimatedResizeClampsToTheWorkAreaAndSavesNothing) {
  window.frame = {1800, 500, 48, 48};  // right edge
  auto r = resize_animated_panel_frame(ctx, 3000, 300, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(window.frame, (platform::PhysicalRect{-4, 500, 1920, 300}));
  EXPECT_EQ(r->side, DockSide::right);
  EXPECT_TRUE(settings.copy().monitor_docks.empty());
  EXPECT_TRUE(events.events().empty());
}

TEST_F(PanelTest, PinTargetFollowsTheDynamicIslandSwitch) {
  settings.with_lock([](PersistedSettings& s) { s.app.dynamic_island_compatible = true; });
  auto on = pinned_target_frame(ctx, PanelLayout::pinned_peek, std::nullopt);
  auto off = pinned_target_frame(ctx, PanelLayout::pinned_peek, false);
  EXPECT_EQ(on->x, (1920 - 520) / 2.0);
  EXPECT_EQ(off->x, (1920 - 360) / 2.0);
  EXPECT_EQ(count_calls("frame"), 0u);
}

TEST_F(PanelTest, PreviewGivesTheEdgeOnlyWithinSixty) {
  window.frame = {900, 36, 48, 48};  // centre y 60
  EXPECT_EQ(preview_dock_position(ctx).value(), DockSide::top);
  window.frame = {900, 37, 48, 48};
  EXPECT_EQ(preview_dock_position(ctx).value(), std::nullopt);
}

TEST_F(PanelTest, BackingGrowsOnceNeverShrinksAndFollowsTheScale) {
  ASSERT_TRUE(place_main_window_for_mode(ctx, PanelLayout::collapsed, std::nullopt, std::nullopt));
  EXPECT_EQ(window.backing, (platform::PhysicalRect{-496, 0, 1040, 420}));
  ASSERT_TRUE(place_main_window_for_mode(ctx, PanelLayout::widgets, std::nullopt, std::nullopt));
  ASSERT_TRUE(place_main_window_for_mode(ctx, PanelLayout::collapsed, std::nullopt, std::nullopt));
  EXPECT_EQ(count_calls("backing"), 1u);  // 420 covers every layout; no resize since
  ASSERT_TRUE(prepare_layout_surface(ctx, PanelLayout::expanded, std::nullopt, std::nullopt));
  EXPECT_EQ(count_calls("backing"), 1u);

  // Another scale: the physical width changes and the backing is rebuilt once.
  window.monitors[0].scale = 1.5;
  ASSERT_TRUE(place_main_window_for_mode(ctx, PanelLayout::collapsed, std::nullopt, std::nullopt));
  EXPECT_EQ(count_calls("backing"), 2u);
  EXPECT_EQ(window.backing.width, 1560);
  EXPECT_EQ(window.backing.height, 630);
}

TEST_F(PanelTest, PinnedCommitAtWorkAreaTopGoesToMonitorTopWithTheBackingLower) {
  window.monitors = {{"DP-1", {0, 0, 1920, 1080}, {0, 30, 1920, 1050}, 1}};
  ctx.pinned = true;
  ASSERT_TRUE(commit_outer_clip(ctx, {780, 30, 360, 48}, DockSide::top));
  EXPECT_EQ(window.frame, (platform::PhysicalRect{780, 0, 360, 48}));
  EXPECT_EQ(window.backing.y, 30);
  EXPECT_EQ(frames().back(), "frame 780,0 360x48 top");
  // Two pixels off centre: the y stays.
  ASSERT_TRUE(commit_outer_clip(ctx, {782, 30, 360, 48}, DockSide::top));
  EXPECT_EQ(window.frame.y, 30);
  ctx.pinned = false;
  ASSERT_TRUE(commit_outer_clip(ctx, {780, 30, 360, 48}, DockSide::top));
  EXPECT_EQ(frames().back(), "frame 780,30 360x48");
}

TEST_F(PanelTest, FailedCommitRemembersSavesAndEmitsNothing) {
  window.fail_set_frame = "window gone";
  auto st = place_main_window_for_mode(ctx, PanelLayout::peek, std::nullopt, std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "window gone");
  EXPECT_FALSE(ctx.position.get());
  EXPECT_TRUE(settings.copy().monitor_docks.empty());
  EXPECT_TRUE(events.events().empty());
}

TEST_F(PanelTest, ResizePanelPicksAnUnpinnedLayoutFromTheSize) {
  EXPECT_EQ(layout_for_panel_size(600, 200), PanelLayout::widgets);
  EXPECT_EQ(layout_for_panel_size(599, 300), PanelLayout::expanded);
  EXPECT_EQ(layout_for_panel_size(200, 100), PanelLayout::peek);
  EXPECT_EQ(layout_for_panel_size(100, 100), PanelLayout::collapsed);
  EXPECT_EQ(layout_for_panel_size(std::nan(""), 300), PanelLayout::expanded);
}

// ---- pinning, guard and re-anchoring ----

TEST_F(PanelTest, UnpinningKeepsTheWindowAboveAndTheSettingLeavesTheFlag) {
  ctx.pinned = true;
  ASSERT_TRUE(apply_pin_setting(ctx, false));
  EXPECT_TRUE(ctx.pinned.load());
  EXPECT_FALSE(settings.copy().app.always_on_top);
  EXPECT_TRUE(window.keep_above);
  ASSERT_TRUE(set_main_window_pinned(ctx, false));
  EXPECT_FALSE(ctx.pinned.load());
  EXPECT_TRUE(window.keep_above);
}

TEST_F(PanelTest, StartWithoutSettingsPinsAndLaysOutPinnedCollapsed) {
  ctx.settings = nullptr;
  window.frame = {10, 500, 48, 48};
  ASSERT_TRUE(start_topmost_guard(ctx));
  EXPECT_TRUE(ctx.pinned.load());
  EXPECT_EQ(window.frame, (platform::PhysicalRect{936, 0, 48, 48}));
  EXPECT_EQ(ctx.position.get(), (Point{936, 0}));
  EXPECT_TRUE(window.on_move);
}

TEST_F(PanelTest, GuardRaisesOnlyAPinnedVisiblePanelThatIsCovered) {
  ASSERT_TRUE(start_topmost_guard(ctx));
  ASSERT_TRUE(window.on_stacking);
  // Stacking changes that leave the panel on top cost nothing.
  for (int i = 0; i < 5; ++i) window.on_stacking();
  EXPECT_EQ(window.topmost_asserts, 0);
  window.other_window_raised_over();
  EXPECT_EQ(window.topmost_asserts, 1);
  EXPECT_FALSE(window.covered);
  window.on_stacking();  // the raise's own restack finds the panel on top

  // Hidden or unpinned: left alone.
  window.shown = false;
  window.other_window_raised_over();
  window.shown = true;
  ctx.pinned = false;
  window.other_window_raised_over();
  EXPECT_EQ(window.topmost_asserts, 1);

  // A raise that does not help (a window of a higher layer) is tried three times in a row,
  // then at most once a second.
  ctx.pinned = true;
  window.raise_helps = false;
  for (int i = 0; i < 6; ++i) window.other_window_raised_over();
  EXPECT_EQ(window.topmost_asserts, 4);
  // Once the panel is found on top again, the next cover is answered at once.
  window.covered = false;
  window.on_stacking();
  window.raise_helps = true;
  window.other_window_raised_over();
  EXPECT_EQ(window.topmost_asserts, 5);
}

TEST_F(PanelTest, StartFromTheSavedDockOfThisMonitor) {
  settings.with_lock([](PersistedSettings& s) {
    s.app.always_on_top = false;
    s.monitor_docks["FAKE-1"] = MonitorDock{DockSide::left, 300};
  });
  ASSERT_TRUE(start_topmost_guard(ctx));
  EXPECT_FALSE(ctx.pinned.load());
  EXPECT_EQ(window.frame, (platform::PhysicalRect{4, 300, 48, 48}));
}

TEST_F(PanelTest, PinnedReanchorOnlyWhenHalfAPixelOff) {
  ctx.pinned = true;
  struct Case {
    platform::PhysicalRect frame;
    double scale;
    bool sends;
  } cases[] = {
      {{936, 0, 48, 48}, 1, false},
      {{937, 0, 48, 48}, 1, true},
      // Scale 2.5: physical 2341 is logical 936.4 → within; 2342 is 936.8 → off.
      {{2341, 0, 120, 120}, 2.5, false},
      {{2342, 0, 120, 120}, 2.5, true},
  };
  for (const auto& c : cases) {
    events.clear();
    window.monitors[0].scale = c.scale;
    window.monitors[0].bounds = {0, 0, static_cast<int>(1920 * c.scale), static_cast<int>(1080 * c.scale)};
    window.monitors[0].work_area = window.monitors[0].bounds;
    window.frame = c.frame;
    ASSERT_TRUE(reanchor_pinned_panel(ctx));
    EXPECT_EQ(events.events().size(), c.sends ? 1u : 0u) << c.frame.x;
    if (c.sends) {
      EXPECT_EQ(last_payload("pinned-reanchor"), R"({"side":"top","along":936.0,"preview":false,"x":936.0,"y":0.0})");
    }
  }
}

TEST_F(PanelTest, UnpinnedReanchorSnapsOnlyCollapsedPanels) {
  window.frame = {500, 500, 81, 48};
  ASSERT_TRUE(reanchor_pinned_panel(ctx));
  EXPECT_EQ(window.frame, (platform::PhysicalRect{500, 500, 81, 48}));
  window.frame = {500, 500, 80, 80};
  ASSERT_TRUE(reanchor_pinned_panel(ctx));
  // The orb goes under the middle of the frame the desktop left it in.
  EXPECT_EQ(window.frame, (platform::PhysicalRect{516, 4, 48, 48}));
  EXPECT_EQ(settings.copy().monitor_docks.at("FAKE-1"), (MonitorDock{DockSide::top, 516}));
}

TEST_F(PanelTest, AnOpenPanelDroppedPartlyOffTheScreenComesBackInsideUnsaved) {
  // The fake monitor's work area is 1920 x 1040 at the origin.
  struct Case {
    platform::PhysicalRect dropped;
    platform::PhysicalPoint back;
  } cases[] = {{{-52, 64, 268, 48}, {0, 64}},
               {{1800, 1020, 268, 48}, {1652, 992}},
               {{300, -10, 440, 420}, {300, 0}},
               {{700, 300, 268, 48}, {700, 300}}};
  for (const auto& c : cases) {
    window.frame = c.dropped;
    ASSERT_TRUE(reanchor_pinned_panel(ctx));
    EXPECT_EQ(window.frame, (platform::PhysicalRect{c.back.x, c.back.y, c.dropped.width, c.dropped.height}));
  }
  EXPECT_TRUE(settings.copy().monitor_docks.empty());
  EXPECT_TRUE(events.events().empty());
}

TEST_F(PanelTest, OnlyTheLastOfABurstOfMovesIsReanchored) {
  std::mutex m;
  std::deque<std::function<void()>> queue;
  ctx.post_to_main = [&](std::function<void()> f) {
    std::lock_guard lock(m);
    queue.push_back(std::move(f));
  };
  ctx.reanchor_delay = std::chrono::milliseconds(120);
  ctx.panel->set_move_handler([this](platform::PhysicalPoint p) { on_main_window_moved(ctx, p); });
  for (int i = 0; i < 3; ++i) {
    window.user_moves_to(500 + i, 500);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::lock_guard lock(m);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(ctx.position.get(), (Point{502, 500}));
  queue.front()();
  EXPECT_EQ(window.frame, (platform::PhysicalRect{502, 4, 48, 48}));
}

}  // namespace
}  // namespace quillmoth::windows
