/*
 * Exercises the bind test from refusal to finished task, against a real task store and real
 * folders, with recorders standing in for the window and the event sink. Cases that must control
 * how the bridge behaves swap in a fake process launcher; the others start the real bridge. The
 * last case leaves the bind test aside and runs an installed hook command through the shell,
 * checking that bridge and app agree on the inbox. Outcomes are read back from the store, the
 * inbox folder and the recorded calls, so the order of effects is checked too.
 */
#include "adapters/adapter_test_event.h"
#include "tasks/inbox_drain.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "adapters/adapter_installer.h"
#include "adapters/hook_file.h"
#include "settings/cache_dir_setting.h"
#include "seams/app_folder.h"
#include "settings/settings_store.h"
#include "fake/process_fake.h"
#include "platform/known_folders.h"
#include "tasks/task_reads.h"
#include "test_env.h"
#include "recording_event_sink.h"
#include "recording_desktop_surface.h"

namespace quillmoth::adapters {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDirect = "已写入 inbox 测试任务（未找到 quillmoth-bridge）。面板通路正常，但工具 hook 还需要按指令完成绑定。";

// Each test gets a fresh fixture whose context uses the default data folder. The inbox folders are
// made before the store is opened, because tasks.sqlite lives in the same data folder.
class BindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ensure_app_directories(folders, default_app_data_dir(folders)));
    auto store = open_task_store(default_app_data_dir(folders) / "tasks.sqlite");
    ASSERT_TRUE(store);
    app = std::make_unique<InboxContext>(
        InboxContext{folders, default_app_data_dir(folders), settings,
                     std::make_shared<CollectorState>(std::move(*store)), events});
  }
  void TearDown() override {
    app.reset();
  }
  // Reads through whatever context `app` holds at that moment, so a test that replaces `app` sees
  // the new store's tasks.
  std::vector<TaskRecord> tasks() {
    return *app->store->with_store([](TaskStore& s) { return load_recent_tasks(s); });
  }
  // Replaces the system launcher for the rest of the test and returns the fake, so the test can
  // script exit codes and inspect what was started. Call it before emit.
  std::shared_ptr<platform::FakeProcessLauncher> fake_launcher() {
    auto fake = std::make_shared<platform::FakeProcessLauncher>();
    launcher = fake;
    return fake;
  }
  Result<AdapterTestResult> emit(std::string_view source, std::chrono::milliseconds wait = kBridgeWaitLimit) {
    return emit_adapter_test(*app, desktop, *launcher, source, wait);
  }

  // The folders of the test's own HOME and XDG_CONFIG_HOME, read again on every use.
  std::shared_ptr<const platform::KnownFolders> system_folders = platform::make_system_known_folders();
  // Member order matters here: this reference is bound from system_folders, and settings below is
  // built from it, so both must stay declared after what they use.
  const platform::KnownFolders& folders = *system_folders;
  RecordingEventSink events;
  SettingsState settings{folders};
  RecordingDesktopSurface desktop;
  std::unique_ptr<InboxContext> app;
  std::shared_ptr<platform::ProcessLauncher> launcher = platform::make_system_process_launcher();
};

TEST_F(BindTest, RefusalsTouchNothing) {
  // Names are matched exactly, so "Codex" with a capital is refused while "codex" further down is
  // accepted and stopped only by its switch.
  EXPECT_EQ(emit("Codex").error(), "unknown source");
  EXPECT_EQ(emit("unknown").error(), "unknown source");
  settings.with_lock([](PersistedSettings& s) { s.app.adapters.codex = false; });
  auto r = emit("codex");
  ASSERT_TRUE(r);
  EXPECT_EQ(adapter_test_result_json(*r).dump(), R"({"ok":false,"viaBridge":false,"message":"这个适配器已关闭，请先打开开关。"})");
  // SetUp made the inbox, so an empty one shows that the refusals wrote nothing rather than that
  // the folder is absent.
  EXPECT_TRUE(fs::is_empty(default_app_data_dir(folders) / "inbox"));
  EXPECT_TRUE(desktop.calls().empty());
  EXPECT_TRUE(events.events().empty());
}

