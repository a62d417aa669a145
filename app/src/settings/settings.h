// The settings record kept in "settings.json": its members and defaults, the strict
// reader of the file and the writers for the file (indented) and the front end (compact).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "settings/settings_adapters.h"
#include "settings/settings_voice.h"
#include "base/util/json_document.h"
#include "base/util/result.h"
#include "settings/dock_side.h"

namespace quillmoth {

enum class SettingsTheme : std::uint8_t { light, dark };

// Where the panel docks on one monitor: the edge and the position along it.
struct MonitorDock {
  DockSide side = DockSide::top;
  double along = 0;

  bool operator==(const MonitorDock&) const = default;
};

struct AppSettings {
  SettingsTheme settings_theme = SettingsTheme::dark;
  DockSide dock_side = DockSide::top;
  bool dynamic_island_compatible = false;
  bool always_on_top = true;
  bool auto_pin_while_running = false;
  bool autostart = false;
  std::optional<std::string> muted_until;  // RFC 3339
  bool focus_mode = false;
  std::uint32_t history_retention_days = 7;
  std::optional<std::string> cache_directory;
  std::optional<std::string> browser_path;
  AdapterToggles adapters;
  VoiceSettings voice = default_voice_settings();

  bool operator==(const AppSettings&) const = default;
};

inline constexpr std::string_view kDoubleClickOpenLatest = "open-latest";
inline constexpr std::string_view kDoubleClickNone = "none";

// The thirteen AppSettings members at the top level of the document, then the docks per
// monitor key (opaque text) and the double-click action.
struct PersistedSettings {
  AppSettings app;
  std::map<std::string, MonitorDock> monitor_docks;
  std::string double_click_action = std::string(kDoubleClickOpenLatest);

  bool operator==(const PersistedSettings&) const = default;
};

// The AppSettings members in declaration order (also the key order on writing).
enum class AppSettingsKey : std::uint8_t {
  settings_theme,
  dock_side,
  dynamic_island_compatible,
  always_on_top,
  auto_pin_while_running,
  autostart,
  muted_until,
  focus_mode,
  history_retention_days,
  cache_directory,
  browser_path,
  adapters,
  voice,
};

// The JSON key of a member: "settingsTheme", "dockSide", ...
std::string_view app_settings_key_text(AppSettingsKey key);
// The member a key names (exact, case counts); none for any other key.
std::optional<AppSettingsKey> visit_app_settings_key(std::string_view key);

// Theme dark, dock top, always on top, retention 7, every adapter on, the default voice
// record, no docks, "open-latest"; everything else off or none.
PersistedSettings default_persisted_settings();

std::string_view settings_theme_text(SettingsTheme theme);  // "light" / "dark"
std::string_view dock_side_text(DockSide side);             // "top" / "left" / "right"
std::optional<DockSide> dock_side_from_text(std::string_view word);

// The theme word (a string or a one-member object with a null value): "light" gives
// light, any other word dark; any other value fails.
Result<SettingsTheme> read_settings_theme(const jsondoc::Value& value);
// Exactly "top", "left" or "right" in either word form; anything else fails.
Result<DockSide> read_dock_side(const jsondoc::Value& value);
// An object with "side" and "along" (both required, others skipped) or an array of
// exactly those two; fails naming "struct MonitorDock".
Result<MonitorDock> read_monitor_dock(const jsondoc::Value& value);

// Appends the AppSettings members to `object` in declaration order, the three optional
// texts only when set.
void serialize_app_settings(const AppSettings& settings, nlohmann::ordered_json& object);
// {"side": word, "along": number}; a non-finite position is written as 0.
nlohmann::ordered_json serialize_monitor_dock(const MonitorDock& dock);
// The whole document as a JSON value.
nlohmann::ordered_json persisted_settings_json(const PersistedSettings& settings);
// The compact text: the reply of the settings commands and the "settings-changed" payload.
std::string serialize_persisted_settings(const PersistedSettings& settings);
// The file layout: two-space indent, ": " after names, no final line break.
std::string serialize_persisted_settings_indented(const PersistedSettings& settings);

// Reads the bytes of "settings.json" strictly: one JSON object (no byte-order mark, no
// trailing text); "dockSide", "alwaysOnTop", "autostart", "focusMode",
// "historyRetentionDays" and "adapters" required; a known key twice, a value of the wrong
// kind or an unknown dock word fails the whole document. Unknown members are skipped.
Result<PersistedSettings> deserialize_persisted_settings(std::string_view bytes);

}  // namespace quillmoth
