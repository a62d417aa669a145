/*
 * Loads, repairs and saves the settings file, and keeps the copy in memory behind a mutex in
 * SettingsState. Saves go through save_settings_checked(); save_settings() wraps it for callers
 * that have no use for the result. Reading through get_settings() can also write the file, because
 * a mute that has run out is removed on the way. The storage functions compare the configured
 * cache directory with the one in use and turn the answer into JSON.
 */
#include "settings_store.h"

#include <date/date.h>

#include <cctype>

#include "domain/settings_patch.h"
#include "paths.h"
#include "util/atomic_file.h"
#include "util/log.h"

namespace quillmoth {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "settings_store";

// Reads exactly `n` digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t& pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  // The position moves only once all digits are read, so a failed call leaves it where it was.
  pos += n;
  return v;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// Microseconds, not the clock's nanoseconds: those end in the year 2262, and a mute set
// far ahead must not wrap into the past.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// An RFC 3339 instant: date, "T"/"t"/" ", time with any number of fraction digits (cut
// to microseconds), then "Z"/"z" or an offset of at most 23:59. Only the mute's expiry
// needs this.
std::optional<Instant> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  // One position walks the text from left to right, and each step either advances it or refuses
  // the text. The date, hour, minute and second are checked for range only at the end.
  std::size_t p = 0;
  auto year = digits(s, p, 4);
  if (!year || !expect(s, p, '-')) return std::nullopt;
  auto month = digits(s, p, 2);
  if (!month || !expect(s, p, '-')) return std::nullopt;
  auto day = digits(s, p, 2);
  if (!day || p >= s.size() || (s[p] != 'T' && s[p] != 't' && s[p] != ' ')) return std::nullopt;
  ++p;
  auto hour = digits(s, p, 2);
  if (!hour || !expect(s, p, ':')) return std::nullopt;
  auto minute = digits(s, p, 2);
  if (!minute || !expect(s, p, ':')) return std::nullopt;
  auto second = digits(s, p, 2);
  if (!second) return std::nullopt;
  microseconds fraction{0};
  if (p < s.size() && s[p] == '.') {
    ++p;
    std::size_t start = p;
    long long us = 0;
    int used = 0;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) {
      if (used < 6) {
        us = us * 10 + (s[p] - '0');
        ++used;
      }
      ++p;
    }
    if (p == start) return std::nullopt;
    // Pads a short fraction to microseconds: ".5" reads as 5 with one digit used and grows to
    // 500000, while ".1234567" was already cut to 123456.
    for (; used < 6; ++used) us *= 10;
    fraction = microseconds(us);
  }
  // The zone is required; a time without one does not name an instant.
  if (p >= s.size()) return std::nullopt;
  minutes offset{0};
  if (s[p] == 'Z' || s[p] == 'z') {
    ++p;
  } else if (s[p] == '+' || s[p] == '-') {
    int sign = s[p] == '-' ? -1 : 1;
    ++p;
    auto oh = digits(s, p, 2);
    if (!oh || !expect(s, p, ':')) return std::nullopt;
    auto om = digits(s, p, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // In minutes, with the sign on the whole offset: "+02:00" gives 120 and "-05:30" gives -330.
    offset = minutes(sign * (*oh * 60 + *om));
  } else {
    return std::nullopt;
  }
  // Text after the zone makes the whole value invalid.
  if (p != s.size()) return std::nullopt;
  // The calendar check covers month lengths and leap years, so 2023-02-29 is refused.
  date::year_month_day ymd{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                           date::day{static_cast<unsigned>(*day)}};
  // A leap second (60) is accepted and lands on the next second.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  auto local = date::sys_days(ymd) + hours(*hour) + minutes(*minute) + seconds(*second);
  // Local time is ahead of UTC by the offset, so the offset is subtracted: 12:00:00+02:00 becomes
  // 10:00:00 UTC.
  return Instant(local - offset + fraction);
}

}  // namespace

fs::path settings_file_path() { return default_app_data_dir() / "settings.json"; }

