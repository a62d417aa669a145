// A start that cannot open its task store, as a user started from a menu meets it: the
// real program shows a window that names the file, and ends with a failure status once
// the user closes that window; the line on standard error stays.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "foreign_listener.h"
#include "test_env.h"

// Last: Xlib defines macros (Status, None, Bool) that other headers would trip over.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "x11_test_client.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::wait_until;

// Asks the window to close, as a window manager's close button does.
void request_close(Display* dpy, Window w) {
  testing::send_client_message(dpy, w, w, "WM_PROTOCOLS", static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False)),
                               NoEventMask);
}

// The start's failure notice, once it is shown; 0 when none comes. The program's standard
// error (in `err_file`) is said with the failure.
Window wait_for_start_notice(Display* dpy, const fs::path& err_file) {
  Window notice = 0;
  EXPECT_TRUE(wait_until([&] {
    XSync(dpy, False);
    notice = testing::find_titled_window(dpy, DefaultRootWindow(dpy), "Quillmoth 无法启动");
    return notice != 0;
  }, 30s)) << testing::read_file(err_file);
  return notice;
}

// The instance folder a start makes in the temporary folder `temp` (without a runtime
// folder): its name is the program's own, learnt from a start that claims it and is then
// ended. Empty when none came.
fs::path instance_folder_of_a_first_start(const fs::path& temp) {
  fs::path found;
  testing::ChildProgram probe({testing::built_program("QUILLMOTH_APP_BIN").string()});
  if (!probe.started()) return {};
  wait_until([&] {
    for (const auto& e : fs::directory_iterator(temp)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("quillmoth-ai-") && !name.starts_with("quillmoth-ai-tray-") &&
          fs::exists(e.path() / "instance.lock")) {
        found = e.path();
        return true;
      }
    }
    return false;
  }, 30s);
  return found;
}

TEST(StartFailureProgram, AGarbageTaskStoreIsShownInAWindowAndTheProgramEndsWithFailure) {
  Display* dpy = testing::open_test_display();
  if (!dpy) GTEST_SKIP() << "no display";
  const fs::path store = testing::test_config_home() / "quillmoth-ai" / "tasks.sqlite";
  testing::write_file(store, std::string(8192, 'x'));
  const fs::path err_file = testing::test_root() / "stderr.txt";

  testing::ChildProgram app({testing::built_program("QUILLMOTH_APP_BIN").string()}, err_file);
  ASSERT_TRUE(app.started());

  const Window notice = wait_for_start_notice(dpy, err_file);
  // The notice holds the program until it is closed.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(app.still_running());
  const std::string line = "error while running quillmoth-ai: 无法打开任务数据库 " + store.string() + "：file is not a database\n";
  EXPECT_EQ(testing::read_file(err_file), line);

  if (notice) request_close(dpy, notice);
  int status = -1;
  ASSERT_TRUE(wait_until([&] { return app.ended(status); }, 20s)) << "still running after the notice was closed";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  XCloseDisplay(dpy);
}

