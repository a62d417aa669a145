/*
 * Answers a request for one month of Work usage, from the service or from a copy on disk. The
 * month is checked and cut off at today, the sign-in is read from the Codex home, and the account
 * and token decide the cache folder. A copy younger than a minute is returned as it is unless a
 * refresh is asked for; otherwise the service is called and its answer checked in full before it
 * replaces the copy. When the call or a check fails, the stored figures come back with the failure
 * message. Most outcomes the user can act on are states within WorkUsage, not errors.
 */
#include "monitors/codex_work/codex_work_usage.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "base/relink_place.h"
#include "base/util/log.h"
#include "base/util/regular_file_read.h"
#include "seams/app_folder.h"
#include "base/util/json_types.h"
#include "seams/app_handle.h"
#include "ipc/command_table.h"
#include "tasks/inbox_drain.h"
#include "monitors/codex/codex_monitor.h"
#include "net/http_client.h"
#include "platform/known_folders.h"
#include "base/timestamps.h"
#include "usage/usage_time.h"
#include "base/util/atomic_file.h"

namespace quillmoth::monitors {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kUsagePath = "/backend-api/wham/usage/daily-token-usage-breakdown";
constexpr std::size_t kMaxBody = 8 * 1024 * 1024;

// A result without units, days or sync time, for outcomes settled before any figures are read.
WorkUsage plain(std::string state, std::string message) { return WorkUsage{std::move(state), std::move(message), {}, {}, {}}; }

// Strict decoding: padding, foreign characters and impossible lengths give none, and the caller
// then falls back to the whole token.
std::optional<std::string> base64url_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // One character left over carries only 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) return std::nullopt;  // also "="
    // Bits shifted out at the top were already written; only the low bits are read again, so the
    // accumulator needs no clearing.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Unused trailing bits must be zero, so each byte string has a single accepted spelling. "QQ"
  // gives 65 with 4 zero bits left; "QR" leaves a 1 and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string hex(const unsigned char* d, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

// A line break would end the header and let the rest of the value be read as another one.
bool header_safe(std::string_view v) { return v.find_first_of("\r\n") == std::string_view::npos && v.find('\0') == std::string_view::npos; }

std::string now_text(const WorkUsageContext& ctx) {
  return format_rfc3339_ms(ctx.now ? ctx.now() : std::chrono::system_clock::now());
}

}  // namespace

nlohmann::ordered_json work_usage_json(const WorkUsage& u) {
  nlohmann::ordered_json days = nlohmann::ordered_json::array();
  for (const WorkDay& d : u.days) days.push_back({{"date", d.date}, {"value", d.value}});
  nlohmann::ordered_json j;
  j["state"] = u.state;
  j["message"] = u.message;
  j["units"] = u.units ? nlohmann::ordered_json(*u.units) : nlohmann::ordered_json(nullptr);
  j["days"] = std::move(days);
  j["syncedAt"] = u.synced_at ? nlohmann::ordered_json(*u.synced_at) : nlohmann::ordered_json(nullptr);
  return j;
}

