/*
 * Calls commands by name through the fixture's dispatcher with JSON payloads and checks the JSON
 * answers, the error texts and the events sent. The command table and the refusals of registration
 * come first, then the commands against a store, a usage status and a pricing state put into the
 * handle's shared states. A fixture built with `false` runs without a task store. Two tests race a
 * second thread against the calls: one holds a store transaction open, the other keeps binding
 * hooks during an uninstall.
 */
#include "app/app_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "adapters/adapter_installer.h"
#include "adapters/hook_file.h"

#include "base/util/json_types.h"
#include "app_test_fixture.h"
#include "pricing/pricing_state.h"
#include "store/sqlite.h"
#include "pricing/pricing_test_support.h"
#include "usage/usage_records.h"
#include "usage/usage_status.h"
#include "base/util/log.h"
#include "seams/app_folder.h"
#include "fake/directory_watcher_fake.h"

namespace quillmoth {
namespace {
using testing::AppFixture;
namespace fs = std::filesystem;

TEST(CommandTable, NamesModesAndRegistrationsMatchTheContract) {
  std::set<std::string_view> names;
  for (const auto& c : command_table()) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_GE(c.name.size(), 8u) << c.name;
    EXPECT_LE(c.name.size(), 28u) << c.name;
    // The main thread is the exception, and each one says why it needs it.
    EXPECT_EQ(c.mode == CommandMode::main_thread, !c.main_thread_reason.empty()) << c.name;
  }
  // An exact count, so adding or removing a command has to change this number as well. The set
  // drops duplicates, so a repeated name would also lower it.
  EXPECT_EQ(names.size(), 127u);
  // Each reads or writes files, waits for a program or parses an agent's configuration:
  // never on the main thread, where it would hold up every window.
  for (const char* name : {"list_prompts", "upsert_prompt", "emit_adapter_test", "install_adapter", "uninstall_adapter",
                           "adapter_install_status", "check_provider_drift", "import_live_mcp_servers", "list_tasks",
                           "voice_list_devices", "browser_info", "save_usage_share_image", "update_settings"}) {
    EXPECT_EQ(find_command_spec(name)->mode, CommandMode::pool) << name;
  }
  for (const char* name : {"move_panel", "open_settings", "reload_settings_file", "quit_app"}) {
    EXPECT_EQ(find_command_spec(name)->mode, CommandMode::main_thread) << name;
  }

  AppFixture f;
  // `front()` on an empty list would be invalid, but the streamed text is evaluated only when the
  // expectation fails, and then the list has an entry.
  EXPECT_TRUE(f.registry.problems().empty()) << f.registry.problems().front();
  for (const char* name : {"app_meta", "update_settings", "list_tasks", "install_adapter", "refresh_pricing"}) {
    EXPECT_TRUE(f.dispatcher.has(name)) << name;
  }
  EXPECT_TRUE(f.dispatcher.has("list_skills"));
  // A name that nothing registered is simply not there.
  auto r = f.call("make_coffee_now");
  // `found` tells an unknown command from one that ran and failed; the bad-input cases below
  // expect `found` true with `ok` false.
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.value, "Command make_coffee_now not found");
}

TEST(CommandTable, RegistrationOutsideTheContractIsRefused) {
  AppFixture f(false);
  using namespace args;
  // Wrong key, wrong kind, unknown name, twice.
  EXPECT_FALSE(f.registry.add("mark_read", [](AppHandle&, const std::string&) {}, App{}, Required<std::string>{"id"}));
  // The key is right here and the kind is wrong: a double where the contract has another type.
  EXPECT_FALSE(f.registry.add("set_panel_pinned", [](AppHandle&, double) {}, App{}, Required<double>{"pinned"}));
  EXPECT_FALSE(f.registry.add("make_coffee_now", [] {}));
  // Nothing is wrong with this closure itself; it is refused because the fixture has already
  // registered the name.
  EXPECT_FALSE(f.registry.add("app_meta", [] { return 1; }));
  // One problem for each of the four refused calls, which also shows that the fixture's own
  // registrations left none.
  EXPECT_EQ(f.registry.problems().size(), 4u);
  EXPECT_FALSE(f.dispatcher.has("make_coffee_now"));
}

TEST(AppCommands, FileWatchingTellsOfTheFallbackToScans) {
  AppFixture f;
  auto live = f.call("file_watching");
  ASSERT_TRUE(live.ok) << live.value;
  EXPECT_EQ(live.value.dump(), R"({"live":true,"notice":null})");

  // Passes a fake straight to the function behind the command, since the fixture's own watchers
  // are live. The fake's reason must come back in the brackets at the end of the notice.
  platform::FakeDirectoryWatchers scanning;
  scanning.fallback_reason = "Too many open files";
  EXPECT_EQ(file_watching_json(scanning).dump(),
            R"({"live":false,"notice":"系统的文件监视（inotify）已用尽，改为定期扫描文件夹：任务和用量照常更新，但会稍有延迟（Too many open files）"})");
}