PersistedSettings load_settings() {
  PersistedSettings settings = default_persisted_settings();
  // A file that cannot be read and one that cannot be deserialised both leave the defaults in
  // place; the caller is not told which happened.
  if (auto bytes = read_whole_file(settings_file_path())) {
    if (auto read = deserialize_persisted_settings(*bytes)) settings = std::move(*read);
  }
  settings.app = normalize_app_settings(std::move(settings.app));
  // An action that is neither of the two known values becomes "open latest", so later code meets
  // only those two.
  if (settings.double_click_action != kDoubleClickNone && settings.double_click_action != kDoubleClickOpenLatest) {
    settings.double_click_action = std::string(kDoubleClickOpenLatest);
  }
  return settings;
}

Status save_settings_checked(const PersistedSettings& settings) {
  // A rename replaces the file in one step: the bridge, which reads it on every hook
  // call, and the next start never see a half-written document.
  return write_file_atomically(settings_file_path(), serialize_persisted_settings_indented(settings));
}

void save_settings(const PersistedSettings& settings) {
  // For callers that cannot act on a failure: it is logged and otherwise dropped.
  if (auto saved = save_settings_checked(settings); !saved) {
    log::warn(kLogTarget, "settings save failed",
              {{"path", settings_file_path().string()}, {"error", saved.error()}});
  }
}

// Returns true only if a mute was removed. An expiry equal to `now` counts as past, and so does
// one that cannot be parsed, since otherwise an unreadable date would mute for ever. The removal
// holds in memory even if the save fails.
bool clear_expired_mute(PersistedSettings& settings, std::chrono::system_clock::time_point now) {
  if (!settings.app.muted_until) return false;
  auto until = parse_rfc3339(*settings.app.muted_until);
  if (until && *until > std::chrono::time_point_cast<std::chrono::microseconds>(now)) return false;
  settings.app.muted_until.reset();
  save_settings(settings);
  return true;
}

bool clear_expired_mute(PersistedSettings& settings) {
  return clear_expired_mute(settings, std::chrono::system_clock::now());
}

SettingsState::SettingsState(PersistedSettings initial) : settings_(std::move(initial)) {}

PersistedSettings SettingsState::copy() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

// The change, the save and the logging all happen under the lock, so two callers cannot write
// their files in the wrong order. `change` must not call back into this object, because the mutex
// is not recursive. If the save fails, the change stays in memory and the caller gets the error.
Status SettingsState::modify_and_save(const std::function<void(PersistedSettings&)>& change) {
  std::lock_guard lock(mutex_);
  change(settings_);
  auto saved = save_settings_checked(settings_);
  if (!saved) {
    log::warn(kLogTarget, "settings save failed",
              {{"path", settings_file_path().string()}, {"error", saved.error()}});
  }
  return saved;
}

// The expired mute is cleared before the copy is taken, so the caller does not see it.
PersistedSettings get_settings(SettingsState& state) {
  return state.with_lock([](PersistedSettings& s) {
    clear_expired_mute(s);
    return s;
  });
}

StorageInfo storage_info_for(const PersistedSettings& settings) {
  StorageInfo info;
  fs::path default_dir = default_app_data_dir();
  fs::path active = current_cache_dir();
  info.default_directory = default_dir.string();
  info.active_directory = active.string();
  info.configured_directory = settings.app.cache_directory;
  auto designated = resolve_cache_dir_setting(settings.app.cache_directory);
  // Without a usable configured directory the default one is meant. A restart is needed when the
  // directory meant is not the one now in use, which includes going back to the default.
  info.restart_required = !same_directory(designated ? *designated : default_dir, active);
  return info;
}

std::string serialize_storage_info(const StorageInfo& info) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["defaultDirectory"] = info.default_directory;
  o["activeDirectory"] = info.active_directory;
  o["configuredDirectory"] = info.configured_directory ? nlohmann::ordered_json(*info.configured_directory) : nullptr;
  o["restartRequired"] = info.restart_required;
  // Paths may hold bytes that are not UTF-8; the replace handler substitutes them where dump()
  // would otherwise throw.
  return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quillmoth
