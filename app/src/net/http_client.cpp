#include "net/http_client.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <mutex>

namespace quillmoth::net {
namespace {

// One transfer channel: an easy handle driven by a multi handle of its own. The multi
// handle keeps the finished transfers' connections alive for the next request, and lets
// a stop request wake the transfer at once.
struct Channel {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

void close_channel(Channel& c) {
  if (c.easy) curl_easy_cleanup(c.easy);
  if (c.multi) curl_multi_cleanup(c.multi);
  c = {};
}

struct Transfer {
  bool in_head = false;      // a status line came and its header block is open
  bool head_complete = false;  // the final (non-1xx) reply's header block ended
  long status = 0;
  std::vector<Header> headers;
  std::string body;
  std::size_t max_body = 0;
  bool overflow = false;
};

std::string_view trim_line(std::string_view v) {
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line = trim_line(std::string_view(data, size * n));
  if (line.starts_with("HTTP/")) {
    // A new reply starts (after a 1xx, or a followed redirect).
    t.headers.clear();
    t.head_complete = false;
    t.in_head = true;
    std::size_t sp = line.find(' ');
    t.status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    return size * n;
  }
  if (!t.in_head) return size * n;
  if (line.empty()) {
    t.in_head = false;
    if (t.status >= 200) t.head_complete = true;
    return size * n;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t.headers.push_back({std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t.body.size() + len > t.max_body) {
    t.overflow = true;
    return 0;
  }
  t.body.append(data, len);
  return len;
}

bool token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// A header line that cannot smuggle another line or header into the request.
bool valid_header(const Header& h) {
  if (h.name.empty()) return false;
  for (unsigned char c : h.name) {
    if (!token_char(c)) return false;
  }
  for (unsigned char c : h.value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

FailureKind kind_of(CURLcode rc, long os_errno) {
  if (rc == CURLE_OPERATION_TIMEDOUT || os_errno == ETIMEDOUT) return FailureKind::timeout;
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_TOO_MANY_REDIRECTS:
      return FailureKind::invalid_request;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_PROXY:
    case CURLE_WEIRD_SERVER_REPLY:
      return FailureKind::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
      return FailureKind::tls;
    default:
      return FailureKind::other;
  }
}

CURLcode add_extra_trust(CURL*, void* ssl_ctx, void* user) {
  auto* certs = static_cast<const std::vector<X509*>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (X509* cert : *certs) X509_STORE_add_cert(store, cert);  // a repeat is harmless
  return CURLE_OK;
}

std::once_flag g_curl_once;
CURLcode g_curl_init = CURLE_OK;

// libcurl starts with the first request rather than with the first client: its start
// loads and configures OpenSSL, which a client made at start-up and never used (no
// sign-in, a fresh price cache) then never pays for.
Status start_curl() {
  std::call_once(g_curl_once, [] { g_curl_init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init != CURLE_OK) return fail(curl_easy_strerror(g_curl_init));
  return {};
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

struct HttpClient::Impl {
  ClientOptions options;
  std::vector<X509*> extra_trust;
  mutable std::mutex mutex;
  mutable std::vector<Channel> idle;

  ~Impl() {
    for (auto& c : idle) close_channel(c);
    for (X509* x : extra_trust) X509_free(x);
  }

  Channel take() const {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        Channel c = idle.back();
        idle.pop_back();
        return c;
      }
    }
    return Channel{curl_multi_init(), curl_easy_init()};
  }

  void give_back(Channel c) const {
    std::lock_guard lock(mutex);
    if (idle.size() < options.idle_connections) idle.push_back(c);
    else close_channel(c);
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

const ClientOptions& HttpClient::options() const { return impl_->options; }

Result<std::shared_ptr<HttpClient>> HttpClient::create(ClientOptions options) {
  auto impl = std::make_unique<Impl>();
  if (!options.extra_trust_pem.empty()) {
    BIO* bio = BIO_new_mem_buf(options.extra_trust_pem.data(), static_cast<int>(options.extra_trust_pem.size()));
    if (!bio) return fail("cannot read the extra trust");
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) impl->extra_trust.push_back(cert);
    BIO_free(bio);
    if (impl->extra_trust.empty()) return fail("the extra trust holds no PEM certificate");
  }
  impl->options = std::move(options);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

namespace {

// Builds the request's header list: the caller's lines in order, then the suppressed
// defaults. The caller frees it with curl_slist_free_all.
curl_slist* header_list(const Request& req) {
  curl_slist* list = nullptr;
  bool has_content_type = false;
  for (const auto& h : req.headers) {
    has_content_type = has_content_type || iequals(h.name, "Content-Type");
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    list = curl_slist_append(list, line.c_str());
  }
  list = curl_slist_append(list, "Expect:");
  if (!has_content_type) list = curl_slist_append(list, "Content-Type:");
  return list;
}

// Sets every option of one transfer on a reset easy handle.
void configure_transfer(CURL* e, const Request& req, const ClientOptions& options, std::vector<X509*>& extra_trust,
                        curl_slist* list, Transfer& t, char* error) {
  const auto timeout = req.timeout.value_or(options.timeout);
  const char* protocols = options.allow_plain_http ? "http,https" : "https";
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (req.connect_timeout) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout->count()));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // The system's roots come from the CA bundle file alone. Debian's libcurl also names the
  // hashed certificate folder, and with a folder set libcurl keeps no parsed copy of the
  // roots: every new connection would read and parse the whole bundle again (tens of
  // milliseconds). Without it the parsed roots are kept with the channel for later
  // connections. The folder holds the same certificates as the bundle.
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (!extra_trust.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, add_extra_trust);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &extra_trust);
  }
  static const char kEmpty[] = "";
  const char* body = req.body ? req.body->data() : kEmpty;
  const auto body_size = static_cast<curl_off_t>(req.body ? req.body->size() : 0);
  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, body_size);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, body_size);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body);
    }
  }
}

