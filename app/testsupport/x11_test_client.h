// The test side of the display tests that start the real program: a child program ended
// when its owner goes, and the test's own connection to the display.
// Include it after the other headers: Xlib defines macros (Status, None, Bool) they trip over.
#pragma once

#include <X11/Xlib.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace quillmoth::testing {

// A child program, ended (SIGTERM, then reaped) when the owner goes, so a failed
// assertion leaves no program behind holding the test's output open.
class ChildProgram {
 public:
  explicit ChildProgram(const std::vector<std::string>& argv) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    if (posix_spawnp(&pid_, a[0], nullptr, nullptr, a.data(), environ) != 0) pid_ = 0;
  }
  ~ChildProgram() { end(); }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool still_running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Whether it has ended; its exit status then goes to `status`.
  bool ended(int& status) {
    if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = 0;
    return true;
  }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

// The test's own display connection. Windows of the program under test come and go while
// the test walks the tree; Xlib's default handler would end the test process on the
// first such BadWindow, so errors on this connection are ignored (a failed call answers 0).
inline Display* open_test_display() {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy) XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  return dpy;
}

}  // namespace quillmoth::testing
