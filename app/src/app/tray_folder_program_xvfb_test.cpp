// The real quillmoth_ai program without a runtime folder keeps its tray's icon in a
// private folder in the temporary folder: a request to end (SIGTERM, as a session's
// logout or kill sends it) takes the folder along as the quit action does, and a folder
// that a killed run had to leave is cleared by the next start.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_env.h"

// Last: Xlib defines macros (Status, None, Bool) that other headers would trip over.
#include <X11/Xlib.h>

#include "x11_test_client.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::wait_until;

std::vector<fs::path> tray_folders(const fs::path& temp) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("quillmoth-ai-tray-")) out.push_back(it->path());
  }
  return out;
}

TEST(TrayFolderProgram, SigtermTakesTheTrayFolderAlongAndAStartClearsAKilledRunsFolder) {
  Display* dpy = testing::open_test_display();
  if (!dpy) GTEST_SKIP() << "no display";
  XCloseDisplay(dpy);
  const char* runtime_env = std::getenv("XDG_RUNTIME_DIR");
  const char* tmpdir_env = std::getenv("TMPDIR");
  const std::optional<std::string> runtime = runtime_env ? std::optional<std::string>(runtime_env) : std::nullopt;
  const std::optional<std::string> tmpdir = tmpdir_env ? std::optional<std::string>(tmpdir_env) : std::nullopt;
  const fs::path temp = testing::test_root() / "tmp";
  fs::create_directories(temp);
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("TMPDIR", temp.c_str(), 1);
  const std::string program = testing::built_program("QUILLMOTH_APP_BIN").string();

  std::optional<fs::path> killed;
  {
    testing::ChildProgram app({program});
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(wait_until([&] { return tray_folders(temp).size() == 1 && fs::exists(tray_folders(temp)[0] / "tray-main.png"); }, 60s));
    ::kill(app.pid(), SIGTERM);
    int status = -1;
    ASSERT_TRUE(wait_until([&] { return app.ended(status); }, 20s)) << "still running after SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(tray_folders(temp).empty());
  }
  {
    testing::ChildProgram app({program});
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(wait_until([&] { return tray_folders(temp).size() == 1; }, 60s));
    killed = tray_folders(temp)[0];
    ::kill(app.pid(), SIGKILL);
    int status = -1;
    ASSERT_TRUE(wait_until([&] { return app.ended(status); }, 20s));
    EXPECT_TRUE(fs::exists(*killed));  // nothing can run after SIGKILL
  }
  {
    testing::ChildProgram app({program});
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(wait_until([&] {
      auto now = tray_folders(temp);
      return now.size() == 1 && now[0] != *killed;
    }, 60s));
    EXPECT_FALSE(fs::exists(*killed));
  }
  if (runtime) ::setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);
  if (tmpdir) ::setenv("TMPDIR", tmpdir->c_str(), 1);
  else ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace quillmoth
