#include "settings/settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "settings/settings_patch.h"
#include "settings/settings_refusal_text.h"

#include <fmt/format.h>

#include "settings/settings_cache_dir.h"
#include "settings/settings_file_read.h"
#include "base/paths.h"
#include "settings/cache_dir_setting.h"
#include "seams/app_folder.h"
#include "base/timestamps.h"
#include "base/util/atomic_file.h"
#include "base/util/private_write.h"
#include "base/util/log.h"
#include "base/util/unique_fd.h"
#include "platform/known_folders.h"

namespace quillmoth {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "settings_store";
constexpr std::string_view kRefusedInfix = ".refused-";

// The order of copies: by their time, then by the number a second copy within the same
// second carries ("-2", "-3", … "-12").
std::pair<std::string, unsigned long> refused_copy_rank(std::string_view suffix) {
  constexpr std::size_t kStamp = 15;  // %Y%m%d-%H%M%S
  const std::string stamp(suffix.substr(0, kStamp));
  unsigned long n = 1;
  if (suffix.size() > kStamp + 1 && suffix[kStamp] == '-') n = std::strtoul(std::string(suffix.substr(kStamp + 1)).c_str(), nullptr, 10);
  return {stamp, n};
}

// The newest "settings.json.refused-*" beside `path`.
std::optional<fs::path> newest_refused_copy(const fs::path& path) {
  const std::string prefix = path.filename().string() + std::string(kRefusedInfix);
  std::optional<fs::path> newest;
  std::pair<std::string, unsigned long> best;
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    auto rank = refused_copy_rank(std::string_view(name).substr(prefix.size()));
    if (!newest || rank > best) {
      newest = it->path();
      best = std::move(rank);
    }
  }
  return newest;
}

// A name for a new copy that nothing holds yet.
fs::path fresh_refused_name(const fs::path& path) {
  const std::string prefix = path.filename().string() + std::string(kRefusedInfix);
  const std::string stamp = compact_utc_stamp(std::chrono::system_clock::now());
  fs::path copy = path.parent_path() / (prefix + stamp);
  std::error_code ec;
  for (int n = 2; fs::exists(fs::symlink_status(copy, ec)); ++n) {
    copy = path.parent_path() / (prefix + stamp + "-" + std::to_string(n));
  }
  return copy;
}

// The most of a refused file that is copied or compared: a file another user can grow
// must not fill the disk or hold up the start.
constexpr off_t kMaxKeptCopyBytes = off_t{64} << 20;

// An earlier copy opened for comparing, with its facts: only a regular file of the
// user's is one (a link, or a file another user owns, is never taken for a kept copy).
UniqueFd open_kept_copy(const fs::path& copy, struct stat& st) {
  UniqueFd fd(::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return {};
  return fd;
}

// Whether the first `size` bytes of two open files are the same (each read from its
// start, no further).
bool same_bytes(int a, int b, off_t size) {
  std::string x(65536, '\0'), y(65536, '\0');
  for (off_t at = 0; at < size;) {
    const auto want = static_cast<std::size_t>(std::min<off_t>(size - at, static_cast<off_t>(x.size())));
    const ssize_t n = ::pread(a, x.data(), want, at);
    const ssize_t m = ::pread(b, y.data(), want, at);
    if (n <= 0 || n != m || std::memcmp(x.data(), y.data(), static_cast<std::size_t>(n)) != 0) return false;
    at += n;
  }
  return true;
}

// Copies the refused bytes beside the file, unless the newest copy already holds them
// (told by its size before any byte of it is read).
std::optional<fs::path> keep_refused_copy(const fs::path& path, const std::string& bytes) {
  if (auto newest = newest_refused_copy(path)) {
    struct stat st {};
    UniqueFd kept = open_kept_copy(*newest, st);
    if (kept.valid() && static_cast<std::uint64_t>(st.st_size) == bytes.size()) {
      std::string held(bytes.size(), '\0');
      const ssize_t n = ::pread(kept.get(), held.data(), held.size(), 0);
      if (n == static_cast<ssize_t>(held.size()) && held == bytes) return newest;
    }
  }
  const fs::path copy = fresh_refused_name(path);
  AtomicWriteOptions options;
  options.create_parents = false;
  if (!write_private_file_atomically(copy, bytes, options)) return std::nullopt;
  return copy;
}

// Copies the first `size` bytes of `in` into a new 0600 file `copy`.
bool copy_from_descriptor(int in, off_t size, const fs::path& copy) {
  UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  bool ok = out.valid();
  for (off_t at = 0; ok && at < size;) {
    const ssize_t n = ::copy_file_range(in, &at, out.get(), nullptr, static_cast<std::size_t>(size - at), 0);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;  // the file shrank meanwhile, or the copy failed
  }
  if (!ok && out.valid()) ::unlink(copy.c_str());
  return ok;
}

// A file too large to read is kept without reading it, from the descriptor it was judged
// by: the user's own file by a second name for it (a save replaces "settings.json" by a
// rename, which leaves that name's file as it is), else a copy of the size it had when
// judged, up to kMaxKeptCopyBytes. Another user's file is never linked: they could go on
// changing it under a name of the user's.
std::optional<fs::path> keep_large_refused_file(const fs::path& path, int in) {
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const bool users_own = st.st_uid == ::geteuid();
  if (auto newest = newest_refused_copy(path)) {
    struct stat kept {};
    UniqueFd other = open_kept_copy(*newest, kept);
    const bool linked = other.valid() && kept.st_dev == st.st_dev && kept.st_ino == st.st_ino;
    const bool copied = other.valid() && !linked && kept.st_size == st.st_size && st.st_size <= kMaxKeptCopyBytes &&
                        same_bytes(in, other.get(), st.st_size);
    if (linked || copied) return newest;
  }
  const fs::path copy = fresh_refused_name(path);
  if (users_own) {
    const std::string self = "/proc/self/fd/" + std::to_string(in);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, copy.c_str(), AT_SYMLINK_FOLLOW) == 0) return copy;
  }
  if (st.st_size > kMaxKeptCopyBytes || !copy_from_descriptor(in, st.st_size, copy)) return std::nullopt;
  return copy;
}

}  // namespace