TEST(AppCommands, MetaTasksAndReadMarks) {
  AppFixture f;
  // The payload carries a key the command does not take; it is ignored, not refused.
  auto meta = f.call("app_meta", OrderedJson{{"extra", 1}});
  EXPECT_EQ(meta.value.dump(),
            R"({"name":"quillmoth-ai","displayName":"Quillmoth","version":"0.1.0","dataDirName":"quillmoth-ai","fixedOverlaySurface":true,"widgetPanelSupported":true})");

  f.add_task("a");
  f.add_task("b");
  auto tasks = f.call("list_tasks", OrderedJson{{"app", "ignored"}});
  ASSERT_TRUE(tasks.ok) << tasks.value;
  ASSERT_EQ(tasks.value.size(), 2u);
  EXPECT_TRUE(tasks.value[0]["unread"].get<bool>());

  // An unknown id changes nothing, succeeds and still broadcasts.
  f.events.clear();
  auto unknown = f.call("mark_read", OrderedJson{{"taskId", "nope"}});
  EXPECT_TRUE(unknown.ok);
  auto ev = f.events.events();
  // Exactly two events since the list was cleared just before the call, and in this order: the
  // task list first, then the surface.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].name, "tasks-updated");
  EXPECT_EQ(ev[1].name, "surface-updated");

  EXPECT_TRUE(f.call("mark_all_read").ok);
  // Reads the marks back through a new list call, so the change is checked in the store and not
  // only in the answer.
  for (const auto& t : f.call("list_tasks").value) EXPECT_FALSE(t["unread"].get<bool>());
}

// A writer holding the store in the middle of a transaction (a collection storing a
// large group of files) holds up no command that only reads: each answers at once from
// the last commit, and sees the writer's rows once they are committed.
TEST(AppCommands, ReadingCommandsAnswerWhileAWriterHoldsTheStore) {
  AppFixture f;
  f.add_task("a");
  // `held` tells the test that the row is inserted but not committed; `release` lets the writer
  // commit. Between the two, the store's lock and the transaction are both held.
  std::promise<void> held, release;
  std::atomic<bool> waited_out{false};
  std::thread writer([&] {
    f.collector->with_store([&](TaskStore& s) {
      auto tx = sqlite::Transaction::begin(s.db());
      ASSERT_TRUE(tx);
      UsageRecord r{"codex:s:b", TaskSource::codex, "codex:s:b", "s", "gpt-x", "2025-03-02T00:00:00Z", "2025-03-02",
                    10, 0, 0, 0, 10, "codex-rollout", "exact"};
      ASSERT_TRUE(insert_usage_record(s, r));
      held.set_value();
      // A reader stuck behind the lock would leave this wait to run out.
      waited_out = release.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::timeout;
      ASSERT_TRUE(tx->commit());
    });
  });
  // Without this wait the calls could run before the writer has the store, and the test would pass
  // without proving anything.
  held.get_future().wait();
  auto tasks = f.call("list_tasks");
  auto month = f.call("list_usage_month", OrderedJson{{"month", "2025-03"}});
  release.set_value();
  // The join makes the commit complete before the last query, and `waited_out` final before it is
  // read.
  writer.join();
  EXPECT_FALSE(waited_out);
  ASSERT_TRUE(tasks.ok) << tasks.value;
  ASSERT_EQ(tasks.value.size(), 1u);
  EXPECT_EQ(tasks.value[0]["id"], "a");
  ASSERT_TRUE(month.ok) << month.value;
  // The writer's row belongs to 2025-03 but was not committed when this query ran, so the month is
  // still empty; the same query after the commit gives one row.
  EXPECT_TRUE(month.value.empty());
  EXPECT_EQ(f.call("list_usage_month", OrderedJson{{"month", "2025-03"}}).value.size(), 1u);
}

