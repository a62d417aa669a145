/*
 * Checks the widget readings at two levels. Token sums run against a real store filled with
 * hand-made records, and most network cases use a fake whose connection and outcomes are set in
 * advance. The last two network tests use the Linux implementation instead: one sends real HTTP
 * requests to small loopback servers, the other reads a made-up proc and sys tree. Expected JSON
 * is often compared as text, so key order counts as well as values.
 */
#include "desktop/widgets/widgets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/util/json_types.h"
#include "tasks/collector_state.h"
#include "fake/network_info_fake.h"
#include "usage_test_fixture.h"
#include "test_env.h"
#include "base/timestamps.h"

namespace quillmoth::widgets {
namespace {

using platform::ProbeOutcome;
using platform::ProbeTarget;

// Builds one usage row. local_date is set directly, so the day a row belongs to does not hang on
// converting its timestamp to the local zone.
UsageRecord record(const std::string& id, const std::string& date, std::int64_t in, std::int64_t out,
                   std::int64_t total, const std::string& model = "gpt-5") {
  UsageRecord r = usage_test::rollout(id, "s-" + id, date + "T05:06:07.089Z", in, total);
  r.local_date = date;
  r.output_tokens = out;
  r.model = model;
  return r;
}

TEST(TodayUsage, SumsOnlyTodaysRowsOverSourcesAndModels) {
  CollectorState state(usage_test::open_store());
  state.with_store([](TaskStore& s) {
    // Rows a and b share the day but not the model: 100 + 5 = 105 in, 10 + 1 = 11 out, 110 + 6 =
    // 116 in total. The others are near misses: the day before, the first of the month, and the
    // same day number a month earlier.
    for (const auto& r : {record("a", "2025-03-04", 100, 10, 110), record("b", "2025-03-04", 5, 1, 6, "o3"),
                          record("c", "2025-03-03", 1000, 1000, 2000), record("d", "2025-03-01", 7, 7, 14),
                          record("e", "2025-02-04", 9, 9, 18)}) {
      auto ok = insert_usage_record(s, r);
      ASSERT_TRUE(ok) << ok.error();
    }
  });
  auto today = read_today_usage(&state, "2025-03-04");
  ASSERT_TRUE(today) << today.error();
  EXPECT_EQ(*today, (WidgetTodayUsage{"2025-03-04", 105, 11, 116}));
  EXPECT_EQ(today_usage_json(*today).dump(),
            R"({"date":"2025-03-04","inputTokens":105,"outputTokens":11,"totalTokens":116})");

  // The first of a month counts only its own day.
  auto first = read_today_usage(&state, "2025-03-01");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (WidgetTodayUsage{"2025-03-01", 7, 7, 14}));
  // A day without rows is a success with zero sums, not an error.
  auto empty = read_today_usage(&state, "2025-03-05");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (WidgetTodayUsage{"2025-03-05", 0, 0, 0}));
}

TEST(TodayUsage, WithoutStoreIsNotReady) {
  auto r = read_today_usage(nullptr, "2025-03-04");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "用量采集尚未就绪");
}

TEST(NetworkStatus, OfflineSendsNoProbe) {
  platform::FakeNetworkInfo net;
  // The connection query itself succeeds here; "offline" is a status, not a failure. The targets
  // must still appear in the JSON, as unreachable with a null latency.
  net.profile = platform::ConnectionProfile{"none", "offline"};
  auto s = read_network_status(net, platform::default_probe_targets());
  ASSERT_TRUE(s);
  EXPECT_TRUE(net.probed().empty());
  OrderedJson j = network_status_json(*s);
  EXPECT_EQ(j["connectionType"], "none");
  EXPECT_EQ(j["foreignReachable"], false);
  EXPECT_TRUE(j["reachableService"].is_null());
  EXPECT_EQ(j["probes"].dump(),
            R"([{"service":"ChatGPT","reachable":false,"latencyMs":null},)"
            R"({"service":"Google","reachable":false,"latencyMs":null}])");
}

