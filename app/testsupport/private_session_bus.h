// A D-Bus session bus of the test's own, for the tests that need the accessibility bus
// (which the session bus starts on demand): GTK must be started after it.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

extern char** environ;

namespace quillmoth::testing {

// Starts `dbus-daemon` with `config_arg` ("--session", or "--config-file=…") and gives its
// pid (0 when it could not start) and, in `address`, the address it listens on.
inline pid_t spawn_session_bus(std::string& address, const std::string& config_arg = "--session") {
  int out[2];
  if (::pipe(out) != 0) return 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--nopidfile", "--print-address=1", nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "dbus-daemon", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  char c;
  while (pid > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') address += c;
  ::close(out[0]);
  return pid;
}

// Starts `dbus-daemon --session`, points DBUS_SESSION_BUS_ADDRESS at it and clears
// NO_AT_BRIDGE; ready() is
// false when it could not start. The bus goes with the object, and the variable is put back.
// Without `activation` the bus starts no service on demand, so a name the test does not
// own stays unowned whatever this machine has installed.
class PrivateSessionBus {
 public:
  explicit PrivateSessionBus(bool activation = true) {
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_ = old;
    std::string config_arg = "--session";
    if (!activation) {
      char path[] = "/tmp/qm-bus-XXXXXX";
      int fd = ::mkstemp(path);
      if (fd < 0) return;
      static constexpr char kConfig[] =
          "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
          "<policy context='default'><allow send_destination='*' eavesdrop='true'/><allow eavesdrop='true'/>"
          "<allow own='*'/></policy></busconfig>\n";
      bool written = ::write(fd, kConfig, sizeof kConfig - 1) == static_cast<ssize_t>(sizeof kConfig - 1);
      ::close(fd);
      config_ = path;
      if (!written) return;
      config_arg = "--config-file=" + config_;
    }
    pid_ = spawn_session_bus(address_, config_arg);
    if (!address_.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    // GTK joins the accessibility bus only when it is not told to stay off it.
    ::unsetenv("NO_AT_BRIDGE");
  }
  ~PrivateSessionBus() {
    if (!address_.empty()) {
      if (old_) ::setenv("DBUS_SESSION_BUS_ADDRESS", old_->c_str(), 1);
      else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!config_.empty()) ::unlink(config_.c_str());
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
  bool ready() const { return !address_.empty(); }

 private:
  pid_t pid_ = 0;
  std::string address_;
  std::string config_;
  std::optional<std::string> old_;
};

}  // namespace quillmoth::testing