// The usage and pricing commands answer from the states the set-up registered, not
// from fresh empty ones.
TEST(AppCommands, UsageAndPricingCommandsReadTheRegisteredStates) {
  AppFixture f;
  // No pricing state is registered yet, so the call answers with the not-ready text instead of
  // unpriced rows.
  EXPECT_EQ(f.call("priced_usage_months", OrderedJson{{"months", OrderedJson::array({"2025-03"})}}).value,
            "价格数据尚未就绪，请稍后重试");

  // The status reports a change by event name only; this callback passes the name on to the
  // fixture's events with a null payload.
  auto status = std::make_shared<UsageStatus>([&f](std::string_view e) { f.events.emit(e, nullptr); });
  f.app.states().usage_status.put(status);
  status->update("grok-cli", "error", "本地用量采集启动失败");
  auto listed = f.call("usage_collection_status");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.value[1]["source"], "grok-cli");
  EXPECT_EQ(listed.value[1]["message"], "本地用量采集启动失败");
  EXPECT_EQ(f.events.events().back().name, "usage-status-updated");

  auto db = default_app_data_dir(f.folders) / "pricing-cache.sqlite";
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // Stores the catalogue on disk before the pricing state is made on the same path. The 7 given
  // here is the version expected in the answer below.
  ASSERT_TRUE(pricing::store_pricing_cache(db, pricing::DiskCache{"https://p.example/api/pricing/v1/catalog", "e",
                                                                 now.count(), pricing::testing::sample_catalogue(7)})
                  .has_value());
  f.app.states().pricing.put(std::make_shared<pricing::PricingState>(pricing::PricingSettings{"https://p.example", db, {}, {}}));
  f.collector->with_store([](TaskStore& s) {
    UsageRecord r{"codex:s:a", TaskSource::codex, "codex:s:a", "s", "gpt-x", "2025-03-02T00:00:00Z", "2025-03-02",
                  1000000, 0, 0, 0, 1000000, "codex-rollout", "exact"};
    ASSERT_TRUE(insert_usage_record(s, r).has_value());
  });
  // The month is named twice but must be read once: one row costing 2.0 for the 1000000 recorded,
  // not two rows or a cost of 4.0.
  auto priced = f.call("priced_usage_months", OrderedJson{{"months", OrderedJson::array({"2025-03", "2025-03"})}});
  ASSERT_TRUE(priced.ok) << priced.value;
  ASSERT_EQ(priced.value["rows"].size(), 1u);
  EXPECT_DOUBLE_EQ(priced.value["rows"][0]["cost"]["usd"].get<double>(), 2.0);
  EXPECT_EQ(priced.value["pricing"]["version"], 7);
  // Thirteen entries, one over the limit of 12. They all name the same month, so the limit applies
  // to the entries as given, before repeats are dropped.
  auto many = f.call("priced_usage_months", OrderedJson{{"months", OrderedJson(std::vector<std::string>(13, "2025-01"))}});
  EXPECT_FALSE(many.ok);
  EXPECT_EQ(many.value, "一次最多读取 12 个月");
}

TEST(AppCommands, WithoutAStore) {
  AppFixture f(false);
  // Without a store the task list is empty and not an error, while the usage month below fails
  // with a text.
  EXPECT_EQ(f.call("list_tasks").value, OrderedJson::array());
  EXPECT_TRUE(f.call("mark_read", OrderedJson{{"taskId", "x"}}).ok);
  EXPECT_TRUE(f.call("mark_all_read").ok);
  // Marking succeeds without a store but sends nothing, unlike an unknown id with a store, which
  // still broadcasts.
  EXPECT_TRUE(f.events.events().empty());
  auto month = f.call("list_usage_month", OrderedJson{{"month", "2025-01"}});
  EXPECT_FALSE(month.ok);
  EXPECT_EQ(month.value, "用量数据库尚未就绪，请稍后重试");
}

