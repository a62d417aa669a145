// The catalogue check against a local HTTPS server with a certificate made for the test.
#ifdef QUILLMOTH_HAVE_HTTPLIB
#include "pricing/pricing_fetch.h"

#include <thread>

#include <gtest/gtest.h>

#include "pricing/pricing_test_support.h"
#include "https_stand_in.h"
#include "test_env.h"
#include "usage/usage_time.h"

namespace quillmoth::pricing {
namespace {

using testing::sample_catalogue;

using quillmoth::testing::HttpsStandIn;
using quillmoth::testing::RecordedRequest;
using quillmoth::testing::Reply;

constexpr const char* kCataloguePath = "/api/pricing/v1/catalog";

Reply catalogue_reply(const Published& p, const std::string& etag, const std::string& type = "application/json") {
  return Reply{.body = write_published(p), .content_type = type, .headers = {{"ETag", etag}}};
}

// Each test gets its own server and a clock that stands still until the test changes `now`, so due
// times and back-off can be tested without waiting.
class PricingFetch : public ::testing::Test {
 protected:
  HttpsStandIn server;
  int64_t now = 1750000000;

  void reply(Reply r) { server.route("GET", kCataloguePath, std::move(r)); }
  std::size_t hits() const { return server.requests("GET", kCataloguePath).size(); }
  RecordedRequest last_request() const { return server.last_request("GET", kCataloguePath); }

  // The states of one test share this path, which lets a second state read what the first one
  // stored.
  std::filesystem::path db_path() const { return quillmoth::testing::test_root() / "c" / "pricing-cache.sqlite"; }

