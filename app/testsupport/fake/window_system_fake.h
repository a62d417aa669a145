// A scripted desktop for tests: a panel window with monitors, geometry and recorded calls,
// and a list of other programs' windows with their processes and a recorded keyboard.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/window_system.h"

namespace quillmoth::platform {

// Keeps a scripted desktop in public fields: setters change them and log a line of text, so a test
// can check both the final state and the order of calls, and getters answer from the same fields.
// The methods user_moves_to() and other_window_raised_over() play the outside world by changing
// state and then calling the handlers that were registered. The desktop half works alike on a list
// of windows, a front id and scripted keys. Nothing here locks, so calls and the test's own
// changes must not overlap between threads.
class FakePanelWindow final : public PanelWindow {
 public:
  bool present = true;
  std::vector<MonitorInfo> monitors{{"FAKE-1", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1}};
  PhysicalRect frame{100, 100, 48, 48};
  PhysicalRect backing{0, 0, 0, 0};
  bool shown = true;
  bool keep_above = false;
  int topmost_asserts = 0;
  bool covered = false;  // another window lies over the panel; a raise clears it
  // Set to false to model a raise that does not help: assert_topmost() is still counted, but
  // `covered` stays true.
  bool raise_helps = true;
  std::function<void()> on_stacking;
  std::vector<std::string> calls;
  std::optional<std::string> fail_set_frame;
  std::optional<std::string> fail_scale;
  std::function<void(PhysicalPoint)> on_move;
  std::function<void(bool)> on_pointer;

  bool exists() const override { return present; }
  Result<double> scale_factor() const override {
    if (fail_scale) return fail(*fail_scale);
    auto m = monitor_index();
    // With no monitors the scale is 1.0 rather than an error; only fail_scale makes this call
    // fail.
    return m ? monitors[*m].scale : 1.0;
  }
  Result<std::optional<MonitorInfo>> current_monitor() const override {
    auto m = monitor_index();
    // Having no monitor is a success with an empty value, so callers can tell it from a failed
    // query.
    if (!m) return std::optional<MonitorInfo>();
    return std::optional<MonitorInfo>(monitors[*m]);
  }
  Result<PhysicalPoint> outer_position() const override { return PhysicalPoint{frame.x, frame.y}; }
  Result<PhysicalRect> outer_rect() const override { return frame; }
  // Where the scripted desktop shows the window: `placed` when set, else the frame.
  std::optional<PhysicalRect> placed;
  bool button_held = false;
  // Neither set_frame() nor move_to() touches `placed`, so once set it keeps answering here until
  // the test resets it. That models a desktop that shows the window elsewhere than asked.
  Result<PhysicalRect> placed_rect() const override { return placed ? *placed : frame; }
  bool pointer_button_held() const override { return button_held; }
  // The drag the last press began, until a drop takes it.
  std::optional<HeldDrag> drag;
  // The exchange empties the field, so a second call without a new drag gets nullopt.
  std::optional<HeldDrag> take_drag() override { return std::exchange(drag, std::nullopt); }
  // The monitor under the middle of `f`, the first when none is.
  Result<std::optional<MonitorInfo>> monitor_of(const PhysicalRect& f) const override {
    if (monitors.empty()) return std::optional<MonitorInfo>();
    // Integer halves: a 48x48 frame at 100,100 has its middle at 124,124.
    const int cx = f.x + f.width / 2, cy = f.y + f.height / 2;
    for (const auto& m : monitors) {
      const auto& b = m.bounds;
      // Left and top edges count as inside, right and bottom do not, so adjoining monitors never
      // both claim a point: with bounds 0..1920, a middle at x 1920 belongs to the neighbour on
      // the right.
      if (cx >= b.x && cx < b.x + b.width && cy >= b.y && cy < b.y + b.height) return std::optional<MonitorInfo>(m);
    }
    return std::optional<MonitorInfo>(monitors.front());
  }
  bool visible() const override { return shown; }
  Status set_frame(const PhysicalRect& f, bool topmost) override {
    // Fails before the frame or the log changes, so a failed call leaves no trace.
    if (fail_set_frame) return fail(*fail_set_frame);
    frame = f;
    // Gives lines such as "frame 100,100 48x48 top", which tests compare as text.
    calls.push_back(fmt::format("frame {},{} {}x{}{}", f.x, f.y, f.width, f.height, topmost ? " top" : ""));
    return {};
  }
  Status move_to(PhysicalPoint p, bool topmost) override {
    // Moves without resizing and without calling on_move, which is kept for moves made by the
    // user.
    frame.x = p.x;
    frame.y = p.y;
    calls.push_back(fmt::format("move {},{}{}", p.x, p.y, topmost ? " top" : ""));
    return {};
  }
  Status set_backing_size(int w, int h) override {
    // Only the size changes here and only the position in place_backing(); backing_rect() shows
    // the two combined.
    backing.width = w;
    backing.height = h;
    calls.push_back(fmt::format("backing {}x{}", w, h));
    return {};
  }
  Status place_backing(int x, int y) override {
    backing.x = x;
    backing.y = y;
    calls.push_back(fmt::format("place {},{}", x, y));
    return {};
  }
  Result<PhysicalRect> backing_rect() const override { return backing; }
  Status prepare_panel_style() override {
    calls.push_back("style");
    return {};
  }
  Status set_keep_above(bool on) override {
    keep_above = on;
    calls.push_back(on ? "above" : "not-above");
    return {};
  }
  void assert_topmost() override {
    ++topmost_asserts;
    if (raise_helps) covered = false;
  }
  bool topmost_lost() override { return covered; }
  void set_stacking_handler(std::function<void()> handler) override { on_stacking = std::move(handler); }
  void set_move_handler(std::function<void(PhysicalPoint)> handler) override { on_move = std::move(handler); }
  void set_pointer_handler(std::function<void(bool)> handler) override { on_pointer = std::move(handler); }

