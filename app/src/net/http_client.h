// The one HTTP client every network user shares (libcurl): TLS checked against the
// system's CA bundle, no redirects unless asked, one overall time limit, a body limit,
// cancel through a stop token, and kept-alive connections reused between requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/util/result.h"

namespace quillmoth::net {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";  // "GET" and "POST"; any other token is sent as given
  std::string url;
  // Sent as given, in this order. Besides them the client sends only "Accept: */*" (and
  // Host, Content-Length); a Content-Type goes out only when given here.
  std::vector<Header> headers;
  std::optional<std::string> body;  // none: no body (a POST then sends Content-Length 0)
  std::optional<std::chrono::milliseconds> timeout;  // replaces the client's limit
  // Name lookup and connecting alone; none: only the overall limit applies.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::size_t> max_body;               // replaces the client's limit
  bool follow_redirects = false;                     // at most 5 when set
  std::stop_token stop;                              // a stop request aborts the transfer at once
};

enum class FailureKind {
  invalid_request,  // the request could not be built (bad URL, header with a line break)
  timeout,          // the time limit ran out, or the system reported a timed-out connection
  connect,          // name lookup, refused or reset connection, proxy
  tls,              // handshake or certificate check
  too_large,        // the body passed the limit
  cancelled,        // the stop token was triggered
  other,
};

// Why a transfer failed; `detail` is libcurl's text, for logs and tests, never for users.
struct Failure {
  FailureKind kind;
  std::string detail;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // the final reply's header lines, in order
  std::string body;             // as much as arrived
  // Set when the head arrived but the body did not come whole (time ran out, connection
  // lost, limit passed, cancelled).
  std::optional<Failure> body_failure;

  // The first header of that name (ASCII case ignored); none when absent.
  std::optional<std::string> header(std::string_view name) const;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{15000};  // name lookup to the last body byte
  std::size_t max_body = 4u << 20;
  // PEM certificates trusted besides the system's roots. Tests only: production code
  // never sets it, and no environment variable reaches it.
  std::string extra_trust_pem;
  bool allow_plain_http = false;  // https only unless set
  std::size_t idle_connections = 4;  // kept-alive transfer channels kept between requests
};

class HttpClient {
 public:
  // Fails (with OpenSSL's reason) when the extra trust is not one or more PEM
  // certificates. libcurl starts with the first request of any client, not here: a
  // client made at start-up costs no crypto library until it is used.
  static Result<std::shared_ptr<HttpClient>> create(ClientOptions options = {});

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and waits for the reply. Safe from any thread, any number at once.
  // The reply, whatever its status, once its head arrived (with `body_failure` set when
  // the body did not come whole); else why not (FailureKind::other when libcurl cannot
  // start or make a transfer).
  std::expected<Response, Failure> send(const Request& request) const;

  const ClientOptions& options() const;

  struct Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmoth::net
