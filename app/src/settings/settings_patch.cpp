/*
 * Carries a settings update from the front end's JSON to a record the application can use.
 * parse_settings_patch_arg unwraps the command argument, deserialize_settings_patch turns each
 * known key into a typed optional, and apply_settings_patch copies the set ones over the current
 * settings. None of these checks ranges or paths: that is left to normalize_app_settings, so a
 * record must pass through it after a patch is applied. The functions share no state; errors
 * travel back as Result or Status, and normalisation repairs instead of failing.
 */
#include "settings/settings_patch.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "settings/settings_cache_dir.h"
#include "base/paths.h"
#include "base/util/utf8.h"

namespace quillmoth {
namespace {

using jsondoc::Value;

constexpr std::size_t kMaxHotkeys = 8;
constexpr std::uint32_t kMinDurationSecs = 15;
constexpr std::uint32_t kMaxDurationSecs = 180;

// Moves a read value into an optional of the patch. On failure the target is left unset and only
// the error goes on.
template <class T, class U>
Status assign(T& target, Result<U>&& r) {
  if (!r) return fail(r.error());
  target = std::move(*r);
  return {};
}

// Values are checked for kind here, not for sense: a retention of 14 or a muted_until of "x" is
// accepted. Normalisation later turns the 14 into 7, and expire_mute drops a mute time it cannot
// parse. The switch has no default, so a compiler that checks enum switches can point out a key
// without a case.
Status read_patch_member(SettingsPatchKey key, const Value& v, SettingsPatch& p) {
  switch (key) {
    case SettingsPatchKey::settings_theme: return assign(p.settings_theme, read_settings_theme(v));
    case SettingsPatchKey::dock_side: return assign(p.dock_side, read_dock_side(v));
    case SettingsPatchKey::dynamic_island_compatible: return assign(p.dynamic_island_compatible, jsondoc::read_switch(v));
    case SettingsPatchKey::always_on_top: return assign(p.always_on_top, jsondoc::read_switch(v));
    case SettingsPatchKey::auto_pin_while_running: return assign(p.auto_pin_while_running, jsondoc::read_switch(v));
    case SettingsPatchKey::autostart: return assign(p.autostart, jsondoc::read_switch(v));
    case SettingsPatchKey::muted_until: return assign(p.muted_until, jsondoc::read_text(v));
    case SettingsPatchKey::focus_mode: return assign(p.focus_mode, jsondoc::read_switch(v));
    case SettingsPatchKey::history_retention_days: return assign(p.history_retention_days, jsondoc::read_u32(v));
    case SettingsPatchKey::cache_directory: return assign(p.cache_directory, jsondoc::read_text(v));
    case SettingsPatchKey::browser_path: return assign(p.browser_path, jsondoc::read_text(v));
    case SettingsPatchKey::adapters: return assign(p.adapters, deserialize_adapter_toggles(v));
    case SettingsPatchKey::voice: return assign(p.voice, deserialize_voice_settings(v));
    case SettingsPatchKey::double_click_action: return assign(p.double_click_action, jsondoc::read_text(v));
  }
  return {};
}

std::string trimmed(std::string_view s) { return std::string(utf8::trim_white_space(s)); }

// The error_code form makes a failed lookup (no such file, no permission) answer false instead of
// throwing, which normalisation relies on to never fail. A link to a regular file counts as one.
bool names_existing_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Returns one to eight bindings, never an empty list, so the caller may take front() unchecked.
// The single hotkey is consulted only when the list is empty; a list holding nothing but unusable
// entries leads to Right Alt, not to that hotkey.
std::vector<VoiceHotkeySpec> normalize_hotkeys(const VoiceSettings& voice) {
  std::vector<VoiceHotkeySpec> source = voice.hotkeys;
  if (source.empty()) source.push_back(voice.hotkey);
  std::vector<VoiceHotkeySpec> kept;
  for (const auto& binding : source) {
    VoiceHotkeySpec spec = binding;
    spec.key = trimmed(spec.key);
    if (spec.key.empty() || spec.vk_code == 0) continue;
    spec.modifiers = normalize_hotkey_modifiers(spec.modifiers);
    // Filtering must come first, because the order of a name is dereferenced unchecked. Sorting
    // then brings equal names together, as std::unique removes only neighbours, and makes the
    // comparison below independent of input order: {"Shift", " Ctrl ", "Ctrl"} becomes {"Ctrl",
    // "Shift"}.
    std::stable_sort(spec.modifiers.begin(), spec.modifiers.end(), [](const std::string& a, const std::string& b) {
      return *modifier_order(a) < *modifier_order(b);
    });
    spec.modifiers.erase(std::unique(spec.modifiers.begin(), spec.modifiers.end()), spec.modifiers.end());
    // The key's text is not compared: two bindings with one code and the same modifiers are a
    // repeat even when their names differ, and the earlier one stays.
    bool repeat = std::any_of(kept.begin(), kept.end(), [&](const VoiceHotkeySpec& k) {
      return k.vk_code == spec.vk_code && k.modifiers == spec.modifiers;
    });
    // The repeat test comes before the limit, so the first eight distinct bindings stay.
    if (repeat || kept.size() >= kMaxHotkeys) continue;
    kept.push_back(std::move(spec));
  }
  if (kept.empty()) kept.push_back(right_alt_hotkey());
  return kept;
}

}  // namespace

std::optional<SettingsPatchKey> visit_settings_patch_key(std::string_view key) {
  // The cast goes by position, so the first thirteen enumerators must stay in the same order as
  // those visit_app_settings_key returns.
  if (auto app = visit_app_settings_key(key)) return static_cast<SettingsPatchKey>(*app);
  if (key == "doubleClickAction") return SettingsPatchKey::double_click_action;
  return std::nullopt;
}

Result<SettingsPatch> deserialize_settings_patch(const nlohmann::json& value) {
  if (!value.is_object()) {
    return fail("invalid type: " + jsondoc::describe(jsondoc::from_json(value)) + ", expected struct SettingsPatch");
  }
  SettingsPatch patch;
  // The parsed object iterates in key order, not in the order of the text, so with two bad members
  // the alphabetically first one is reported. An unknown key is skipped before its value is looked
  // at.
  for (const auto& [name, member] : value.items()) {
    auto key = visit_settings_patch_key(name);
    if (!key || member.is_null()) continue;
    if (auto st = read_patch_member(*key, jsondoc::from_json(member), patch); !st) return fail(st.error());
  }
  return patch;
}

Result<SettingsPatch> parse_settings_patch_arg(const nlohmann::json& args) {
  constexpr std::string_view prefix = "invalid args `patch` for command `update_settings`: ";
  // A "patch" that is present but null passes this test and then fails below as something other
  // than an object.
  if (!args.is_object() || !args.contains("patch")) {
    return fail(std::string(prefix) + "command update_settings missing required key patch");
  }
  auto patch = deserialize_settings_patch(args.at("patch"));
  if (!patch) return fail(patch.error().with_context(std::string(prefix)));
  return patch;
}

// A patch cannot set a member to none, since null reads as absent. A blank cache directory or
// browser path is stored as sent and becomes none only once normalised.
void apply_settings_patch(PersistedSettings& settings, const SettingsPatch& p) {
  AppSettings& a = settings.app;
  if (p.settings_theme) a.settings_theme = *p.settings_theme;
  if (p.dock_side) a.dock_side = *p.dock_side;
  if (p.dynamic_island_compatible) a.dynamic_island_compatible = *p.dynamic_island_compatible;
  if (p.always_on_top) a.always_on_top = *p.always_on_top;
  if (p.auto_pin_while_running) a.auto_pin_while_running = *p.auto_pin_while_running;
  if (p.autostart) a.autostart = *p.autostart;
  if (p.muted_until) a.muted_until = *p.muted_until;
  if (p.focus_mode) a.focus_mode = *p.focus_mode;
  if (p.history_retention_days) a.history_retention_days = *p.history_retention_days;
  if (p.cache_directory) a.cache_directory = *p.cache_directory;
  if (p.browser_path) a.browser_path = *p.browser_path;
  if (p.adapters) a.adapters = *p.adapters;
  if (p.voice) a.voice = *p.voice;
  // This member lies outside AppSettings, so normalize_app_settings does not see it; an unknown
  // word is replaced when the file is next loaded.
  if (p.double_click_action) settings.double_click_action = *p.double_click_action;
}

// Duplicates are kept here; normalize_hotkeys removes them after sorting.
std::vector<std::string> normalize_hotkey_modifiers(const std::vector<std::string>& modifiers) {
  std::vector<std::string> out;
  for (const auto& m : modifiers) {
    std::string t = trimmed(m);
    if (is_modifier_key_name(t)) out.push_back(std::move(t));
  }
  return out;
}

AppSettings normalize_app_settings(std::optional<AppSettings> settings) {
  AppSettings s = settings ? std::move(*settings) : default_persisted_settings().app;

  switch (s.history_retention_days) {
    case 0: case 1: case 7: case 30: break;
    default: s.history_retention_days = 7;
  }

  // The bridge reads the file by the same rule (settings_cache_dir.h).
  s.cache_directory = normalized_cache_directory(s.cache_directory);
  if (s.browser_path) {
    std::string path = trimmed(*s.browser_path);
    // The absolute-path test stands before the disk lookup, so a relative name is never resolved
    // against the working directory.
    bool usable = !path.empty() && is_absolute_path_text(path) && names_existing_file(path);
    s.browser_path = usable ? std::optional(path) : std::nullopt;
  }

  // The list goes first: it may be seeded from the old hotkey, which the next line overwrites with
  // the first kept entry.
  s.voice.hotkeys = normalize_hotkeys(s.voice);
  s.voice.hotkey = s.voice.hotkeys.front();

  if (s.voice.input_device) {
    std::string device = trimmed(*s.voice.input_device);
    s.voice.input_device = device.empty() ? std::nullopt : std::optional(device);
  }

  s.voice.max_duration_secs = std::clamp(s.voice.max_duration_secs, kMinDurationSecs, kMaxDurationSecs);
  return s;
}

}  // namespace quillmoth
