// What the desktop surfaces share: the shell, the native panel window, events, settings,
// the remembered panel position with its move counter, the pinned flag, the backing cache
// and the timer thread of the delayed window work.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/delayed_tasks.h"
#include "ipc/event_sink.h"
#include "platform/tray_menus.h"
#include "platform/window_host.h"
#include "platform/window_system.h"
#include "desktop/windows/panel_geometry.h"

namespace quillmoth {
class SettingsState;
}

namespace quillmoth::windows {

// The main window's last physical position (lock "pos") and a move counter beside it.
struct MainWindowPosition {
  std::mutex mutex;
  std::optional<Point> physical;
  std::atomic<std::uint64_t> moves{0};

  std::optional<Point> get() {
    std::lock_guard lock(mutex);
    return physical;
  }
  void set(Point p) {
    std::lock_guard lock(mutex);
    physical = p;
  }
};

// The fixed web-view backing as last sized: logical height and physical size.
struct FixedSurface {
  std::uint64_t window_generation = 0;
  double logical_height = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const FixedSurface&) const = default;
};

// What the topmost guard remembers between stacking changes (main thread only): raises in
// a row that left the panel covered, and when it last raised.
struct TopmostGuardState {
  int fruitless_raises = 0;
  std::chrono::steady_clock::time_point last_raise{};
};

// What the desktop made of the panel's last placement (main thread, but for the note,
// which the settings read, and the generation, which the timer thread compares).
struct PlacementWatch {
  std::optional<platform::PhysicalRect> asked;   // the frame last asked for
  std::chrono::steady_clock::time_point asked_at{};
  std::optional<platform::PhysicalRect> last_read;  // the previous read of an unsettled place
  int reads = 0;
  int unshown_reads = 0;  // reads that found the window not shown yet
  int corrections = 0;  // puts back on the screen in a row
  // A move by someone else since the ask came with a button held: the user drags it.
  bool user_moved = false;
  // A read found the panel where asked: a later move is no answer to that ask.
  bool confirmed = false;
  std::atomic<std::uint64_t> generation{0};
  mutable std::mutex note_mutex;
  std::string note;  // for the settings' general section; empty while none
};

struct SurfaceContext {
  platform::WindowHost* shell = nullptr;    // the shell's windows by label; null without a display
  platform::TrayMenus* tray = nullptr;      // the tray icon and its menu; null without a display
  platform::PanelWindow* panel = nullptr;   // the native side of "main"; null when absent
  EventSink* events = nullptr;              // null: events are dropped
  // Why the panel cannot sit at a screen edge in this session; empty where it can.
  std::string edge_placement_unavailable;
  // Whether the desktop shows tray icons now; empty where that cannot be asked.
  std::function<bool()> tray_host_present;
  SettingsState* settings = nullptr;        // null: no settings state registered
  MainWindowPosition position;
  std::atomic<bool> pinned{false};
  // The page is owed the window system's next pointer leave of the panel: set when the
  // panel menu opens over a pointer on the panel (the page misses that leave), cleared when
  // one is passed on.
  std::atomic<bool> menu_leave_owed{false};
  // Whether the window system last saw the pointer over the panel (its filtered crossings).
  std::atomic<bool> pointer_over_panel{false};
  // Bumped by every opening and hiding of the panel menu: an opening that waits for the
  // menu's page shows it only while no later call came.
  std::atomic<std::uint64_t> menu_openings{0};
  std::atomic<bool> guard_started{false};
  TopmostGuardState guard;
  PlacementWatch placement;

  // The backing cache (lock "fixed WebView surface") and the panel window's generation,
  // bumped whenever the native window is replaced.
  std::mutex surface_mutex;
  std::optional<FixedSurface> surface;
  std::uint64_t window_generation = 1;

  // Runs a closure on the main thread; none: inline (tests and the main thread itself).
  std::function<void(std::function<void()>)> post_to_main;
  std::thread::id main_thread = std::this_thread::get_id();
  // How long a delayed show and the re-anchor wait; tests shorten them.
  std::chrono::milliseconds show_delay{700};
  std::chrono::milliseconds reanchor_delay{320};

  // Last, so it ends before anything its closures reach goes: the delayed window work (a
  // delayed show, a re-anchor check), on one timer thread.
  DelayedTasks later{"quillmoth-later"};

  void emit(std::string_view name, const nlohmann::ordered_json& payload) {
    if (events) events->emit(name, payload);
  }
  void run_on_main(std::function<void()> task) {
    if (post_to_main) post_to_main(std::move(task));
    else task();
  }
  bool has_panel() const { return panel && panel->exists(); }
};

}  // namespace quillmoth::windows
