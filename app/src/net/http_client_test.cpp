// The shared HTTP client against the local HTTPS stand-in.
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "https_stand_in.h"

namespace quillmoth::net {
namespace {

using namespace std::chrono_literals;
using testing::HttpsStandIn;
using testing::Reply;

class HttpClientTest : public ::testing::Test {
 protected:
  HttpsStandIn server;

  // Adds the server's certificate to the trusted roots; without it the handshake fails, as the
  // untrusting client below shows.
  std::shared_ptr<HttpClient> client(std::chrono::milliseconds timeout = 5000ms, std::size_t max_body = 1 << 20) {
    ClientOptions o;
    o.timeout = timeout;
    o.max_body = max_body;
    o.extra_trust_pem = server.trust_pem();
    auto c = HttpClient::create(std::move(o));
    EXPECT_TRUE(c) << c.error();
    return *c;
  }
  Request get(const std::string& path) {
    Request r;
    r.url = server.root() + path;
    return r;
  }
};

TEST_F(HttpClientTest, SendsOnlyWhatItIsGiven) {
  server.route("GET", "/a", [](const auto&) { return Reply{200, "{}"}; });
  server.route("POST", "/b", [](const auto&) { return Reply{201, "made"}; });
  // All three sends share this client and run one after another: each takes the channel the
  // previous one gave back, whose multi handle still holds the connection. The port checks at the
  // end depend on that.
  auto c = client();

  auto got = c->send(get("/a"));
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "{}");
  EXPECT_EQ(got->header("content-type"), "application/json");
  EXPECT_FALSE(got->body_failure);

  Request post = get("/b");
  post.method = "POST";
  post.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}};
  post.body = R"({"a":1})";
  auto made = c->send(post);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->status, 201);

  // With no body, configure_transfer still sets an empty POST body of size 0, so libcurl sends
  // Content-Length 0 instead of asking a read callback for data.
  Request bare = get("/b");
  bare.method = "POST";
  ASSERT_TRUE(c->send(bare));

  auto log = server.requests();
  ASSERT_EQ(log.size(), 3u);
  for (const auto& r : log) {
    EXPECT_EQ(r.header("Accept"), "*/*");
    EXPECT_FALSE(r.has_header("User-Agent"));
    EXPECT_FALSE(r.has_header("Accept-Encoding"));
    // libcurl may add Expect and a form Content-Type to a POST by itself; header_list suppresses
    // them with the bare "Expect:" and "Content-Type:" lines.
    EXPECT_FALSE(r.has_header("Expect"));
  }
  EXPECT_FALSE(log[0].has_header("Content-Type"));
  EXPECT_EQ(log[1].body, R"({"a":1})");
  EXPECT_EQ(log[1].header("Content-Type"), "application/json");
  EXPECT_EQ(log[1].header("Authorization"), "Bearer t");
  EXPECT_FALSE(log[2].has_header("Content-Type"));
  EXPECT_EQ(log[2].header("Content-Length"), "0");
  EXPECT_EQ(log[2].body, "");
  // One kept-alive connection served all three.
  EXPECT_EQ(log[0].remote_port, log[1].remote_port);
  EXPECT_EQ(log[1].remote_port, log[2].remote_port);
}

TEST_F(HttpClientTest, RedirectsAreHandedBackUnlessAsked) {
  server.route("GET", "/old", [this](const auto&) {
    return Reply{302, "", "text/plain", {{"Location", server.root() + "/new"}}};
  });
  server.route("GET", "/new", [](const auto&) { return Reply{200, "here"}; });
  auto c = client();
  auto plain = c->send(get("/old"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 302);
  // Must be checked before the following request below, which does reach /new.
  EXPECT_EQ(server.requests("GET", "/new").size(), 0u);
  Request follow = get("/old");
  follow.follow_redirects = true;
  auto followed = c->send(follow);
  ASSERT_TRUE(followed);
  // Both replies pass through on_header, which starts afresh at each status line, so the 302
  // leaves no trace.
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "here");
}

