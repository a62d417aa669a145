/*
 * Checks the price service for a newer catalogue and applies the outcome to the shared pricing
 * state. A check claims the state's check lock, decides under the cache lock whether it is due,
 * then downloads and validates on a copy of the cached record. An accepted record is written to
 * disk first and installed in memory after that; a failure is recorded with the old catalogue left
 * in place. The refresh command and the background loop share this path, but only the loop keeps
 * its HTTP client between checks.
 */
#include "pricing/pricing_fetch.h"

#include <cctype>
#include <chrono>
#include <system_error>
#include <thread>

#include "base/util/atomic_file.h"
#include "net/http_client.h"

namespace quillmoth::pricing {
namespace {

// The limit is applied to the declared length and also given to the client as its body limit,
// which covers chunked replies that declare none.
constexpr size_t kMaxBody = 2097152;

// An empty value passes, so an empty ETag counts as present. Control characters other than tab,
// DEL and bytes above it are refused.
bool visible_ascii_or_tab(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The checks of a 200 reply that need only its headers, in their order.
std::optional<std::string> check_200_headers(const net::Response& r) {
  auto content_type = r.header("content-type");
  if (!content_type || !visible_ascii_or_tab(*content_type)) return std::string("价格接口返回格式不正确");
  std::string_view ct = *content_type;
  // Parameters are cut off before the comparison, which is case-sensitive: "application/json;
  // charset=utf-8" passes, "Application/JSON" does not. Without a semicolon, find gives npos and
  // the whole value is kept.
  ct = trim_ows(ct.substr(0, ct.find(';')));
  if (ct != "application/json") return std::string("价格接口返回格式不正确");
  if (auto length = r.header("content-length")) {
    std::string_view cl = trim_ows(*length);
    bool digits = !cl.empty();
    for (char c : cl) digits = digits && c >= '0' && c <= '9';
    // The digit count is tested first because stoull throws on a number too large for its type. A
    // value that is not all digits skips this test and leaves the size to the client's own limit.
    if (digits && (cl.size() > 12 || std::stoull(std::string(cl)) > kMaxBody))
      return std::string("价格目录超过大小限制");
  }
  auto etag = r.header("etag");
  if (!etag || !visible_ascii_or_tab(*etag) || etag->size() > 160)
    return std::string("价格接口缺少有效版本标记");
  return std::nullopt;
}

// The client of the price checks: https only, no redirects, 15 s, the catalogue's size
// limit; a test's own certificate authority is trusted besides the system's roots.
Result<std::shared_ptr<net::HttpClient>> make_price_client(const PricingState& state) {
  net::ClientOptions options;
  options.timeout = std::chrono::milliseconds(15000);
  options.max_body = kMaxBody;
  options.idle_connections = 1;
  if (!state.trusted_ca_file().empty()) {
    // A named authority that cannot be read fails the check rather than falling back to
    // the system's roots alone.
    auto pem = read_file_or_errno(state.trusted_ca_file());
    if (!pem) return fail("价格服务连接失败");
    options.extra_trust_pem = std::move(*pem);
  }
  auto client = net::HttpClient::create(std::move(options));
  if (!client) return fail("价格服务连接失败");
  return *client;
}

// The outcome of a download: a new cache record, or a message.
Result<DiskCache> download(PricingState& state, const std::optional<DiskCache>& cached, PriceClient* kept,
                           std::stop_token stop) {
  const auto& url = state.catalog_url();
  if (!url) return fail(url.error());
  auto client = kept ? kept->get(state) : make_price_client(state);
  if (!client) return std::unexpected(client.error());
  net::Request request;
  request.url = *url;
  request.stop = std::move(stop);
  request.headers.push_back({"Accept", "application/json"});
  // An empty tag still goes out, as a header with an empty value.
  if (cached) request.headers.push_back({"If-None-Match", cached->etag});
  auto reply = (*client)->send(request);
  if (!reply) return fail("价格服务连接失败");

  switch (reply->status) {
    case 200: break;
    case 304:
      if (!cached) return fail("服务返回 304，但本地没有有效价格");
      {
        // A 304 keeps the cached content and tag and moves only the check time, so the next
        // refresh is counted from now. The copy is then stored and installed like a fresh
        // download.
        DiskCache confirmed = *cached;
        confirmed.checked_at = state.now();
        return confirmed;
      }
    case 404: return fail("价格接口尚未部署（404）");
    case 429: return fail("价格检查过于频繁，稍后自动重试");
    case 503: return fail("价格目录暂未发布或服务不可用");
    default: return fail("价格接口返回异常");
  }
  // The headers are judged before any body failure, so a bad content type or a missing tag is
  // reported even when the body was cut off as well.
  if (auto refused = check_200_headers(*reply)) return fail(*refused);
  if (reply->body_failure) {
    if (reply->body_failure->kind == net::FailureKind::too_large) return fail("价格目录超过大小限制");
    return fail("价格目录下载中断");
  }
  auto published = read_published_catalog(reply->body);
  if (!published) return fail("价格目录内容无法识别");
  if (auto v = validate_pricing_catalog(*published); !v) return std::unexpected(v.error());
  if (auto v = check_pricing_version(cached ? &cached->published : nullptr, *published); !v)
    return std::unexpected(v.error());
  DiskCache fresh;
  fresh.origin = *url;
  // The dereference relies on check_200_headers having refused replies without this header.
  fresh.etag = *reply->header("etag");
  fresh.checked_at = state.now();
  fresh.published = std::move(*published);
  return fresh;
}

}  // namespace

Result<std::shared_ptr<net::HttpClient>> PriceClient::get(const PricingState& state) {
  // The trusted authority file is read only while the client is being made, so a kept client does
  // not notice later changes to that file.
  if (!client_) {
    auto made = make_price_client(state);
    if (!made) return made;
    client_ = std::move(*made);
  }
  return client_;
}

Status check_pricing_version(const Published* in_use, const Published& downloaded) {
  if (!in_use || downloaded.version > in_use->version) return {};
  // The caller still installs an identical catalogue, which brings in its new tag and check time.
  if (downloaded.version == in_use->version && downloaded == *in_use) return {};
  return fail("价格版本倒退或同版本内容发生变化，已保留旧缓存");
}

bool fetch_pricing_catalog(PricingState& state, bool force, PriceClient* client, std::stop_token stop) {
  // This return must come before the guard below exists; otherwise a refused caller would release
  // the check that another thread is running.
  if (!state.try_begin_check()) return false;
  struct Release {
    PricingState& s;
    ~Release() { s.end_check(); }
  } release{state};

  int64_t now = state.now();
  // The outer optional says whether to check at all, the inner one whether there is a cached
  // record to send along. Force passes over both the back-off and the refresh interval. The record
  // is copied so that the download can run without the cache lock.
  auto gate = state.with_cache([&](PricingCacheState& c) -> std::optional<std::optional<DiskCache>> {
    if (force) return std::optional<DiskCache>(c.disk);
    if (now < c.next_attempt_at) return std::nullopt;
    if (!c.disk) return std::optional<DiskCache>();
    // With a last check at 1000 and an interval of 3600, a check at 4599 is refused and one at
    // 4600 runs.
    if (now < c.disk->checked_at + c.disk->published.catalog.refresh_after_seconds) return std::nullopt;
    return std::optional<DiskCache>(c.disk);
  });
  if (!gate) return false;

  Result<DiskCache> outcome = download(state, *gate, client, stop);
  // Stopped: the download was cut off by us, which says nothing of the service.
  if (!outcome && stop.stop_requested()) return false;
  // Written outside the cache lock: a cache brought to the fallback folder is told, and
  // the check lock keeps a second writer out meanwhile.
  const Status stored = outcome ? state.store_cache(*outcome) : Status{};
  state.with_cache([&](PricingCacheState& c) {
    // The clock is read again because the download may have taken seconds; the back-off then
    // counts from the end of the attempt.
    int64_t at = state.now();
    if (!outcome) {
      record_pricing_failure(c, outcome.error().text(), at);
      return;
    }
    if (!stored) {
      record_pricing_failure(c, "价格缓存写入失败", at);
      return;
    }
    // Reached only after the write succeeded, so memory never moves ahead of the cache file.
    // Clearing the failure fields ends any back-off.
    c.disk = std::move(*outcome);
    c.last_error.reset();
    c.failure_count = 0;
    c.next_attempt_at = 0;
  });
  return true;
}

PricingStatus refresh_pricing(PricingState& state, const std::function<void()>& on_checked) {
  if (fetch_pricing_catalog(state, true) && on_checked) on_checked();
  return state.snapshot().status;
}

Status PricingRefresher::start(std::shared_ptr<PricingState> state, std::function<void()> on_checked) {
  if (thread_.running()) return fail("the price refresh is already running");
  // The loop's function owns the state, the callback and the client, so they live as long as it
  // does. The client sits behind a shared_ptr because the lambda's captures are const, while get()
  // may have to create the connection's client.
  return thread_.start_passes(kPricingThreadName, kPricingPassInterval,
                              [state = std::move(state), on_checked = std::move(on_checked),
                               client = std::make_shared<PriceClient>()](std::stop_token stop) {
                                if (fetch_pricing_catalog(*state, false, client.get(), stop) && on_checked)
                                  on_checked();
                              });
}

void PricingRefresher::stop() { thread_.stop(); }

std::shared_ptr<PricingState> init_pricing_state(const std::filesystem::path& cache_dir) {
  return std::make_shared<PricingState>(pricing_settings_for(cache_dir));
}

}  // namespace quillmoth::pricing
