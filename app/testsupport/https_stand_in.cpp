/*
 * Runs an HTTPS server on the loopback address whose answers the test decides. Every request goes
 * through one handler into serve(), which logs it, picks a scripted reply or else the route's
 * handler, waits at a gate if the reply names one, and then sends the body whole, in chunks, cut
 * short or stalled. One mutex guards the log, routes, scripts and gates, and one condition
 * variable announces gate changes, newly held replies and shutdown. The destructor must wake the
 * held replies before it joins the server thread.
 */
#include "https_stand_in.h"

#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <thread>

namespace quillmoth::testing {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower() is undefined for negative values, which a plain char above 127
    // may have.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

TestCertificate::TestCertificate() {
  EVP_PKEY* k = EVP_EC_gen("prime256v1");
  X509* c = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
  // Starting an hour in the past tolerates a small clock difference.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600);
  X509_set_pubkey(c, k);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject and the key signs its own certificate, so a client needs this one
  // certificate to build the chain.
  X509_set_issuer_name(c, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
  // Clients match an IP address against the subject alternative name, and CA:TRUE lets the same
  // certificate serve as the trusted root.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signed last, because the signature covers the fields and extensions set above.
  X509_sign(c, k, EVP_sha256());
  key = k;
  cert = c;
}

TestCertificate::~TestCertificate() {
  X509_free(static_cast<X509*>(cert));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key));
}

std::string TestCertificate::pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, static_cast<X509*>(cert));
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own memory, so the text is copied before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Keeps the httplib types out of the header, which only declares this struct.
struct HttpsStandIn::Server {
  Server(X509* cert, EVP_PKEY* key) : ssl(cert, key) {}
  httplib::SSLServer ssl;
  std::thread thread;
};