TEST_F(HttpClientTest, TimeLimitsTellAMissingHeadFromACutBody) {
  server.route("GET", "/slow", [](const auto&) { return Reply{200, "late", "text/plain", {}, "never"}; });
  server.route("GET", "/stall", [](const auto&) {
    Reply r{200, R"({"code":0,"data":null})"};
    // Five body bytes are let through, which is exactly the {"cod expected below.
    r.stall_after = 5;
    return r;
  });
  auto c = client(400ms);
  auto t0 = std::chrono::steady_clock::now();
  auto slow = c->send(get("/slow"));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, FailureKind::timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  auto stalled = c->send(get("/stall"));
  ASSERT_TRUE(stalled) << stalled.error().detail;
  EXPECT_EQ(stalled->status, 200);
  ASSERT_TRUE(stalled->body_failure);
  EXPECT_EQ(stalled->body_failure->kind, FailureKind::timeout);
  EXPECT_EQ(stalled->body, R"({"cod)");

  // A request's own limit replaces the client's: a patient client's request with a short
  // limit ends long before the client's would (a loaded machine adds a few hundred ms).
  auto patient = client(30s);
  Request quick = get("/slow");
  quick.timeout = 100ms;
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(patient->send(quick).error().kind, FailureKind::timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(HttpClientTest, BodyLimitCutsTheTransfer) {
  server.route("GET", "/big", [](const auto&) { return Reply{200, std::string(5000, 'x'), "text/plain"}; });
  // The 5000-byte body passes 4096, so on_body returns 0 and libcurl aborts with a write error.
  // send tests the overflow flag before the result code, which makes the kind too_large rather
  // than other.
  auto c = client(5000ms, 4096);
  auto big = c->send(get("/big"));
  ASSERT_TRUE(big);
  ASSERT_TRUE(big->body_failure);
  EXPECT_EQ(big->body_failure->kind, FailureKind::too_large);
  Request roomy = get("/big");
  // The limit is inclusive: on_body refuses only a total above max_body, so exactly 5000 bytes
  // fit.
  roomy.max_body = 5000;
  auto fits = c->send(roomy);
  ASSERT_TRUE(fits);
  EXPECT_FALSE(fits->body_failure);
  EXPECT_EQ(fits->body.size(), 5000u);
}

TEST_F(HttpClientTest, StopAbortsAtOnce) {
  server.route("GET", "/held", [](const auto&) { return Reply{200, "x", "text/plain", {}, "held"}; });
  auto c = client(10000ms);
  std::stop_source stop;
  Request r = get("/held");
  r.stop = stop.get_token();
  // Timed from the stop request, not from the send: on a loaded machine the connection
  // and handshake alone can take most of a second.
  std::atomic<std::chrono::steady_clock::rep> stopped_at{0};
  // send blocks this thread, so the stop has to come from another one.
  std::jthread stopper([&] {
    server.wait_held("held");
    std::this_thread::sleep_for(50ms);
    stopped_at = std::chrono::steady_clock::now().time_since_epoch().count();
    stop.request_stop();
  });
  auto got = c->send(r);
  const auto returned = std::chrono::steady_clock::now();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, FailureKind::cancelled);
  stopper.join();
  const std::chrono::steady_clock::time_point stop_time{std::chrono::steady_clock::duration{stopped_at.load()}};
  // run_transfer polls for up to 1000 ms at a time. A stop about 50 ms into a poll would wait some
  // 950 ms if curl_multi_wakeup did not end it, so 800 ms tells the two apart.
  EXPECT_LT(returned - stop_time, 800ms);
  // An already stopped request sends nothing.
  server.clear_log();
  // The token stays stopped, and send checks it before taking a channel.
  EXPECT_EQ(c->send(r).error().kind, FailureKind::cancelled);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, RefusedRequestsAndPeersAreClassified) {
  auto c = client(3000ms);
  Request closed;
  closed.url = "https://127.0.0.1:" + std::to_string(HttpsStandIn::closed_port()) + "/";
  EXPECT_EQ(c->send(closed).error().kind, FailureKind::connect);

  auto untrusting = HttpClient::create({});
  ASSERT_TRUE(untrusting);
  EXPECT_EQ((*untrusting)->send(get("/")).error().kind, FailureKind::tls);

  // The client allows https only, so libcurl reports an unsupported protocol, which kind_of maps
  // to invalid_request.
  Request plain;
  plain.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  EXPECT_EQ(c->send(plain).error().kind, FailureKind::invalid_request);

  // The explicit length 3 keeps the NUL inside the string; a plain literal would end at "t".
  // valid_header rejects CR, LF and NUL as control characters.
  for (const std::string& bad : {std::string("t\r\nX-Injected: 1"), std::string("t\0x", 3), std::string("t\nx")}) {
    Request r = get("/");
    r.headers = {{"Authorization", "Bearer " + bad}};
    EXPECT_EQ(c->send(r).error().kind, FailureKind::invalid_request);
  }
  Request badname = get("/");
  badname.headers = {{"Bad Name", "v"}};
  EXPECT_EQ(c->send(badname).error().kind, FailureKind::invalid_request);
  // Holds for the untrusting client too, since its handshake fails before any HTTP request is
  // sent.
  EXPECT_TRUE(server.requests().empty());

  EXPECT_FALSE(HttpClient::create(ClientOptions{.extra_trust_pem = "not a certificate"}));
}

TEST_F(HttpClientTest, ServesManyThreadsAtOnce) {
  // Echoing the target lets each thread detect a reply that belongs to another request.
  server.route("GET", "/n", [](const testing::RecordedRequest& r) { return Reply{200, r.target}; });
  auto c = client();
  std::vector<std::jthread> threads;
  std::atomic<int> good{0};
  // Eight threads send five requests each, 40 in all, with distinct numbers i * 10 + k (the last
  // is 74). More channels can be in use than the four kept idle, so give_back may also close some.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        auto got = c->send(get("/n?i=" + std::to_string(i * 10 + k)));
        if (got && got->body == "/n?i=" + std::to_string(i * 10 + k)) ++good;
      }
    });
  }
  // Destroying the jthreads joins them, so the count is final when it is read.
  threads.clear();
  EXPECT_EQ(good.load(), 40);
}

}  // namespace
}  // namespace quillmoth::net
