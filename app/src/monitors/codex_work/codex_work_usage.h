// The Codex desktop account's monthly work usage: the per-day figures of one month from
// the account's usage service, the last good answer kept per account and month under
// "work-usage" in the cache directory, and the fallback to it when the service fails.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/util/result.h"

namespace quillmoth {
class CommandRegistry;
}

namespace quillmoth::monitors {

inline constexpr std::string_view kInvalidUsageMonth = "无效的用量月份";

struct WorkDay {
  std::string date;
  double value = 0;
  bool operator==(const WorkDay&) const = default;
};

struct WorkUsage {
  std::string state;
  std::string message;
  std::optional<std::string> units;
  std::vector<WorkDay> days;
  std::optional<std::string> synced_at;
  bool operator==(const WorkUsage&) const = default;
};

// Compact JSON with the keys state, message, units, days, syncedAt (none written as null).
nlohmann::ordered_json work_usage_json(const WorkUsage& usage);
// A cache file's bytes: state, message and days required, units and syncedAt may be
// missing or null, other keys ignored, only white space after the document.
Result<WorkUsage> read_cached_work_usage(std::string_view bytes);

// The first day of the month "YYYY-MM" and the range end (its last day, or `today` when
// that is earlier), both "YYYY-MM-DD"; "无效的用量月份" for any other text.
struct WorkMonthRange {
  std::string first;
  std::string end;
};
Result<WorkMonthRange> codex_work_month_range(std::string_view month, std::string_view today);

// 64 lowercase hex digits of SHA-256("<account id>:<subject>"), the subject being the
// token's "sub" claim, or the whole token when it has none that can be read.
std::string work_usage_account_key(std::string_view account_id, std::string_view access_token);

// How the usage service is reached: HTTPS only, no redirects, 20 s in all.
struct WorkUsageHttp {
  std::string service_root = "https://chatgpt.com";
  // PEM certificates trusted besides the system's roots; tests only (see net::ClientOptions).
  std::string extra_trust_pem;
  std::chrono::milliseconds timeout{20'000};
};

// The service's answer for the range as JSON, or the user's failure message.
Result<nlohmann::json> fetch_codex_work_usage(const WorkUsageHttp& http, const std::string& access_token,
                                              const std::string& account_id, const std::string& first,
                                              const std::string& end);

// The answer's days within the range, summed over the work surfaces, ascending; the
// message of the first check that fails otherwise. `synced_at` is now.
Result<WorkUsage> parse_codex_work_usage_days(const nlohmann::json& answer, const std::string& first,
                                              const std::string& end, const std::string& synced_at);

// The stored document with the failure message: "cached" when it has a syncedAt, else
// "error".
WorkUsage cache_codex_work_usage_error(const WorkUsage& stored, std::string message);

// The one lock every call holds from the sign-in read to the save.
struct WorkUsageState {
  std::mutex lock;
};

struct WorkUsageContext {
  std::optional<std::filesystem::path> codex_home;
  std::filesystem::path cache_dir;
  // The application folder, whose "work-usage" stands in for the cache directory's once
  // the folder rule refuses that one (it went away and someone else made one at its
  // name); empty: the cache directory alone, held to the application folder's rule.
  std::filesystem::path fallback_dir;
  std::function<bool()> codex_switch_on;  // read under the settings lock
  WorkUsageState* state = nullptr;        // required
  WorkUsageHttp http;
  std::function<std::chrono::system_clock::time_point()> now;  // empty: the system clock
};

// The command body: the month's WorkUsage, or "无效的用量月份".
Result<WorkUsage> codex_work_usage_month(const WorkUsageContext& ctx, std::string_view month, bool refresh);

// Registers codex_work_usage_month over the application's settings, cache directory and
// WorkUsageState.
void register_codex_work_commands(CommandRegistry& registry);

}  // namespace quillmoth::monitors
