// The real program after a full start with every agent present: per-thread tools tell
// its threads apart only by the 15 bytes of name the system keeps, so no two of the
// application's own may look alike.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "display_test_support.h"
#include "monitors/cursor/cursor_state_db.h"
#include "monitors/dsh/dsh_monitor.h"
#include "platform/known_folders.h"
#include "requirements.h"
#include "tasks/agent_homes.h"
#include "test_env.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Thread name -> how many threads of `pid` carry it.
std::map<std::string, int> thread_names(pid_t pid) {
  std::map<std::string, int> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "comm");
    std::string name;
    if (std::getline(in, name)) ++out[name];
  }
  return out;
}

// The application's own threads carry one of these prefixes; library threads (GLib,
// WebKit, the software renderer) name themselves or inherit the program's name.
bool is_own(const std::string& name) { return name.starts_with("qm-") || name.starts_with("quillmoth-"); }

TEST(AppThreads, AFullStartNamesEveryThreadOfItsOwnDifferently) {
  QM_SKIP_UNLESS_AVAILABLE(display, ::getenv("DISPLAY"));
  auto folders = platform::make_system_known_folders();
  // Every agent is installed, so that every monitor and its watcher runs.
  fs::create_directories(testing::test_home() / ".codex" / "sessions");
  if (auto db = monitors::cursor_state_db_path(*folders)) fs::create_directories(db->parent_path());
  if (auto projects = workbuddy_projects_dir(*folders)) fs::create_directories(*projects);
  if (auto dsh = monitors::dsh_home_dir(*folders)) fs::create_directories(*dsh / "storages");

  fs::path program = testing::built_program("QUILLMOTH_APP_BIN");
  pid_t app = ::fork();
  if (app == 0) {
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::set<std::string> expected = {
      "qm-codex-roll", "qm-codex-cat",   "qm-codex-live",  "qm-cursor",       "qm-workbuddy",    "qm-dsh",
      "qm-marvis",     "qm-zcode",       "qm-log",         "qm-watch",        "quillmoth-inbox", "quillmoth-usage",
      "quillmoth-antig"};
  std::map<std::string, int> names;
  auto started = [&] {
    names = thread_names(app);
    for (const auto& n : expected) {
      if (!names.contains(n)) return false;
    }
    return true;
  };
  bool all = false;
  for (int i = 0; i < 300 && !(all = started()); ++i) std::this_thread::sleep_for(100ms);
  std::string listed;
  for (const auto& [name, count] : names) listed += name + " x" + std::to_string(count) + "\n";
  EXPECT_TRUE(all) << listed;
  for (const auto& [name, count] : names) {
    if (!is_own(name)) continue;
    EXPECT_EQ(count, 1) << name << " is shared by " << count << " threads:\n" << listed;
  }
  ::kill(app, SIGTERM);
  int status = 0;
  ::waitpid(app, &status, 0);
}

}  // namespace
}  // namespace quillmoth
