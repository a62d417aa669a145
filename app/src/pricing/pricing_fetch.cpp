#include "pricing/pricing_fetch.h"

#include <curl/curl.h>
#include <pthread.h>

#include <cctype>
#include <chrono>
#include <system_error>
#include <thread>

#include "base/stop_wait.h"

namespace quillmoth::pricing {
namespace {

constexpr size_t kMaxBody = 2097152;

struct Reply {
  bool got_status = false;
  long status = 0;
  bool headers_done = false;
  std::optional<std::string> content_type;
  std::optional<std::string> etag;
  std::optional<std::string> content_length;
  // Set once the headers are complete: whether the body may be read at all.
  std::optional<std::string> header_failure;
  bool overflow = false;
  std::string body;
};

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
std::optional<std::string> check_200_headers(const Reply& r) {
  if (!r.content_type || !visible_ascii_or_tab(*r.content_type))
    return std::string("价格接口返回格式不正确");
  std::string_view ct = *r.content_type;
  ct = trim_ows(ct.substr(0, ct.find(';')));
  if (ct != "application/json") return std::string("价格接口返回格式不正确");
  if (r.content_length) {
    std::string_view cl = trim_ows(*r.content_length);
    bool digits = !cl.empty();
    for (char c : cl) digits = digits && c >= '0' && c <= '9';
    if (digits && (cl.size() > 12 || std::stoull(std::string(cl)) > kMaxBody))
      return std::string("价格目录超过大小限制");
  }
  if (!r.etag || !visible_ascii_or_tab(*r.etag) || r.etag->size() > 160)
    return std::string("价格接口缺少有效版本标记");
  return std::nullopt;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& r = *static_cast<Reply*>(user);
  std::string_view line(data, size * n);
  size_t total = line.size();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!r.got_status) {
    if (line.starts_with("HTTP/")) {
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        r.got_status = true;
        r.status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
      }
    }
    return total;
  }
  if (line.empty()) {
    r.headers_done = true;
    if (r.status == 200) r.header_failure = check_200_headers(r);
    return total;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  std::string name;
  for (char c : line.substr(0, colon)) name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // The value as sent: only the single space after the colon and the line end go.
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  auto keep_first = [&](std::optional<std::string>& slot) {
    if (!slot) slot = std::string(value);
  };
  if (name == "content-type") keep_first(r.content_type);
  else if (name == "etag") keep_first(r.etag);
  else if (name == "content-length") keep_first(r.content_length);
  return total;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& r = *static_cast<Reply*>(user);
  size_t len = size * n;
  // Only an acceptable 200 reply has its body read.
  if (r.status != 200 || r.header_failure) return 0;
  if (r.body.size() + len > kMaxBody) {
    r.overflow = true;
    return 0;
  }
  r.body.append(data, len);
  return len;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// The outcome of a download: a new cache record, or a message.
Result<DiskCache> download(PricingState& state, const std::optional<DiskCache>& cached) {
  const auto& url = state.catalog_url();
  if (!url) return fail(url.error());
  static CurlGlobal global;
  CURL* curl = curl_easy_init();
  if (!curl) return fail("价格服务连接失败");
  std::unique_ptr<CURL, void (*)(CURL*)> guard(curl, curl_easy_cleanup);
  Reply reply;
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  if (cached) {
    // An empty tag still goes out: curl drops "Name:" but sends "Name;" as an empty header.
    std::string h = cached->etag.empty() ? "If-None-Match;" : "If-None-Match: " + cached->etag;
    headers = curl_slist_append(headers, h.c_str());
  }
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_guard(headers, curl_slist_free_all);
  curl_easy_setopt(curl, CURLOPT_URL, url->c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 15000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  if (!state.trusted_ca_file().empty())
    curl_easy_setopt(curl, CURLOPT_CAINFO, state.trusted_ca_file().c_str());
  CURLcode rc = curl_easy_perform(curl);

  if (!reply.got_status) return fail("价格服务连接失败");
  switch (reply.status) {
    case 200: break;
    case 304:
      if (!cached) return fail("服务返回 304，但本地没有有效价格");
      {
        DiskCache confirmed = *cached;
        confirmed.checked_at = state.now();
        return confirmed;
      }
    case 404: return fail("价格接口尚未部署（404）");
    case 429: return fail("价格检查过于频繁，稍后自动重试");
    case 503: return fail("价格目录暂未发布或服务不可用");
    default: return fail("价格接口返回异常");
  }
  // A reply whose headers never ended (cut off mid-header) is an interrupted download.
  if (!reply.headers_done) return fail("价格目录下载中断");
  if (reply.header_failure) return fail(*reply.header_failure);
  if (reply.overflow) return fail("价格目录超过大小限制");
  if (rc != CURLE_OK) return fail("价格目录下载中断");
  auto published = read_published_catalog(reply.body);
  if (!published) return fail("价格目录内容无法识别");
  if (auto v = validate_pricing_catalog(*published); !v) return std::unexpected(v.error());
  if (auto v = check_pricing_version(cached ? &cached->published : nullptr, *published); !v)
    return std::unexpected(v.error());
  DiskCache fresh;
  fresh.origin = *url;
  fresh.etag = *reply.etag;
  fresh.checked_at = state.now();
  fresh.published = std::move(*published);
  return fresh;
}

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

Status check_pricing_version(const Published* in_use, const Published& downloaded) {
  if (!in_use || downloaded.version > in_use->version) return {};
  if (downloaded.version == in_use->version && downloaded == *in_use) return {};
  return fail("价格版本倒退或同版本内容发生变化，已保留旧缓存");
}

bool fetch_pricing_catalog(PricingState& state, bool force) {
  if (!state.try_begin_check()) return false;
  struct Release {
    PricingState& s;
    ~Release() { s.end_check(); }
  } release{state};

  int64_t now = state.now();
  auto gate = state.with_cache([&](PricingCacheState& c) -> std::optional<std::optional<DiskCache>> {
    if (force) return std::optional<DiskCache>(c.disk);
    if (now < c.next_attempt_at) return std::nullopt;
    if (!c.disk) return std::optional<DiskCache>();
    if (now < c.disk->checked_at + c.disk->published.catalog.refresh_after_seconds) return std::nullopt;
    return std::optional<DiskCache>(c.disk);
  });
  if (!gate) return false;

  Result<DiskCache> outcome = download(state, *gate);
  state.with_cache([&](PricingCacheState& c) {
    int64_t at = state.now();
    if (!outcome) {
      record_pricing_failure(c, outcome.error(), at);
      return;
    }
    if (!store_pricing_cache(state.cache_db_path(), *outcome)) {
      record_pricing_failure(c, "价格缓存写入失败", at);
      return;
    }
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
  if (thread_.joinable()) return fail("the price refresh is already running");
  try {
    thread_ = std::jthread([state = std::move(state), on_checked = std::move(on_checked)](std::stop_token stop) {
      name_this_thread("quillmoth-price");
      while (!stop.stop_requested()) {
        if (fetch_pricing_catalog(*state, false) && on_checked) on_checked();
        if (wait_or_stop(stop, std::chrono::seconds(60))) break;
      }
    });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return {};
}

void PricingRefresher::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  thread_ = std::jthread();
}

std::shared_ptr<PricingState> init_pricing_state(const std::filesystem::path& cache_dir) {
  return std::make_shared<PricingState>(pricing_settings_for(cache_dir));
}

}  // namespace quillmoth::pricing