TEST_F(BindTest, ReadOnlyMonitorTakesTheDirectRoute) {
  auto fake = fake_launcher();
  auto r = emit("workbuddy");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (AdapterTestResult{true, false, "已生成 WorkBuddy 测试完成提醒，请查看桌面圆球。"}));
  // A monitor has no hook, so no bridge may be started for it, whether or not one is installed.
  EXPECT_TRUE(fake->records().empty());
  auto t = tasks();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].source, TaskSource::workbuddy);
  EXPECT_EQ(t[0].title, "Quillmoth 绑定测试");
  EXPECT_EQ(t[0].status, TaskStatus::completed);
  EXPECT_TRUE(t[0].id.starts_with("bind-test-"));
  // The test file was written and then consumed by the drain inside emit; the task above came from
  // it.
  EXPECT_TRUE(fs::is_empty(default_app_data_dir(folders) / "inbox"));
  EXPECT_EQ(desktop.calls(), (std::vector<std::string>{"show", "place:peek"}));
  auto sent = events.events();
  // The order is part of the check: the drain announces the new task first, and the panel layout
  // event comes last, so the panel opens on a list that already has the task.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].name, "tasks-updated");
  EXPECT_EQ(sent[1].name, "surface-updated");
  EXPECT_EQ(sent[2], (RecordingEventSink::Event{"panel-layout", "\"peek\""}));
}

// Run from the task pool: the window work waits for the main thread, and with the inbox
// thread running the test file is left to it rather than drained beside it.
TEST_F(BindTest, FromThePoolTheWindowAndTheInboxAreLeftToTheirThreads) {
  fake_launcher();
  std::vector<std::function<void()>> posted;
  // on_main only stores the work, as a queue to the main thread would, and `true` claims a running
  // inbox thread although none exists here. Both effects therefore stay pending and can be
  // observed.
  AdapterTestRoute route{[&](std::function<void()> work) { posted.push_back(std::move(work)); }, true};
  auto r = emit_adapter_test(*app, desktop, *launcher, "workbuddy", kBridgeWaitLimit, route);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  // The result is already ok while the window is untouched and no task exists: success means the
  // event was delivered, not that it was shown.
  EXPECT_TRUE(desktop.calls().empty());
  EXPECT_TRUE(tasks().empty());
  EXPECT_FALSE(fs::is_empty(default_app_data_dir(folders) / "inbox"));  // the inbox thread's to take
  ASSERT_EQ(posted.size(), 1u);
  posted[0]();
  EXPECT_EQ(desktop.calls(), (std::vector<std::string>{"show", "place:peek"}));
  EXPECT_EQ(events.events().back(), (RecordingEventSink::Event{"panel-layout", "\"peek\""}));
}

TEST_F(BindTest, FailingOrHungBridgeFallsBackToTheDirectRoute) {
  auto fake = fake_launcher();
  // The bridge starts and takes the payload but exits with 1, which must count as not delivered.
  fake->script.exit_code = 1;
  desktop.set_main_window_pinned(true);
  auto r = emit("codex");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (AdapterTestResult{true, false, kDirect}));
  auto rec = fake->records();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].spec.args, (std::vector<std::string>{"emit", "--source", "codex", "--event", "task.completed"}));
  // A bridge reading to end of input would hang if its input were left open.
  EXPECT_TRUE(rec[0].input_closed);
  auto payload = nlohmann::json::parse(rec[0].input);
  std::string id = payload["taskId"];
  // "bind-test-" is 10 characters long, so substr(10) recovers the random test id. Rebuilding the
  // payload from it checks the whole text the bridge received, byte for byte.
  EXPECT_EQ(rec[0].input, build_bind_test_payload(TaskSource::codex, id.substr(10)).dump());
  // A pinned window gets its own placement, while the event to the panel still says "peek".
  EXPECT_EQ(desktop.calls(), (std::vector<std::string>{"show", "place:pinned-peek"}));
  EXPECT_EQ(events.events().back().payload, "\"peek\"");

  fake->script.exit_code = std::nullopt;  // never ends
  // The short wait keeps the test quick. When it runs out the bridge must be killed and the direct
  // route used, which is why via_bridge is false and a second task appears below.
  auto hung = emit("cursor", 50ms);
  ASSERT_TRUE(hung);
  EXPECT_FALSE(hung->via_bridge);
  EXPECT_TRUE(fake->records().back().killed);
  EXPECT_EQ(tasks().size(), 2u);  // two tests, two tasks
}

