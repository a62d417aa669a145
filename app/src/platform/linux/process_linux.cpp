// Linux children: posix_spawn with a close-on-exec pipe for standard input. SIGPIPE is
// ignored in this process (a write to a child that already exited gives EPIPE instead
// of ending the application) and restored to its default in the child. Children let go
// while still running are reaped by the launcher's reaper thread.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/service_thread.h"
#include "platform/process.h"
#include "platform/linux/child_wait.h"
#include "base/util/errno_text.h"

extern char** environ;

namespace quillmoth::platform {
namespace {

int status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reaps the children handed to it, checking every 100 ms on the thread "qm-reap-child"
// (started with the first child) until each has ended or the reaper goes. Children still
// running then are left to the system, which reaps them when this process ends.
class Reaper {
 public:
  ~Reaper() { thread_.stop(); }

  void add(pid_t pid) {
    std::lock_guard lock(mutex_);
    pending_.push_back(pid);
    if (!thread_.running() && !thread_.start("qm-reap-child", [this](std::stop_token stop) { run(stop); })) {
      return;  // left to the system
    }
    wake_.notify_one();
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      reap_ended_children(pending_);
      if (pending_.empty()) wake_.wait(lock, stop, [this] { return !pending_.empty(); });
      else wake_.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; });
    }
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::vector<pid_t> pending_;
  ServiceThread thread_;
};

class LinuxChild final : public ChildProcess {
 public:
  LinuxChild(pid_t pid, int stdin_fd, std::shared_ptr<Reaper> reaper)
      : pid_(pid), stdin_fd_(stdin_fd), reaper_(std::move(reaper)) {}

  ~LinuxChild() override {
    close_stdin();
    if (!reaped_) reaper_->add(pid_);
  }

  Status write_stdin(std::string_view bytes) override {
    if (stdin_fd_ < 0) return fail("standard input is closed");
    while (!bytes.empty()) {
      ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error::from_errno(errno));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  void close_stdin() override {
    if (stdin_fd_ >= 0) {
      ::close(stdin_fd_);
      stdin_fd_ = -1;
    }
  }

  Result<std::optional<int>> wait_for(std::chrono::milliseconds timeout) override {
    if (reaped_) return std::optional<int>(exit_code_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        exit_code_ = status_code(status);
        return std::optional<int>(exit_code_);
      }
      if (r < 0 && errno != EINTR) return fail(Error::from_errno(errno));
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::optional<int>();
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }

  void kill() override {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    exit_code_ = status_code(status);
  }

 private:
  pid_t pid_;
  int stdin_fd_;
  std::shared_ptr<Reaper> reaper_;
  bool reaped_ = false;
  int exit_code_ = -1;
};

class LinuxLauncher final : public ProcessLauncher {
 public:
  LinuxLauncher() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
  }

  Result<std::unique_ptr<ChildProcess>> start(const ProcessSpec& spec) override {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    if (spec.discard_output) {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    std::string program = spec.program.string();
    std::vector<char*> argv;
    argv.push_back(program.data());
    std::vector<std::string> args = spec.args;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[0]);
    if (rc != 0) {
      ::close(fds[1]);
      return fail(Error::from_errno(rc));
    }
    return std::unique_ptr<ChildProcess>(std::make_unique<LinuxChild>(pid, fds[1], reaper_));
  }

 private:
  // Shared with the children, which may outlive the launcher.
  std::shared_ptr<Reaper> reaper_ = std::make_shared<Reaper>();
};

}  // namespace

std::shared_ptr<ProcessLauncher> make_system_process_launcher() {
  return std::make_shared<LinuxLauncher>();
}

}  // namespace quillmoth::platform
