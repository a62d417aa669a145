// The real program started by a normal user whose inotify instances other programs took:
// it starts, says once in its log that file watching fell back to scans, and stores a
// hook event the bridge's way of writing brings to its inbox.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/timestamps.h"
#include "requirements.h"
#include "scarce_inotify.h"
#include "test_env.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// The events stored, read by the test user (the store is that user's); negative on a failure.
int stored_events(const fs::path& db) {
  std::string got = testing::run_as_test_user([&]() -> std::string {
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return "-1";
    sqlite3_stmt* st = nullptr;
    int n = -1;
    if (sqlite3_prepare_v2(h, "SELECT COUNT(*) FROM events", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(h);
    return n == 1 ? "" : std::to_string(n);
  });
  return got.empty() ? 1 : std::atoi(got.c_str());
}

TEST(ScarceInotifyProgram, StartsWithoutInstancesAndStoresAHookEvent) {
  QM_SKIP_UNLESS_AVAILABLE(display, ::getenv("DISPLAY"));
  if (::geteuid() != 0) {
    if (testing::ci_run()) FAIL() << "needs root, to run as a user of its own (CI runs as root)";
    GTEST_SKIP() << "needs root, to run as a user of its own";
  }
  // What the test user needs to reach the display and to run on its own: the display's cookie
  // and a runtime folder of its own.
  const fs::path runtime = testing::test_root() / "runtime";
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  const fs::path cookie = testing::test_root() / "Xauthority";
  if (const char* xauth = ::getenv("XAUTHORITY")) fs::copy_file(xauth, cookie);
  testing::give_to_test_user(testing::test_root());
  testing::InstanceHolder holder;
  ASSERT_GE(holder.taken(), 0) << "the holder could not start";

  const fs::path program = testing::built_program("QUILLMOTH_APP_BIN");
  pid_t app = ::fork();
  if (app == 0) {
    if (!testing::become_test_user()) ::_exit(126);
    if (fs::exists(cookie)) ::setenv("XAUTHORITY", cookie.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const fs::path data = testing::test_config_home() / "quillmoth-ai";
  const fs::path inbox = data / "inbox";
  EXPECT_TRUE(wait_until([&] { return testing::read_app_logs(data / "logs").find("file watching fell back to periodic scans") != std::string::npos; },
                         20s))
      << testing::read_app_logs(data / "logs");
  int status = 0;
  ASSERT_EQ(::waitpid(app, &status, WNOHANG), 0) << "the program ended: " << status << "\n" << testing::read_app_logs(data / "logs");

  // As the bridge writes an event, as the same user: a temporary file renamed into place.
  EXPECT_EQ(testing::run_as_test_user([&]() -> std::string {
              testing::write_file(inbox / "e1.json.tmp",
                                  fmt::format(R"({{"eventId":"e1","taskId":"t1","occurredAt":"{}","type":"task.completed","source":"codex","title":"T"}})",
                                              now_rfc3339_ms()));
              fs::rename(inbox / "e1.json.tmp", inbox / "e1.json");
              return "";
            }),
            "");
  EXPECT_TRUE(wait_until([&] { return stored_events(data / "tasks.sqlite") == 1; }, 10s));
  const std::string logs = testing::read_app_logs(data / "logs");
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = logs.find("file watching fell back to periodic scans", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u) << logs;
  EXPECT_EQ(logs.find("error while running"), std::string::npos) << logs;
  EXPECT_EQ(::waitpid(app, &status, WNOHANG), 0);
  ::kill(app, SIGTERM);
  ::waitpid(app, &status, 0);
}

}  // namespace
}  // namespace quillmoth
