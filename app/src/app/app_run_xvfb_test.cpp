#include "app/app_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include "display_test_support.h"
#include "seams/app_folder.h"
#include "platform/gtk/gtk_shell.h"
#include "test_env.h"
#include "platform/known_folders.h"
#include "requirements.h"
#include "seams/app_handle.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::pump_until;
using testing::run_js;

// A bare page of our own; the test drives it.
const char kPage[] = R"(<!doctype html><html><head><meta charset="utf-8"></head><body>probe</body></html>)";

app_config::AssetTable probe_assets() { return testing::page_assets(kPage); }

std::string invoke(WebKitWebView* view, const std::string& name, const std::string& args = "{}") {
  return run_js(view, "try { return JSON.stringify(await window.__QUILLMOTH__.invoke('" + name + "', " + args +
                          ")); } catch (e) { return 'ERR:' + e; }");
}


TEST(AppRun, PageReachesCommandsAndSeesABridgeEventAsATask) {
  QM_SKIP_UNLESS_AVAILABLE(display, testing::init_display());
  auto created = Application::create(
      RunOptions{{"quillmoth_ai"}, probe_assets(), /*single_instance=*/false});
  ASSERT_TRUE(created) << created.error();
  ASSERT_TRUE(*created);
  // Monitors and collectors keep running for the life of the process, so the
  // application is never torn down inside it.
  Application& app = *created->release();
  ASSERT_TRUE(app.setup());

  WebKitWebView* view = app.shell().native_webview("main");
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view); }));
  // The listener is added from the test, as the page's own script would add it.
  ASSERT_EQ(run_js(view, "window.__tasks = []; await window.__QUILLMOTH__.listen('tasks-updated', "
                         "(e) => { window.__tasks.push(e.payload); }); return 'listening';"),
            "listening");

  EXPECT_EQ(invoke(view, "app_meta"),
            R"({"name":"quillmoth-ai","displayName":"Quillmoth","version":"0.1.0","dataDirName":"quillmoth-ai","fixedOverlaySurface":true,"widgetPanelSupported":true})");
  EXPECT_EQ(invoke(view, "list_tasks"), "[]");
  EXPECT_EQ(invoke(view, "list_task"), "ERR:Command list_task not found");
  EXPECT_EQ(invoke(view, "mark_read", "{taskId: 7}"),
            "ERR:invalid args `taskId` for command `mark_read`: invalid type: integer `7`, expected a string");

  // The agent side: the real bridge, as a hook runs it.
  std::string hook = R"({"session_id":"e2e-session-1","cwd":"/work/demo","hook_event_name":"Stop","last_assistant_message":"done"})";
  int rc = testing::run_with_input({testing::built_program("QUILLMOTH_BRIDGE_BIN").string(), "emit", "--source", "codex", "--event",
                        "task.completed"},
                       hook);
  EXPECT_EQ(rc, 0);
  ASSERT_TRUE(pump_until([&] {
    return run_js(view, "return String(window.__tasks.some(l => l.some(t => t.source === 'codex')))") == "true";
  }, 30s));
  std::string listed = invoke(view, "list_tasks");
  EXPECT_NE(listed.find("\"source\":\"codex\""), std::string::npos) << listed;

  // The log file of the day sits under the cache directory.
  bool logged = false;
  for (auto& e : fs::directory_iterator(default_app_data_dir(*platform::make_system_known_folders()) / "logs")) {
    logged |= e.path().filename().string().starts_with("quillmoth.log.");
  }
  EXPECT_TRUE(logged);
}

// Whether a thread of this process is named `name`.
bool runs_thread_named(const std::string& name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) return true;
  }
  return false;
}

// An application created as a launch creates it: its front started ahead of its set-up.
void create_started_ahead(std::unique_ptr<Application>& out) {
  fs::create_directories(testing::test_home() / ".codex" / "sessions");
  RunOptions options{{"quillmoth_ai"}, probe_assets(), /*single_instance=*/false};
  options.start_ahead = true;
  auto created = Application::create(std::move(options));
  ASSERT_TRUE(created) << created.error();
  ASSERT_TRUE(*created);
  out = std::move(*created);
}