// Without a runtime folder, the instance folder's fixed name in the temporary folder
// taken by someone else, and the user's own cache folder unusable too: the start says why
// (in the window and on standard error), not that the display cannot be opened.
TEST(StartFailureProgram, AnInstanceFolderThatCannotBeHadIsSaidAsItIs) {
  Display* dpy = testing::open_test_display();
  if (!dpy) GTEST_SKIP() << "no display";
  const char* runtime_env = std::getenv("XDG_RUNTIME_DIR");
  const std::string runtime = runtime_env ? runtime_env : "";
  const char* tmpdir_env = std::getenv("TMPDIR");
  const std::string tmpdir = tmpdir_env ? tmpdir_env : "";
  const fs::path temp = testing::test_root() / "tmp";
  fs::create_directories(temp / "theirs");
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("TMPDIR", temp.c_str(), 1);
  // Every instance name of this user in the temporary folder is a link someone planted.
  const fs::path err_file = testing::test_root() / "stderr.txt";
  testing::write_file(testing::test_root() / "not-a-folder", "x");
  ::setenv("XDG_CACHE_HOME", (testing::test_root() / "not-a-folder" / "cache").c_str(), 1);
  const fs::path instance = instance_folder_of_a_first_start(temp);
  ASSERT_FALSE(instance.empty());
  fs::remove_all(instance);
  fs::create_directory_symlink(temp / "theirs", instance);
  testing::ChildProgram app({testing::built_program("QUILLMOTH_APP_BIN").string()}, err_file);
  ASSERT_TRUE(app.started());
  const Window notice = wait_for_start_notice(dpy, err_file);
  const std::string said = testing::read_file(err_file);
  EXPECT_EQ(said.find("cannot open the display"), std::string::npos) << said;
  EXPECT_NE(said.find("error while running quillmoth-ai: "), std::string::npos) << said;
  EXPECT_NE(said.find("不是属于你的文件夹"), std::string::npos) << said;
  if (notice) request_close(dpy, notice);
  int status = -1;
  EXPECT_TRUE(wait_until([&] { return app.ended(status); }, 20s));
  if (!runtime.empty()) ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  if (!tmpdir.empty()) ::setenv("TMPDIR", tmpdir.c_str(), 1);
  else ::unsetenv("TMPDIR");
  ::unsetenv("XDG_CACHE_HOME");
  XCloseDisplay(dpy);
}

// Another account listening at the instance socket, with the instance lock held, hears
// nothing of a launch (a sign-in link among its arguments): the launch says why in the
// window and on standard error and ends with a failure status, no second instance.
TEST(StartFailureProgram, ALaunchHandsNothingToAnotherAccountsListener) {
  QM_NEEDS_LOCAL_ACCOUNTS();
  Display* dpy = testing::open_test_display();
  if (!dpy) GTEST_SKIP() << "no display";
  testing::LocalAccounts accounts;
  auto other = accounts.add("l");
  ASSERT_TRUE(other);
  const char* runtime_env = std::getenv("XDG_RUNTIME_DIR");
  const std::string runtime = runtime_env ? runtime_env : "";
  const char* tmpdir_env = std::getenv("TMPDIR");
  const std::string tmpdir = tmpdir_env ? tmpdir_env : "";
  const fs::path temp = testing::test_root() / "tmp";
  fs::create_directories(temp);
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("TMPDIR", temp.c_str(), 1);
  const fs::path instance = instance_folder_of_a_first_start(temp);
  ASSERT_FALSE(instance.empty());
  // The other account may reach the folder to listen in it (the launch closes it again),
  // with a lock file of its own.
  ::chmod(testing::test_root().c_str(), 0711);
  ::chmod(instance.c_str(), 0777);
  fs::remove(instance / "instance.lock");
  {
    testing::ForeignListener listener(*other, instance);
    ASSERT_TRUE(listener.listening());
    const fs::path err_file = testing::test_root() / "stderr.txt";
    testing::ChildProgram app({testing::built_program("QUILLMOTH_APP_BIN").string(), "quillmoth://authorize?code=SECRET-1"},
                              err_file);
    ASSERT_TRUE(app.started());
    const Window notice = wait_for_start_notice(dpy, err_file);
    const std::string said = testing::read_file(err_file);
    EXPECT_NE(said.find("error while running quillmoth-ai: 实例套接字 " + (instance / "instance.sock").string() +
                        " 由另一个用户（uid " + std::to_string(other->uid) + "）监听"),
              std::string::npos)
        << said;
    if (notice) request_close(dpy, notice);
    int status = -1;
    EXPECT_TRUE(wait_until([&] { return app.ended(status); }, 20s));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(listener.stop(), 0);
  }
  if (!runtime.empty()) ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  if (!tmpdir.empty()) ::setenv("TMPDIR", tmpdir.c_str(), 1);
  else ::unsetenv("TMPDIR");
  XCloseDisplay(dpy);
}

}  // namespace
}  // namespace quillmoth
