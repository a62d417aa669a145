// "settings.json" in the application folder: loading with the defaults as fallback,
// replacing it safely, the settings lock, the expiry of a timed mute and StorageInfo.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "settings/settings.h"
#include "base/util/result.h"

namespace quillmoth {
namespace platform {
class KnownFolders;
}

// The settings lock's name in the messages of a failed lock.
inline constexpr std::string_view kSettingsLockName = "settings";

// The application folder joined with "settings.json" (never the cache directory).
std::filesystem::path settings_file_path(const platform::KnownFolders& folders);

// What loading found: the settings to use and, when "settings.json" exists but could
// not be read or was refused by the strict reader, the reason (the defaults are used).
struct LoadedSettings {
  LoadedSettings(PersistedSettings s, std::optional<std::string> why = std::nullopt)
      : settings(std::move(s)), refused(std::move(why)) {}
  PersistedSettings settings;
  std::optional<std::string> refused;
  // Where the bytes of a refused file were kept aside; none when nothing could be kept.
  std::optional<std::filesystem::path> kept_copy;
};

// Reads the file: when it is missing or unreadable, or does not read strictly, the
// default settings; then normalised, and a "doubleClickAction" other than "none" or
// "open-latest" becomes "open-latest". Never fails, never logs; a file that is there but
// unusable is reported in `refused`. The bytes of a refused file are first copied to
// "settings.json.refused-<UTC %Y%m%d-%H%M%S>" beside it (0600; not again while the newest
// such copy holds the same bytes), since the next saved change replaces the file with the
// defaults; the file itself is left as it is.
LoadedSettings load_settings_reporting(const platform::KnownFolders& folders);
// load_settings_reporting's settings.
PersistedSettings load_settings(const platform::KnownFolders& folders);

// Writes the indented document through a temporary file in the same folder and a
// rename, creating the folder first; gives the reason of a failure. The old file stays
// whole when the write fails.
Status save_settings_checked(const platform::KnownFolders& folders, const PersistedSettings& settings);

// save_settings_checked for callers that go on regardless: a failure is logged as a
// warning and not reported.
void save_settings(const platform::KnownFolders& folders, const PersistedSettings& settings);

// When "mutedUntil" is set and is not an RFC 3339 time strictly after `now`, clears it,
// saves the settings and gives true; otherwise false and nothing changes.
bool clear_expired_mute(const platform::KnownFolders& folders, PersistedSettings& settings,
                        std::chrono::system_clock::time_point now);
bool clear_expired_mute(const platform::KnownFolders& folders, PersistedSettings& settings);

// The one process-wide settings record behind the settings lock. Readers get copies;
// writers change the record and save while they hold the lock, so saves never overlap.
// The record is saved to "settings.json" of `folders`, which outlive it.
class SettingsState {
 public:
  explicit SettingsState(const platform::KnownFolders& folders, PersistedSettings initial = default_persisted_settings());

  // The folders whose "settings.json" the record is saved to.
  const platform::KnownFolders& folders() const { return folders_; }

  // A copy of the record taken under the lock.
  PersistedSettings copy() const;

  // Runs `fn` on the locked record and gives what it gives.
  template <class F>
  decltype(auto) with_lock(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(settings_);
  }

  // Changes the record under the lock and saves it before releasing the lock. The change
  // stays in memory when the save fails; the failure is logged and given back.
  Status modify_and_save(const std::function<void(PersistedSettings&)>& change);

  // What the settings window says while the defaults stand in for a settings file that
  // was refused at start; none when the file was read.
  void set_refusal_notice(std::optional<std::string> text);
  std::optional<std::string> refusal_notice() const;

 private:
  const platform::KnownFolders& folders_;
  mutable std::mutex mutex_;
  PersistedSettings settings_;
  std::optional<std::string> refusal_notice_;
};

// The sentence the settings window shows for a settings file refused at start: the file,
// why, and where its bytes were kept.
std::string refused_settings_notice(const std::filesystem::path& file, const std::string& why,
                                    const std::optional<std::filesystem::path>& kept_copy);

// The body of the get_settings command: under the lock, clears an expired mute (saving
// when it does) and gives a copy.
PersistedSettings get_settings(SettingsState& state);

// The reply of the storage_info command.
struct StorageInfo {
  std::string default_directory;                 // the application folder
  std::string active_directory;                  // the cache directory in use
  std::optional<std::string> configured_directory;  // "cacheDirectory" as stored
  bool restart_required = false;  // the setting names another folder than the one in use
  std::optional<std::string> settings_refused;  // the refusal notice of SettingsState

  bool operator==(const StorageInfo&) const = default;
};

// StorageInfo for the stored settings and `active`, the cache directory in use. A setting
// that does not resolve counts as the application folder.
StorageInfo storage_info_for(const platform::KnownFolders& folders, const PersistedSettings& settings,
                             const std::filesystem::path& active);

// {"defaultDirectory", "activeDirectory", "configuredDirectory" (null when none),
// "restartRequired"}, compact.
std::string serialize_storage_info(const StorageInfo& info);

}  // namespace quillmoth
