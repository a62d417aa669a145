#include "desktop/windows/panel_geometry.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace quillmoth::windows {
namespace {

const MonitorWorkArea kArea{"HDMI-1", 0, 0, 1920, 1040, 1};

TEST(PanelLayoutTest, NamesAreExactAndUnknownTextIsCollapsed) {
  struct Case {
    const char* name;
    PanelLayout layout;
  } cases[] = {
      {"pinned-collapsed", PanelLayout::pinned_collapsed}, {"peek", PanelLayout::peek},
      {"pinned-peek", PanelLayout::pinned_peek},           {"expanded", PanelLayout::expanded},
      {"pinned-expanded", PanelLayout::pinned_expanded},   {"widgets", PanelLayout::widgets},
      {"pinned-widgets", PanelLayout::pinned_widgets},     {"Expanded", PanelLayout::collapsed},
      {"", PanelLayout::collapsed},                        {"peek ", PanelLayout::collapsed},
      {"collapsed", PanelLayout::collapsed},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_surface_layout(c.name), c.layout) << c.name;
}

TEST(PanelLayoutTest, FramesAndEdges) {
  EXPECT_EQ(layout_frame(PanelLayout::pinned_peek, false), (Size{360, 48}));
  EXPECT_EQ(layout_frame(PanelLayout::pinned_peek, true), (Size{520, 48}));
  EXPECT_EQ(layout_frame(PanelLayout::peek, true), (Size{268, 48}));
  EXPECT_EQ(layout_frame(PanelLayout::pinned_expanded, false), (Size{440, 420}));
  EXPECT_EQ(layout_frame(PanelLayout::widgets, false), (Size{800, 260}));
  EXPECT_TRUE(layout_forces_top(PanelLayout::widgets));
  EXPECT_FALSE(layout_is_pinned(PanelLayout::widgets));
  EXPECT_FALSE(layout_forces_top(PanelLayout::expanded));
  EXPECT_EQ(layout_surface_height(PanelLayout::pinned_peek), 48);
  EXPECT_EQ(layout_surface_height(PanelLayout::expanded), 420);
  EXPECT_EQ(layout_surface_height(PanelLayout::pinned_widgets), 260);
}

TEST(DockSideTest, NearestEdgeWithItsTies) {
  const MonitorWorkArea area{"k", 0, 0, 1000, 800, 1};
  struct Case {
    Point centre;
    DockSide side;
  } cases[] = {
      {{100, 100}, DockSide::top},    // top equals left: top
      {{50, 300}, DockSide::left},
      {{500, 500}, DockSide::top},    // equal to top and left
      {{500, 20}, DockSide::top},
      {{950, 300}, DockSide::right},
      {{500, 790}, DockSide::left},   // resting on the bottom still never docks bottom
  };
  for (const auto& c : cases)
    EXPECT_EQ(nearest_dock_side(area, c.centre), c.side) << c.centre.x << "," << c.centre.y;
  // Equal to left and right: left; equal to top and right: top.
  const MonitorWorkArea square{"k", 0, 0, 1000, 2000, 1};
  EXPECT_EQ(nearest_dock_side(square, {500, 900}), DockSide::left);
  EXPECT_EQ(nearest_dock_side(square, {900, 100}), DockSide::top);
}

TEST(DockSideTest, PreviewOnlyWithinSixtyPixels) {
  EXPECT_EQ(preview_dock_side(kArea, {900, 60}), DockSide::top);
  EXPECT_EQ(preview_dock_side(kArea, {900, 61}), std::nullopt);
  EXPECT_EQ(preview_dock_side(kArea, {1870, 500}), DockSide::right);
}

TEST(DockPointTest, InsetClampAndOversizedFrames) {
  const MonitorWorkArea area{"k", 100, 30, 1000, 800, 1};
  EXPECT_EQ(dock_point(area, DockSide::top, 500, 400, 260), (Point{500, 34}));
  EXPECT_EQ(dock_point(area, DockSide::top, 900, 800, 260), (Point{300, 34}));
  EXPECT_EQ(dock_point(area, DockSide::left, 10, 48, 48), (Point{104, 30}));
  EXPECT_EQ(dock_point(area, DockSide::right, 300, 48, 48), (Point{1048, 300}));
  // Wider or taller than the area: at its left or top edge, never outside.
  EXPECT_EQ(dock_point(area, DockSide::top, 700, 1200, 48), (Point{100, 34}));
  EXPECT_EQ(dock_point(area, DockSide::left, 700, 48, 900), (Point{104, 30}));
  EXPECT_EQ(dock_point(area, DockSide::top, std::nan(""), 48, 48), (Point{100, 34}));
  EXPECT_EQ(default_along(area, DockSide::top), 100 + 1000 - 48 - 4);
  EXPECT_EQ(default_along(area, DockSide::right), 34);
}

TEST(PinnedTest, TargetLayoutAndTolerance) {
  EXPECT_EQ(pinned_point({0, 0, 1920, 1080}, 360), (Point{780, 0}));
  EXPECT_EQ(pinned_point({1920, 0, 300, 1080}, 800), (Point{1920, 0}));
  struct Case {
    double w, h;
    PanelLayout layout;
  } cases[] = {{600, 199, PanelLayout::pinned_peek},
               {600, 200, PanelLayout::pinned_widgets},
               {200, 280, PanelLayout::pinned_expanded},
               {159, 48, PanelLayout::pinned_collapsed},
               {48, 48, PanelLayout::pinned_collapsed}};
  for (const auto& c : cases) EXPECT_EQ(pinned_layout_for_size(c.w, c.h), c.layout) << c.w << "x" << c.h;
  EXPECT_TRUE(within_reanchor_tolerance({936.4, 0}, {936, 0}));
  EXPECT_FALSE(within_reanchor_tolerance({936.5, 0}, {936, 0}));
  EXPECT_TRUE(panel_is_collapsed(80, 80));
  EXPECT_FALSE(panel_is_collapsed(81, 48));
}

TEST(SurfaceMathTest, PhysicalPixelsAndBackingOffset) {
  EXPECT_EQ(to_physical(2.5, 1), 3);
  EXPECT_EQ(to_physical(-2.5, 1), -3);
  EXPECT_EQ(to_physical(std::nan(""), 2), 0);
  EXPECT_EQ(to_physical(1e12, 1), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(to_physical(-1e12, 1), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(backing_offset_x(DockSide::top, 48, 1.0), -496);
  EXPECT_EQ(backing_offset_x(DockSide::top, 48, 1.5), -744);
  for (double w : {48.0, 268.0, 440.0}) EXPECT_EQ(backing_offset_x(DockSide::left, w, 1.25), -620) << w;
  EXPECT_EQ(backing_offset_x(DockSide::right, 440, 1), 440 - 24 - 520);
  EXPECT_EQ(monitor_position_key(0, 0), "0:0");
  EXPECT_EQ(monitor_position_key(-1920.7, 12.2), "-1920:12");
  EXPECT_EQ(monitor_position_key(std::nan(""), 5), "0:5");
}

TEST(SurfaceMathTest, PinnedTopSnapOnlyWhenCentredAtTheWorkAreaTop) {
  // Monitor 1920 wide, a 30 px bar at the top; window 360 wide centred at x 780.
  EXPECT_EQ(pinned_top_snap_y(780, 30, 360, 0, 0, 1920, 30), 0);
  EXPECT_EQ(pinned_top_snap_y(781, 30, 360, 0, 0, 1920, 30), 0);
  EXPECT_EQ(pinned_top_snap_y(782, 30, 360, 0, 0, 1920, 30), 30);
  EXPECT_EQ(pinned_top_snap_y(780, 31, 360, 0, 0, 1920, 30), 31);
  EXPECT_EQ(pinned_top_snap_y(780, 0, 360, 0, 0, 1920, 0), 0);  // nothing at the top
}

TEST(PanelMenuTest, PlacesBesidePanelByDockSide) {
  // Panel at the top edge: below, centred.
  EXPECT_EQ(panel_menu_position(kArea, {900, 4, 48, 48}, DockSide::top), (Point{794, 60}));
  // Docked right: to its left, vertically centred.
  EXPECT_EQ(panel_menu_position(kArea, {1868, 400, 48, 48}, DockSide::right), (Point{1600, 223.5}));
  // Docked left: to its right, vertically centred.
  EXPECT_EQ(panel_menu_position(kArea, {4, 300, 48, 48}, DockSide::left), (Point{60, 123.5}));
  // No candidate fits: the first one of the order, clamped to the 6-pixel margin.
  const MonitorWorkArea tiny{"k", 0, 0, 200, 200, 1};
  EXPECT_EQ(panel_menu_position(tiny, {4, 4, 48, 48}, DockSide::top), (Point{6, 6}));
}

TEST(PanelMenuTest, TrayIconAnchorsAboveAndCountsSmallIconsAs24) {
  // A 16 x 16 icon at the bottom: above it, centred on a 24 x 24 box.
  EXPECT_EQ(tray_menu_position(kArea, {1500, 1016, 16, 16}), (Point{1500 + (24 - 260) / 2.0, 1016 - 401 - 8}));
  // An icon at the top of the screen: only below fits.
  EXPECT_EQ(tray_menu_position(kArea, {1500, 0, 24, 24}), (Point{1382, 32}));
  // In the bottom right corner nothing fits: the "above" candidate, clamped.
  EXPECT_EQ(tray_menu_position(kArea, {1800, 1016, 24, 24}), (Point{1654, 607}));
  EXPECT_EQ(clamp_menu_position(kArea, {-50, 5000}), (Point{6, 1040 - 6 - 401}));
}

}  // namespace
}  // namespace quillmoth::windows
