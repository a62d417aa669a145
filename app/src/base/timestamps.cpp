#include "base/timestamps.h"

#include <date/date.h>
#include <date/tz.h>
#include <stdlib.h>

#include <atomic>
#include <optional>

#include "base/util/utf8.h"

namespace quillmoth {
namespace {

using namespace std::chrono;

std::atomic<const date::time_zone*> g_zone_override{nullptr};

struct Fields {
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  unsigned micros = 0;  // the fraction, cut to microseconds
};

// Reads exactly `n` ASCII digits at `pos`.
std::optional<unsigned> digits(std::string_view s, std::size_t& pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  pos += n;
  return v;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// "YYYY-MM-DD<sep>HH:MM:SS[.digits]" where <sep> is one of `seps`; leaves `pos` after it.
std::optional<Fields> read_date_time(std::string_view s, std::size_t& pos, std::string_view seps) {
  Fields f;
  auto y = digits(s, pos, 4);
  if (!y || !expect(s, pos, '-')) return std::nullopt;
  auto mo = digits(s, pos, 2);
  if (!mo || !expect(s, pos, '-')) return std::nullopt;
  auto d = digits(s, pos, 2);
  if (!d || pos >= s.size() || seps.find(s[pos]) == std::string_view::npos) return std::nullopt;
  ++pos;
  auto h = digits(s, pos, 2);
  if (!h || !expect(s, pos, ':')) return std::nullopt;
  auto mi = digits(s, pos, 2);
  if (!mi || !expect(s, pos, ':')) return std::nullopt;
  auto se = digits(s, pos, 2);
  if (!se) return std::nullopt;
  f.year = static_cast<int>(*y);
  f.month = *mo, f.day = *d, f.hour = *h, f.minute = *mi, f.second = *se;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
    std::string_view frac = s.substr(start, pos - start);
    unsigned us = 0;
    for (std::size_t i = 0; i < 6; ++i) us = us * 10 + (i < frac.size() ? unsigned(frac[i] - '0') : 0);
    f.micros = us;
  }
  const date::year_month_day ymd{date::year{f.year}, date::month{f.month}, date::day{f.day}};
  if (!ymd.ok() || f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  return f;
}

std::chrono::seconds clock_seconds(const Fields& f) {
  const date::sys_days days{date::year{f.year} / date::month{f.month} / date::day{f.day}};
  return days.time_since_epoch() + hours{f.hour} + minutes{f.minute} + seconds{f.second};
}

}  // namespace

std::optional<sys_time<microseconds>> parse_rfc3339_instant(std::string_view s) {
  std::size_t pos = 0;
  auto f = read_date_time(s, pos, "Tt ");
  if (!f || pos >= s.size()) return std::nullopt;
  seconds offset{0};
  const char c = s[pos++];
  if (c == 'Z' || c == 'z') {
  } else if (c == '+' || c == '-') {
    auto oh = digits(s, pos, 2);
    if (!oh || !expect(s, pos, ':')) return std::nullopt;
    auto om = digits(s, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = hours{*oh} + minutes{*om};
    if (c == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  return sys_time<microseconds>{clock_seconds(*f) - offset + microseconds{f->micros}};
}

namespace {

// A plain local date and time in the given zone.
std::optional<sys_time<microseconds>> read_local(std::string_view s, const date::time_zone& zone) {
  std::size_t pos = 0;
  auto f = read_date_time(s, pos, "T ");
  if (!f || pos != s.size()) return std::nullopt;
  const date::local_seconds local{clock_seconds(*f)};
  date::local_info info;
  try {
    info = zone.get_info(local);
  } catch (...) {
    return std::nullopt;
  }
  if (info.result == date::local_info::nonexistent) return std::nullopt;
  // For a repeated hour `first` is the earlier instant; for a unique time it is the only one.
  const auto instant = date::sys_seconds{local.time_since_epoch() - info.first.offset};
  return sys_time<microseconds>{instant + microseconds{f->micros}};
}

// Finds a zone and reads its rules now. The library reads a zone's file the first time
// a time is converted with it; left to then, that read may come on any thread, with the
// process out of descriptors or already tearing its statics down at exit, and throw
// "Unable to open …" from deep inside a conversion.
const date::time_zone* load_zone(std::string_view name) {
  const date::time_zone* zone = date::locate_zone(name);
  (void)zone->get_info(system_clock::now());
  return zone;
}

const date::time_zone* safe_locate(std::string_view name) {
  try {
    return load_zone(name);
  } catch (...) {
    return nullptr;
  }
}

const date::time_zone& system_zone() {
  static const date::time_zone* zone = [] {
    if (const char* tz = ::getenv("TZ"); tz && *tz) {
      std::string_view name = tz;
      if (name.front() == ':') name.remove_prefix(1);
      if (auto* z = safe_locate(name)) return z;
    }
    try {
      const date::time_zone* current = date::current_zone();
      (void)current->get_info(system_clock::now());
      return current;
    } catch (...) {
    }
    const date::time_zone* utc = safe_locate("UTC");
    if (!utc) utc = safe_locate("Etc/UTC");
    return utc;
  }();
  return *zone;
}

}  // namespace

std::string format_rfc3339_ms(sys_time<milliseconds> instant) {
  return date::format("%Y-%m-%dT%H:%M:%SZ", instant);
}

std::string format_rfc3339_ms(system_clock::time_point instant) {
  return format_rfc3339_ms(date::floor<milliseconds>(instant));
}

std::string now_rfc3339_ms() { return format_rfc3339_ms(system_clock::now()); }

std::string compact_utc_stamp(system_clock::time_point instant) {
  return date::format("%Y%m%d-%H%M%S", date::floor<std::chrono::seconds>(instant));
}

const date::time_zone& local_time_zone() {
  if (const auto* z = g_zone_override.load()) return *z;
  return system_zone();
}

namespace {
// The machine's zone is chosen and read as the program starts, on its main thread, and
// never again.
[[maybe_unused]] const date::time_zone& g_zone_at_start = system_zone();
}  // namespace

Status set_local_time_zone(std::string_view iana_name) {
  if (iana_name.empty()) {
    g_zone_override.store(nullptr);
    return {};
  }
  try {
    g_zone_override.store(load_zone(iana_name));
    return {};
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

std::string normalize_timestamp(std::string_view text, const date::time_zone& zone) {
  const std::string_view trimmed = utf8::trim_white_space(text);
  if (trimmed.empty()) return now_rfc3339_ms();
  // Digits past the milliseconds are cut, not rounded.
  if (auto t = parse_rfc3339_instant(trimmed)) return format_rfc3339_ms(date::floor<milliseconds>(*t));
  if (auto t = read_local(trimmed, zone)) return format_rfc3339_ms(date::floor<milliseconds>(*t));
  return std::string(trimmed);
}

std::string normalize_timestamp(std::string_view text) {
  return normalize_timestamp(text, local_time_zone());
}

}  // namespace quillmoth
