/*
 * Turns the settings document into a PersistedSettings record and back. Reading parses the bytes,
 * walks the top-level members in document order, hands each known one to a reader for its type and
 * stops at the first failure, so the caller gets a whole record or an error. Required members are
 * checked after the walk, when it is known what was present. Writing builds one ordered JSON
 * value, which the compact and the indented text share. Enum values serve as indexes into the key
 * and word tables here, so the order of both must agree.
 */
#include "settings/settings.h"

#include <array>
#include <cmath>

namespace quillmoth {
namespace {

using jsondoc::Value;

// Indexed by AppSettingsKey, so an entry out of order would send a value to the wrong member on
// reading. serialize_app_settings spells the keys out itself, so a renamed key has to change in
// both places.
constexpr std::array<std::string_view, 13> kAppKeys = {
    "settingsTheme", "dockSide",           "dynamicIslandCompatible", "alwaysOnTop", "autoPinWhileRunning",
    "autostart",     "mutedUntil",         "focusMode",               "historyRetentionDays",
    "cacheDirectory", "browserPath",       "adapters",                "voice",
};

// Indexed by DockSide: top is 0, left is 1 and right is 2, for reading and for writing.
constexpr std::array<std::string_view, 3> kDockWords = {"top", "left", "right"};

constexpr std::array<std::string_view, 2> kDockKeys = {"side", "along"};
// The two numbers bound the array form: at least 2 and at most 2 values, in the order of
// kDockKeys.
constexpr jsondoc::RecordShape kDockShape{"struct MonitorDock", kDockKeys, 2, 2};

// Members without which the file does not read (they are not given their defaults).
constexpr std::array<AppSettingsKey, 6> kRequired = {
    AppSettingsKey::dock_side,  AppSettingsKey::always_on_top,          AppSettingsKey::autostart,
    AppSettingsKey::focus_mode, AppSettingsKey::history_retention_days, AppSettingsKey::adapters,
};

// On failure the target keeps its old value and only the error is passed on; on success the value
// is moved in.
template <class T, class U>
Status assign(T& target, Result<U>&& r) {
  if (!r) return fail(r.error());
  target = std::move(*r);
  return {};
}

// A member absent from the document does not get here, so it keeps the default that AppSettings
// gives it.
Status read_member(AppSettingsKey key, const Value& v, AppSettings& s) {
  switch (key) {
    case AppSettingsKey::settings_theme: return assign(s.settings_theme, read_settings_theme(v));
    case AppSettingsKey::dock_side: return assign(s.dock_side, read_dock_side(v));
    case AppSettingsKey::dynamic_island_compatible: return assign(s.dynamic_island_compatible, jsondoc::read_switch(v));
    case AppSettingsKey::always_on_top: return assign(s.always_on_top, jsondoc::read_switch(v));
    case AppSettingsKey::auto_pin_while_running: return assign(s.auto_pin_while_running, jsondoc::read_switch(v));
    case AppSettingsKey::autostart: return assign(s.autostart, jsondoc::read_switch(v));
    case AppSettingsKey::muted_until: return assign(s.muted_until, jsondoc::read_optional_text(v));
    case AppSettingsKey::focus_mode: return assign(s.focus_mode, jsondoc::read_switch(v));
    case AppSettingsKey::history_retention_days: return assign(s.history_retention_days, jsondoc::read_u32(v));
    case AppSettingsKey::cache_directory: return assign(s.cache_directory, jsondoc::read_optional_text(v));
    case AppSettingsKey::browser_path: return assign(s.browser_path, jsondoc::read_optional_text(v));
    case AppSettingsKey::adapters: return assign(s.adapters, deserialize_adapter_toggles(v));
    case AppSettingsKey::voice: return assign(s.voice, deserialize_voice_settings(v));
  }
  return {};
}

// An empty object gives an empty map. One dock that does not read fails the whole map, and through
// it the whole document.
Result<std::map<std::string, MonitorDock>> read_monitor_docks(const Value& v) {
  if (!v.is_object()) return fail("invalid type: " + jsondoc::describe(v) + ", expected a map");
  std::map<std::string, MonitorDock> docks;
  for (const auto& m : v.members) {
    auto dock = read_monitor_dock(m.value);
    if (!dock) return fail(dock.error());
    docks[m.name] = *dock;  // a monitor key given twice: the later entry wins
  }
  return docks;
}

}  // namespace

// There is no range check: the key must be one of the enum's thirteen values.
std::string_view app_settings_key_text(AppSettingsKey key) { return kAppKeys[static_cast<std::size_t>(key)]; }

std::optional<AppSettingsKey> visit_app_settings_key(std::string_view key) {
  for (std::size_t i = 0; i < kAppKeys.size(); ++i) {
    // The position is the enum value: "autostart" stands at index 5, which is
    // AppSettingsKey::autostart.
    if (kAppKeys[i] == key) return static_cast<AppSettingsKey>(i);
  }
  return std::nullopt;
}

PersistedSettings default_persisted_settings() { return PersistedSettings{}; }

std::string_view settings_theme_text(SettingsTheme theme) {
  return theme == SettingsTheme::light ? "light" : "dark";
}

std::string_view dock_side_text(DockSide side) { return kDockWords[static_cast<std::size_t>(side)]; }

std::optional<DockSide> dock_side_from_text(std::string_view word) {
  for (std::size_t i = 0; i < kDockWords.size(); ++i) {
    if (kDockWords[i] == word) return static_cast<DockSide>(i);
  }
  return std::nullopt;
}

Result<SettingsTheme> read_settings_theme(const Value& v) {
  auto word = jsondoc::read_word_text(v, "enum SettingsTheme");
  if (!word) return fail(word.error());
  return *word == "light" ? SettingsTheme::light : SettingsTheme::dark;
}

Result<DockSide> read_dock_side(const Value& v) {
  auto index = jsondoc::read_word(v, kDockWords);
  if (!index) return fail(index.error());
  return static_cast<DockSide>(*index);
}

Result<MonitorDock> read_monitor_dock(const Value& v) {
  MonitorDock dock;
  // The index follows kDockKeys, so 0 is "side" and anything else is "along".
  auto seen = jsondoc::read_record(v, kDockShape, [&](std::size_t i, const Value& f) -> Status {
    if (i == 0) return assign(dock.side, read_dock_side(f));
    return assign(dock.along, jsondoc::read_number(f));
  });
  if (!seen) return fail(seen.error());
  // The object form can leave a key out, and the defaults in MonitorDock must not hide that:
  // {"side":"left"} fails naming "along".
  for (std::size_t i = 0; i < kDockKeys.size(); ++i) {
    if (!(*seen)[i]) return fail(jsondoc::missing_field(kDockKeys[i]));
  }
  return dock;
}

// ordered_json keeps keys in the order they are first set, so the order of these statements is the
// order in the file.
void serialize_app_settings(const AppSettings& s, nlohmann::ordered_json& o) {
  o["settingsTheme"] = settings_theme_text(s.settings_theme);
  o["dockSide"] = dock_side_text(s.dock_side);
  o["dynamicIslandCompatible"] = s.dynamic_island_compatible;
  o["alwaysOnTop"] = s.always_on_top;
  o["autoPinWhileRunning"] = s.auto_pin_while_running;
  o["autostart"] = s.autostart;
  // An unset text is left out rather than written as null; on reading, the absent member stays
  // none, so the value survives a round trip.
  if (s.muted_until) o["mutedUntil"] = *s.muted_until;
  o["focusMode"] = s.focus_mode;
  o["historyRetentionDays"] = s.history_retention_days;
  if (s.cache_directory) o["cacheDirectory"] = *s.cache_directory;
  if (s.browser_path) o["browserPath"] = *s.browser_path;
  o["adapters"] = serialize_adapter_toggles(s.adapters);
  o["voice"] = serialize_voice_settings(s.voice);
}

nlohmann::ordered_json serialize_monitor_dock(const MonitorDock& dock) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["side"] = dock_side_text(dock.side);
  // JSON has no infinities or NaN; nlohmann would write null, which the reader refuses,
  // and one bad position would then cost every setting at the next start.
  o["along"] = std::isfinite(dock.along) ? dock.along : 0.0;
  return o;
}

