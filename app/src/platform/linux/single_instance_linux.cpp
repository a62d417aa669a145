// The claim is an abstract Unix socket: the kernel frees it when the process ends, so a
// crashed instance leaves nothing stale behind, and peers are checked by their user id.
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/single_instance.h"
#include "util/log.h"

namespace quillmoth::platform {
namespace {

// Longest message accepted, 1,048,576 bytes. It is checked after each read, so the buffer may pass
// it by up to one 4096-byte block before the message is refused.
constexpr size_t kMaxMessage = 1 << 20;

// The key goes in as 16 hex digits, so the name stays far below the 106 bytes allowed here however
// long the key is. The user id gives each user a separate name.
sockaddr_un address_of(const std::string& key, socklen_t& len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string name = fmt::format("quillmoth-ai-{:016x}-{}", std::hash<std::string>{}(key), ::getuid());
  name = name.substr(0, sizeof(a.sun_path) - 2);
  std::memcpy(a.sun_path + 1, name.data(), name.size());  // leading NUL: abstract namespace
  // An abstract name is exactly as long as this length says, and zeros after it would count as
  // part of it. So only the leading NUL and the name are counted, not the whole of sun_path.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

// Collects bytes until a newline and cuts the text there, dropping what follows. The time-out
// bounds each wait for more bytes, not the whole line; end of input before a newline is a failure.
bool read_line(int fd, std::string& out, int timeout_ms) {
  char buf[4096];
  while (out.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxMessage) return false;
  }
  out.resize(out.find('\n'));
  return true;
}

// Gives up silently on an error; hand_over() notices through the missing reply. MSG_NOSIGNAL turns
// a vanished peer into an error instead of SIGPIPE.
void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

class UnixSingleInstance final : public SingleInstance {
 public:
  explicit UnixSingleInstance(int fd) : fd_(fd) {}
  ~UnixSingleInstance() override { release(); }

  // Takes connections one after another on its own thread, so `on_launch` runs there and one
  // launch is finished before the next is read. A second call, or one after release(), does
  // nothing.
  void listen(LaunchHandler on_launch) override {
    if (thread_.joinable() || fd_ < 0) return;
    thread_ = std::thread([this, on_launch = std::move(on_launch)] {
      while (true) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR) continue;
          return;  // released
        }
        handle(c, on_launch);
        ::close(c);
      }
    });
  }

  void release() override {
    // The exchange lets just one caller close the socket, even if release() runs twice. The
    // shutdown wakes a thread blocked in accept4, which closing alone would not do.
    int fd = fd_.exchange(-1);
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
    // A thread cannot join itself, so a release() called from within `on_launch` leaves the join
    // to a later call.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  static void handle(int c, const LaunchHandler& on_launch) {
    ucred peer{};
    socklen_t len = sizeof peer;
    // The kernel supplies these credentials, so the peer cannot choose them. A peer whose
    // credentials cannot be read is refused too.
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
      log::warn("single_instance", "launch hand-over refused", {{"error", "another user"}});
      return;
    }
    std::string line;
    if (!read_line(c, line, 5000)) return;
    // With exceptions off, bad JSON gives a discarded value, which is not an object and ends at
    // the next check. A missing "args" reads as null there and is refused as well.
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (!doc.is_object() || !doc["args"].is_array()) return;
    std::vector<std::string> args;
    for (const auto& a : doc["args"]) {
      if (a.is_string()) args.push_back(a.get<std::string>());
    }
    std::string cwd = doc.value("cwd", std::string());
    // Answered before the handler runs, so the other process can end without waiting for the
    // launch to be carried out.
    write_all(c, "ok\n");
    on_launch(std::move(args), std::move(cwd));
  }

  std::atomic<int> fd_;
  std::thread thread_;
};

// True when the running instance took the launch, false when no one listens at the address any
// more and the claim is worth another try, an error otherwise.
Result<bool> hand_over(const sockaddr_un& a, socklen_t len, const std::vector<std::string>& args, const std::string& cwd) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::strerror(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), len) != 0) {
    int e = errno;
    ::close(fd);
    if (e == ECONNREFUSED) return false;  // the holder is going away; try to claim again
    return fail(std::strerror(e));
  }
  nlohmann::json msg = {{"args", args}, {"cwd", cwd}};
  // Invalid UTF-8 in an argument is replaced, where dump() would otherwise throw. Newlines inside
  // strings are escaped, so the one added here is the only one and marks the end.
  write_all(fd, msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  std::string reply;
  bool ok = read_line(fd, reply, 10000) && reply == "ok";
  ::close(fd);
  if (!ok) return fail("the running instance did not take the launch");
  return true;
}

}  // namespace

// The bind decides who is first, since the kernel gives a name to one socket only. The outcome
// carries an instance when this process holds the claim and is empty when its arguments went to
// the holder.
Result<ClaimOutcome> claim_single_instance(const std::string& key, const std::vector<std::string>& arguments,
                                           const std::string& cwd) {
  socklen_t len = 0;
  sockaddr_un a = address_of(key, len);
  for (int attempt = 0; attempt < 5; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::strerror(errno));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), len) == 0) {
      // Later launches queue from now on, before the loop takes them.
      ::listen(fd, 8);
      return ClaimOutcome{std::make_unique<UnixSingleInstance>(fd)};
    }
    int e = errno;
    ::close(fd);
    if (e != EADDRINUSE) return fail(std::strerror(e));
    auto handed = hand_over(a, len, arguments, cwd);
    if (!handed) return fail(handed.error());
    if (*handed) return ClaimOutcome{};
    // Gives the old holder time to go before the next bind; five rounds pause for 250 ms in all.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail("the running instance neither answers nor ends");
}

}  // namespace quillmoth::platform