TEST_F(BindTest, RealBridgeCarriesTheEvent) {
  // Checked first, because without a bridge emit would quietly take the direct route and fail
  // later with a less telling message.
  ASSERT_TRUE(find_bridge_executable(folders)) << "the bridge is built beside the tests";
  auto info = adapter_bind_info(folders, default_app_data_dir(folders));
  EXPECT_TRUE(info.bridge_found);
  EXPECT_EQ(info.inbox_dir, (default_app_data_dir(folders) / "inbox").string());

  auto r = emit("gemini-cli");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (AdapterTestResult{true, true, "已通过 quillmoth-bridge 发出测试任务。请看桌面圆球。"}));
  auto t = tasks();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].source, TaskSource::gemini_cli);
  EXPECT_EQ(t[0].title, "Quillmoth 绑定测试");
  // Empty because the bridge has exited before emit drains, so its file was there to be taken up.
  EXPECT_TRUE(fs::is_empty(default_app_data_dir(folders) / "inbox"));
}

// An agent runs the installed hook command line with `sh -c`, the payload on standard
// input. The application folder has a name the shell would misread unquoted, and the
// cache directory is a configured one: the bridge must find the same inbox the app reads,
// and the app must turn the bridge's file into the task.
TEST_F(BindTest, InstalledHookCommandRunsTheBridgeCopy) {
  fs::path config = testing::test_root() / "it's $HOME `false` dir";
  fs::create_directories(config);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  fs::path cache = testing::test_root() / "cache dir";
  PersistedSettings chosen = default_persisted_settings();
  chosen.app.cache_directory = cache.string();
  // Saved to disk and applied, since the bridge runs as a separate process and cannot see this
  // test's settings in memory.
  ASSERT_TRUE(save_settings_checked(folders, chosen));
  ASSERT_TRUE(apply_cache_dir_setting(folders, chosen.app.cache_directory));
  auto store = open_task_store(cache / "tasks.sqlite");
  ASSERT_TRUE(store);
  // Replaces the context from SetUp, so that the drain and tasks() work on the configured cache
  // folder and its store.
  app = std::make_unique<InboxContext>(
      InboxContext{folders, cache, settings, std::make_shared<CollectorState>(std::move(*store)), events});

  auto st = install_adapter_hooks(folders, std::nullopt, TaskSource::codex);
  ASSERT_TRUE(st) << st.error();
  auto doc = read_hooks_config(*adapter_config_path(folders, TaskSource::codex));
  ASSERT_TRUE(doc);
  std::string command = (*doc)["hooks"]["Stop"][0]["hooks"][0]["command"];
  // Shows that the changed XDG_CONFIG_HOME took effect and that the command really has to cope
  // with the awkward folder name.
  ASSERT_TRUE(installed_bridge_path(folders).string().starts_with(config.string()));

  FILE* p = ::popen(command.c_str(), "w");  // popen runs /bin/sh -c <command>
  ASSERT_NE(p, nullptr);
  // In the raw string, \n stays a JSON escape, so the parsed prompt has two lines. The title
  // expected below is the first of them, "Fix the build".
  std::string payload = R"({"thread_id":"hook-thread","hook_event_name":"Stop","prompt":"Fix the build\nplease",)"
                        R"("last-assistant-message":"ok","cwd":"/w"})";
  std::fputs(payload.c_str(), p);
  // pclose closes the command's input and waits for it to end, so the inbox can be checked right
  // after.
  ASSERT_EQ(::pclose(p), 0);

  ASSERT_FALSE(fs::is_empty(cache / "inbox"));  // the bridge wrote into the configured inbox
  drain_inbox(*app);
  EXPECT_TRUE(fs::is_empty(cache / "inbox"));
  // A file the app could not process would show up here, so this tells a rejected event from a
  // missing one.
  EXPECT_TRUE(fs::is_empty(cache / "inbox-failed"));
  auto t = tasks();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].id, "hook-thread");
  EXPECT_EQ(t[0].source, TaskSource::codex);
  EXPECT_EQ(t[0].title, "Fix the build");
  EXPECT_EQ(t[0].status, TaskStatus::completed);
}

}  // namespace
}  // namespace quillmoth::adapters
