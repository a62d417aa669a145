// A local HTTPS server on 127.0.0.1 for tests of the network clients: a certificate made
// with OpenSSL when the server starts, a log of every request, scripted and held replies.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoth::testing {

// A self-signed certificate for 127.0.0.1 (also its own CA), valid for an hour around now.
struct TestCertificate {
  TestCertificate();
  ~TestCertificate();
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  std::string pem() const;  // the certificate, to be trusted by the client
  void* key = nullptr;      // EVP_PKEY*
  void* cert = nullptr;     // X509*
};

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  int remote_port = 0;  // the client's side of the connection (same port: reused connection)

  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Waits before anything is sent until the test releases this gate (see release()).
  std::string gate;
  // Sends the head and the first `stall_after` bytes of the body, then sends nothing more
  // until the server stops (the client's time limit ends the transfer).
  std::optional<std::size_t> stall_after;
  // Sends the head, which declares the whole body's length, and the first `cut_after`
  // bytes of the body, then closes the connection.
  std::optional<std::size_t> cut_after;
  // Sends the body in chunks, with no length in the head.
  bool chunked = false;
};

class HttpsStandIn {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Starts at once on an ephemeral port of 127.0.0.1 with a fresh certificate.
  HttpsStandIn();
  // Opens every gate and stops the server; a stalled reply is cut off.
  ~HttpsStandIn();
  HttpsStandIn(const HttpsStandIn&) = delete;
  HttpsStandIn& operator=(const HttpsStandIn&) = delete;

  // "https://127.0.0.1:<port>"
  std::string root() const;
  int port() const { return port_; }
  // The PEM text a client must trust to reach this server.
  std::string trust_pem() const { return certificate_.pem(); }

  // The handler for one method and exact path; a later one replaces it. Requests without
  // a route get 404 with an empty body.
  void route(const std::string& method, const std::string& path, Handler handler);
  // A route that gives every request the same reply.
  void route(const std::string& method, const std::string& path, Reply reply);
  // Replies given once each, in order, to the next requests of that method and path,
  // before the route's handler is asked.
  void script(const std::string& method, const std::string& path, Reply reply);

  // Every request so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const;
  // The latest request of that method and path; an empty one when none came.
  RecordedRequest last_request(const std::string& method, const std::string& path) const;
  void clear_log();

  // Gates: a reply naming a gate waits until the gate is released. A released gate stays
  // open; `close_gate` shuts it again for later replies.
  void release(const std::string& gate);
  void close_gate(const std::string& gate);
  // Waits until `count` replies wait at the gate; false when `timeout` passes first.
  bool wait_held(const std::string& gate, std::size_t count = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // A port on 127.0.0.1 that nothing listens on (bound, then closed again).
  static int closed_port();

  struct Server;

 private:
  void serve(const RecordedRequest& request, void* response);

  TestCertificate certificate_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable gates_changed_;
  bool stopping_ = false;
  std::map<std::string, bool> open_gates_;
  std::map<std::string, std::size_t> held_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::map<std::pair<std::string, std::string>, std::vector<Reply>> scripts_;
  std::vector<RecordedRequest> log_;
};

}  // namespace quillmoth::testing