// Adapter sources are matched exactly: another letter case, or a space before or after the name,
// makes them unknown.
TEST(AppCommands, BadInputGetsExactTexts) {
  AppFixture f;
  struct Case {
    const char* command;
    OrderedJson payload;
    // Null means the loop checks only that the call was found and failed; the text is then checked
    // after the loop.
    OrderedJson error;
  } cases[] = {
      {"mark_read", OrderedJson::object(), "invalid args `taskId` for command `mark_read`: command mark_read missing required key taskId"},
      {"mark_read", {{"taskId", nullptr}}, "invalid args `taskId` for command `mark_read`: invalid type: null, expected a string"},
      {"mark_read", {{"taskId", 5}}, "invalid args `taskId` for command `mark_read`: invalid type: integer `5`, expected a string"},
      {"set_focus", {{"enabled", "yes"}}, "invalid args `enabled` for command `set_focus`: invalid type: string \"yes\", expected a boolean"},
      {"update_settings", {{"patch", nullptr}}, "invalid args `patch` for command `update_settings`: invalid type: null, expected struct SettingsPatch"},
      {"update_settings", {{"patch", {{"historyRetentionDays", -1}}}},
       nullptr},  // checked below: refused by the patch reader, text begins with the prefix
      {"list_usage_month", {{"month", "2025-13"}}, nullptr},
      {"install_adapter", {{"source", "Codex"}}, "unknown source"},
      {"uninstall_adapter", {{"source", "codex "}}, "unknown source"},
      {"adapter_install_status", {{"source", " codex"}}, "unknown source"},
      {"debug_log", {{"message", {1}}}, "invalid args `message` for command `debug_log`: invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = f.call(c.command, c.payload);
    EXPECT_TRUE(r.found) << c.command;
    EXPECT_FALSE(r.ok) << c.command << " " << c.payload.dump();
    if (!c.error.is_null()) {
      EXPECT_EQ(r.value, c.error) << c.command;
    }
  }
  auto patch = f.call("update_settings", OrderedJson{{"patch", {{"historyRetentionDays", -1}}}});
  EXPECT_TRUE(patch.value.get<std::string>().starts_with("invalid args `patch` for command `update_settings`: "));
  auto month = f.call("list_usage_month", OrderedJson{{"month", "2025-13"}});
  // 2025-13 has the right shape but no such month exists, so either the format text or the range
  // text is accepted.
  EXPECT_TRUE(month.value == "月份格式必须是 YYYY-MM" || month.value == "月份超出支持范围") << month.value;
}

TEST(AppCommands, DebugLogCannotForgeLines) {
  std::vector<log::Record> seen;
  std::mutex m;
  // The sink captures `seen` and `m` by reference, so the previous one is put back before these
  // locals go.
  auto previous = log::set_sink([&](const log::Record& r) {
    std::lock_guard lock(m);
    seen.push_back(r);
  });
  AppFixture f(false);
  EXPECT_TRUE(f.call("debug_log", OrderedJson{{"message", "front\r\nERROR forged: line"}}).ok);
  log::set_sink(previous);
  // One call gives one record even though its message holds a line break; building the fixture
  // must log nothing either, as the sink is already in place.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].level, log::Level::info);
  EXPECT_EQ(seen[0].target, kAppLogTarget);
  // The formatted line is what gets checked: "\r\n" in the message must not start a second line
  // that reads like an ERROR entry.
  std::string line = log::format_line(seen[0]);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('\r'), std::string::npos);
}

// The switch is checked with the write under the hook file's lock: a binding pass of an
// agent that appeared, racing the uninstall command (hooks out, then the switch off),
// never puts the hooks back.
TEST(AppCommands, BindingNeverUndoesAnUninstall) {
  AppFixture f;
  const fs::path home = *f.folders.profile();
  fs::create_directories(home / ".codex");
  // Reads the current settings at each call, so the binder sees the switch go off while it is
  // still looping.
  auto switch_on = [&] { return f.settings->copy().app.adapters.codex; };
  // The outcome depends on thread timing, so the race is repeated; each round installs the hooks
  // afresh.
  for (int round = 0; round < 30; ++round) {
    auto installed = f.call("install_adapter", OrderedJson{{"source", "codex"}});
    ASSERT_TRUE(installed.ok) << installed.value;
    std::atomic<bool> done{false};
    std::thread binder([&] {
      while (!done) (void)adapters::bind_adapter_if_enabled(f.folders, std::nullopt, TaskSource::codex, switch_on);
    });
    auto removed = f.call("uninstall_adapter", OrderedJson{{"source", "codex"}});
    // Set only after the uninstall has returned, so binding passes can overlap all of it. The join
    // then ensures that no pass is still writing when the hook file is read.
    done = true;
    binder.join();
    ASSERT_TRUE(removed.ok) << removed.value;
    EXPECT_FALSE(switch_on());
    auto doc = adapters::read_hooks_config(home / ".codex" / "hooks.json");
    ASSERT_TRUE(doc);
    ASSERT_FALSE(adapters::hooks_installed(*doc, TaskSource::codex)) << "round " << round;
  }
}

TEST(AppCommands, BindInfoAndQuit) {
  AppFixture f(false);
  auto info = f.call("adapter_bind_info");
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(info.value["inboxDir"], (default_app_data_dir(f.folders) / "inbox").string());
  // Compared with a lookup made here rather than a fixed value, because whether a bridge is found
  // depends on where the test runs.
  EXPECT_EQ(info.value["bridgeFound"].get<bool>(), find_bridge_executable(f.folders).has_value());
  int quit_with = -1;
  // There is no event loop to end, so the hook only records the status; -1 would remain if the
  // command never called it.
  f.app.process().quit = [&](int code) { quit_with = code; };
  auto q = f.call("quit_app");
  EXPECT_TRUE(q.ok);
  EXPECT_EQ(q.value, nullptr);
  EXPECT_EQ(quit_with, 0);
}

}  // namespace
}  // namespace quillmoth
