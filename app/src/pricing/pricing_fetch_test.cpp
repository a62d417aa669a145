// The catalogue check against a local HTTPS server with a certificate made for the test.
#ifdef QUILLMOTH_HAVE_HTTPLIB
#include "pricing/pricing_fetch.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "pricing/pricing_test_support.h"
#include "https_stand_in.h"
#include "test_env.h"
#include "usage/usage_time.h"

namespace quillmoth::pricing {
namespace {

using testing::sample_catalogue;

class CatalogueServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  explicit CatalogueServer(const quillmoth::testing::TestCertificate& certificate)
      : server_(static_cast<X509*>(certificate.cert), static_cast<EVP_PKEY*>(certificate.key)) {
    server_.Get("/api/pricing/v1/catalog", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      {
        std::lock_guard lock(mutex_);
        last_if_none_match = req.has_header("If-None-Match") ? std::optional(req.get_header_value("If-None-Match")) : std::nullopt;
        last_accept = req.get_header_value("Accept");
        last_user_agent = req.get_header_value("User-Agent");
      }
      Handler h;
      {
        std::lock_guard lock(mutex_);
        h = handler_;
      }
      h(req, res);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~CatalogueServer() {
    server_.stop();
    thread_.join();
  }
  void on_get(Handler h) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(h);
  }
  std::string root() const { return "https://127.0.0.1:" + std::to_string(port_); }

  std::atomic<int> hits{0};
  std::optional<std::string> last_if_none_match;
  std::string last_accept, last_user_agent;

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  Handler handler_;
};

void reply_catalogue(httplib::Response& res, const Published& p, const std::string& etag,
                     const std::string& type = "application/json") {
  res.status = 200;
  res.set_header("ETag", etag);
  res.set_content(write_published(p), type.c_str());
}

class PricingFetch : public ::testing::Test {
 protected:
  quillmoth::testing::TestCertificate cert;
  CatalogueServer server{cert};
  int64_t now = 1750000000;

  std::filesystem::path db_path() const { return quillmoth::testing::test_root() / "c" / "pricing-cache.sqlite"; }