Result<WorkUsage> read_cached_work_usage(std::string_view bytes) {
  // Parsing without exceptions yields a discarded value for broken text, which the next line turns
  // into a failure.
  SortedJson j = SortedJson::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("not a work usage document");
  WorkUsage u;
  // Missing and null are treated alike: an error for a required key, an unset value for an
  // optional one. Any other type fails either way.
  auto text = [&](const char* key, bool required, std::optional<std::string>& out) -> bool {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return !required;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::optional<std::string> state, message;
  if (!text("state", true, state) || !text("message", true, message) || !text("units", false, u.units) ||
      !text("syncedAt", false, u.synced_at)) {
    return fail("not a work usage document");
  }
  u.state = *state;
  u.message = *message;
  auto days = j.find("days");
  if (days == j.end() || !days->is_array()) return fail("not a work usage document");
  for (const SortedJson& d : *days) {
    if (!d.is_object() || !d.contains("date") || !d["date"].is_string() || !d.contains("value") ||
        !d["value"].is_number()) {
      return fail("not a work usage document");
    }
    u.days.push_back({d["date"].get<std::string>(), d["value"].get<double>()});
  }
  return u;
}

// Finds the last day as the day before the first of the next month, which takes care of leap
// years: for "2026-02" that is 2026-03-01 less one day, 2026-02-28. With today at 2026-02-10 the
// end becomes 2026-02-10.
Result<WorkMonthRange> codex_work_month_range(std::string_view month, std::string_view today) {
  auto digits = [](std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }); };
  // Checking for digits first means std::stoi below cannot throw, and the text is fit for the URL
  // and file name built from it later.
  if (month.size() != 7 || month[4] != '-' || !digits(month.substr(0, 4)) || !digits(month.substr(5, 2))) {
    return fail(std::string(kInvalidUsageMonth));
  }
  const int y = std::stoi(std::string(month.substr(0, 4)));
  const unsigned m = static_cast<unsigned>(std::stoi(std::string(month.substr(5, 2))));
  if (m < 1 || m > 12) return fail(std::string(kInvalidUsageMonth));
  // December has no month 13, so it steps to January of the next year.
  const std::int64_t next = m == 12 ? days_from_civil(y + 1, 1, 1) : days_from_civil(y, m + 1, 1);
  std::int64_t ly = 0;
  unsigned lm = 0, ld = 0;
  civil_from_days(next - 1, ly, lm, ld);
  WorkMonthRange r;
  r.first = std::string(month) + "-01";
  std::string last = fmt::format("{:04}-{:02}-{:02}", ly, lm, ld);
  // Dates with zero padding sort as text in calendar order. For a month yet to come the end falls
  // before the first day, which codex_work_usage_month uses to recognize it.
  r.end = std::string(today) < last ? std::string(today) : last;
  return r;
}

std::string work_usage_account_key(std::string_view account_id, std::string_view token) {
  std::string subject(token);
  if (const std::size_t dot = token.find('.'); dot != std::string_view::npos) {
    // The claims are the part between the first and second dots; without a second dot the rest of
    // the token is tried.
    std::string_view payload = token.substr(dot + 1);
    if (const std::size_t dot2 = payload.find('.'); dot2 != std::string_view::npos) payload = payload.substr(0, dot2);
    if (auto bytes = base64url_decode(payload)) {
      SortedJson j = SortedJson::parse(*bytes, nullptr, false);
      if (!j.is_discarded() && j.is_object() && j.contains("sub") && j["sub"].is_string()) {
        subject = j["sub"].get<std::string>();
      }
    }
  }
  const std::string input = std::string(account_id) + ":" + subject;
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), d);
  return hex(d, sizeof d);
}

// Each failure becomes a message for the user, which the caller stores next to the last good
// figures.
Result<SortedJson> fetch_codex_work_usage(const WorkUsageHttp& http, const std::string& token, const std::string& account,
                                          const std::string& first, const std::string& end) {
  const std::string kSendFailed = "Work 用量同步失败，请检查网络后重试";
  if (!header_safe(token) || !header_safe(account)) return fail(kSendFailed);
  net::ClientOptions options;
  options.timeout = http.timeout;
  options.max_body = kMaxBody;
  options.extra_trust_pem = http.extra_trust_pem;
  auto client = net::HttpClient::create(std::move(options));
  if (!client) return fail("无法初始化 Work 用量连接");
  net::Request request;
  request.url = http.service_root + std::string(kUsagePath) + "?start_date=" + first + "&end_date=" + end +
                "&group_by=day";
  request.headers = {{"Authorization", "Bearer " + token},
                     {"ChatGPT-Account-ID", account},
                     {"x-openai-codex-usage-categories", "1"}};
  // The token must not follow a redirect: the client follows none unless asked.
  auto reply = (*client)->send(request);
  if (!reply) return fail(kSendFailed);
  const long status = reply->status;
  // Comes before the status checks, so a reply whose body failed gets the general message even
  // with status 401. A body over the limit with status 200 is reported as unreadable.
  if (reply->body_failure) {
    if (reply->body_failure->kind == net::FailureKind::too_large && status == 200)
      return fail("Work 用量响应无法解析");
    return fail(kSendFailed);
  }
  if (status == 401) return fail("Codex 登录已过期，请在 Codex 中重新登录后重试");
  if (status == 403) return fail("当前账号无权读取 Work 用量");
  if (status == 429) return fail("Work 用量请求过于频繁，请稍后重试");
  if (status != 200) return fail(fmt::format("Work 用量服务返回 HTTP {}，请稍后重试", status));
  SortedJson j = SortedJson::parse(reply->body, nullptr, false);
  if (j.is_discarded()) return fail("Work 用量响应无法解析");
  return j;
}