struct TransferEnd {
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  bool multi_failed = false;
};

// Runs the configured transfer on its channel until it ends, fails, or `stop` is asked
// for (which wakes the wait at once).
TransferEnd run_transfer(const Channel& ch, const std::stop_token& stop) {
  TransferEnd end;
  CURL* e = ch.easy;
  if (curl_multi_add_handle(ch.multi, e) != CURLM_OK) {
    end.multi_failed = true;
    return end;
  }
  std::atomic<bool> cancelled{false};
  {
    std::stop_callback wake(stop, [&] {
      cancelled = true;
      curl_multi_wakeup(ch.multi);
    });
    bool done = false;
    while (!done) {
      int running = 0;
      if (curl_multi_perform(ch.multi, &running) != CURLM_OK) {
        end.multi_failed = true;
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(ch.multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          end.result = msg->data.result;
          done = true;
        }
      }
      if (done || cancelled) break;
      if (curl_multi_poll(ch.multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        end.multi_failed = true;
        break;
      }
    }
  }
  end.cancelled = cancelled;
  curl_multi_remove_handle(ch.multi, e);
  return end;
}

}  // namespace

std::expected<Response, Failure> HttpClient::send(const Request& req) const {
  for (const auto& h : req.headers) {
    if (!valid_header(h)) return std::unexpected(Failure{FailureKind::invalid_request, "header not allowed: " + h.name});
  }
  if (req.stop.stop_requested()) return std::unexpected(Failure{FailureKind::cancelled, "cancelled"});

  if (auto started = start_curl(); !started) return std::unexpected(Failure{FailureKind::other, started.error().text()});
  Channel ch = impl_->take();
  if (!ch.multi || !ch.easy) {
    close_channel(ch);
    return std::unexpected(Failure{FailureKind::other, "libcurl could not create a transfer"});
  }
  CURL* e = ch.easy;
  curl_easy_reset(e);

  Transfer t;
  t.max_body = req.max_body.value_or(impl_->options.max_body);
  char error[CURL_ERROR_SIZE] = {};
  curl_slist* list = header_list(req);
  configure_transfer(e, req, impl_->options, impl_->extra_trust, list, t, error);
  const TransferEnd end = run_transfer(ch, req.stop);
  long os_errno = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  impl_->give_back(ch);

  std::optional<Failure> failure;
  if (end.cancelled) failure = Failure{FailureKind::cancelled, "cancelled"};
  else if (t.overflow) failure = Failure{FailureKind::too_large, "body larger than " + std::to_string(t.max_body)};
  else if (end.multi_failed) failure = Failure{FailureKind::other, "libcurl multi interface failed"};
  else if (end.result != CURLE_OK)
    failure = Failure{kind_of(end.result, os_errno), error[0] ? std::string(error) : curl_easy_strerror(end.result)};

  if (!t.head_complete) {
    if (!failure) failure = Failure{FailureKind::other, "no reply head"};
    return std::unexpected(std::move(*failure));
  }
  Response r;
  r.status = t.status;
  r.headers = std::move(t.headers);
  r.body = std::move(t.body);
  r.body_failure = std::move(failure);
  return r;
}

}  // namespace quillmoth::net
