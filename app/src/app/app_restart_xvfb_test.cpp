// A restart as the application does it: a running application with its web and network
// processes replaces itself with a fresh start of the program. The new image must find no
// descriptor of the old one and must not keep the old children as zombies.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/app_run.h"
#include "display_test_support.h"
#include "base/paths.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/process_image.h"
#include "test_env.h"
#include "requirements.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process's stat line; empty once the process is gone, also when it goes while it is
// read (the kernel then fails the read with ESRCH, which an ifstream would throw).
std::string stat_of(const fs::path& file) {
  std::string out;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[512];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = stat_of(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// 'Z' for a zombie, 0 when the process is gone.
char state_of(pid_t pid) {
  const std::string stat = stat_of("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

std::vector<std::string> open_files(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec) out.push_back(target.string());
  }
  return out;
}

TEST(AppRestart, TheNewImageInheritsNoDescriptorsAndReapsTheOldChildren) {
  QM_SKIP_UNLESS_AVAILABLE(display, ::getenv("DISPLAY"));
  QM_SKIP_UNLESS_AVAILABLE(own_process, !gdk_display_get_default());
  const fs::path program = testing::built_program("QUILLMOTH_APP_BIN");
  const fs::path probe = testing::test_root() / "leak-probe";
  testing::write_file(probe, "x");
  int report[2];
  ASSERT_EQ(::pipe(report), 0);

  pid_t app = ::fork();
  if (app == 0) {
    ::close(report[0]);
    // The old image: the application with its web view and the engine's helper processes.
    if (!testing::init_display()) ::_exit(3);
    auto created = Application::create(
        RunOptions{{program.string()}, testing::page_assets("<!doctype html><p>old</p>"), /*single_instance=*/false});
    if (!created || !*created) ::_exit(4);
    Application& old = *created->release();
    if (!old.setup() || !testing::wait_loaded(old.shell().native_webview("main"))) ::_exit(5);
    // A descriptor some library opened without close-on-exec.
    if (::open(probe.c_str(), O_RDONLY) < 0) ::_exit(6);
    std::string pids;
    for (pid_t p : children_of(::getpid())) pids += std::to_string(p) + " ";
    pids += "\n";
    (void)!::write(report[1], pids.data(), pids.size());
    (void)platform::replace_process_image(program, {program.string()});
    ::_exit(7);
  }
  // The new image is ended however the test ends: left running, it would hold the test's
  // output open (so the test never ends) and stay on the display the next tests use.
  struct EndApp {
    pid_t pid;
    ~EndApp() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } end_app{app};
  ::close(report[1]);
  std::string text;
  char buf[256];
  // One line; not up to the end of the pipe, which a leaked descriptor would hold open.
  for (ssize_t n; text.find('\n') == std::string::npos && (n = ::read(report[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  std::vector<pid_t> old_children;
  std::istringstream in(text);
  for (pid_t p; in >> p;) old_children.push_back(p);
  ASSERT_FALSE(old_children.empty()) << "the old image started no helper processes";

  // The new image is up when it logs; by then the old helpers have lost their peer.
  fs::path logs = testing::test_config_home() / "quillmoth-ai" / "logs";
  bool up = testing::pump_until([&] { return fs::exists(logs) && !fs::is_empty(logs); }, 20s);
  EXPECT_TRUE(up);
  EXPECT_EQ(::waitpid(app, nullptr, WNOHANG), 0) << "the new image is not running";
  bool reaped = testing::pump_until([&] {
    for (pid_t p : old_children)
      if (state_of(p) != 0) return false;
    return true;
  }, 15s);
  for (pid_t p : old_children) EXPECT_EQ(state_of(p), 0) << "old child " << p << " is still there";
  EXPECT_TRUE(reaped);
  for (const auto& f : open_files(app)) EXPECT_NE(f, probe.string());
}

}  // namespace
}  // namespace quillmoth
