// When an event becomes visible: starts the hook bridge 500 times with a typical payload
// and, through inotify on the inbox, times how long after the start the event file gets
// its final name, beside how long the whole run takes (the flush to disk comes after the
// rename), with /bin/true as the cost of starting any program. An agent that kills its hooks when it exits loses only what is not visible.
// Usage: bridge_publish_bench <bridge program> [runs]
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>


extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-34s median %7.3f ms   p90 %7.3f ms   p99 %7.3f ms\n", what, v[v.size() / 2],
              v[v.size() * 9 / 10], v[std::min(v.size() - 1, v.size() * 99 / 100)]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <bridge program> [runs]\n", argv[0]);
    return 2;
  }
  const std::string bridge = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 500;
  std::string pattern = (fs::temp_directory_path() / "quillmoth-publish-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  const fs::path inbox = root / "config" / "quillmoth-ai" / "inbox";
  fs::create_directories(inbox);

  const int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0 || ::inotify_add_watch(watch, inbox.c_str(), IN_MOVED_TO) < 0) return 1;

  std::vector<double> visible, done;
  for (int i = 0; i < runs + 20; ++i) {
    const std::string payload =
        R"({"hook_event_name":"Stop","session_id":"0199a2f4-7c1e-7d30-9b6a-3f1e2d4c5b6a","turn_id":"7",)"
        R"("cwd":"/home/dev/projects/quillmoth","timestamp":"2025-01-02T03:04:05.)" +
        std::to_string(100 + i % 900) +
        R"(Z","prompt":"Add a dark theme to the settings window.","model":"gpt-5-codex"})";
    int in[2];
    if (::pipe(in) != 0) return 1;
    (void)!::write(in[1], payload.data(), payload.size());  // fits the pipe buffer
    ::close(in[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char* args[] = {bridge.c_str(), "emit", "--source", "codex", "--event", "task.completed", nullptr};
    pid_t pid = -1;
    const auto start = Clock::now();
    if (::posix_spawn(&pid, bridge.c_str(), &actions, nullptr, const_cast<char**>(args), environ) != 0) return 1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    alignas(inotify_event) char buf[4096];
    const ssize_t n = ::read(watch, buf, sizeof buf);  // the rename into place
    const auto seen = Clock::now();
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto ended = Clock::now();
    if (n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "run %d failed\n", i);
      return 1;
    }
    if (i >= 20) {  // the first runs warm the page cache
      visible.push_back(ms(seen - start));
      done.push_back(ms(ended - start));
    }
  }
  // The cost of starting any program: /bin/true, spawned and waited for the same way.
  std::vector<double> baseline;
  for (int i = 0; i < runs; ++i) {
    const char* args[] = {"/bin/true", nullptr};
    pid_t pid = -1;
    const auto start = Clock::now();
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, const_cast<char**>(args), environ) != 0) return 1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    baseline.push_back(ms(Clock::now() - start));
  }
  std::printf("bridge runs: %d (inbox on %s)\n", runs, inbox.c_str());
  report("start -> /bin/true ended", baseline);
  report("start -> event visible (rename)", visible);
  report("start -> process ended (flushed)", done);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