// One bad entry rejects the whole answer, so a partial month never replaces a good copy.
Result<WorkUsage> parse_codex_work_usage_days(const SortedJson& answer, const std::string& first, const std::string& end,
                                              const std::string& synced_at) {
  if (!answer.is_object() || !answer.contains("units") || !answer["units"].is_string()) {
    return fail("Work 接口未返回用量单位");
  }
  const std::string units = answer["units"].get<std::string>();
  // The figures are shown in the unit given, so an unknown unit or a grouping other than by day is
  // refused.
  if ((units != "percent" && units != "credits") || !answer.contains("group_by") ||
      answer["group_by"] != SortedJson("day")) {
    return fail("Work 接口返回了暂不支持的单位或日期粒度");
  }
  if (!answer.contains("data") || !answer["data"].is_array()) return fail("Work 接口缺少每日用量");
  WorkUsage u{"ready", "官方额度用量 · 未提供 Token", units, {}, synced_at};
  std::set<std::string> seen;
  for (const SortedJson& e : answer["data"]) {
    if (!e.is_object() || !e.contains("date") || !e["date"].is_string()) return fail("Work 日期缺失");
    const std::string date = e["date"].get<std::string>();
    if (!is_calendar_date(date)) return fail("Work 日期无效");
    // The text comparison is sound because the date was validated just before. The insert fails
    // for a date seen earlier, which would otherwise give two entries for one day.
    if (date < first || date > end || !seen.insert(date).second) return fail("Work 日期范围或唯一性无效");
    if (!e.contains("product_surface_usage_values") || !e["product_surface_usage_values"].is_object()) {
      return fail("Work 接口未区分用量来源");
    }
    const SortedJson& v = e["product_surface_usage_values"];
    double sum = 0;
    bool any = false;
    // Only these surfaces count; others in the object are ignored. With work_web 1.5 and
    // work_desktop 2 the day is 3.5, and a missing work_mobile is skipped.
    for (const char* key : {"work_web", "work_desktop", "work_mobile"}) {
      if (!v.contains(key)) continue;
      const SortedJson& x = v[key];
      if (!x.is_number() || !std::isfinite(x.get<double>()) || x.get<double>() < 0) return fail("Work 用量数值无效");
      sum += x.get<double>();
      any = true;
    }
    // Tells a day without any Work figure from one whose Work figures are 0, which is valid.
    if (!any) return fail("Work 接口未提供 Work 来源的用量");
    u.days.push_back({date, sum});
  }
  // The order of the service's entries is not relied on.
  std::sort(u.days.begin(), u.days.end(), [](const WorkDay& a, const WorkDay& b) { return a.date < b.date; });
  return u;
}

WorkUsage cache_codex_work_usage_error(const WorkUsage& stored, std::string message) {
  // Units, days and sync time are kept, so old figures remain visible beside the failure message.
  WorkUsage u = stored;
  u.state = stored.synced_at ? "cached" : "error";
  u.message = std::move(message);
  return u;
}

