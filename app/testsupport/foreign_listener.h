// Another account holding a single-instance lock and listening at its socket, for the
// tests of a launch that must hand nothing to it. Header-only, beside second_account.h.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <string>

#include "second_account.h"

namespace quillmoth::testing {

// As `account`, holds "<dir>/instance.lock" and listens at "<dir>/instance.sock",
// answering every connection "ok" as a running instance would, until stopped. `dir`
// must be one the account can reach and write in.
class ForeignListener {
 public:
  ForeignListener(const LocalAccount& account, const std::filesystem::path& dir) {
    if (::pipe2(ready_, O_CLOEXEC) != 0 || ::pipe2(done_, O_CLOEXEC) != 0) return;
    const std::string lock_path = (dir / "instance.lock").string();
    const std::string socket_path = (dir / "instance.sock").string();
    const int ready = ready_[1], done = done_[0];
    result_ = std::async(std::launch::async, [account, lock_path, socket_path, ready, done] {
      return run_as(account, [&] { return serve(lock_path, socket_path, ready, done); });
    });
  }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;
  ~ForeignListener() {
    (void)stop();
    for (int fd : {ready_[0], ready_[1], done_[0], done_[1]})
      if (fd >= 0) ::close(fd);
  }

  // Whether it holds the lock and listens (waits up to 10 s for it).
  bool listening() {
    if (ready_[0] < 0) return false;
    pollfd p{ready_[0], POLLIN, 0};
    char c = 0;
    return ::poll(&p, 1, 10000) == 1 && ::read(ready_[0], &c, 1) == 1 && c == 'y';
  }

  // Stops it: 0 when no connection told it anything, 1 when one did, -1 when it could
  // not listen.
  int stop() {
    if (!result_.valid()) return -1;
    (void)!::write(done_[1], "x", 1);
    const int code = result_.get();
    return code == 0 || code == 1 ? code : -1;
  }

 private:
  // The listener in the account's process: 0 nothing heard, 1 heard, 3 no listening.
  static int serve(const std::string& lock_path, const std::string& socket_path, int ready, int done) {
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) return 3;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof a.sun_path) return 3;
    std::memcpy(a.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ::unlink(socket_path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) return 3;
    (void)!::write(ready, "y", 1);
    bool heard = false;
    while (true) {
      pollfd p[2]{{fd, POLLIN, 0}, {done, POLLIN, 0}};
      if (::poll(p, 2, 60000) <= 0 || p[1].revents != 0) break;
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      (void)!::send(c, "ok\n", 3, MSG_NOSIGNAL);
      pollfd in{c, POLLIN, 0};
      char buf[256];
      if (::poll(&in, 1, 1000) > 0 && ::recv(c, buf, sizeof buf, 0) > 0) heard = true;
      ::close(c);
    }
    return heard ? 1 : 0;
  }

  int ready_[2]{-1, -1};
  int done_[2]{-1, -1};
  std::future<int> result_;
};

}  // namespace quillmoth::testing
