// The panel's two widgets: today's token use summed from the store, and the network
// state with two probes of outside sites run side by side.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/util/json_types.h"
#include "platform/network_info.h"
#include "usage/usage_calendar.h"
#include "base/util/result.h"

namespace quillmoth {
class CollectorState;
}

namespace quillmoth::widgets {

struct WidgetTodayUsage {
  std::string date;  // "%Y-%m-%d", local
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t total_tokens = 0;
  bool operator==(const WidgetTodayUsage&) const = default;
};

struct ServiceProbe {
  std::string service;
  platform::ProbeOutcome outcome;
};

struct WidgetNetworkStatus {
  platform::ConnectionProfile connection;
  std::vector<ServiceProbe> probes;  // in target order
  std::string checked_at;            // local RFC 3339 with offset
};

inline constexpr std::chrono::milliseconds kProbeTimeout{2500};

// Today's use from the store (the records dated `today`, under the store lock). Without a
// store: "用量采集尚未就绪"; a query error's text is passed on.
Result<WidgetTodayUsage> read_today_usage(CollectorState* store, const std::string& today);
// Today's local date, "%Y-%m-%d".
std::string local_today();

// The connection, then (unless offline) one HEAD probe per target, all at once, each
// bounded by `timeout`. Offline sends nothing. A failure to ask the system is the error.
Result<WidgetNetworkStatus> read_network_status(platform::NetworkInfo& net,
                                                const std::vector<platform::ProbeTarget>& targets,
                                                std::chrono::milliseconds timeout = kProbeTimeout);

// A local time as RFC 3339 with the local offset ("+08:00") and 0, 3, 6 or 9 fraction
// digits, as few as show the value.
std::string local_rfc3339(std::chrono::system_clock::time_point t);

// {"date","inputTokens","outputTokens","totalTokens"}
OrderedJson today_usage_json(const WidgetTodayUsage& u);
// {"connectionType","status","foreignReachable","reachableService","latencyMs","probes",
//  "checkedAt"}; probes are {"service","reachable","latencyMs"}.
OrderedJson network_status_json(const WidgetNetworkStatus& s);

}  // namespace quillmoth::widgets