  // Simulates another window raised over the panel: the window system reports the change.
  void other_window_raised_over() {
    covered = true;
    // `covered` is set before the handler runs, so a handler that asks topmost_lost() sees true,
    // and one that calls assert_topmost() can clear it again at once.
    if (on_stacking) on_stacking();
  }
  // Simulates the user dragging the window.
  void user_moves_to(int x, int y) {
    frame.x = x;
    frame.y = y;
    // The frame already holds the new position when the handler runs, so outer_position() agrees
    // with the point passed.
    if (on_move) on_move({x, y});
  }

 private:
  std::optional<std::size_t> monitor_index() const {
    // Same middle and edge rule as monitor_of(), applied to the current frame, so moving the frame
    // changes the monitor and scale reported.
    int cx = frame.x + frame.width / 2, cy = frame.y + frame.height / 2;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      const auto& b = monitors[i].bounds;
      if (cx >= b.x && cx < b.x + b.width && cy >= b.y && cy < b.y + b.height) return i;
    }
    if (!monitors.empty()) return 0;  // nearest: the first, good enough for tests
    return std::nullopt;
  }
};

// Answers window and process queries from lists the test fills; an unknown window or pid gives
// nullopt. Activations and key events go to one shared log, so their order relative to each other
// can be checked.
class FakeDesktopWindows final : public DesktopWindows {
 public:
  std::vector<DesktopWindow> windows;
  std::map<std::uint32_t, std::string> images;
  std::map<std::uint32_t, std::string> packages;
  std::uint64_t front = 0;
  // When set, activating a window brings it to the front only after this many asks.
  bool activation_works = true;
  std::vector<std::string> keys_held;
  int deliver_keys = 4;
  std::vector<std::string> log;

  std::vector<DesktopWindow> list_windows() override { return windows; }
  std::optional<DesktopWindow> window(std::uint64_t id) override {
    for (const auto& w : windows)
      if (w.id == id) return w;
    return std::nullopt;
  }
  std::optional<std::string> process_image_path(std::uint32_t pid) override {
    auto it = images.find(pid);
    if (it == images.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> package_family(std::uint32_t pid) override {
    auto it = packages.find(pid);
    if (it == packages.end()) return std::nullopt;
    return it->second;
  }
  void activate(std::uint64_t id, bool restore) override {
    log.push_back(fmt::format("activate {}{}", id, restore ? " restore" : ""));
    // The window stops being minimized whatever `restore` says; that flag shows only in the log.
    for (auto& w : windows)
      if (w.id == id) w.minimized = false;
    // With activation_works false the request is logged but `front` stays, as when a desktop
    // refuses the focus change.
    if (activation_works) front = id;
  }
  std::uint64_t foreground() override { return front; }
  bool key_down(const std::string& key) override {
    return std::find(keys_held.begin(), keys_held.end(), key) != keys_held.end();
  }
  int send_keys(const std::vector<std::pair<std::string, bool>>& events) override {
    // Scripts a partial send: with deliver_keys 2 and four events, the first two are logged and 2
    // is returned, so the caller sees that keys are missing.
    int n = std::min<int>(deliver_keys, static_cast<int>(events.size()));
    std::string line = "keys";
    // A press is written as "+" and a release as "-", as in "keys ctrl+ v+ v- ctrl-".
    for (int i = 0; i < n; ++i) line += " " + events[i].first + (events[i].second ? "+" : "-");
    log.push_back(line);
    deliver_keys = 4;  // only the first call is short
    return n;
  }
};

}  // namespace quillmoth::platform