  std::unique_ptr<PricingState> make_state() {
    PricingSettings s;
    s.service_root = server.root();
    s.cache_db_path = db_path();
    s.trusted_ca_file = quillmoth::testing::test_root() / "server-ca.pem";
    quillmoth::testing::write_file(s.trusted_ca_file, cert.pem());
    s.now_seconds = [this] { return now; };
    return std::make_unique<PricingState>(std::move(s));
  }
};

TEST_F(PricingFetch, FirstDownloadStoresAndConditionalRecheck) {
  server.on_get([](const httplib::Request&, httplib::Response& res) { reply_catalogue(res, sample_catalogue(), "\"v3\""); });
  auto state = make_state();
  int emitted = 0;
  PricingStatus st = refresh_pricing(*state, [&] { ++emitted; });
  EXPECT_EQ(emitted, 1);
  EXPECT_EQ(st.version, 3u);
  EXPECT_FALSE(st.error) << *st.error;
  EXPECT_EQ(server.last_accept, "application/json");
  EXPECT_FALSE(server.last_if_none_match);
  EXPECT_EQ(server.last_user_agent, "");

  // The row is on disk: a new state reads it back.
  EXPECT_EQ(make_state()->snapshot().catalog, sample_catalogue());

  // Not due yet: an unforced check does nothing.
  EXPECT_FALSE(fetch_pricing_catalog(*state, false));
  now += 3600;
  server.on_get([](const httplib::Request&, httplib::Response& res) { res.status = 304; });
  EXPECT_TRUE(fetch_pricing_catalog(*state, false));
  EXPECT_EQ(server.last_if_none_match, "\"v3\"");
  st = state->snapshot().status;
  EXPECT_EQ(st.last_checked_at, format_utc_seconds_plus_offset(now));
  EXPECT_EQ(st.version, 3u);
  EXPECT_FALSE(st.error);
}

TEST_F(PricingFetch, VersionRule) {
  server.on_get([](const httplib::Request&, httplib::Response& res) { reply_catalogue(res, sample_catalogue(3), "\"a\""); });
  auto state = make_state();
  ASSERT_TRUE(fetch_pricing_catalog(*state, true));

  struct Case { const char* name; Published p; bool accepted; };
  const Case cases[] = {
      {"same content new tag", sample_catalogue(3), true},
      {"same version other price", sample_catalogue(3, 2.5), false},
      {"lower version", sample_catalogue(2), false},
      {"higher version other price", sample_catalogue(4, 9), true},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string tag = "\"t" + std::to_string(++n) + "\"";
    server.on_get([&](const httplib::Request&, httplib::Response& res) { reply_catalogue(res, c.p, tag); });
    ASSERT_TRUE(fetch_pricing_catalog(*state, true));
    auto snap = state->snapshot();
    if (c.accepted) {
      EXPECT_FALSE(snap.status.error) << c.name;
      EXPECT_EQ(snap.catalog, c.p) << c.name;
      EXPECT_EQ(state->with_cache([](PricingCacheState& s) { return s.disk->etag; }), tag) << c.name;
    } else {
      EXPECT_EQ(snap.status.error, "价格版本倒退或同版本内容发生变化，已保留旧缓存；继续使用本地缓存") << c.name;
    }
  }
}

TEST_F(PricingFetch, ReplyFailuresKeepTheCatalogue) {
  using Res = httplib::Response;
  const std::string body = write_published(sample_catalogue(9));
  std::string padded = body;
  padded.append(2097152 - padded.size(), ' ');
  struct Case { const char* name; std::function<void(Res&)> reply; const char* message; };
  const std::vector<Case> cases = {
      {"404", [](Res& r) { r.status = 404; }, "价格接口尚未部署（404）"},
      {"429", [](Res& r) { r.status = 429; }, "价格检查过于频繁，稍后自动重试"},
      {"503", [](Res& r) { r.status = 503; }, "价格目录暂未发布或服务不可用"},
      {"500", [](Res& r) { r.status = 500; }, "价格接口返回异常"},
      {"redirect", [](Res& r) { r.set_redirect("https://127.0.0.1:1/elsewhere"); }, "价格接口返回异常"},
      {"text/json", [&](Res& r) { r.set_header("ETag", "x"); r.set_content(body, "text/json"); }, "价格接口返回格式不正确"},
      {"json5", [&](Res& r) { r.set_header("ETag", "x"); r.set_content(body, "application/json5"); }, "价格接口返回格式不正确"},
      {"capitals", [&](Res& r) { r.set_header("ETag", "x"); r.set_content(body, "Application/JSON"); }, "价格接口返回格式不正确"},
      {"no etag", [&](Res& r) { r.set_content(body, "application/json"); }, "价格接口缺少有效版本标记"},
      {"etag 161", [&](Res& r) { r.set_header("ETag", std::string(161, 'e')); r.set_content(body, "application/json"); },
       "价格接口缺少有效版本标记"},
      {"etag high byte", [&](Res& r) { r.set_header("ETag", "\xC3\xA9"); r.set_content(body, "application/json"); },
       "价格接口缺少有效版本标记"},
      {"declared too large", [&](Res& r) { r.set_header("ETag", "x"); r.set_content(padded + " ", "application/json"); },
       "价格目录超过大小限制"},
      {"chunked too large",
       [&](Res& r) {
         r.set_header("ETag", "x");
         r.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
           sink.write(padded.data(), padded.size());
           sink.write(" ", 1);
           sink.done();
           return true;
         });
       },
       "价格目录超过大小限制"},
      {"cut off",
       [&](Res& r) {
         r.set_header("ETag", "x");
         r.set_content_provider(body.size() + 100, "application/json", [&](size_t offset, size_t, httplib::DataSink& sink) {
           if (offset == 0) sink.write(body.data(), body.size());
           return offset == 0;
         });
       },
       "价格目录下载中断"},
      {"not a catalogue", [](Res& r) { r.set_header("ETag", "x"); r.set_content("{\"version\":1}", "application/json"); },
       "价格目录内容无法识别"},
      {"fails validation",
       [](Res& r) {
         Published p = sample_catalogue(9);
         p.catalog.refresh_after_seconds = 10;
         r.set_header("ETag", "x");
         r.set_content(write_published(p), "application/json");
       },
       "价格目录版本、汇率或更新间隔无效"},
  };
  server.on_get([](const httplib::Request&, Res& res) { reply_catalogue(res, sample_catalogue(3), "\"a\""); });
  auto state = make_state();
  ASSERT_TRUE(fetch_pricing_catalog(*state, true));
  for (const Case& c : cases) {
    server.on_get([&](const httplib::Request&, Res& res) { c.reply(res); });
    ASSERT_TRUE(fetch_pricing_catalog(*state, true)) << c.name;
    auto snap = state->snapshot();
    EXPECT_EQ(snap.status.error, std::string(c.message) + "；继续使用本地缓存") << c.name;
    EXPECT_EQ(snap.catalog, sample_catalogue(3)) << c.name;
  }
  // The same limits let through a body of exactly 2 MiB, declared or chunked.
  for (bool chunked : {false, true}) {
    server.on_get([&](const httplib::Request&, Res& r) {
      r.set_header("ETag", "big");
      if (!chunked) {
        r.set_content(padded, "application/json; charset=utf-8");
        return;
      }
      r.set_chunked_content_provider(" application/json", [&](size_t, httplib::DataSink& sink) {
        sink.write(padded.data(), padded.size());
        sink.done();
        return true;
      });
    });
    ASSERT_TRUE(fetch_pricing_catalog(*state, true));
    auto snap = state->snapshot();
    EXPECT_FALSE(snap.status.error) << chunked << " " << *snap.status.error;
    EXPECT_EQ(snap.status.version, 9u);
  }
}

