// Smoke test of the whole road a user sees: the real quillmoth_ai program with the built-in
// front end, real tasks written by the real bridge as an agent's hook runs it, the panel
// clicked open into its task list, and a screenshot of the screen in the build's artifacts/.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "display_test_support.h"
#include "settings/settings_store.h"
#include "test_env.h"
#include "platform/known_folders.h"

// Last: Xlib defines macros (Status, None, Bool) that other headers would trip over.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "x11_test_client.h"
#include "requirements.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::wait_until;

using Child = testing::ChildProgram;

int run(const std::vector<std::string>& argv) { return testing::run_with_input(argv, ""); }

using Frame = testing::WindowFrame;
using testing::panel_frame;

void click(Display* dpy, int x, int y) {
  XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
  XFlush(dpy);
  std::this_thread::sleep_for(150ms);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XFlush(dpy);
}

bool task_list_open(Display* dpy, std::optional<Frame>& panel, std::chrono::milliseconds limit) {
  return wait_until([&] {
    panel = panel_frame(dpy);
    return panel && panel->width == 440 && panel->height == 420;
  }, limit);
}

// Clicks the orb until its task list opens. A click that lands before the page has run its
// script is lost, and on a loaded machine the page can take several seconds to load; a
// click is repeated only once the pointer has left and the panel rests as the orb again,
// so a late answer to the previous click is not undone.
bool open_task_list(Display* dpy, std::optional<Frame>& panel) {
  const auto end = std::chrono::steady_clock::now() + 40s;
  while (std::chrono::steady_clock::now() < end) {
    panel = panel_frame(dpy);
    if (!panel) return false;
    click(dpy, panel->x + panel->width / 2, panel->y + panel->height / 2);
    if (task_list_open(dpy, panel, 6s)) return true;
    XTestFakeMotionEvent(dpy, -1, 5, DisplayHeight(dpy, DefaultScreen(dpy)) - 5, CurrentTime);
    XFlush(dpy);
    wait_until([&] {
      panel = panel_frame(dpy);
      return panel && panel->width == 48 && panel->height == 48;
    }, 5s);
    if (task_list_open(dpy, panel, 0ms)) return true;
  }
  return false;
}

fs::path artifacts() {
  auto dir = fs::path(QUILLMOTH_BUILD_BRIDGE_DIR).parent_path() / "artifacts";
  fs::create_directories(dir);
  return dir;
}

bool inbox_empty(const fs::path& inbox) {
  std::error_code ec;
  if (!fs::is_directory(inbox, ec)) return false;
  return fs::directory_iterator(inbox, ec) == fs::directory_iterator();
}

TEST(FrontendSmoke, RealAppShowsBridgeTasksInTheExpandedPanel) {
  Display* dpy = testing::open_test_display();
  QM_SKIP_UNLESS_AVAILABLE(display, dpy);
  Child wm({"openbox", "--sm-disable"});  // ends at once when the display already has one
  Child app({testing::built_program("QUILLMOTH_APP_BIN").string()});
  ASSERT_TRUE(app.started());

  std::optional<Frame> panel;
  ASSERT_TRUE(wait_until([&] { return (panel = panel_frame(dpy)).has_value(); }, 20s)) << "the panel never showed";
  EXPECT_EQ(panel->width, 48);
  EXPECT_EQ(panel->height, 48);

  // Two finished tasks and one still running, delivered as Codex's hooks deliver them.
  const std::string bridge = testing::built_program("QUILLMOTH_BRIDGE_BIN").string();
  struct Hook {
    const char* event;
    std::string payload;
  };
  const std::vector<Hook> hooks = {
      {"task.started", R"({"session_id":"smoke-1","cwd":"/work/shop","hook_event_name":"UserPromptSubmit","prompt":"重构结算模块的价格计算"})"},
      {"task.completed", R"({"session_id":"smoke-1","cwd":"/work/shop","hook_event_name":"Stop","last_assistant_message":"价格计算已拆成三个函数，测试全部通过。"})"},
      {"task.started", R"({"session_id":"smoke-2","cwd":"/work/docs","hook_event_name":"UserPromptSubmit","prompt":"Write release notes for 0.1.0"})"},
      {"task.completed", R"({"session_id":"smoke-2","cwd":"/work/docs","hook_event_name":"Stop","last_assistant_message":"Drafted CHANGELOG.md with 14 entries."})"},
      {"task.started", R"({"session_id":"smoke-3","cwd":"/work/ci","hook_event_name":"UserPromptSubmit","prompt":"修复 CI 中的链接错误"})"},
  };
  for (const auto& h : hooks) {
    EXPECT_EQ(testing::run_with_input({bridge, "emit", "--source", "codex", "--event", h.event}, h.payload), 0) << h.payload;
  }
  const fs::path inbox = testing::test_config_home() / "quillmoth-ai" / "inbox";
  EXPECT_TRUE(wait_until([&] { return inbox_empty(inbox); }, 30s)) << "the inbox at " << inbox << " was not taken in";
  std::this_thread::sleep_for(1s);  // the page redraws from "tasks-updated"

  // A click on the orb opens the task list: the window grows to the expanded frame.
  panel = panel_frame(dpy);
  ASSERT_TRUE(panel);
  bool expanded = open_task_list(dpy, panel);
  // Move the pointer away, so the shot shows the panel as it rests.
  XTestFakeMotionEvent(dpy, -1, 5, DisplayHeight(dpy, DefaultScreen(dpy)) - 5, CurrentTime);
  XFlush(dpy);
  std::this_thread::sleep_for(1500ms);
  const fs::path shot = artifacts() / "frontend-smoke-expanded.png";
  EXPECT_EQ(run({"/usr/bin/import", "-window", "root", shot.string()}), 0);
  ASSERT_TRUE(expanded) << "the panel did not grow to 440 × 420; it is " << (panel ? panel->width : 0) << " × "
                        << (panel ? panel->height : 0);

  // The panel's area of the shot holds a drawn page, not one flat colour.
  const fs::path crop = artifacts() / "frontend-smoke-expanded-panel.png";
  const std::string geometry =
      std::to_string(panel->width) + "x" + std::to_string(panel->height) + "+" + std::to_string(panel->x) + "+" +
      std::to_string(panel->y);
  EXPECT_EQ(run({"/usr/bin/convert", shot.string(), "-crop", geometry, "+repage", crop.string()}), 0);
  fs::path colours = testing::test_root() / "colours.txt";
  EXPECT_EQ(run({"/bin/sh", "-c", "/usr/bin/identify -format %k '" + crop.string() + "' > '" + colours.string() + "'"}),
            0);
  EXPECT_GT(std::stoi("0" + testing::read_file(colours)), 50) << "the expanded panel looks empty: " << crop;
  EXPECT_TRUE(app.still_running());
  XCloseDisplay(dpy);
}