TEST(NetworkStatus, FirstReachableProbeInTargetOrderIsReported) {
  platform::FakeNetworkInfo net;
  net.profile = platform::ConnectionProfile{"wifi", "local"};
  // A gets no outcome and so counts as unreachable. C is faster than B, but B comes earlier in the
  // target list, so B and its 42 ms are expected.
  net.outcomes["https://b/"] = ProbeOutcome{true, 42};
  net.outcomes["https://c/"] = ProbeOutcome{true, 7};
  auto s = read_network_status(net, {{"A", "https://a/"}, {"B", "https://b/"}, {"C", "https://c/"}});
  ASSERT_TRUE(s);
  OrderedJson j = network_status_json(*s);
  std::vector<std::string> keys;
  // Collected in iteration order, which for OrderedJson is the order of insertion, so moving an
  // assignment in network_status_json breaks this test.
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"connectionType", "status", "foreignReachable", "reachableService",
                                            "latencyMs", "probes", "checkedAt"}));
  EXPECT_EQ(j["status"], "local");
  EXPECT_EQ(j["reachableService"], "B");
  EXPECT_EQ(j["latencyMs"], 42);
}

TEST(NetworkStatus, CheckedAtCarriesLocalOffsetAndShortestFraction) {
  // local_rfc3339 takes no zone argument and uses the shared one, so the test has to set it. 01:00
  // UTC then reads 09:00 at +08:00.
  ASSERT_TRUE(set_local_time_zone("Asia/Shanghai"));
  using namespace std::chrono;
  sys_time<nanoseconds> base = sys_days{std::chrono::year{2025} / 3 / 4} + hours{1};
  EXPECT_EQ(local_rfc3339(time_point_cast<system_clock::duration>(base)), "2025-03-04T09:00:00+08:00");
  EXPECT_EQ(local_rfc3339(time_point_cast<system_clock::duration>(base + milliseconds(120))),
            "2025-03-04T09:00:00.120+08:00");
  EXPECT_EQ(local_rfc3339(time_point_cast<system_clock::duration>(base + microseconds(1500))),
            "2025-03-04T09:00:00.001500+08:00");
  // Needs a system_clock that counts nanoseconds, as on Linux with libstdc++; a coarser one would
  // drop the 5 ns in the cast and print no fraction.
  EXPECT_EQ(local_rfc3339(time_point_cast<system_clock::duration>(base + nanoseconds(5))),
            "2025-03-04T09:00:00.000000005+08:00");
  ASSERT_TRUE(set_local_time_zone(""));
}

// A server on 127.0.0.1 that answers every request with 204, or never answers at all.
class ProbeServer {
 public:
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back; two
  // servers can therefore run side by side. The thread starts last, once the socket is listening
  // and the members it uses are constructed.
  explicit ProbeServer(bool silent) : silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ProbeServer() {
    // Ends the loop if the thread is between two accepts; if it is blocked in accept, the shutdown
    // makes that call fail on Linux, and serve returns.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    // Only after the join, since the server thread appends to this list until it ends.
    for (int c : clients_) ::close(c);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string request() const { return request_; }

 private:
  // Handles one connection at a time and leaves each one open until the destructor, so a client
  // never takes a close for an answer.
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      clients_.push_back(c);
      // The connection is accepted but never read or answered, so the client connects without
      // trouble and then waits until its own time-out.
      if (silent_) continue;
      char buf[2048];
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n > 0) request_.assign(buf, static_cast<size_t>(n));
      // Sent with sizeof - 1 to leave out the terminating NUL. MSG_NOSIGNAL turns a client that
      // has already gone into an error return instead of a SIGPIPE that would end the test
      // program.
      const char reply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
    }
  }
  bool silent_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<int> clients_;
  std::string request_;
};