HttpsStandIn::HttpsStandIn()
    : server_(std::make_unique<Server>(static_cast<X509*>(certificate_.cert), static_cast<EVP_PKEY*>(certificate_.key))) {
  auto& s = server_->ssl;
  // Held replies each keep a worker; leave room for many at once.
  s.new_task_queue = [] { return new httplib::ThreadPool(24); };
  // Keeps idle connections open, so a client can reuse one and a test can see that by an unchanged
  // remote_port.
  s.set_keep_alive_timeout(30);
  // A reply goes out in more than one write; with Nagle's wait on, the later part waits
  // for the client's delayed acknowledgement (about 40 ms) on a new connection, which no
  // production server of ours adds.
  s.set_tcp_nodelay(true);
  // Captures `this` and runs on worker threads, so the object must stay in place until the
  // destructor has joined them.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    r.body = req.body;
    r.remote_port = req.remote_port;
    for (const auto& [k, v] : req.headers) {
      // httplib adds these itself; they were not sent by the client.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      r.headers.emplace_back(k, v);
    }
    serve(r, &res);
  };
  // The patterns match every path, so the choice of route, and the 404 for none, is left to
  // serve().
  s.Get(".*", handler);
  s.Post(".*", handler);
  s.Put(".*", handler);
  s.Delete(".*", handler);
  s.Patch(".*", handler);
  // Binding before the thread starts makes the port known, and a failure throwable, in the
  // constructor.
  port_ = s.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the HTTPS stand-in could not bind 127.0.0.1");
  server_->thread = std::thread([this] { server_->ssl.listen_after_bind(); });
  while (!s.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsStandIn::~HttpsStandIn() {
  {
    // Set under the mutex, so a reply between testing the flag and going to sleep cannot miss the
    // wake-up.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Must come before the join: a held reply occupies a worker, and the server thread waits for its
  // workers before it ends.
  gates_changed_.notify_all();
  server_->ssl.stop();
  if (server_->thread.joinable()) server_->thread.join();
}

std::string HttpsStandIn::root() const { return "https://127.0.0.1:" + std::to_string(port_); }

void HttpsStandIn::route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[{method, path}] = std::move(handler);
}

void HttpsStandIn::route(const std::string& method, const std::string& path, Reply reply) {
  // Takes no lock itself, because the overload it calls locks the mutex, which is not recursive.
  route(method, path, [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void HttpsStandIn::script(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  scripts_[{method, path}].push_back(std::move(reply));
}

std::vector<RecordedRequest> HttpsStandIn::requests() const {
  // Returns a copy, so the test can read it while new requests arrive.
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<RecordedRequest> HttpsStandIn::requests(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : log_) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

RecordedRequest HttpsStandIn::last_request(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mutex_);
  for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
    if (it->method == method && it->path == path) return *it;
  }
  return {};
}

void HttpsStandIn::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

void HttpsStandIn::release(const std::string& gate) {
  {
    std::lock_guard lock(mutex_);
    open_gates_[gate] = true;
  }
  // Wakes everyone, since replies at different gates and wait_held() callers share the condition
  // variable; each rechecks its own condition.
  gates_changed_.notify_all();
}

void HttpsStandIn::close_gate(const std::string& gate) {
  std::lock_guard lock(mutex_);
  // Needs no notification, as closing lets nobody go. A reply that has not yet woken from an
  // earlier release() finds the gate shut and stays held.
  open_gates_[gate] = false;
}

bool HttpsStandIn::wait_held(const std::string& gate, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return gates_changed_.wait_for(lock, timeout, [&] {
    // Counts the replies waiting now, not all that ever waited: serve() lowers the number as each
    // one leaves.
    auto it = held_.find(gate);
    return it != held_.end() && it->second >= count;
  });
}

int HttpsStandIn::closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for a free port, which getsockname() then reads back.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

void HttpsStandIn::serve(const RecordedRequest& request, void* response) {
  auto& res = *static_cast<httplib::Response*>(response);
  Handler handler;
  std::optional<Reply> scripted;
  {
    // Logging and taking the script entry share one lock, so concurrent requests use up replies in
    // the order they are logged. The handler is only copied here and runs after the lock is gone,
    // so it may call route() or requests() without deadlock.
    std::lock_guard lock(mutex_);
    log_.push_back(request);
    auto key = std::make_pair(request.method, request.path);
    // A used-up script falls through to the route: with two scripted replies, the third request
    // gets the route's answer.
    if (auto it = scripts_.find(key); it != scripts_.end() && !it->second.empty()) {
      scripted = std::move(it->second.front());
      it->second.erase(it->second.begin());
    } else if (auto r = routes_.find(key); r != routes_.end()) {
      handler = r->second;
    }
  }
  Reply reply;
  if (scripted) reply = std::move(*scripted);
  else if (handler) reply = handler(request);
  else reply.status = 404;

  if (!reply.gate.empty()) {
    std::unique_lock lock(mutex_);
    ++held_[reply.gate];
    gates_changed_.notify_all();
    // Looking up an unknown gate inserts false, so a gate is shut until it is released. The
    // request is already in the log while it waits here.
    gates_changed_.wait(lock, [&] { return stopping_ || open_gates_[reply.gate]; });
    --held_[reply.gate];
    if (stopping_) return;
  }
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k.c_str(), v);
  // The providers below run after this function has returned, so they share ownership of the body
  // instead of pointing into `reply`.
  auto body = std::make_shared<std::string>(reply.body);
  if (reply.chunked) {
    res.set_chunked_content_provider(reply.content_type.c_str(), [body](std::size_t offset, httplib::DataSink& sink) {
      constexpr std::size_t kChunk = 64 * 1024;
      if (offset < body->size()) {
        // A body of 150000 bytes goes out as 65536, 65536 and 18928; the next call finds the
        // offset at the end and finishes.
        sink.write(body->data() + offset, std::min(kChunk, body->size() - offset));
      } else {
        sink.done();
      }
      return true;
    });
    return;
  }
  if (reply.cut_after) {
    // Clamped so that a cut beyond the end sends the whole body. With 10 bytes and cut_after 4,
    // the head declares 10, 4 go out, and the call at offset 4 fails the transfer.
    std::size_t first = std::min(*reply.cut_after, body->size());
    res.set_content_provider(body->size(), reply.content_type.c_str(),
                             [body, first](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset >= first) return false;  // closes the connection
                               sink.write(body->data() + offset, first - offset);
                               return true;
                             });
    return;
  }
  if (!reply.stall_after) {
    res.set_content(reply.body, reply.content_type.c_str());
    return;
  }
  // The head and a first part go out; the rest never comes.
  std::size_t first = std::min(*reply.stall_after, reply.body.size());
  // Declares one byte more than the body has, so the client still waits for the rest even when
  // stall_after covers the whole body.
  res.set_content_provider(
      body->size() + 1, reply.content_type.c_str(),
      [this, body, first](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset < first) {
          sink.write(body->data() + offset, first - offset);
          return true;
        }
        std::unique_lock lock(mutex_);
        // Gates play no part here: the worker stays occupied until the destructor sets stopping_.
        gates_changed_.wait(lock, [&] { return stopping_; });
        return false;
      });
}

}  // namespace quillmoth::testing