// Runs its checks from cheap to costly: month, switch, sign-in, stored copy, network. Only an
// invalid month gives an error; every later outcome is a WorkUsage whose state tells what
// happened.
Result<WorkUsage> codex_work_usage_month(const WorkUsageContext& ctx, std::string_view month, bool refresh) {
  const auto now = ctx.now ? ctx.now() : std::chrono::system_clock::now();
  const std::int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // If the local date cannot be found, this late date leaves the range end at the month's last
  // day.
  const std::string today = local_date_of(now_s).value_or("9999-12-31");
  auto range = codex_work_month_range(month, today);
  if (!range) return std::unexpected(range.error());
  // With today at 2026-04-20, month 2026-05 gives the end 2026-04-20 before the first day
  // 2026-05-01, so there is nothing to ask for.
  if (range->end < range->first) return plain("ready", "所选月份尚未开始");
  // A missing switch counts as off, and neither the sign-in file nor the network is touched then.
  if (!ctx.codex_switch_on || !ctx.codex_switch_on()) return plain("disabled", "Codex 采集已关闭");
  // Held across the request as well: a second call waits, then finds the copy the first one saved
  // and can return it without another request.
  std::lock_guard lock(ctx.state->lock);
  // Stays null when there is no home or no readable file. Null and broken JSON are both no object,
  // so either ends as auth-required below.
  SortedJson auth;
  if (ctx.codex_home) {
    if (auto bytes = read_regular_file(*ctx.codex_home / "auth.json")) auth = SortedJson::parse(*bytes, nullptr, false);
  }
  const SortedJson* tokens = auth.is_object() && auth.contains("tokens") && auth["tokens"].is_object() ? &auth["tokens"] : nullptr;
  auto member = [&](const char* key) -> std::string {
    if (!tokens || !tokens->contains(key) || !(*tokens)[key].is_string()) return {};
    return (*tokens)[key].get<std::string>();
  };
  const std::string token = member("access_token"), account = member("account_id");
  if (token.empty() || account.empty()) return plain("auth-required", "请先在 Codex 中使用 ChatGPT 账号登录");
  // The offline copy is read and written only in a folder the cache-directory rule trusts:
  // one that went away and was made again by someone else would have their numbers shown
  // as the user's, and get the user's. The application folder stands in, as at a start.
  auto place = relink_place(ctx.cache_dir, ctx.fallback_dir.empty() ? ctx.cache_dir : ctx.fallback_dir, {});
  std::optional<fs::path> file;
  if (place) {
    file = place->folder / "work-usage" / work_usage_account_key(account, token) / (std::string(month) + ".json");
  } else {
    log::warn("monitors::codex_work", "no folder for the offline work usage", {{"error", place.error()}});
  }
  // Stays empty when the copy is missing or invalid; with no sync time a failure then yields
  // "error" instead of "cached".
  WorkUsage stored;
  if (file) {
    if (auto bytes = read_whole_file(*file)) {
      if (auto doc = read_cached_work_usage(*bytes)) stored = std::move(*doc);
    }
  }
  if (!refresh && stored.synced_at) {
    if (auto synced = rfc3339_unix_ms(*stored.synced_at)) {
      const std::int64_t age = (std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() - *synced) / 1000;
      // A copy synced at 10:00:00 is used up to 10:00:59.999 and fetched anew from 10:01:00. A
      // negative age means the stamp lies in the future, as after the clock was set back, and does
      // not count as fresh.
      if (age >= 0 && age < 60) return stored;
    }
  }
  auto answer = fetch_codex_work_usage(ctx.http, token, account, range->first, range->end);
  // The failure result is returned but not written, so the file keeps the last good answer.
  if (!answer) return cache_codex_work_usage_error(stored, answer.error().text());
  // The clock is read again here, so the sync time is when the answer had arrived, not when the
  // call began.
  auto fresh = parse_codex_work_usage_days(*answer, range->first, range->end, now_text(ctx));
  if (!fresh) return cache_codex_work_usage_error(stored, fresh.error().text());
  AtomicWriteOptions options;
  options.temp_name = std::string(month) + ".tmp";
  // No usable folder counts as a failed save. The new figures are still returned as ready, with
  // only the message changed.
  if (!file || !write_file_atomically(*file, work_usage_json(*fresh).dump(), options)) {
    fresh->message = "已同步，但无法保存离线缓存";
  }
  return *fresh;
}

void register_codex_work_commands(CommandRegistry& r) {
  r.add("codex_work_usage_month", [](AppHandle& app, std::shared_ptr<WorkUsageState> state, const std::string& month,
                                     bool refresh) -> Result<SortedJson> {
    WorkUsageContext ctx;
    ctx.codex_home = codex_home_dir(app.services().folders);
    ctx.cache_dir = app.services().cache_dir.get();
    ctx.fallback_dir = default_app_data_dir(app.services().folders);
    auto settings = app.settings();
    // Evaluated when the command body asks, not when the context is built; absent settings count
    // as switched off.
    ctx.codex_switch_on = [settings] { return settings && adapter_enabled(*settings, TaskSource::codex); };
    ctx.state = state.get();
    auto usage = codex_work_usage_month(ctx, month, refresh);
    if (!usage) return fail(usage.error());
    // Goes through text because the ordered document and the command's result are different JSON
    // types.
    return SortedJson::parse(work_usage_json(*usage).dump());
  }, args::App{}, args::State<WorkUsageState>{"state", &SharedStates::work_usage}, args::Required<std::string>{"month"},
     args::Required<bool>{"refresh"});
}

}  // namespace quillmoth::monitors
