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
#include <vector>

#include "settings/settings.h"
#include "settings/settings_writer.h"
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
  // The system's error number when `refused` is the reader's system failure, else 0.
  int refused_errno = 0;
  // Where the bytes of a refused file were kept aside; none when nothing could be kept.
  std::optional<std::filesystem::path> kept_copy;
};

// Reads the file: when it is missing or unreadable, or does not read strictly, the
// default settings; then normalised, and a "doubleClickAction" other than "none" or
// "open-latest" becomes "open-latest". Never fails, never logs; a file that is there but
// unusable is reported in `refused`. The bytes of a refused file are first copied to
// "settings.json.refused-<UTC %Y%m%d-%H%M%S>" beside it (0600; not again while the newest
// such copy holds the same bytes; an earlier copy counts only when it is a regular file
// of the user's, and is compared by size before it is read), a file too large to read
// included (unread, from the descriptor it was judged by: the user's own file linked,
// another user's never, but copied up to 64 MB); the file itself is left as it is. A
// file that another user owns or that group or others may write is refused like a
// damaged one (read_settings_file).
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

// When "mutedUntil" is set and is not an RFC 3339 time strictly after `now`, clears it
// and gives true; otherwise false and nothing changes.
bool expire_mute(PersistedSettings& settings, std::chrono::system_clock::time_point now);

// expire_mute, and saves the settings when it cleared the mute.
bool clear_expired_mute(const platform::KnownFolders& folders, PersistedSettings& settings,
                        std::chrono::system_clock::time_point now);
bool clear_expired_mute(const platform::KnownFolders& folders, PersistedSettings& settings);

// A configured cache directory that start did not take, and the rule's reason.
struct CacheDirRefusal {
  std::string folder;
  std::string why;
};

// The one process-wide settings record behind the settings lock. Readers get copies;
// writers change the record under the lock and hand its document to the settings writer
// there, so documents reach the disk in the order of the changes; the disk is waited for
// outside the lock, and never by modify_and_save_later. The record is saved to
// "settings.json" of `folders`, which outlive it; what is still waiting to be written
// when the record goes is written first.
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

  // Changes the record under the lock and saves it, waiting for the write. The change
  // stays in memory when the save fails; the failure is logged and given back. While a
  // refused settings file waits for the user's choice the change is kept in memory only
  // (nothing writes over that file on its own or on the defaults' word) and this succeeds.
  Status modify_and_save(const std::function<void(PersistedSettings&)>& change);
  // As modify_and_save, saving only when `change` gives true.
  Status modify_and_save_when(const std::function<bool(PersistedSettings&)>& change);
  // As modify_and_save without waiting for the disk: for the main thread, whose windows
  // stop answering while it waits. A failed write is logged.
  void modify_and_save_later(const std::function<void(PersistedSettings&)>& change);
  // Waits until every change saved so far is on disk (or its write failed): before the
  // process image is replaced.
  void flush_saves();

  // What the settings window says while the defaults stand in for a settings file that
  // was refused; none when the file was read. Setting one holds every save until the
  // user chooses (use_defaults or reload_file).
  void set_refusal_notice(std::optional<std::string> text);
  std::optional<std::string> refusal_notice() const;
  // Whether the record is the defaults standing in for a refused file (no choice yet).
  bool holding_saves() const;

  // The user's choice after a refusal: start from the defaults (with the changes made
  // since) and write them over the refused file, whose bytes were kept aside.
  Status use_defaults();
  // The other choice: read the file again (the user has mended it). When it reads the
  // record becomes the file's and the notice goes; when not, the notice says why now and
  // saves stay held. Gives whether it was read.
  bool reload_file();

  // The configured cache directory refused at start and why; none when it is in use.
  void set_cache_dir_refusal(std::optional<CacheDirRefusal> refusal);
  std::optional<CacheDirRefusal> cache_dir_refusal() const;

 private:
  // Hands the record's document to the writer (none while saves are held) and gives its
  // number; under the lock.
  std::optional<std::uint64_t> save_locked();
  Status wait_for(std::optional<std::uint64_t> number);

  const platform::KnownFolders& folders_;
  mutable std::mutex mutex_;
  PersistedSettings settings_;
  std::optional<std::string> refusal_notice_;
  std::optional<CacheDirRefusal> cache_dir_refusal_;
  // Last: it goes first, writing what still waits while the rest is whole.
  SettingsWriter writer_;
};

// The sentence the settings window shows for the settings file `file` that loading refused
// (`loaded.refused` set): the file, why, and where its bytes were kept.
std::string refused_settings_notice(const std::filesystem::path& file, const LoadedSettings& loaded);

// The body of the get_settings command: under the lock, clears an expired mute (saving
// when it does, unless saves are held) and gives a copy.
PersistedSettings get_settings(SettingsState& state);

// The reply of the storage_info command.
struct StorageInfo {
  std::string default_directory;                 // the application folder
  std::string active_directory;                  // the cache directory in use
  std::optional<std::string> configured_directory;  // "cacheDirectory" as stored
  bool restart_required = false;  // the setting names another folder than the one in use
  std::optional<std::string> settings_refused;  // the refusal notice of SettingsState
  std::optional<std::string> cache_dir_refused; // why the configured folder is not in use
  std::vector<std::string> inbox_problems;       // what the running inbox tells the user

  bool operator==(const StorageInfo&) const = default;
};

// StorageInfo for the stored settings and `active`, the cache directory in use. A setting
// that does not resolve counts as the application folder. While the setting still names
// the folder refused at start, that refusal is told instead of a restart being due (a
// restart would refuse it again).
StorageInfo storage_info_for(const platform::KnownFolders& folders, const PersistedSettings& settings,
                             const std::filesystem::path& active,
                             const std::optional<CacheDirRefusal>& refused_at_start = std::nullopt);

// {"defaultDirectory", "activeDirectory", "configuredDirectory" (null when none),
// "restartRequired"}, then "settingsRefused" and "cacheDirRefused" when set and
// "inboxProblems" when there are any; compact.
std::string serialize_storage_info(const StorageInfo& info);

}  // namespace quillmoth
