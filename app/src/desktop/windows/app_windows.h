// The run-time windows besides the panel: settings, login, account confirmation and the
// panel's pop-up menu; found by label, built hidden and shown 700 ms later.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app_config/window_settings.h"
#include "desktop/windows/panel_geometry.h"
#include "desktop/windows/surface_context.h"
#include "settings/settings.h"

namespace quillmoth::windows {

inline constexpr std::string_view kSettingsLabel = "settings";
inline constexpr std::string_view kLoginLabel = "login";
inline constexpr std::string_view kAccountConfirmLabel = "account-confirm";
inline constexpr std::string_view kPanelMenuLabel = "panel-menu";
// The monthly Codex work usage, opened from the usage view and the panel menu.
inline constexpr std::string_view kWorkUsageLabel = "work-usage";

// The window descriptions, with the page "index.html?window=<label>" and its start script.
app_config::WindowSettings settings_window_settings(SettingsTheme theme);
// `opener`: the window it is opened from, on whose monitor it opens centred.
app_config::WindowSettings login_window_settings(std::optional<std::string> opener = std::nullopt);
app_config::WindowSettings account_confirm_window_settings(const std::string& owner, SettingsTheme theme);
app_config::WindowSettings panel_menu_window_settings(Point at);
// `opener`: the window it is opened from, on whose monitor it opens centred.
app_config::WindowSettings work_usage_window_settings(SettingsTheme theme,
                                                      std::optional<std::string> opener = std::nullopt);
// The start script that names the view (and the settings theme) to the page.
std::string window_start_script(std::string_view label, std::optional<SettingsTheme> theme);
// The background colour of the settings window for a theme.
app_config::Rgba settings_background(SettingsTheme theme);
// Gives the open settings window the theme's colours behind its page; failures are logged
// (debug) and never reach the caller. Nothing happens without the window.
void update_settings_window_background(SurfaceContext& ctx, bool dark);
// A theme change while the settings window is open: its title bar follows the theme (that
// failure is returned), then its colours follow (update_settings_window_background).
Status apply_settings_window_theme(SurfaceContext& ctx, SettingsTheme theme);

// Opens the window or, when it exists, un-minimizes, shows and focuses it.
Status open_settings_window(SurfaceContext& ctx);
// Opens the login window centred on the monitor of the window `opener` names (the panel's
// when none, or that window is not shown), or brings the open one back.
Status open_login_window(SurfaceContext& ctx, std::optional<std::string> opener = std::nullopt);
// Opens the work usage window in the settings theme, centred on the monitor of the window
// `opener` names (the panel's when none, or that window is not shown), or brings the open
// one back.
Status open_work_usage_window(SurfaceContext& ctx, std::optional<std::string> opener = std::nullopt);
// Builds a new confirmation window owned by "login", else by "settings" (opened first when
// needed), and hands it back hidden by its label. A stale one of an earlier call is closed.
Result<std::string> open_account_confirm_window(SurfaceContext& ctx);

// Where the panel menu opens: beside the panel, or beside a screen rectangle (the tray
// icon's), physical or logical.
struct PanelMenuAnchor {
  bool beside_panel = true;
  Rect rect;
  bool physical = false;
  static PanelMenuAnchor panel() { return {}; }
  static PanelMenuAnchor at(Rect r, bool physical) { return {false, r, physical}; }
};
// Places and shows the menu (main thread). A re-shown menu gets "panel-menu-opened"; one
// built so shortly before that its page has not drawn yet is shown (and announced) once it
// has, or after a few seconds at most. A menu missing still is built and shown as soon as
// its page has drawn, not after the other windows' show delay.
Status show_panel_menu(SurfaceContext& ctx, const PanelMenuAnchor& anchor);
// Builds the menu hidden, so its page has loaded and drawn (and the window is cut to it)
// before the first opening, which then shows at once like any later one. Main thread; a
// menu already built is left as it is.
Status prepare_panel_menu(SurfaceContext& ctx);
// The same, `delay` from now, on the main thread (when there is a panel): the app's start
// builds the menu ahead this way, once the panel's own page has had its turn, so even a
// right click that comes as the pointer arrives finds the menu ready. A failure is logged.
void prepare_panel_menu_after(SurfaceContext& ctx, std::chrono::milliseconds delay);
// Hides the menu when it exists, and calls off an opening that waits for the menu's page;
// never fails. A pointer that left the panel while the menu was open (into the menu, say)
// gets its owed leave now, so the peek behind it closes.
void hide_panel_menu_window(SurfaceContext& ctx);
// Whether the panel menu is on the screen (main thread).
bool panel_menu_visible(SurfaceContext& ctx);
// The window system found the pointer over the panel or away from it once its crossings
// settled (main thread), and the page is told. A coming before the menu was built ahead
// builds it then, hidden, so a right click finds it drawn.
// While the menu is open a leave is kept for its closing instead: the panel's own peek
// animation moves the window out from under a resting pointer, and the pointer may be on
// its way into the menu.
void on_panel_pointer(SurfaceContext& ctx, bool over);
// After the show delay, on the main thread: shows and focuses the window unless visible;
// a transparent window whose page has yet to draw is shown once it has (a few seconds at
// most).
void show_window_later(SurfaceContext& ctx, std::string label);

}  // namespace quillmoth::windows
