// An X server of the test's own (Xvfb) for a test that needs a screen other than the one
// the display tests share: another size, other monitors. It ends with the object, or once
// its last client has gone (the test program's end: GTK's connection and the threads' on
// it must not see it go before then, or Xlib ends the program mid-test).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace quillmoth::testing {

// Starts an X server whose arguments (`argv`, null-ended) ask it to write its display
// number to descriptor 3 (-displayfd 3); its output goes nowhere. Waits up to 10 s for the
// number: gives ":N", or empty when the server did not start. `pid` is the server's, 0
// when it could not be run.
inline std::string start_x_server(const char* const* argv, pid_t& pid) {
  pid = 0;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);  // dup2 clears close-on-exec
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  while (pid > 0 && ::poll(&p, 1, 10'000) > 0) {
    char c = 0;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  return number.empty() ? std::string() : ":" + number;
}

class OwnXvfb {
 public:
  // `screen`: Xvfb's screen spec, e.g. "2880x1800x24". Waits up to 10 s for the server to
  // name its display (Xvfb picks a free one and writes its number to -displayfd).
  explicit OwnXvfb(const std::string& screen) {
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                          "-terminate", "+extension", "RECORD", nullptr};
    name_ = start_x_server(argv, pid_);
  }
  ~OwnXvfb() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  OwnXvfb(const OwnXvfb&) = delete;
  OwnXvfb& operator=(const OwnXvfb&) = delete;

  // The display's name (":N"); empty when the server did not start.
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = 0;
  std::string name_;
};

}  // namespace quillmoth::testing
