// The Cursor and WorkBuddy monitors inside the running application with its built-in
// front end: Cursor's start-up title sync and its first pass over a stored task, and a
// WorkBuddy turn running at start-up that finishes while the app runs, reach the page.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "app/app_run.h"
#include "seams/app_folder.h"
#include "display_test_support.h"
#include "cursor_test_fixture.h"
#include "workbuddy_test_fixture.h"
#include "platform/gtk/gtk_shell.h"
#include "tasks/inbox_drain.h"
#include "tasks/task_reads.h"
#include "test_env.h"
#include "platform/known_folders.h"
#include "requirements.h"
#include "seams/app_handle.h"

namespace quillmoth::monitors {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmoth::testing::pump_until;
using quillmoth::testing::run_js;
using testing::WorkBuddyHome;

TEST(CursorWorkBuddyApp, TasksOfBothAgentsReachThePanel) {
  QM_SKIP_UNLESS_AVAILABLE(display, quillmoth::testing::init_display());
  // A running Cursor task from an earlier run, still untitled; Cursor has since named
  // the conversation and finished it.
  {
    auto store = open_task_store(default_app_data_dir(*platform::make_system_known_folders()) / "tasks.sqlite");
    ASSERT_TRUE(store) << store.error();
    TaskEvent e;
    e.event_id = "hook-1";
    e.task_id = "composer-1";
    e.occurred_at = "2023-11-14T22:13:20.000Z";
    e.kind = TaskEventKind::started;
    e.source = TaskSource::cursor;
    e.title = "未命名任务";
    ASSERT_TRUE(apply_task_event(*store, e));
  }
  testing::CursorDbFixture cursor(quillmoth::testing::test_config_home() / "Cursor" / "User" / "globalStorage" /
                                  "state.vscdb", "WAL");
  cursor.put_composer("composer-1", {{"name", "Fix the build"}, {"status", "completed"},
                                     {"lastUpdatedAt", 1700000000000}, {"latestChatGenerationUUID", "gen-1"}});
  // A WorkBuddy turn that is still running.
  WorkBuddyHome home;
  ::setenv("WORKBUDDY_HOME", home.root().c_str(), 1);
  fs::path transcript = home.transcript("shop", testing::kSessionA);
  WorkBuddyHome::append(transcript, testing::wb_user("u1", "Write the notes", "wb-1") + testing::wb_call("f1"));

  auto created = Application::create(RunOptions{{"quillmoth_ai"}, std::nullopt, /*single_instance=*/false});
  ASSERT_TRUE(created) << created.error();
  ASSERT_TRUE(*created);
  // Monitors keep running for the life of the process, so the application stays.
  Application& app = *created->release();
  ASSERT_TRUE(app.setup());
  auto store = app.handle().store();
  ASSERT_TRUE(store);
  auto task = [&](const char* id) { return store->with_store([&](TaskStore& s) { return *get_task(s, id); }); };
  ASSERT_TRUE(task("composer-1"));
  EXPECT_EQ(task("composer-1")->title, "Fix the build");
  EXPECT_EQ(task("composer-1")->status, TaskStatus::completed);
  ASSERT_TRUE(task("wb-1"));
  EXPECT_EQ(task("wb-1")->status, TaskStatus::running);

  WebKitWebView* view = app.shell().native_webview("main");
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(quillmoth::testing::wait_loaded(view));
  ASSERT_EQ(run_js(view, "window.__tasks = []; await window.__QUILLMOTH__.listen('tasks-updated', "
                         "(e) => { window.__tasks.push(e.payload); }); return 'listening';"),
            "listening");
  WorkBuddyHome::append(transcript, testing::wb_answer("a1", "completed", "Notes written."));
  const std::string seen = "return String(window.__tasks.some(l => l.some(t => t.id === 'wb-1' && "
                           "t.source === 'workbuddy' && t.status === 'completed' && t.summary === 'Notes written.')))";
  ASSERT_TRUE(pump_until([&] { return run_js(view, seen) == "true"; }, 20s));
  std::string listed = run_js(view, "return JSON.stringify(await window.__QUILLMOTH__.invoke('list_tasks', {}))");
  EXPECT_NE(listed.find("Fix the build"), std::string::npos) << listed;
}

}  // namespace
}  // namespace quillmoth::monitors