// The store and the usage collector start with the application, ahead of its set-up: an
// application taken down before set-up ran (a start that fails later on, a quit at once)
// takes them down with it.
TEST(AppRun, WhatStartedAheadEndsWithAnApplicationNeverSetUp) {
  QM_SKIP_UNLESS_AVAILABLE(display, testing::init_display());
  std::unique_ptr<Application> created;
  ASSERT_NO_FATAL_FAILURE(create_started_ahead(created));
  EXPECT_TRUE(fs::exists(default_app_data_dir(*platform::make_system_known_folders()) / "tasks.sqlite"));
  // A thread names itself once it runs, which on a busy machine can take a moment.
  bool collecting = false;
  for (int i = 0; i < 100 && !(collecting = runs_thread_named("quillmoth-usage")); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(collecting);
  created.reset();
  EXPECT_FALSE(runs_thread_named("quillmoth-usage"));
  EXPECT_FALSE(runs_thread_named("qm-start-ahead"));
}

// The set-up in turns leaves the loop to the other sources between its pieces: one queued
// after it has run by the time the set-up is done, and the pages' commands answer then.
TEST(AppRun, SetUpInTurnsLetsTheLoopRunBetweenItsPieces) {
  QM_SKIP_UNLESS_AVAILABLE(display, testing::init_display());
  std::unique_ptr<Application> created;
  ASSERT_NO_FATAL_FAILURE(create_started_ahead(created));
  Application& app = *created.release();  // its services run for the life of the process

  std::optional<std::expected<void, StartFailure>> outcome;
  bool other_ran = false, other_ran_first = false;
  app.setup_in_turns([&](std::expected<void, StartFailure> st) {
    other_ran_first = other_ran;
    outcome = std::move(st);
  });
  app.shell().run_on_main([&] { other_ran = true; });
  ASSERT_TRUE(pump_until([&] { return outcome.has_value(); }));
  ASSERT_TRUE(*outcome) << outcome->error().error;
  EXPECT_TRUE(other_ran_first);

  WebKitWebView* view = app.shell().native_webview("main");
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view); }));
  EXPECT_EQ(invoke(view, "list_tasks"), "[]");
}

TEST(AppRun, RealProgramStartsLogsAndHandsASecondLaunchOver) {
  QM_SKIP_UNLESS_AVAILABLE(display, ::getenv("DISPLAY"));
  fs::path program = testing::built_program("QUILLMOTH_APP_BIN");
  pid_t first = ::fork();
  if (first == 0) {
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  fs::path logs = testing::test_config_home() / "quillmoth-ai" / "logs";
  auto started = [&] {
    std::error_code ec;
    if (!fs::is_directory(logs, ec)) return false;
    for (auto& e : fs::directory_iterator(logs, ec)) {
      if (e.path().filename().string().starts_with("quillmoth.log.")) return true;
    }
    return false;
  };
  bool ok = false;
  for (int i = 0; i < 300 && !(ok = started()); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ok) << "no log file under " << logs;

  // A second launch gives its arguments to the first and ends at once.
  pid_t second = ::fork();
  if (second == 0) {
    ::execl(program.c_str(), program.c_str(), "--settings", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = -1;
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(second, &status, WNOHANG) == second) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The first is still running.
  EXPECT_EQ(::waitpid(first, &status, WNOHANG), 0);
  ::kill(first, SIGTERM);
  ::waitpid(first, &status, 0);
}

std::string all_logs(const fs::path& logs) { return testing::read_app_logs(logs); }

TEST(AppRun, RegistersItsSchemeAndHandsStartAndSecondLaunchLinksToTheHandler) {
  QM_SKIP_UNLESS_AVAILABLE(display, ::getenv("DISPLAY"));
  fs::path program = testing::built_program("QUILLMOTH_APP_BIN");
  pid_t first = ::fork();
  if (first == 0) {
    ::execl(program.c_str(), program.c_str(), "quillmoth://start?requestId=first-secret", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  fs::path logs = testing::test_config_home() / "quillmoth-ai" / "logs";
  auto logged = [&](const std::string& text) {
    for (int i = 0; i < 300; ++i) {
      if (all_logs(logs).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  EXPECT_TRUE(logged("host=start")) << all_logs(logs);

  // The desktop now sends links of the scheme to this program.
  fs::path entry = testing::test_home() / ".local/share/applications/quillmoth-ai.desktop";
  ASSERT_TRUE(fs::exists(entry));
  std::string desktop = testing::read_file(entry);
  EXPECT_NE(desktop.find("MimeType=x-scheme-handler/quillmoth;"), std::string::npos) << desktop;
  EXPECT_NE(desktop.find("Exec=\"" + fs::canonical(program).string() + "\" %u"), std::string::npos) << desktop;
  EXPECT_NE(testing::read_file(testing::test_config_home() / "mimeapps.list")
                .find("x-scheme-handler/quillmoth=quillmoth-ai.desktop"),
            std::string::npos);

  // A link opened later starts the program again, which hands it over and ends.
  pid_t second = ::fork();
  if (second == 0) {
    ::execl(program.c_str(), program.c_str(), "quillmoth://authorize?requestId=abcdefghijklmnop1234&launch=tok3n",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = -1;
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(second, &status, WNOHANG) == second) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(logged("host=authorize")) << all_logs(logs);
  std::string text = all_logs(logs);
  for (const char* secret : {"first-secret", "tok3n", "abcdefghijklmnop1234"}) EXPECT_EQ(text.find(secret), std::string::npos);
  ::kill(first, SIGTERM);
  ::waitpid(first, &status, 0);
}

}  // namespace
}  // namespace quillmoth