fs::path settings_file_path(const platform::KnownFolders& folders) {
  return default_app_data_dir(folders) / "settings.json";
}

LoadedSettings load_settings_reporting(const platform::KnownFolders& folders) {
  PersistedSettings settings = default_persisted_settings();
  const fs::path path = settings_file_path(folders);
  // The bridge reads the file by the same reader and refuses the same files, so both
  // keep to the application folder for them.
  SettingsFileRead read = read_settings_file(path.string());
  std::optional<std::string> refused = std::move(read.refused);
  const int refused_errno = refused ? read.refused_errno : 0;
  std::optional<fs::path> kept_copy;
  if (!refused && read.bytes) {
    if (auto parsed = deserialize_persisted_settings(*read.bytes)) settings = std::move(*parsed);
    else refused = parsed.error().text();
  }
  // Kept aside before anything could save over it.
  if (refused && read.bytes) kept_copy = keep_refused_copy(path, *read.bytes);
  else if (refused && read.too_large && read.file.valid()) kept_copy = keep_large_refused_file(path, read.file.get());
  settings.app = normalize_app_settings(std::move(settings.app));
  if (settings.double_click_action != kDoubleClickNone && settings.double_click_action != kDoubleClickOpenLatest) {
    settings.double_click_action = std::string(kDoubleClickOpenLatest);
  }
  LoadedSettings loaded(std::move(settings), std::move(refused));
  loaded.refused_errno = refused_errno;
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

bool expire_mute(PersistedSettings& settings, std::chrono::system_clock::time_point now) {
  if (!settings.app.muted_until) return false;
  // Microseconds, not the clock's nanoseconds: those end in the year 2262, and a mute set
  // far ahead must not wrap into the past.
  auto until = parse_rfc3339_instant(*settings.app.muted_until);
  if (until && *until > std::chrono::time_point_cast<std::chrono::microseconds>(now)) return false;
  settings.app.muted_until.reset();
  return true;
}

bool clear_expired_mute(const platform::KnownFolders& folders, PersistedSettings& settings,
                        std::chrono::system_clock::time_point now) {
  if (!expire_mute(settings, now)) return false;
  save_settings(folders, settings);
  return true;
}

bool clear_expired_mute(const platform::KnownFolders& folders, PersistedSettings& settings) {
  return clear_expired_mute(folders, settings, std::chrono::system_clock::now());
}

SettingsState::SettingsState(const platform::KnownFolders& folders, PersistedSettings initial)
    : folders_(folders), settings_(std::move(initial)), writer_([&folders](const std::string& document) {
        Status saved = write_file_atomically(settings_file_path(folders), document);
        if (!saved) {
          log::warn(kLogTarget, "settings save failed",
                    {{"path", settings_file_path(folders).string()}, {"error", saved.error()}});
        }
        return saved;
      }) {}

PersistedSettings SettingsState::copy() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

std::optional<std::uint64_t> SettingsState::save_locked() {
  if (refusal_notice_) return std::nullopt;  // held until the user chooses
  return writer_.put(serialize_persisted_settings_indented(settings_));
}

Status SettingsState::wait_for(std::optional<std::uint64_t> number) {
  if (!number) return {};
  return writer_.wait(*number);
}

Status SettingsState::modify_and_save(const std::function<void(PersistedSettings&)>& change) {
  std::optional<std::uint64_t> number;
  {
    std::lock_guard lock(mutex_);
    change(settings_);
    number = save_locked();
  }
  return wait_for(number);
}

Status SettingsState::modify_and_save_when(const std::function<bool(PersistedSettings&)>& change) {
  std::optional<std::uint64_t> number;
  {
    std::lock_guard lock(mutex_);
    if (!change(settings_)) return {};
    number = save_locked();
  }
  return wait_for(number);
}

void SettingsState::modify_and_save_later(const std::function<void(PersistedSettings&)>& change) {
  std::lock_guard lock(mutex_);
  change(settings_);
  (void)save_locked();
}

void SettingsState::flush_saves() { writer_.flush(); }

bool SettingsState::holding_saves() const {
  std::lock_guard lock(mutex_);
  return refusal_notice_.has_value();
}

Status SettingsState::use_defaults() {
  // Rare and asked for by the user: the lock is held until the write is done, so that a
  // failure puts the notice back before anyone saves on the defaults' word.
  std::lock_guard lock(mutex_);
  const auto notice = std::exchange(refusal_notice_, std::nullopt);
  auto saved = wait_for(save_locked());
  if (!saved) refusal_notice_ = notice;  // still nothing of the user's on disk
  return saved;
}

bool SettingsState::reload_file() {
  LoadedSettings loaded = load_settings_reporting(folders_);
  std::lock_guard lock(mutex_);
  if (loaded.refused) {
    refusal_notice_ = refused_settings_notice(settings_file_path(folders_), loaded);
    return false;
  }
  settings_ = std::move(loaded.settings);
  refusal_notice_.reset();
  return true;
}

void SettingsState::set_cache_dir_refusal(std::optional<CacheDirRefusal> refusal) {
  std::lock_guard lock(mutex_);
  cache_dir_refusal_ = std::move(refusal);
}

std::optional<CacheDirRefusal> SettingsState::cache_dir_refusal() const {
  std::lock_guard lock(mutex_);
  return cache_dir_refusal_;
}

PersistedSettings get_settings(SettingsState& state) {
  PersistedSettings out;
  (void)state.modify_and_save_when([&out](PersistedSettings& s) {
    const bool expired = expire_mute(s, std::chrono::system_clock::now());
    out = s;
    return expired;
  });
  return out;
}

StorageInfo storage_info_for(const platform::KnownFolders& folders, const PersistedSettings& settings,
                             const fs::path& active, const std::optional<CacheDirRefusal>& refused_at_start) {
  StorageInfo info;
  fs::path default_dir = default_app_data_dir(folders);
  info.default_directory = default_dir.string();
  info.active_directory = active.string();
  info.configured_directory = settings.app.cache_directory;
  auto designated = resolve_cache_dir_setting(folders, settings.app.cache_directory);
  info.restart_required = !same_directory(designated ? *designated : default_dir, active);
  if (refused_at_start && designated && same_directory(*designated, refused_at_start->folder)) {
    info.restart_required = false;
    info.cache_dir_refused = refused_at_start->why;
    // Refused while running (the folder went and came back as someone else's): the stores
    // moved to the application folder, so that is the folder in use now.
    if (same_directory(active, refused_at_start->folder)) info.active_directory = default_dir.string();
  }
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

std::string refused_settings_notice(const fs::path& file, const LoadedSettings& loaded) {
  // A system failure is told by its number; the reader's own reasons by their words.
  const std::string why = loaded.refused_errno != 0
                              ? Error::from_errno(loaded.refused_errno, {}, ErrnoWords::chinese).text()
                              : settings_refusal_reason(loaded.refused.value_or(""));
  std::string text =
      fmt::format("设置文件 {} 无法读取（{}），本次按默认设置启动，也没有改动各工具的配置。", file.string(), why);
  if (loaded.kept_copy) text += fmt::format("原文件已另存为 {}；", loaded.kept_copy->string());
  text += "在你选择之前，改动只在本次运行中生效，不会写入该文件：可以修好该文件后点“重新读取”，"
          "或点“从默认设置开始”用当前设置替换它（此后启动时会为开启的编程助手安装 hooks）。";
  return text;
}

std::string serialize_storage_info(const StorageInfo& info) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["defaultDirectory"] = info.default_directory;
  o["activeDirectory"] = info.active_directory;
  o["configuredDirectory"] = info.configured_directory ? nlohmann::ordered_json(*info.configured_directory) : nullptr;
  o["restartRequired"] = info.restart_required;
  if (info.settings_refused) o["settingsRefused"] = *info.settings_refused;
  if (info.cache_dir_refused) o["cacheDirRefused"] = *info.cache_dir_refused;
  if (!info.inbox_problems.empty()) o["inboxProblems"] = info.inbox_problems;
  return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quillmoth
