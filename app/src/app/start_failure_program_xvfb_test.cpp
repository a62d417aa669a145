// A start that cannot open its task store, as a user started from a menu meets it: the
// real program shows a window that names the file, and ends with a failure status once
// the user closes that window; the line on standard error stays.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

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

TEST(StartFailureProgram, AGarbageTaskStoreIsShownInAWindowAndTheProgramEndsWithFailure) {
  Display* dpy = testing::open_test_display();
  if (!dpy) GTEST_SKIP() << "no display";
  const fs::path store = testing::test_config_home() / "quillmoth-ai" / "tasks.sqlite";
  testing::write_file(store, std::string(8192, 'x'));
  const fs::path err_file = testing::test_root() / "stderr.txt";

  // The program's standard error goes to a file: the test's own is put back at once.
  int saved = ::dup(2);
  int out = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  ::dup2(out, 2);
  testing::ChildProgram app({testing::built_program("QUILLMOTH_APP_BIN").string()});
  ::dup2(saved, 2);
  ::close(saved);
  ::close(out);
  ASSERT_TRUE(app.started());

  Window notice = 0;
  EXPECT_TRUE(wait_until([&] {
    XSync(dpy, False);
    notice = testing::find_titled_window(dpy, DefaultRootWindow(dpy), "Quillmoth 无法启动");
    return notice != 0;
  }, 30s)) << testing::read_file(err_file);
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

}  // namespace
}  // namespace quillmoth
