// The tray icon and the panel menu's actions: a left click toggles the panel, a right
// click opens the menu beside the icon; pin, mute, focus, voice and the other entries.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/windows/app_windows.h"
#include "desktop/windows/surface_context.h"
#include "settings/settings.h"

namespace quillmoth::tray {

// The four switch states the tray keeps in step with the settings.
struct TrayChecks {
  bool mute = false;
  bool focus = false;
  bool dynamic_island = false;
  bool pin = false;
  bool operator==(const TrayChecks&) const = default;
};

// What the actions reach beyond the windows; an empty hook is skipped.
struct TrayHooks {
  std::function<void(int)> quit;            // ends the program with the status
  std::function<void()> apply_voice_settings;
  std::function<void()> mark_all_read;      // marks every task read and broadcasts
  std::function<void()> broadcast_tasks;
  std::function<std::chrono::system_clock::time_point()> now;  // none: the system clock
  // Where the pointer is (physical pixels); none: unknown, the menu opens beside the panel.
  std::function<std::optional<windows::Point>()> pointer;
};

struct TrayState {
  windows::SurfaceContext& ctx;
  TrayHooks hooks;
  std::optional<TrayChecks> checks;  // none until the tray is built
};

// A click on the icon, with the icon's rectangle when the desktop tells it.
struct TrayClick {
  enum class Button { left, right, middle } button = Button::left;
  bool released = true;
  bool double_click = false;
  std::optional<windows::Rect> icon;  // physical
};

// "mutedUntil" set and strictly later than `now`.
bool mute_running(const PersistedSettings& s, std::chrono::system_clock::time_point now);
// Ends a running mute, else mutes for an hour; gives the new muted state.
bool toggle_mute_hour(TrayState& tray);
// Sets the four checks from the settings (when the tray exists).
void sync_tray_checks(TrayState& tray);
// Builds the tray icon ("main", "Quillmoth") and the checks.
Status build_tray(TrayState& tray);
void on_tray_icon_event(TrayState& tray, const TrayClick& click);
// Runs one menu action id (compared exactly); failures are dropped.
void handle_menu_action(TrayState& tray, const std::string& id);

// The panel-menu commands' work, posted to the main thread; they answer null at once.
void popup_panel_menu(TrayState& tray);
void hide_panel_menu(TrayState& tray);
void panel_menu_action(TrayState& tray, std::string action);

}  // namespace quillmoth::tray