  // The server's certificate is not known to the system, so its PEM is written to a file and named
  // as an extra authority. The clock lambda captures the fixture, which must therefore outlive the
  // state.
  std::unique_ptr<PricingState> make_state() {
    PricingSettings s;
    s.service_root = server.root();
    s.cache_db_path = db_path();
    s.trusted_ca_file = quillmoth::testing::test_root() / "server-ca.pem";
    quillmoth::testing::write_file(s.trusted_ca_file, server.trust_pem());
    s.now_seconds = [this] { return now; };
    return std::make_unique<PricingState>(std::move(s));
  }
};

TEST_F(PricingFetch, FirstDownloadStoresAndConditionalRecheck) {
  reply(catalogue_reply(sample_catalogue(), "\"v3\""));
  auto state = make_state();
  int emitted = 0;
  PricingStatus st = refresh_pricing(*state, [&] { ++emitted; });
  EXPECT_EQ(emitted, 1);
  EXPECT_EQ(st.version, 3u);
  // The message is streamed only when the expectation fails, which is when the error holds a
  // value, so the dereference is valid. The same pattern returns in later tests.
  EXPECT_FALSE(st.error) << *st.error;
  EXPECT_EQ(last_request().header("Accept"), "application/json");
  EXPECT_FALSE(last_request().has_header("If-None-Match"));
  // Passes both when the header is absent and when it is sent empty.
  EXPECT_EQ(last_request().header("User-Agent").value_or(""), "");

  // The row is on disk: a new state reads it back.
  EXPECT_EQ(make_state()->snapshot().catalog, sample_catalogue());

  // Not due yet: an unforced check does nothing.
  EXPECT_FALSE(fetch_pricing_catalog(*state, false));
  // This must reach the sample catalogue's refresh interval, counted from the first download, or
  // the unforced check below would not run.
  now += 3600;
  reply(Reply{.status = 304});
  EXPECT_TRUE(fetch_pricing_catalog(*state, false));
  EXPECT_EQ(last_request().header("If-None-Match"), "\"v3\"");
  st = state->snapshot().status;
  // A 304 carries no catalogue, yet it counts as a successful check: the check time moves on and
  // version 3 stays.
  EXPECT_EQ(st.last_checked_at, format_utc_seconds_plus_offset(now));
  EXPECT_EQ(st.version, 3u);
  EXPECT_FALSE(st.error);
}

TEST_F(PricingFetch, VersionRule) {
  reply(catalogue_reply(sample_catalogue(3), "\"a\""));
  auto state = make_state();
  ASSERT_TRUE(fetch_pricing_catalog(*state, true));

  struct Case { const char* name; Published p; bool accepted; };
  // The cases run in order against one state. Refused catalogues leave version 3 in use, so the
  // last case is still a step from 3 to 4.
  const Case cases[] = {
      {"same content new tag", sample_catalogue(3), true},
      {"same version other price", sample_catalogue(3, 2.5), false},
      {"lower version", sample_catalogue(2), false},
      {"higher version other price", sample_catalogue(4, 9), true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case has its own tag, so the check below can tell that the tag was replaced even where
    // the content stayed the same.
    std::string tag = "\"t" + std::to_string(++n) + "\"";
    reply(catalogue_reply(c.p, tag));
    ASSERT_TRUE(fetch_pricing_catalog(*state, true));
    auto snap = state->snapshot();
    if (c.accepted) {
      EXPECT_FALSE(snap.status.error) << c.name;
      EXPECT_EQ(snap.catalog, c.p) << c.name;
      EXPECT_EQ(state->with_cache([](PricingCacheState& s) { return s.disk->etag; }), tag) << c.name;
    } else {
      // The part after the semicolon tells that a cached catalogue is still in use; with no
      // catalogue the status ends differently, as the back-off test shows.
      EXPECT_EQ(snap.status.error, "价格版本倒退或同版本内容发生变化，已保留旧缓存；继续使用本地缓存") << c.name;
    }
  }
}

TEST_F(PricingFetch, ReplyFailuresKeepTheCatalogue) {
  const std::string body = write_published(sample_catalogue(9));
  // Trailing spaces are valid JSON whitespace, so the padded body still parses. It is exactly
  // 2097152 bytes long, and one more space puts it over the limit.
  std::string padded = body;
  padded.append(2097152 - padded.size(), ' ');
  // Gives a reply a valid tag by default, so that a case fails for the reason it names and not for
  // a missing tag.
  auto with_tag = [](Reply r, std::string tag = "x") {
    r.headers.emplace_back("ETag", std::move(tag));
    return r;
  };
  struct Case { const char* name; Reply reply; const char* message; };
  // The redirect must give the message for unexpected statuses; following it would end in a
  // connection failure instead. The cut-off case declares 100 bytes more than it sends, and the
  // bytes that do arrive form a complete catalogue, so only the transfer error can refuse it.
  const std::vector<Case> cases = {
      {"404", Reply{.status = 404}, "价格接口尚未部署（404）"},
      {"429", Reply{.status = 429}, "价格检查过于频繁，稍后自动重试"},
      {"503", Reply{.status = 503}, "价格目录暂未发布或服务不可用"},
      {"500", Reply{.status = 500}, "价格接口返回异常"},
      {"redirect", Reply{.status = 302, .headers = {{"Location", "https://127.0.0.1:1/elsewhere"}}}, "价格接口返回异常"},
      {"text/json", with_tag(Reply{.body = body, .content_type = "text/json"}), "价格接口返回格式不正确"},
      {"json5", with_tag(Reply{.body = body, .content_type = "application/json5"}), "价格接口返回格式不正确"},
      {"capitals", with_tag(Reply{.body = body, .content_type = "Application/JSON"}), "价格接口返回格式不正确"},
      {"no etag", Reply{.body = body}, "价格接口缺少有效版本标记"},
      {"etag 161", with_tag(Reply{.body = body}, std::string(161, 'e')), "价格接口缺少有效版本标记"},
      {"etag high byte", with_tag(Reply{.body = body}, "\xC3\xA9"), "价格接口缺少有效版本标记"},
      {"declared too large", with_tag(Reply{.body = padded + " "}), "价格目录超过大小限制"},
      {"chunked too large", with_tag(Reply{.body = padded + " ", .chunked = true}), "价格目录超过大小限制"},
      {"cut off", with_tag(Reply{.body = body + std::string(100, ' '), .cut_after = body.size()}), "价格目录下载中断"},
      {"not a catalogue", with_tag(Reply{.body = "{\"version\":1}"}), "价格目录内容无法识别"},
      {"fails validation",
       [] {
         // Version 9 is above the cached 3, so the version rule would let it through and the
         // refusal must come from validation of the interval.
         Published p = sample_catalogue(9);
         p.catalog.refresh_after_seconds = 10;
         return catalogue_reply(p, "x");
       }(),
       "价格目录版本、汇率或更新间隔无效"},
  };
  // A good catalogue is installed first, so that every failure below has something to keep.
  reply(catalogue_reply(sample_catalogue(3), "\"a\""));
  auto state = make_state();
  ASSERT_TRUE(fetch_pricing_catalog(*state, true));
  for (const Case& c : cases) {
    reply(c.reply);
    // The checks are forced because each failure starts a back-off that would hold up an unforced
    // one. The call returns true all the same: a failed check still counts as carried out.
    ASSERT_TRUE(fetch_pricing_catalog(*state, true)) << c.name;
    auto snap = state->snapshot();
    EXPECT_EQ(snap.status.error, std::string(c.message) + "；继续使用本地缓存") << c.name;
    EXPECT_EQ(snap.catalog, sample_catalogue(3)) << c.name;
  }
  // The same limits let through a body of exactly 2 MiB, declared or chunked.
  for (bool chunked : {false, true}) {
    // Besides the size, this covers a content type with a leading space and one with a parameter,
    // both of which must be accepted.
    reply(with_tag(Reply{.body = padded,
                         .content_type = chunked ? " application/json" : "application/json; charset=utf-8",
                         .chunked = chunked},
                   "big"));
    ASSERT_TRUE(fetch_pricing_catalog(*state, true));
    auto snap = state->snapshot();
    EXPECT_FALSE(snap.status.error) << chunked << " " << *snap.status.error;
    EXPECT_EQ(snap.status.version, 9u);
  }
}

TEST_F(PricingFetch, NoCatalogueAndBackOff) {
  reply(Reply{.status = 304});
  auto state = make_state();
  // With no catalogue and no earlier failure, an unforced check is due at once.
  ASSERT_TRUE(fetch_pricing_catalog(*state, false));
  EXPECT_EQ(state->snapshot().status.error, "服务返回 304，但本地没有有效价格；尚无可用价格缓存");
  // Backing off: unforced checks wait 60 s, then 120 s; a forced one goes at once.
  EXPECT_FALSE(fetch_pricing_catalog(*state, false));
  // The gate refuses only times before the next attempt, so exactly 60 seconds is enough. This
  // second failure doubles the wait, which is why 119 seconds is still too early below.
  now += 60;
  EXPECT_TRUE(fetch_pricing_catalog(*state, false));
  now += 119;
  EXPECT_FALSE(fetch_pricing_catalog(*state, false));
  EXPECT_TRUE(fetch_pricing_catalog(*state, true));
  // The first check, the one after 60 seconds and the forced one reached the server; the two
  // refused checks sent nothing.
  EXPECT_EQ(hits(), 3u);
}

TEST_F(PricingFetch, TransportFailures) {
  // A server that is not there, and one whose certificate is not trusted.
  PricingSettings gone;
  gone.service_root = "https://127.0.0.1:1";
  gone.cache_db_path = db_path();
  PricingState no_server(gone);
  ASSERT_TRUE(fetch_pricing_catalog(no_server, true));
  EXPECT_EQ(no_server.snapshot().status.error, "价格服务连接失败；尚无可用价格缓存");

  // The system's roots alone, and a named authority file that is missing or a folder.
  reply(catalogue_reply(sample_catalogue(), "x"));
  const std::filesystem::path root = quillmoth::testing::test_root();
  std::filesystem::create_directories(root / "folder.pem");
  // An empty path leaves only the system's roots, so the TLS handshake fails. The other two cannot
  // be read, so no client is made at all.
  for (const std::filesystem::path& ca : {std::filesystem::path(), root / "missing.pem", root / "folder.pem"}) {
    PricingSettings untrusted;
    untrusted.service_root = server.root();
    untrusted.cache_db_path = db_path();
    untrusted.trusted_ca_file = ca;
    PricingState tls(untrusted);
    ASSERT_TRUE(fetch_pricing_catalog(tls, true));
    EXPECT_EQ(tls.snapshot().status.error, "价格服务连接失败；尚无可用价格缓存") << ca;
  }
  // Neither kind of failure gets as far as an HTTP request, so the server has recorded none.
  EXPECT_EQ(hits(), 0u);
}

TEST_F(PricingFetch, CacheWriteFailureKeepsThePreviousCatalogue) {
  reply(catalogue_reply(sample_catalogue(3), "a"));
  auto state = make_state();
  ASSERT_TRUE(fetch_pricing_catalog(*state, true));
  // The cache file turns into a folder: the write fails even for root.
  std::filesystem::remove(db_path());
  // A folder at the database path cannot be opened as a file, whatever the user's rights.
  std::filesystem::create_directory(db_path());
  // Version 4 passes the reply checks and the version rule, which leaves the write as the one step
  // that can fail.
  reply(catalogue_reply(sample_catalogue(4), "b"));
  ASSERT_TRUE(fetch_pricing_catalog(*state, true));
  auto snap = state->snapshot();
  EXPECT_EQ(snap.status.error, "价格缓存写入失败；继续使用本地缓存");
  // The new catalogue is installed only after it has been stored, so version 3 is still the one in
  // use.
  EXPECT_EQ(snap.status.version, 3u);
}

TEST_F(PricingFetch, ConcurrentChecksDoNotWait) {
  Reply held = catalogue_reply(sample_catalogue(), "a");
  // The gate holds the reply back until the test releases it, which keeps the first check running
  // for as long as needed.
  held.gate = "first";
  reply(held);
  auto state = make_state();
  int emitted = 0;
  std::thread first([&] { refresh_pricing(*state, [&] { ++emitted; }); });
  EXPECT_TRUE(server.wait_held("first"));  // the thread is joined below either way
  // The held check owns the check lock, so this call sends no request and does not run its
  // callback. That is why one emission and one hit are expected at the end.
  PricingStatus second = refresh_pricing(*state, [&] { ++emitted; });
  EXPECT_FALSE(second.version);  // answered at once, with the status of that moment
  server.release("first");
  first.join();
  EXPECT_EQ(emitted, 1);
  EXPECT_EQ(hits(), 1u);
}

TEST_F(PricingFetch, KeptClientReusesItsConnection) {
  reply(catalogue_reply(sample_catalogue(), "a"));
  auto state = make_state();
  PriceClient client;
  ASSERT_TRUE(fetch_pricing_catalog(*state, true, &client));
  ASSERT_TRUE(fetch_pricing_catalog(*state, true, &client));
  ASSERT_TRUE(fetch_pricing_catalog(*state, true));
  auto log = server.requests("GET", kCataloguePath);
  ASSERT_EQ(log.size(), 3u);
  // The client's port identifies the connection, so equal ports mean that it was reused.
  EXPECT_EQ(log[1].remote_port, log[0].remote_port);  // the same connection
  EXPECT_NE(log[2].remote_port, log[0].remote_port);  // a client of its own
}

TEST_F(PricingFetch, StopEndsTheCheckUnderWay) {
  Reply held = catalogue_reply(sample_catalogue(), "a");
  held.gate = "never";
  reply(held);
  std::shared_ptr<PricingState> state = make_state();
  int emitted = 0;
  PricingRefresher refresher;
  ASSERT_TRUE(refresher.start(state, [&] { ++emitted; }));
  // Waiting for the held request makes sure that stop() hits a download under way and not the time
  // before it.
  ASSERT_TRUE(server.wait_held("never"));
  auto asked = std::chrono::steady_clock::now();
  refresher.stop();
  // Well short of the 15 s the client would otherwise wait for the held reply.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  // The cut-off download is no failure of the service.
  EXPECT_EQ(emitted, 0);
  // stop() has joined the loop's thread, so nothing changes the state any more. A stopped check
  // returns before it records a failure or a check time.
  auto status = state->snapshot().status;
  EXPECT_FALSE(status.error) << *status.error;
  EXPECT_FALSE(status.last_checked_at);
}

}  // namespace
}  // namespace quillmoth::pricing
#endif
