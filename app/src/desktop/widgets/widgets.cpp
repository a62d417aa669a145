/*
 * Gathers the figures behind the panel's widgets and turns them into JSON. Token use is one query
 * under the store's lock for the day the caller names. The network reading asks for the connection
 * first, starts one thread per target unless offline, joins them and only then stamps the time.
 * The JSON builders work on the finished structs alone and do no I/O.
 */
#include "desktop/widgets/widgets.h"

#include <thread>

#include <date/tz.h>
#include <fmt/format.h>

#include "tasks/collector_state.h"
#include "base/timestamps.h"

namespace quillmoth::widgets {

Result<WidgetTodayUsage> read_today_usage(CollectorState* store, const std::string& today) {
  if (!store) return fail("用量采集尚未就绪");
  auto totals = store->with_reader([&](TaskStore& s) { return usage_day_totals(s, today); });
  if (!totals) return fail(totals.error());
  return WidgetTodayUsage{today, totals->input_tokens, totals->output_tokens, totals->total_tokens};
}

std::string local_today() {
  auto zoned = date::make_zoned(&local_time_zone(), std::chrono::system_clock::now());
  // Floored in local time, so the date turns at local midnight rather than at midnight UTC.
  return date::format("%F", date::floor<date::days>(zoned.get_local_time()));
}

std::string local_rfc3339(std::chrono::system_clock::time_point t) {
  auto ns = date::floor<std::chrono::nanoseconds>(t);
  auto zoned = date::make_zoned(&local_time_zone(), ns);
  auto local = zoned.get_local_time();
  auto secs = date::floor<std::chrono::seconds>(local);
  // Flooring, unlike truncation, keeps this at or above zero for times before 1970 too.
  auto frac = (local - secs).count();  // 0 .. 999'999'999
  std::string digits;
  if (frac != 0) {
    digits = fmt::format("{:09d}", frac);
    // Cuts the nine digits to the shortest group that loses nothing: 1.5 ms is 001500000, whole in
    // microseconds but not in milliseconds, so it becomes 001500.
    if (frac % 1'000'000 == 0) digits.resize(3);
    else if (frac % 1'000 == 0) digits.resize(6);
    digits.insert(digits.begin(), '.');
  }
  auto offset = zoned.get_info().offset;
  auto minutes = date::floor<std::chrono::minutes>(offset).count();
  char sign = minutes < 0 ? '-' : '+';
  // The sign is noted first so that division and remainder work on a positive number: -210 becomes
  // 210, then 3 and 30, printed as -03:30.
  if (minutes < 0) minutes = -minutes;
  return date::format("%FT%T", secs) + digits + fmt::format("{}{:02d}:{:02d}", sign, minutes / 60, minutes % 60);
}

Result<WidgetNetworkStatus> read_network_status(platform::NetworkInfo& net,
                                                const std::vector<platform::ProbeTarget>& targets,
                                                std::chrono::milliseconds timeout) {
  auto profile = net.connection();
  if (!profile) return fail(profile.error());
  WidgetNetworkStatus s;
  s.connection = *profile;
  // Sized before the threads start, because each writes to its own element and the vector must not
  // reallocate meanwhile. They share `net`, so probe_head has to allow concurrent calls.
  s.probes.resize(targets.size());
  // Filled in even when offline, so the answer still lists the targets, with their outcomes left
  // at the default.
  for (size_t i = 0; i < targets.size(); ++i) s.probes[i].service = targets[i].service;
  if (s.connection.status != "offline") {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < targets.size(); ++i)
      threads.emplace_back([&, i] { s.probes[i].outcome = net.probe_head(targets[i], timeout); });
    for (auto& t : threads) t.join();
  }
  s.checked_at = local_rfc3339(std::chrono::system_clock::now());
  return s;
}

OrderedJson today_usage_json(const WidgetTodayUsage& u) {
  OrderedJson j = OrderedJson::object();
  j["date"] = u.date;
  j["inputTokens"] = u.input_tokens;
  j["outputTokens"] = u.output_tokens;
  j["totalTokens"] = u.total_tokens;
  return j;
}

OrderedJson network_status_json(const WidgetNetworkStatus& s) {
  auto latency = [](const platform::ProbeOutcome& o) {
    return o.reachable && o.latency_ms ? OrderedJson(*o.latency_ms) : OrderedJson(nullptr);
  };
  const ServiceProbe* first = nullptr;
  OrderedJson probes = OrderedJson::array();
  for (const auto& p : s.probes) {
    // Target order decides, not speed: B at 42 ms listed before C at 7 ms is the one reported.
    if (!first && p.outcome.reachable) first = &p;
    OrderedJson j = OrderedJson::object();
    j["service"] = p.service;
    j["reachable"] = p.outcome.reachable;
    j["latencyMs"] = latency(p.outcome);
    probes.push_back(std::move(j));
  }
  OrderedJson j = OrderedJson::object();
  j["connectionType"] = s.connection.type;
  j["status"] = s.connection.status;
  j["foreignReachable"] = first != nullptr;
  j["reachableService"] = first ? OrderedJson(first->service) : OrderedJson(nullptr);
  j["latencyMs"] = first ? latency(first->outcome) : OrderedJson(nullptr);
  j["probes"] = std::move(probes);
  j["checkedAt"] = s.checked_at;
  return j;
}

}  // namespace quillmoth::widgets
