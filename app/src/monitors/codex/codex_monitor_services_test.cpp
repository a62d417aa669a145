#include "monitors/codex/codex_monitor_services.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "codex_test_fixture.h"
#include "seams/app_folder.h"
#include "tasks/task_reads.h"
#include "settings/settings_store.h"
#include "test_env.h"
#include "base/timestamps.h"
#include "recording_event_sink.h"
#include "platform/known_folders.h"
#include "requirements.h"
#include "monitors/codex/codex_monitor.h"
#include "monitors/codex_work/codex_work_monitor.h"
#include "tasks/inbox_drain.h"

namespace quillmoth::monitors {
namespace {
namespace fs = std::filesystem;
using platform::ChangeKind;
using platform::ChangeNotice;
using testing::CodexHomeFixture;
using testing::event_line;
using testing::session_meta_line;
using testing::tool_output_line;

constexpr const char* kThread = "01a278b7-3e42-71b3-b5f6-d741c03ed7b2";

// The application's inbox-and-store holder with a real store in the test's cache folder.
class CodexMonitorServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ensure_app_directories(*folders_, default_app_data_dir(*folders_)));
    auto store = open_task_store(default_app_data_dir(*folders_) / "tasks.sqlite");
    ASSERT_TRUE(store) << store.error();
    store_ = std::make_shared<CollectorState>(std::move(*store));
    app_ = std::make_unique<InboxContext>(InboxContext{*folders_, default_app_data_dir(*folders_), *settings_, store_, events_});
  }
  void TearDown() override {
    app_.reset();
    store_.reset();
  }
  std::vector<TaskRecord> tasks() {
    return *store_->with_store([](TaskStore& s) { return load_recent_tasks(s); });
  }
  int event_count(const std::string& task_id, std::string_view prefix) {
    return store_->with_store([&](TaskStore& s) {
      auto st = s.db().prepare("SELECT event_id FROM events WHERE task_id = ?1");
      int n = 0;
      if (!st || !st->bind_all({task_id})) return -1;
      while (auto row = st->step()) {
        if (!*row) break;
        if (st->text(0)->starts_with(prefix)) ++n;
      }
      return n;
    });
  }

  std::shared_ptr<const platform::KnownFolders> folders_ = platform::make_system_known_folders();
  RecordingEventSink events_;
  std::shared_ptr<SettingsState> settings_ = std::make_shared<SettingsState>(*folders_);
  std::shared_ptr<CollectorState> store_;
  std::unique_ptr<InboxContext> app_;
};

// Runs the real bridge as Codex's hook runs it, with the hook's JSON on its input.
int run_bridge(const std::string& event, const std::string& payload) {
  fs::path bridge = quillmoth::testing::built_program("QUILLMOTH_BRIDGE_BIN");
  std::string command = "'" + bridge.string() + "' emit --source codex --event " + event;
  FILE* pipe = ::popen(command.c_str(), "w");
  if (!pipe) return -1;
  std::fwrite(payload.data(), 1, payload.size(), pipe);
  return ::pclose(pipe);
}

TEST_F(CodexMonitorServicesTest, TheSwitchStoreAndBroadcastOfTheApplication) {
  CodexMonitorServices services = codex_monitor_services(settings_, store_, events_);
  CodexThread thread{kThread, "/r.jsonl", "Fix the build", "/work/app"};
  RolloutEvent started{"2026-05-07T11:00:00.000Z", "t1", RolloutEventKind::started};

  settings_->with_lock([](PersistedSettings& s) { s.app.adapters.codex = false; });
  apply_codex_monitor_event(services, thread, started);
  EXPECT_TRUE(tasks().empty());
  EXPECT_TRUE(events_.events().empty());

  settings_->with_lock([](PersistedSettings& s) { s.app.adapters.codex = true; });
  apply_codex_monitor_event(services, thread, started);
  ASSERT_EQ(tasks().size(), 1u);
  auto sent = events_.events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].name, "tasks-updated");
  EXPECT_NE(sent[0].payload.find(kThread), std::string::npos);
  EXPECT_EQ(sent[1].name, "surface-updated");

  // A duplicate changes nothing and sends nothing.
  apply_codex_monitor_event(services, thread, started);
  EXPECT_EQ(events_.events().size(), 2u);

  // Once the application is gone the switch reads off and nothing is touched.
  CodexMonitorServices orphan = codex_monitor_services({}, {}, events_);
  EXPECT_FALSE(orphan.codex_switch_on());
  EXPECT_FALSE(orphan.apply_event(codex_monitor_task_event(thread, started)));
  orphan.broadcast_task_list();
}

