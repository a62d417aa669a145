// A partial settings record sent by the front end, its reading, and the normalisation that
// every settings record passes before the application uses it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/settings.h"
#include "base/util/result.h"

namespace quillmoth {

// Every member optional; none means "not part of the update" (absent or null in JSON).
struct SettingsPatch {
  std::optional<SettingsTheme> settings_theme;
  std::optional<DockSide> dock_side;
  std::optional<bool> dynamic_island_compatible;
  std::optional<bool> always_on_top;
  std::optional<bool> auto_pin_while_running;
  std::optional<bool> autostart;
  std::optional<std::string> muted_until;
  std::optional<bool> focus_mode;
  std::optional<std::uint32_t> history_retention_days;
  std::optional<std::string> cache_directory;
  std::optional<std::string> browser_path;
  std::optional<AdapterToggles> adapters;  // replaces all nine switches
  std::optional<VoiceSettings> voice;      // replaces the whole voice record
  std::optional<std::string> double_click_action;  // not checked against the two words

  bool operator==(const SettingsPatch&) const = default;
};

// The fourteen patch keys: the thirteen AppSettings keys, then "doubleClickAction".
enum class SettingsPatchKey : std::uint8_t {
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
  double_click_action,
};

// The patch member a key names (exact, case counts); none for a key to be ignored.
std::optional<SettingsPatchKey> visit_settings_patch_key(std::string_view key);

// Reads a parsed JSON object keyed by the patch keys; other keys are ignored and null
// means absent. The first member that does not read fails the whole patch; any value
// other than an object fails naming "struct SettingsPatch".
Result<SettingsPatch> deserialize_settings_patch(const nlohmann::json& value);

// Reads the "patch" argument of the update_settings command. A missing or unreadable
// value fails with "invalid args `patch` for command `update_settings`: <reason>".
Result<SettingsPatch> parse_settings_patch_arg(const nlohmann::json& args);

// Applies the members the patch carries to `settings` (no normalisation).
void apply_settings_patch(PersistedSettings& settings, const SettingsPatch& patch);

// The texts trimmed, keeping only the twelve modifier names, in input order.
std::vector<std::string> normalize_hotkey_modifiers(const std::vector<std::string>& modifiers);

// Repairs a settings record; never fails. Retention outside {0, 1, 7, 30} becomes 7; the
// cache directory must be a trimmed absolute path and the browser an absolute path of an
// existing file, else none; the hotkey list is seeded from "hotkey" when empty, cleaned
// (trimmed keys, blank keys and code 0 dropped, modifiers filtered, sorted and unique,
// repeats of code+modifiers dropped, at most eight), Right Alt when nothing is left, and
// "hotkey" becomes its first entry; a blank input device becomes none; the recording
// length is held to 15..180. None starts from the default settings.
AppSettings normalize_app_settings(std::optional<AppSettings> settings);

}  // namespace quillmoth
