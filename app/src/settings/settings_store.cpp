#include "settings/settings_store.h"

#include <ctime>

#include "settings/settings_patch.h"

#include <fmt/format.h>

#include "settings/settings_cache_dir.h"
#include "base/paths.h"
#include "base/timestamps.h"
#include "base/util/atomic_file.h"
#include "base/util/private_write.h"
#include "base/util/log.h"

namespace quillmoth {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "settings_store";
constexpr std::string_view kRefusedInfix = ".refused-";

std::string utc_stamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm {};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Copies the refused bytes beside the file, unless the newest copy already holds them.
std::optional<fs::path> keep_refused_copy(const fs::path& path, const std::string& bytes) {
  const std::string prefix = path.filename().string() + std::string(kRefusedInfix);
  std::optional<fs::path> newest;
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && (!newest || name > newest->filename().string())) newest = it->path();
  }
  if (newest) {
    if (auto kept = read_whole_file(*newest); kept && *kept == bytes) return newest;
  }
  fs::path copy = path.parent_path() / (prefix + utc_stamp(std::chrono::system_clock::now()));
  for (int n = 2; fs::exists(fs::symlink_status(copy, ec)); ++n) {
    copy = path.parent_path() / (prefix + utc_stamp(std::chrono::system_clock::now()) + "-" + std::to_string(n));
  }
  AtomicWriteOptions options;
  options.create_parents = false;
  if (!write_private_file_atomically(copy, bytes, options)) return std::nullopt;
  return copy;
}

}  // namespace

fs::path settings_file_path(const platform::KnownFolders& folders) {
  return default_app_data_dir(folders) / "settings.json";
}

LoadedSettings load_settings_reporting(const platform::KnownFolders& folders) {
  PersistedSettings settings = default_persisted_settings();
  std::optional<std::string> refused;
  std::optional<fs::path> kept_copy;
  const fs::path path = settings_file_path(folders);
  std::error_code size_ec;
  if (const auto size = fs::file_size(path, size_ec); !size_ec && size > kMaxSettingsFileBytes) {
    // Refused unread, as the bridge refuses it, so both keep to the application folder.
    refused = fmt::format("the file is larger than {} bytes", kMaxSettingsFileBytes);
  } else if (auto bytes = read_whole_file(path)) {
    if (auto read = deserialize_persisted_settings(*bytes)) {
      settings = std::move(*read);
    } else {
      refused = read.error();
      // Kept aside before anything can save over it: the next saved change of any
      // setting replaces the file with the defaults.
      kept_copy = keep_refused_copy(path, *bytes);
    }
  } else {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) refused = bytes.error();
  }
  settings.app = normalize_app_settings(std::move(settings.app));
  if (settings.double_click_action != kDoubleClickNone && settings.double_click_action != kDoubleClickOpenLatest) {
    settings.double_click_action = std::string(kDoubleClickOpenLatest);
  }
  LoadedSettings loaded(std::move(settings), std::move(refused));
  loaded.kept_copy = std::move(kept_copy);
  return loaded;
}

PersistedSettings load_settings(const platform::KnownFolders& folders) {
  return load_settings_reporting(folders).settings;
}

Status save_settings_checked(const platform::KnownFolders& folders, const PersistedSettings& settings) {
  // A rename replaces the file in one step: the bridge, which reads it on every hook
  // call, and the next start never see a half-written document.
  return write_file_atomically(settings_file_path(folders), serialize_persisted_settings_indented(settings));
}

void save_settings(const platform::KnownFolders& folders, const PersistedSettings& settings) {
  if (auto saved = save_settings_checked(folders, settings); !saved) {
    log::warn(kLogTarget, "settings save failed",
              {{"path", settings_file_path(folders).string()}, {"error", saved.error()}});
  }
}

bool clear_expired_mute(const platform::KnownFolders& folders, PersistedSettings& settings,
                        std::chrono::system_clock::time_point now) {
  if (!settings.app.muted_until) return false;
  // Microseconds, not the clock's nanoseconds: those end in the year 2262, and a mute set
  // far ahead must not wrap into the past.
  auto until = parse_rfc3339_instant(*settings.app.muted_until);
  if (until && *until > std::chrono::time_point_cast<std::chrono::microseconds>(now)) return false;
  settings.app.muted_until.reset();
  save_settings(folders, settings);
  return true;
}

bool clear_expired_mute(const platform::KnownFolders& folders, PersistedSettings& settings) {
  return clear_expired_mute(folders, settings, std::chrono::system_clock::now());
}

SettingsState::SettingsState(const platform::KnownFolders& folders, PersistedSettings initial)
    : folders_(folders), settings_(std::move(initial)) {}

PersistedSettings SettingsState::copy() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

Status SettingsState::modify_and_save(const std::function<void(PersistedSettings&)>& change) {
  std::lock_guard lock(mutex_);
  change(settings_);
  auto saved = save_settings_checked(folders_, settings_);
  if (!saved) {
    log::warn(kLogTarget, "settings save failed",
              {{"path", settings_file_path(folders_).string()}, {"error", saved.error()}});
  }
  return saved;
}

PersistedSettings get_settings(SettingsState& state) {
  return state.with_lock([&state](PersistedSettings& s) {
    clear_expired_mute(state.folders(), s);
    return s;
  });
}

StorageInfo storage_info_for(const platform::KnownFolders& folders, const PersistedSettings& settings,
                             const fs::path& active) {
  StorageInfo info;
  fs::path default_dir = default_app_data_dir(folders);
  info.default_directory = default_dir.string();
  info.active_directory = active.string();
  info.configured_directory = settings.app.cache_directory;
  auto designated = resolve_cache_dir_setting(folders, settings.app.cache_directory);
  info.restart_required = !same_directory(designated ? *designated : default_dir, active);
  return info;
}

void SettingsState::set_refusal_notice(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  refusal_notice_ = std::move(text);
}

std::optional<std::string> SettingsState::refusal_notice() const {
  std::lock_guard lock(mutex_);
  return refusal_notice_;
}

std::string refused_settings_notice(const fs::path& file, const std::string& why, const std::optional<fs::path>& kept_copy) {
  std::string text = fmt::format("设置文件 {} 无法读取（{}），本次按默认设置启动，也没有改动各工具的配置。", file.string(), why);
  if (kept_copy) text += fmt::format("原文件已另存为 {}；", kept_copy->string());
  text += "修改任一设置会用当前设置重写该文件。";
  return text;
}

std::string serialize_storage_info(const StorageInfo& info) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["defaultDirectory"] = info.default_directory;
  o["activeDirectory"] = info.active_directory;
  o["configuredDirectory"] = info.configured_directory ? nlohmann::ordered_json(*info.configured_directory) : nullptr;
  o["restartRequired"] = info.restart_required;
  if (info.settings_refused) o["settingsRefused"] = *info.settings_refused;
  return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quillmoth