// The user drags the open task list of an unpinned panel by its header into the middle of
// the screen: while it moves the page asks where it would dock, and when it is let go the
// page settles it (`dock_after_drag`), which shrinks it to the orb, and the orb then snaps
// to the nearest edge.
TEST(FrontendSmoke, DraggedTaskListSettlesAsAnOrbAtAnEdge) {
  Display* dpy = testing::open_test_display();
  QM_SKIP_UNLESS_AVAILABLE(display, dpy);
  PersistedSettings unpinned = default_persisted_settings();
  unpinned.app.always_on_top = false;
  ASSERT_TRUE(save_settings_checked(*platform::make_system_known_folders(), unpinned));
  Child wm({"openbox", "--sm-disable"});
  Child app({testing::built_program("QUILLMOTH_APP_BIN").string()});
  ASSERT_TRUE(app.started());

  std::optional<Frame> panel;
  ASSERT_TRUE(wait_until([&] { return (panel = panel_frame(dpy)).has_value(); }, 20s)) << "the panel never showed";
  std::this_thread::sleep_for(1s);  // the page has read its settings
  panel = panel_frame(dpy);
  ASSERT_TRUE(panel);
  ASSERT_TRUE(open_task_list(dpy, panel)) << "the task list did not open";
  std::this_thread::sleep_for(500ms);

  // Press on the header's title, move in steps, let go in the middle of the screen.
  const int sw = DisplayWidth(dpy, DefaultScreen(dpy)), sh = DisplayHeight(dpy, DefaultScreen(dpy));
  int x = panel->x + 120, y = panel->y + 24;
  XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XFlush(dpy);
  std::this_thread::sleep_for(100ms);
  const int to_x = sw / 2, to_y = sh / 2;
  for (int i = 1; i <= 30; ++i) {
    XTestFakeMotionEvent(dpy, -1, x + (to_x - x) * i / 30, y + (to_y - y) * i / 30, CurrentTime);
    XFlush(dpy);
    std::this_thread::sleep_for(30ms);
  }
  std::this_thread::sleep_for(300ms);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XFlush(dpy);
  std::this_thread::sleep_for(100ms);
  XTestFakeMotionEvent(dpy, -1, to_x + 3, to_y + 2, CurrentTime);  // the pointer rests on the page again
  XFlush(dpy);

  bool settled = wait_until([&] {
    panel = panel_frame(dpy);
    return panel && panel->width == 48 && panel->height == 48;
  }, 10s);
  ASSERT_TRUE(settled) << "the dropped task list is " << (panel ? panel->width : 0) << " × " << (panel ? panel->height : 0);
  // The orb snaps to the nearest edge: the top, left or right, 4 pixels in.
  bool docked = wait_until([&] {
    panel = panel_frame(dpy);
    return panel && (panel->y <= 8 || panel->x <= 8 || panel->x + panel->width >= sw - 8);
  }, 5s);
  EXPECT_TRUE(docked) << "the orb rests at " << panel->x << ", " << panel->y;
  EXPECT_TRUE(app.still_running());
  XCloseDisplay(dpy);
}

}  // namespace
}  // namespace quillmoth