TEST_F(PricingFetch, NoCatalogueAndBackOff) {
  server.on_get([](const httplib::Request&, httplib::Response& res) { res.status = 304; });
  auto state = make_state();
  ASSERT_TRUE(fetch_pricing_catalog(*state, false));
  EXPECT_EQ(state->snapshot().status.error, "服务返回 304，但本地没有有效价格；尚无可用价格缓存");
  // Backing off: unforced checks wait 60 s, then 120 s; a forced one goes at once.
  EXPECT_FALSE(fetch_pricing_catalog(*state, false));
  now += 60;
  EXPECT_TRUE(fetch_pricing_catalog(*state, false));
  now += 119;
  EXPECT_FALSE(fetch_pricing_catalog(*state, false));
  EXPECT_TRUE(fetch_pricing_catalog(*state, true));
  EXPECT_EQ(server.hits.load(), 3);
}

TEST_F(PricingFetch, TransportFailures) {
  // A server that is not there, and one whose certificate is not trusted.
  PricingSettings gone;
  gone.service_root = "https://127.0.0.1:1";
  gone.cache_db_path = db_path();
  PricingState no_server(gone);
  ASSERT_TRUE(fetch_pricing_catalog(no_server, true));
  EXPECT_EQ(no_server.snapshot().status.error, "价格服务连接失败；尚无可用价格缓存");

  server.on_get([](const httplib::Request&, httplib::Response& res) { reply_catalogue(res, sample_catalogue(), "x"); });
  PricingSettings untrusted;
  untrusted.service_root = server.root();
  untrusted.cache_db_path = db_path();
  PricingState tls(untrusted);
  ASSERT_TRUE(fetch_pricing_catalog(tls, true));
  EXPECT_EQ(tls.snapshot().status.error, "价格服务连接失败；尚无可用价格缓存");
  EXPECT_EQ(server.hits.load(), 0);
}

TEST_F(PricingFetch, CacheWriteFailureKeepsThePreviousCatalogue) {
  server.on_get([](const httplib::Request&, httplib::Response& res) { reply_catalogue(res, sample_catalogue(3), "a"); });
  auto state = make_state();
  ASSERT_TRUE(fetch_pricing_catalog(*state, true));
  // The cache file turns into a folder: the write fails even for root.
  std::filesystem::remove(db_path());
  std::filesystem::create_directory(db_path());
  server.on_get([](const httplib::Request&, httplib::Response& res) { reply_catalogue(res, sample_catalogue(4), "b"); });
  ASSERT_TRUE(fetch_pricing_catalog(*state, true));
  auto snap = state->snapshot();
  EXPECT_EQ(snap.status.error, "价格缓存写入失败；继续使用本地缓存");
  EXPECT_EQ(snap.status.version, 3u);
}

TEST_F(PricingFetch, ConcurrentChecksDoNotWait) {
  std::atomic<bool> release{false};
  server.on_get([&](const httplib::Request&, httplib::Response& res) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    reply_catalogue(res, sample_catalogue(), "a");
  });
  auto state = make_state();
  int emitted = 0;
  std::thread first([&] { refresh_pricing(*state, [&] { ++emitted; }); });
  while (server.hits == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  PricingStatus second = refresh_pricing(*state, [&] { ++emitted; });
  EXPECT_FALSE(second.version);  // answered at once, with the status of that moment
  release = true;
  first.join();
  EXPECT_EQ(emitted, 1);
  EXPECT_EQ(server.hits.load(), 1);
}

}  // namespace
}  // namespace quillmoth::pricing
#endif