nlohmann::ordered_json persisted_settings_json(const PersistedSettings& settings) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  serialize_app_settings(settings.app, o);
  nlohmann::ordered_json docks = nlohmann::ordered_json::object();
  // The map is sorted by monitor key, so equal settings give the same text whatever order the
  // docks were added in.
  for (const auto& [key, dock] : settings.monitor_docks) docks[key] = serialize_monitor_dock(dock);
  o["monitorDocks"] = std::move(docks);
  o["doubleClickAction"] = settings.double_click_action;
  return o;
}

std::string serialize_persisted_settings(const PersistedSettings& settings) {
  // Invalid UTF-8 (a monitor name from the windowing system, say) is replaced rather
  // than thrown on.
  return persisted_settings_json(settings).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string serialize_persisted_settings_indented(const PersistedSettings& settings) {
  return persisted_settings_json(settings).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<PersistedSettings> deserialize_persisted_settings(std::string_view bytes) {
  auto doc = jsondoc::parse_document(bytes);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("invalid type: " + jsondoc::describe(*doc) + ", expected struct PersistedSettings");

  PersistedSettings out;
  bool have_docks = false;
  bool have_action = false;
  // One flag per AppSettingsKey, used twice: to refuse a repeated key during the walk and to find
  // absent required members after it.
  std::array<bool, kAppKeys.size()> seen{};
  for (const auto& m : doc->members) {
    // This member and "doubleClickAction" belong to PersistedSettings and are not in kAppKeys, so
    // they need flags of their own. Neither is required: without them the docks stay empty and the
    // action stays "open-latest".
    if (m.name == "monitorDocks") {
      if (have_docks) return fail("duplicate field `monitorDocks`");
      have_docks = true;
      if (auto st = assign(out.monitor_docks, read_monitor_docks(m.value)); !st) return fail(st.error());
      continue;
    }
    if (m.name == "doubleClickAction") {
      if (have_action) return fail("duplicate field `doubleClickAction`");
      have_action = true;
      if (auto st = assign(out.double_click_action, jsondoc::read_text(m.value)); !st) return fail(st.error());
      continue;
    }
    auto key = visit_app_settings_key(m.name);
    if (!key) continue;  // unknown members are dropped
    auto index = static_cast<std::size_t>(*key);
    // Tested before the value is read, so a repeated key is reported as such even when its second
    // value is also of the wrong kind.
    if (seen[index]) return fail("duplicate field `" + m.name + "`");
    seen[index] = true;
    if (auto st = read_member(*key, m.value, out.app); !st) return fail(st.error());
  }
  // The error names the first absent key in the order of kRequired, not of the document: an empty
  // object is refused for "dockSide".
  for (AppSettingsKey key : kRequired) {
    if (!seen[static_cast<std::size_t>(key)]) return fail(jsondoc::missing_field(app_settings_key_text(key)));
  }
  return out;
}

}  // namespace quillmoth
