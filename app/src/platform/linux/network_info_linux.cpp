// Linux network information. The connection is read from the kernel's routing tables
// (a default route means internet, an interface that is up without one means local
// only) and the interface kind from sysfs; probes are HEAD requests of the HTTP client.
#include <algorithm>
#include <fstream>
#include <sstream>

#include "net/http_client.h"
#include "platform/network_info.h"

namespace quillmoth::platform {

namespace fs = std::filesystem;

std::vector<ProbeTarget> default_probe_targets() {
  return {{"ChatGPT", "https://chatgpt.com/"}, {"Google", "https://www.google.com/"}};
}

namespace {

std::string read_small_file(const fs::path& p) {
  std::ifstream in(p);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The interface of the best IPv4 or IPv6 default route; none without one.
std::optional<std::string> default_route_interface(const fs::path& root) {
  std::optional<std::string> best;
  unsigned long best_metric = ~0UL;
  std::ifstream v4(root / "proc/net/route");
  std::string line;
  std::getline(v4, line);  // header
  while (std::getline(v4, line)) {
    std::istringstream f(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    if (!(f >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    unsigned long fl = std::strtoul(flags.c_str(), nullptr, 16);
    if (dest != "00000000" || mask != "00000000" || !(fl & 0x1) || iface == "lo") continue;
    unsigned long m = std::strtoul(metric.c_str(), nullptr, 10);
    if (!best || m < best_metric) best = iface, best_metric = m;
  }
  if (best) return best;
  std::ifstream v6(root / "proc/net/ipv6_route");
  while (std::getline(v6, line)) {
    std::istringstream f(line);
    std::string dest, plen, src, splen, hop, metric, refcnt, use, flags, iface;
    if (!(f >> dest >> plen >> src >> splen >> hop >> metric >> refcnt >> use >> flags >> iface)) continue;
    unsigned long fl = std::strtoul(flags.c_str(), nullptr, 16);
    if (dest != std::string(32, '0') || plen != "00" || !(fl & 0x1) || iface == "lo") continue;
    // Unreachable-type defaults (flag 0x200) are not a way out.
    if (fl & 0x200) continue;
    return iface;
  }
  return std::nullopt;
}

std::string interface_kind(const fs::path& root, const std::string& iface) {
  fs::path dir = root / "sys/class/net" / iface;
  std::error_code ec;
  if (fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec)) return "wifi";
  std::string uevent = read_small_file(dir / "uevent");
  if (uevent.find("DEVTYPE=wwan") != std::string::npos || iface.starts_with("wwan")) return "cellular";
  if (uevent.find("DEVTYPE=wireguard") != std::string::npos || fs::exists(dir / "tun_flags", ec) ||
      iface.starts_with("tun") || iface.starts_with("tap") || iface.starts_with("wg"))
    return "vpn";
  if (read_small_file(dir / "type") == "1") return "ethernet";
  return "other";
}

// An interface other than loopback whose link is up; the first by name.
std::optional<std::string> any_interface_up(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root / "sys/class/net", ec)) {
    std::string name = e.path().filename().string();
    if (name != "lo" && read_small_file(e.path() / "operstate") == "up") names.push_back(name);
  }
  if (names.empty()) return std::nullopt;
  return *std::min_element(names.begin(), names.end());
}

class LinuxNetworkInfo final : public NetworkInfo {
 public:
  explicit LinuxNetworkInfo(fs::path root) : root_(std::move(root)) {}

  Result<ConnectionProfile> connection() override {
    if (auto iface = default_route_interface(root_)) return ConnectionProfile{interface_kind(root_, *iface), "internet"};
    if (auto iface = any_interface_up(root_)) return ConnectionProfile{interface_kind(root_, *iface), "local"};
    return ConnectionProfile{"none", "offline"};
  }

  ProbeOutcome probe_head(const ProbeTarget& target, std::chrono::milliseconds timeout) override {
    const auto start = std::chrono::steady_clock::now();
    // A fresh client for every probe: a kept-alive connection would make the second
    // probe of a site look faster than the network is. Connecting (name resolution
    // included) gets the whole time-out; sending and receiving together get one more, so
    // a silent site ends the probe in time.
    const std::chrono::milliseconds limit(std::clamp<std::int64_t>(timeout.count(), 1, 1'073'741'823));
    net::ClientOptions options;
    options.timeout = limit * 2;
    options.allow_plain_http = true;
    options.max_body = 0;
    auto client = net::HttpClient::create(std::move(options));
    if (!client) return {};
    net::Request request;
    request.method = "HEAD";
    request.url = target.url;
    request.connect_timeout = limit;
    request.headers.push_back({"User-Agent", "Quillmoth network check"});
    auto reply = (*client)->send(request);
    if (!reply || reply->body_failure) return {};
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return {true, std::max<std::uint64_t>(1, static_cast<std::uint64_t>(elapsed.count()))};
  }

 private:
  fs::path root_;
};

}  // namespace

std::shared_ptr<NetworkInfo> make_linux_network_info(fs::path root) {
  return std::make_shared<LinuxNetworkInfo>(std::move(root));
}

}  // namespace quillmoth::platform
