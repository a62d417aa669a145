// Site authorisation links reach the running program both ways a user's browser sends
// them: as the argument of the program's start, and handed over by a second launch while
// it runs. The account service is out of reach here, so each link ends in a notice in the
// account confirmation window; the log names each link by scheme and host only.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_env.h"

// Last: Xlib defines macros (Status, None, Bool) that other headers would trip over.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "x11_test_client.h"
#include "requirements.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::wait_until;

// Lines of the program's logs (under the test's private root) that hold `text`.
std::vector<std::string> log_lines(const std::string& text) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(testing::test_root(), ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec || !it->is_regular_file() || it->path().parent_path().filename() != "logs") continue;
    std::ifstream in(it->path());
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

TEST(DeepLinkProgram, StartArgumentAndSecondLaunchBothReachTheSiteAuthorisation) {
  Display* dpy = testing::open_test_display();
  QM_SKIP_UNLESS_AVAILABLE(display, dpy);
  const std::string program = testing::built_program("QUILLMOTH_APP_BIN").string();
  const std::string secret = "SECRETREQUEST0123456789";
  testing::ChildProgram app({program, "quillmoth://authorize?requestId=" + secret});
  ASSERT_TRUE(app.started());

  // The start link is handled at set-up; its failure shows in the confirmation window.
  const bool shown = wait_until([&] {
    XSync(dpy, False);
    return testing::find_titled_window(dpy, DefaultRootWindow(dpy), "Quillmoth 账号确认") != 0;
  }, 30s);
  EXPECT_TRUE(shown) << "no account confirmation window for the start link";
  EXPECT_TRUE(wait_until([] { return log_lines("deep link received").size() == 1; }, 10s));

  // A second launch hands its link to the running program and ends.
  testing::ChildProgram second({program, "quillmoth://authorize?requestId=" + secret + "-2"});
  ASSERT_TRUE(second.started());
  int status = -1;
  ASSERT_TRUE(wait_until([&] { return second.ended(status); }, 20s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(wait_until([] { return log_lines("deep link received").size() == 2; }, 10s));
  // The request ids never reach the log.
  EXPECT_TRUE(log_lines(secret).empty());
  EXPECT_TRUE(app.still_running()) << "the first instance ended";

  app.end();
  XCloseDisplay(dpy);
}

}  // namespace
}  // namespace quillmoth
