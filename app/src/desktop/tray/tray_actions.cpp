/*
 * Carries out what the user picks on the tray icon or in the panel menu. build_tray sets the icon
 * and fills `checks` from the settings. Clicks go to on_tray_icon_event, menu ids through
 * panel_menu_action to handle_menu_action. A switch is changed in the settings store first, then
 * in `checks`, then announced by an event. Queued work and the tray callback hold `tray` by
 * reference, so it must outlive them.
 */
#include "desktop/tray/tray_actions.h"
#include "settings/settings_store.h"

#include <sstream>

#include <date/date.h>

#include "base/timestamps.h"
#include "desktop/windows/main_panel.h"
#include "desktop/windows/pin_guard.h"
#include "ipc/event_table.h"

namespace quillmoth::tray {

namespace {

std::chrono::system_clock::time_point now_of(const TrayState& tray) {
  return tray.hooks.now ? tray.hooks.now() : std::chrono::system_clock::now();
}

std::optional<std::chrono::system_clock::time_point> parse_instant(const std::string& text) {
  std::string normal = normalize_timestamp(text);
  // An empty result means the text could not be read as a time.
  if (normal.empty()) return std::nullopt;
  std::istringstream in(normal);
  // The millisecond type makes %T read the fraction as well as whole seconds.
  std::chrono::sys_time<std::chrono::milliseconds> t;
  in >> date::parse("%FT%TZ", t);
  if (in.fail()) return std::nullopt;
  return t;
}

// Inverts one switch under the lock and saves; gives the new value.
bool flip(TrayState& tray, bool AppSettings::*field) {
  bool value = false;
  if (!tray.ctx.settings) return value;
  tray.ctx.settings->modify_and_save_later([&](PersistedSettings& s) {
    s.app.*field = !(s.app.*field);
    // Taken inside the callback, so the caller gets the value this very change stored. Without
    // settings the answer is false.
    value = s.app.*field;
  });
  return value;
}

void settings_changed(TrayState& tray) { tray.ctx.emit(events::kSettingsChanged, nullptr); }

}  // namespace

bool mute_running(const PersistedSettings& s, std::chrono::system_clock::time_point now) {
  if (!s.app.muted_until) return false;
  auto until = parse_instant(*s.app.muted_until);
  // An unreadable end time counts as not muted, and so does the exact moment of the end.
  return until && *until > now;
}

bool toggle_mute_hour(TrayState& tray) {
  if (!tray.ctx.settings) return false;
  // Read once, so the test for a running mute and the new end time use the same instant.
  const auto now = now_of(tray);
  bool muted = false;
  tray.ctx.settings->modify_and_save_later([&](PersistedSettings& s) {
    // A running mute is cleared, not extended. An expired one counts as off: pressed at 10:00 it
    // is replaced by 11:00.
    if (mute_running(s, now)) {
      s.app.muted_until.reset();
      muted = false;
    } else {
      s.app.muted_until = format_rfc3339_ms(now + std::chrono::seconds(3600));
      muted = true;
    }
  });
  return muted;
}

void sync_tray_checks(TrayState& tray) {
  if (!tray.checks || !tray.ctx.settings) return;
  const auto now = now_of(tray);
  // One lock for all four, so the checks come from a single state of the settings.
  tray.ctx.settings->with_lock([&](PersistedSettings& s) {
    tray.checks->dynamic_island = s.app.dynamic_island_compatible;
    tray.checks->pin = s.app.always_on_top;
    tray.checks->focus = s.app.focus_mode;
    tray.checks->mute = mute_running(s, now);
  });
}

namespace {

// The pointer as a point-sized rectangle, where the menu chosen from the icon's own menu
// opens: the icon's place is not known there.
std::optional<windows::Rect> pointer_spot(const TrayState& tray) {
  if (!tray.hooks.pointer) return std::nullopt;
  auto at = tray.hooks.pointer();
  if (!at) return std::nullopt;
  return windows::Rect{at->x, at->y, 0, 0};
}

}  // namespace

Status build_tray(TrayState& tray) {
  PersistedSettings s = tray.ctx.settings ? tray.ctx.settings->copy() : default_persisted_settings();
  // Filled by position: mute, focus, dynamic island, pin.
  TrayChecks checks{mute_running(s, now_of(tray)), s.app.focus_mode, s.app.dynamic_island_compatible,
                    s.app.always_on_top};
  if (tray.ctx.tray) {
    platform::TrayOptions options;
    options.id = "main";
    options.tooltip = "Quillmoth";
    // Status-notifier trays report no clicks, so the icon carries two entries that do what
    // the left and right clicks do; a tray that reports the left click toggles at once.
    options.menu = {{"toggle", "显示/隐藏", true, std::nullopt, {}}, {"menu", "菜单", true, std::nullopt, {}}};
    options.click_item = "toggle";
    auto st = tray.ctx.tray->set_tray(options, [&tray](const std::string& item) {
      // Stands in for a real click: released, not double, and without an icon place.
      if (item == "toggle") on_tray_icon_event(tray, {TrayClick::Button::left, true, false, std::nullopt});
      if (item == "menu") on_tray_icon_event(tray, {TrayClick::Button::right, true, false, pointer_spot(tray)});
    });
    // Leaves `checks` as it was, so a failed first build has none and later updates skip it.
    if (!st) return st;
  }
  tray.checks = checks;
  return {};
}

void on_tray_icon_event(TrayState& tray, const TrayClick& click) {
  // Only the release of a single click acts, so one press and release toggles the window once.
  if (!click.released || click.double_click) return;
  if (click.button == TrayClick::Button::left) {
    (void)windows::toggle_main_window(tray.ctx);
  } else if (click.button == TrayClick::Button::right) {
    windows::PanelMenuAnchor anchor =
        click.icon ? windows::PanelMenuAnchor::at(*click.icon, true) : windows::PanelMenuAnchor::panel();
    // The anchor is copied, as `click` may be gone when this runs.
    tray.ctx.run_on_main([&tray, anchor] { (void)windows::show_panel_menu(tray.ctx, anchor); });
  }
}

// An id not listed here does nothing.
void handle_menu_action(TrayState& tray, const std::string& id) {
  if (id == "pin") {
    bool on = flip(tray, &AppSettings::always_on_top);
    (void)windows::apply_pin_setting(tray.ctx, on);
    // Set before the event goes out, so listeners find the new check.
    if (tray.checks) tray.checks->pin = on;
    settings_changed(tray);
  } else if (id == "quit") {
    if (tray.hooks.quit) tray.hooks.quit(0);
  } else if (id == "mute") {
    bool muted = toggle_mute_hour(tray);
    if (tray.checks) tray.checks->mute = muted;
    settings_changed(tray);
  } else if (id == "focus") {
    bool on = flip(tray, &AppSettings::focus_mode);
    if (tray.checks) tray.checks->focus = on;
    settings_changed(tray);
  } else if (id == "voice") {
    // flip cannot be used: the switch sits inside `voice`, out of reach of a bool AppSettings
    // pointer. The hook runs after the change, so it can read the new value.
    if (tray.ctx.settings)
      tray.ctx.settings->modify_and_save_later([](PersistedSettings& s) { s.app.voice.enabled = !s.app.voice.enabled; });
    if (tray.hooks.apply_voice_settings) tray.hooks.apply_voice_settings();
    settings_changed(tray);
  } else if (id == "dynamic-island") {
    bool on = flip(tray, &AppSettings::dynamic_island_compatible);
    if (tray.checks) tray.checks->dynamic_island = on;
    settings_changed(tray);
  } else if (id == "settings") {
    (void)windows::open_settings_window(tray.ctx);
  } else if (id == "view-tasks") {
    windows::show_task_list_view(tray.ctx, tray.hooks.broadcast_tasks);
  } else if (id == "mark-all-read") {
    if (tray.hooks.mark_all_read) tray.hooks.mark_all_read();
  }
}

void popup_panel_menu(TrayState& tray) {
  tray.ctx.run_on_main([&tray] { (void)windows::show_panel_menu(tray.ctx, windows::PanelMenuAnchor::panel()); });
}

void hide_panel_menu(TrayState& tray) {
  tray.ctx.run_on_main([&tray] { windows::hide_panel_menu_window(tray.ctx); });
}

void panel_menu_action(TrayState& tray, std::string action) {
  // The id is moved into the queued work, which may run after this call has returned.
  tray.ctx.run_on_main([&tray, action = std::move(action)] {
    // Hidden before the action runs, so the menu is out of the way of a window the action opens.
    windows::hide_panel_menu_window(tray.ctx);
    handle_menu_action(tray, action);
  });
}

}  // namespace quillmoth::tray
