// The Codex command-line monitor inside the running application with its built-in front
// end: a rollout tree that Codex writes while the app runs becomes tasks in the store and
// reaches the page.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "app/app_run.h"
#include "display_test_support.h"
#include "tasks/inbox_drain.h"
#include "codex_test_fixture.h"
#include "base/paths.h"
#include "platform/gtk/gtk_shell.h"
#include "tasks/task_reads.h"
#include "test_env.h"
#include "base/timestamps.h"
#include "requirements.h"
#include "seams/app_handle.h"

namespace quillmoth::monitors {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmoth::testing::pump_until;
using quillmoth::testing::run_js;
using testing::CodexHomeFixture;
using testing::event_line;
using testing::session_meta_line;
using testing::tool_output_line;

constexpr const char* kReplayed = "01a278b7-3e42-71b3-b5f6-d741c03ed7b2";
constexpr const char* kLive = "01a278b7-9361-7b03-884c-c0174fe5da4a";

TEST(CodexMonitorApp, RolloutsWrittenWhileTheAppRunsBecomeTasks) {
  QM_SKIP_UNLESS_AVAILABLE(display, quillmoth::testing::init_display());
  CodexHomeFixture home;
  ::setenv("CODEX_HOME", home.root().c_str(), 1);
  auto at = [](int s) { return format_rfc3339_ms(std::chrono::system_clock::now() + std::chrono::seconds(s)); };
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();

  // A session of the last hour, in the state database and on disk before the start.
  fs::path replayed = home.rollout_path(kReplayed, "2026/05/07");
  home.append(replayed, session_meta_line(kReplayed, "/work/shop") + event_line(at(-60), "task_started", "t1") +
                            event_line(at(-50), "task_complete"));
  home.write_threads({{kReplayed, replayed, std::nullopt, "Refactor the checkout", "/work/shop", "user", now_ms}});

  auto created = Application::create(RunOptions{{"quillmoth_ai"}, std::nullopt, /*single_instance=*/false});
  ASSERT_TRUE(created) << created.error();
  ASSERT_TRUE(*created);
  // Monitors keep running for the life of the process, so the application stays.
  Application& app = *created->release();
  ASSERT_TRUE(app.setup());
  auto store = app.handle().store();
  ASSERT_TRUE(store);
  auto task = [&](const char* id) {
    return store->with_store([&](TaskStore& s) { return *get_task(s, id); });
  };
  ASSERT_TRUE(task(kReplayed));
  EXPECT_EQ(task(kReplayed)->status, TaskStatus::completed);
  EXPECT_EQ(task(kReplayed)->title, "Refactor the checkout");

  WebKitWebView* view = app.shell().native_webview("main");
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(quillmoth::testing::wait_loaded(view));
  ASSERT_EQ(run_js(view, "window.__tasks = []; await window.__QUILLMOTH__.listen('tasks-updated', "
                         "(e) => { window.__tasks.push(e.payload); }); return 'listening';"),
            "listening");

  // While the app runs Codex starts a new session in a day folder that did not exist.
  // Codex records the thread before it writes the rollout's first lines.
  fs::path live = home.rollout_path(kLive, "2026/12/16");
  home.write_threads({{kLive, live, std::nullopt, "Write the release notes\nwith the changes", "D:\\work\\docs", "user",
                       now_ms}});
  home.append(live, session_meta_line(kLive, "D:\\work\\docs") + event_line(at(1), "task_started", "t1"));
  const std::string seen_running =
      std::string("return String(window.__tasks.some(l => l.some(t => t.id === '") + kLive +
      "' && t.source === 'codex' && t.status === 'running' && t.title === 'Write the release notes')))";
  ASSERT_TRUE(pump_until([&] { return run_js(view, seen_running) == "true"; }, 20s));

  home.append(live, tool_output_line(at(2)) + event_line(at(3), "task_complete"));
  const std::string seen_completed = std::string("return String(window.__tasks.some(l => l.some(t => t.id === '") +
                                     kLive + "' && t.status === 'completed')))";
  ASSERT_TRUE(pump_until([&] { return run_js(view, seen_completed) == "true"; }, 20s));
  EXPECT_EQ(task(kLive)->status, TaskStatus::completed);

  std::string listed = run_js(view, "return JSON.stringify(await window.__QUILLMOTH__.invoke('list_tasks', {}))");
  EXPECT_NE(listed.find(kLive), std::string::npos) << listed;
  EXPECT_NE(listed.find(kReplayed), std::string::npos) << listed;
}

}  // namespace
}  // namespace quillmoth::monitors