TEST(NetworkStatus, RealProbesRunTogetherAndASilentSiteTimesOut) {
  ProbeServer silent(true), answering(false);
  // The real libcurl probes behind a connection that is online.
  auto net = platform::make_linux_network_info();
  // Fixes only the connection and passes probes on to the real object. Without it, a test machine
  // with no network would report "offline" and no probe would be sent.
  struct Online final : platform::NetworkInfo {
    platform::NetworkInfo& real;
    explicit Online(platform::NetworkInfo& r) : real(r) {}
    Result<platform::ConnectionProfile> connection() override { return platform::ConnectionProfile{"ethernet", "internet"}; }
    ProbeOutcome probe_head(const ProbeTarget& t, std::chrono::milliseconds to) override { return real.probe_head(t, to); }
  } online(*net);

  auto start = std::chrono::steady_clock::now();
  auto s = read_network_status(online, {{"ChatGPT", silent.url()}, {"Google", answering.url()}},
                               std::chrono::milliseconds(1000));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(s);
  OrderedJson j = network_status_json(*s);
  EXPECT_EQ(j["probes"][0]["reachable"], false);
  EXPECT_TRUE(j["probes"][0]["latencyMs"].is_null());
  EXPECT_EQ(j["probes"][1]["reachable"], true);
  // Even a loopback answer that takes under a millisecond must be reported as at least 1.
  EXPECT_GE(j["probes"][1]["latencyMs"].get<std::uint64_t>(), 1u);
  // The silent site is first in the list, but an unreachable target is passed over.
  EXPECT_EQ(j["reachableService"], "Google");
  EXPECT_EQ(j["latencyMs"], j["probes"][1]["latencyMs"]);
  // Parallel: the answer waits for the silent site's time-out (twice the limit: the
  // connection, then the answer) once. The limit leaves the answering site a loaded
  // machine's delays.
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  EXPECT_NE(answering.request().find("HEAD / HTTP/1.1"), std::string::npos);
  EXPECT_NE(answering.request().find("User-Agent: Quillmoth network check"), std::string::npos);
}

// Points the Linux reader at a folder tree of its own instead of the machine's real one, so the
// connection type and status follow from the files written here.
TEST(NetworkStatus, LinuxConnectionFromRoutesAndInterfaces) {
  struct Case {
    const char* name;
    const char* route;       // body of proc/net/route after its header
    const char* iface;       // interface folder to create
    const char* marker;      // file inside it ("" for none)
    const char* type;        // contents of its "type" file
    const char* operstate;
    platform::ConnectionProfile want;
  };
  // The route rows decide the status: a row with zero destination and mask, the default route,
  // gives "internet", a row for a subnet alone gives "local", and no row gives "offline". The vpn
  // case also shows that an operstate of "unknown" does not count as down.
  const Case cases[] = {
      {"wifi", "wlan0\t00000000\t0100A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n", "wlan0", "wireless", "1", "up",
       {"wifi", "internet"}},
      {"ethernet", "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", "eth0", "", "1", "up",
       {"ethernet", "internet"}},
      {"vpn", "wg0\t00000000\t00000000\t0001\t0\t0\t50\t00000000\t0\t0\t0\n", "wg0", "", "65534", "unknown",
       {"vpn", "internet"}},
      {"local only", "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n", "eth0", "", "1", "up",
       {"ethernet", "local"}},
      {"offline", "", "eth0", "", "1", "down", {"none", "offline"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate root per case, so no interface left by an earlier one is seen.
    auto root = testing::test_root() / "net" / c.name;
    testing::write_file(root / "proc/net/route",
                        std::string("Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n") +
                            c.route);
    auto dir = root / "sys/class/net" / c.iface;
    testing::write_file(dir / "type", std::string(c.type) + "\n");
    testing::write_file(dir / "operstate", std::string(c.operstate) + "\n");
    // Made as a folder, not a file. Apart from interface name and metric, it is all that sets the
    // wifi input apart from the ethernet one.
    if (*c.marker) std::filesystem::create_directories(dir / c.marker);
    auto got = platform::make_linux_network_info(root)->connection();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace quillmoth::widgets