// A pass's events go in one transaction with one broadcast; an event the store refuses
// is left out alone.
TEST_F(CodexMonitorServicesTest, APassIsAppliedTogetherAndBroadcastOnce) {
  CodexMonitorServices services = codex_monitor_services(settings_, store_, events_);
  std::vector<std::pair<CodexThread, RolloutEvent>> pass;
  for (int i = 0; i < 20; ++i) {
    CodexThread thread{"thread-" + std::to_string(i), "/r.jsonl", "Task " + std::to_string(i), "/work/app"};
    pass.emplace_back(thread, RolloutEvent{"2026-05-07T11:00:00.000Z", "t1", RolloutEventKind::started});
    pass.emplace_back(thread, RolloutEvent{"2026-05-07T11:00:05.000Z", "t1", RolloutEventKind::completed});
  }
  pass.insert(pass.begin() + 7, {CodexThread{"", "/r.jsonl", "No id", "/w"},
                                 RolloutEvent{"2026-05-07T11:00:00.000Z", "t1", RolloutEventKind::started}});
  apply_codex_monitor_events(services, pass);
  auto stored = tasks();
  ASSERT_EQ(stored.size(), 20u);
  for (const TaskRecord& t : stored) EXPECT_EQ(t.status, TaskStatus::completed) << t.id;
  EXPECT_EQ(events_.events().size(), 2u);  // "tasks-updated" and "surface-updated", once

  // The same pass again changes nothing and sends nothing.
  apply_codex_monitor_events(services, pass);
  EXPECT_EQ(events_.events().size(), 2u);
}

// A pass of one event (a single append) takes its own transaction through apply_event,
// with the same outcome and broadcast; two or more go together.
TEST_F(CodexMonitorServicesTest, ALoneEventGoesInItsOwnTransaction) {
  CodexMonitorServices services = codex_monitor_services(settings_, store_, events_);
  int batches = 0;
  services.apply_events = [inner = services.apply_events, &batches](const std::vector<TaskEvent>& e) {
    ++batches;
    return inner(e);
  };
  CodexThread thread{"thread-1", "/r.jsonl", "Task", "/work/app"};
  apply_codex_monitor_events(services, {{thread, RolloutEvent{"2026-05-07T11:00:00.000Z", "t1", RolloutEventKind::started}}});
  EXPECT_EQ(batches, 0);
  ASSERT_EQ(tasks().size(), 1u);
  EXPECT_EQ(tasks()[0].status, TaskStatus::running);
  EXPECT_EQ(events_.events().size(), 2u);
  // Refused alone (no thread id): nothing stored, nothing sent.
  apply_codex_monitor_events(services, {{CodexThread{"", "/r.jsonl", "No id", "/w"},
                                         RolloutEvent{"2026-05-07T11:00:01.000Z", "t2", RolloutEventKind::started}}});
  EXPECT_EQ(tasks().size(), 1u);
  EXPECT_EQ(events_.events().size(), 2u);
  apply_codex_monitor_events(services, {{thread, RolloutEvent{"2026-05-07T11:00:05.000Z", "t1", RolloutEventKind::completed}},
                                        {thread, RolloutEvent{"2026-05-07T11:00:06.000Z", "t3", RolloutEventKind::started}}});
  EXPECT_EQ(batches, 1);
  EXPECT_EQ(tasks()[0].status, TaskStatus::running);
}

TEST_F(CodexMonitorServicesTest, TheHookRouteAndTheMonitorMakeOneTask) {
  QM_SKIP_UNLESS_AVAILABLE(ctest_environment, !quillmoth::testing::built_program("QUILLMOTH_BRIDGE_BIN").empty());
  // The hooks report the turn's start (the hook runs before Codex writes its line).
  const std::string hook = std::string(R"({"session_id":")") + kThread +
                           R"(","turn_id":"t1","cwd":"/work/app","hook_event_name":"UserPromptSubmit","prompt":"Fix the build"})";
  ASSERT_EQ(run_bridge("task.started", hook), 0);
  drain_inbox(*app_);
  ASSERT_EQ(tasks().size(), 1u);

  // The same session seen through its rollout: the completion the hook never delivered.
  CodexHomeFixture home;
  fs::path rollout = home.rollout_path(kThread);
  auto at = [](int s) { return format_rfc3339_ms(std::chrono::system_clock::now() + std::chrono::seconds(s)); };
  home.append(rollout, session_meta_line(kThread, "/work/app") + event_line(at(1), "task_started", "t1") +
                           tool_output_line(at(2)) + event_line(at(3), "task_complete"));
  CodexMonitor monitor(home.root(), codex_monitor_services(settings_, store_, events_));
  monitor.on_notice(ChangeNotice{ChangeKind::create, {rollout}, std::nullopt});

  auto list = tasks();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, kThread);
  EXPECT_EQ(list[0].status, TaskStatus::completed);
  EXPECT_EQ(event_count(kThread, "codex-monitor:"), 3);
  EXPECT_EQ(event_count(kThread, ""), 4);  // the hook's event and the monitor's three, one history
}

}  // namespace
}  // namespace quillmoth::monitors
