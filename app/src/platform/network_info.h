// The network-information port: what kind of link the machine uses now, whether it
// reaches the internet, and one HEAD probe of an outside web site.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/util/result.h"

namespace quillmoth::platform {

// The link in use: `type` is "wifi", "cellular", "ethernet", "vpn", "other" or "none"
// (no usable connection); `status` is "internet", "local" or "offline".
struct ConnectionProfile {
  std::string type = "none";
  std::string status = "offline";
  bool operator==(const ConnectionProfile&) const = default;
};

// One site to probe: the service name shown and the full address of the HEAD request.
struct ProbeTarget {
  std::string service;
  std::string url;
};

struct ProbeOutcome {
  bool reachable = false;
  std::optional<std::uint64_t> latency_ms;  // at least 1 when reachable
  bool operator==(const ProbeOutcome&) const = default;
};

class NetworkInfo {
 public:
  virtual ~NetworkInfo() = default;
  // The current connection; an error when the system cannot be asked.
  virtual Result<ConnectionProfile> connection() = 0;
  // One HEAD request without a body. Reachable when any HTTP response arrived, whatever
  // its status; the time-out bounds connecting and each later wait. Safe from any thread.
  virtual ProbeOutcome probe_head(const ProbeTarget& target, std::chrono::milliseconds timeout) = 0;
};

// The two public sites the network widget probes, in this order: "ChatGPT" and "Google",
// HTTPS on port 443, path "/".
std::vector<ProbeTarget> default_probe_targets();

// The Linux network information: the default route and interface kinds from /proc and
// /sys below `root` (tests pass a fixture folder), probes with libcurl.
std::shared_ptr<NetworkInfo> make_linux_network_info(std::filesystem::path root = "/");

}  // namespace quillmoth::platform
