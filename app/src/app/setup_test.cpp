/*
 * Drives the set-up through fakes that write their names into one trace, then compares that trace,
 * the log records and the error texts with what a start must do. A Harness holds the inputs (the
 * settings, a refusal, the name of the step to fail), and its steps() turns them into a SetupSteps
 * whose functions write back into the same Harness. Tests of a whole start go through run(), which
 * also captures the log; those about pieces, a front run ahead or altered steps call the set-up
 * functions themselves. The last test reads the real subsystem list without a Harness.
 */
#include "app/setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <sstream>

#include "app/subsystem_list.h"
#include "base/util/log.h"
#include "seams/app_folder.h"
#include "settings/settings.h"
#include "seams/app_handle.h"
#include "seams/subsystem.h"

namespace quillmoth {
namespace {

// A stand-in factory: the harness never makes the subsystems, it only needs every
// service of the list to count as built.
std::unique_ptr<Subsystem> built(Services&) { return nullptr; }

// The names of the set-up services in the order they must start.
const std::vector<std::string> kServiceOrder = {
    "codex_monitor", "codex_work_catalog", "codex_work_live", "cursor_monitor", "workbuddy_monitor", "marvis_monitor",
    "dsh_monitor",   "zcode_monitor",      "usage_collector", "antigravity_usage", "voice_service",
    "agent_hook_binding"};

// Fakes for every step that record the order they ran in; `failing` names the one that
// fails. The services step runs over the real subsystem list (its order, texts and usage sources),
// with every service counted as built and started by the fake.
struct Harness {
  // The trace. A fake adds its name before it decides whether to fail, so after a fatal failure
  // the failing step is the last entry; the checks on ran.back() rest on that.
  std::vector<std::string> ran;
  std::vector<log::Record> logs;
  // One "source=message" entry for each call of set_usage_error, in call order.
  std::vector<std::string> usage_errors;
  // Usually a name as it stands in the trace, such as "tray" or "start:voice_service". Four values
  // are not trace names but pick a special case in one or more fakes: "app-folder-open", "cache",
  // "cache-default" and "cursor-zero".
  std::string failing;
  PersistedSettings settings = default_persisted_settings();
  // Handed on by the load step next to `settings`, which still holds the defaults unless a test
  // changes it. When set, it plays the part of a settings file that was refused.
  std::optional<std::string> refusal;
  bool settings_flag = false;
  std::vector<std::function<void()>> background;  // jobs handed to the runner, when one is set
  // Read when steps() is called, so it must be set before that. While it is false,
  // run_in_background stays empty and the jobs run inline, which puts them in the trace at a fixed
  // place.
  bool with_runner = false;
  // The harness's own copy, because steps() hands out a span over it: the vector must outlive the
  // SetupSteps and must not grow or be replaced meanwhile.
  std::vector<SubsystemDescriptor> list = all_built(subsystem_list());
  // Guards `logs` alone, against records from other threads; `ran` is written without it, so the
  // fakes have to run on one thread at a time.
  std::mutex m;

  // Gives every entry a factory, also the command groups that are no service. Only the empty
  // start-failure text then tells those apart, which is what StepsNotBuiltYetAreSkipped checks at
  // its end.
  static std::vector<SubsystemDescriptor> all_built(std::span<const SubsystemDescriptor> real) {
    std::vector<SubsystemDescriptor> out(real.begin(), real.end());
    for (auto& d : out) d.make = built;
    return out;
  }
  // The reference points into `list`, so a change is seen through the span of a SetupSteps as
  // well. An unknown name throws, so a misspelt one cannot leave a test running with nothing
  // changed.
  SubsystemDescriptor& entry(std::string_view name) {
    for (auto& d : list) {
      if (d.name == name) return d;
    }
    throw std::out_of_range(std::string(name));
  }

  // The error text is derived from the name, so a test can work it out: "tray" fails with "tray
  // broke".
  Status step(const std::string& name) {
    ran.push_back(name);
    if (name == failing) return fail(name + " broke");
    return {};
  }
  // Like step(), but for the repairs that report how many tasks they changed; on success `changed`
  // comes back and turns up as the changed= field of the log line.
  Result<int> counted(const std::string& name, int changed) {
    ran.push_back(name);
    if (name == failing) return fail(name + " broke");
    return changed;
  }

  // The functions capture `this`, so the harness must stay where it is while they are in use.
  // Calling this twice gives two sets that share one trace, which lets a test run the front with
  // one set and the rest with another.
  SetupSteps steps() {
    SetupSteps s;
    s.start_session_refresh = [this] { ran.push_back("session"); };
    s.settings_file = "/home/u/.config/quillmoth-ai/settings.json";
    s.settle_app_folder = [this]() -> std::optional<AppFolderRefusal> {
      ran.push_back("app-folder");
      if (failing == "app-folder") return AppFolderRefusal{"app-folder broke", "run chmod"};
      // The third value marks the folder as one others can change. It is what makes set-up call
      // withdraw_hook_entries; the plain "app-folder" failure leaves it unset.
      if (failing == "app-folder-open") return AppFolderRefusal{"app-folder open.", "run chmod", true};
      return std::nullopt;
    };
    s.withdraw_hook_entries = [this] {
      ran.push_back("withdraw");
      // Set-up puts this text straight behind the refusal's own, with no separator: "app-folder
      // open." becomes "app-folder open.hooks out."
      return std::string("hooks out.");
    };
    s.load_settings = [this] {
      ran.push_back("load");
      return LoadedSettings(settings, refusal);
    };
    s.apply_cache_dir = [this](const std::optional<std::string>& dir) -> Result<std::filesystem::path> {
      // The directory is part of the trace name, so an attempt at the configured one
      // ("cache:/nowhere") can be told from the fallback ("cache:default").
      ran.push_back(dir ? "cache:" + *dir : "cache:default");
      // "cache" fails only the configured directory, so the fallback works and the start goes on.
      // "cache-default" fails both, with different reasons, so a test can see which of the two is
      // reported.
      if (dir && failing == "cache") return fail("无法创建缓存目录：denied");
      if (!dir && failing == "cache-default") return fail("无法创建缓存目录：default denied");
      if (dir && failing == "cache-default") return fail("无法创建缓存目录：denied");
      return std::filesystem::path("/c");
    };
    s.note_cache_dir_refusal = [this](const std::string& why) { ran.push_back("cache-refused:" + why); };
    s.ensure_app_directories = [this] { return step("dirs"); };
    s.init_logging = [this] { return step("logging"); };
    s.refresh_installed_bridge = [this] { return step("bridge"); };
    // The source is part of the name, so a single agent's binding can be made to fail:
    // "bind:gemini-cli" leaves the others working.
    s.install_adapter_hooks = [this](TaskSource src) { return step("bind:" + std::string(task_source_text(src))); };
    s.apply_autostart = [this](bool on) { ran.push_back(on ? "autostart" : "autostart-off"); };
    s.open_task_store = [this] { return step("store"); };
    s.register_store_states = [this] { ran.push_back("store-states"); };
    s.prune_task_history = [this](std::uint32_t) { return step("prune"); };
    // The three repairs return different counts (2, 3 and 1), so a log line that carried another
    // repair's count would not match. "cursor-zero" makes all three succeed with nothing changed.
    s.reopen_resumed_cursor_tasks = [this] { return counted("cursor-reopen", failing == "cursor-zero" ? 0 : 2); };
    s.sync_cursor_task_titles = [this] { return counted("cursor-titles", failing == "cursor-zero" ? 0 : 3); };
    s.register_states = [this](const PersistedSettings&) { ran.push_back("states"); };
    s.init_pricing_state = [this] { ran.push_back("pricing"); };
    s.start_topmost_guard = [this] { return step("guard"); };
    s.build_tray = [this] { return step("tray"); };
    s.register_deep_link_handler = [this] { return step("deeplink"); };
    s.start_inbox_watcher = [this] { return step("inbox"); };
    s.backfill_cursor_task_metadata = [this] { return counted("cursor-backfill", failing == "cursor-zero" ? 0 : 1); };
    s.remove_write_leftovers = [this] { ran.push_back("leftovers"); };
    if (with_runner) s.run_in_background = [this](std::function<void()> job) { background.push_back(std::move(job)); };
    s.subsystems = list;
    s.start_subsystem = [this](const SubsystemDescriptor& d) { return step("start:" + std::string(d.name)); };
    s.set_usage_error = [this](std::string_view src, std::string_view msg) {
      usage_errors.push_back(std::string(src) + "=" + std::string(msg));
    };
    s.broadcast_task_list = [this] { ran.push_back("broadcast"); };
    // Leaves no entry in the trace, so the expected orders do not list this question.
    s.has_settings_flag = [this] { return settings_flag; };
    s.open_settings_window = [this] { return step("settings-window"); };
    return s;
  }

  Status run(std::string* err_text = nullptr) {
    // The sink is global and captures this harness, so the previous one is put back before run()
    // returns; a record logged after that no longer reaches `logs`.
    auto previous = log::set_sink([this](const log::Record& r) {
      std::lock_guard lock(m);
      logs.push_back(r);
    });
    std::ostringstream err;
    auto st = setup_application(steps(), err);
    log::set_sink(previous);
    if (err_text) *err_text = err.str();
    // Keeps only the error text. A test that wants the advice has to call setup_application or
    // SetupRun itself.
    if (!st) return fail(st.error().error);
    return {};
  }
  bool ran_step(const std::string& name) const { return std::find(ran.begin(), ran.end(), name) != ran.end(); }
  std::string log_of(const std::string& message) const {
    for (const auto& r : logs) {
      if (r.message != message) continue;
      std::string out = std::string(log::level_name(r.level));
      for (const auto& f : r.fields) out += " " + f.key + "=" + f.value;
      return out;
    }
    return "<none>";
  }
};

// The steps of the front, which the usage collector needs and which the run sequence runs
// ahead of the shell.
const std::vector<std::string> kSetupFrontSteps = {"app-folder", "load",         "cache:default", "dirs",          "logging",
                                                   "store",        "store-states",  "prune",         "cursor-reopen",
                                                   "start:usage_collector", "pricing"};

TEST(Setup, RunsEveryStepInOrder) {
  Harness h;
  // Off by default, so it is switched on here to bring the autostart step into the trace.
  h.settings.app.autostart = true;
  h.settings_flag = true;
  ASSERT_TRUE(h.run());
  std::vector<std::string> expected = {"session"};
  expected.insert(expected.end(), kSetupFrontSteps.begin(), kSetupFrontSteps.end());
  expected.push_back("bridge");
  // Every agent's switch is on in the default settings, so each adapter source is expected, in the
  // order of kAdapterSources.
  for (TaskSource s : kAdapterSources) expected.push_back("bind:" + std::string(task_source_text(s)));
  for (const char* s : {"autostart", "states", "guard", "tray",
                        "deeplink", "inbox", "leftovers", "cursor-titles", "cursor-backfill", "broadcast"}) {
    expected.push_back(s);
  }
  for (const auto& name : kServiceOrder) {
    // The collector was already started in the front, between the Cursor reopening and the price
    // cache, so it must not come up a second time among the other services.
    if (name != "usage_collector") expected.push_back("start:" + name);
  }
  // The second broadcast. The first followed the Cursor repairs because three titles had changed;
  // this one is the finish's own.
  expected.push_back("broadcast");
  expected.push_back("settings-window");
  EXPECT_EQ(h.ran, expected);
  EXPECT_EQ(h.log_of("repaired stale Cursor cancellations"), "INFO changed=2");
  EXPECT_EQ(h.log_of("synchronized Cursor conversation titles"), "INFO changed=3");
  EXPECT_EQ(h.log_of("backfilled Cursor generation identities"), "INFO changed=1");
}

// In pieces, the set-up runs the same steps in the same order as in one go, no piece
// holds more than one desktop step or service start, and a fatal failure ends it there.
TEST(Setup, InPiecesItRunsTheSameStepsOneDesktopStepOrServiceAtATime) {
  // The same defaults run in one go; its trace is the reference for the pieces.
  Harness whole;
  ASSERT_TRUE(whole.run());

  Harness h;
  // Needs a name of its own: SetupRun keeps only a reference to the steps, so a temporary would be
  // gone before the first piece ran.
  SetupSteps steps = h.steps();
  std::ostringstream err;
  SetupRun run(steps, err);
  std::vector<std::vector<std::string>> pieces;
  for (bool more = true; more;) {
    // The entries added from this index on are what the coming piece ran. With 5 entries before
    // and 7 after, the piece is entries 5 and 6.
    const std::size_t before = h.ran.size();
    auto next = run.run_next();
    ASSERT_TRUE(next);
    more = *next;
    pieces.emplace_back(h.ran.begin() + static_cast<std::ptrdiff_t>(before), h.ran.end());
  }
  EXPECT_EQ(h.ran, whole.ran);
  const std::vector<std::string> one_at_a_time = {"guard", "tray", "deeplink", "inbox"};
  for (const auto& piece : pieces) {
    // Counts the desktop steps and service starts in a piece. The usage collector is left out
    // because it belongs to the front, which runs as one piece.
    const auto heavy = std::ranges::count_if(piece, [&](const std::string& step) {
      return (step.starts_with("start:") && step != "start:usage_collector") || std::ranges::count(one_at_a_time, step);
    });
    // The message is only built when the check fails, and then the piece has at least two steps,
    // so front() is not reached for a piece that ran nothing.
    EXPECT_LE(heavy, 1) << piece.front();
  }
  EXPECT_FALSE(*run.run_next());  // done: nothing runs again

  Harness broken;
  broken.failing = "tray";
  SetupSteps broken_steps = broken.steps();
  SetupRun stopped(broken_steps, err);
  // Starts as true so that the loop is entered; it ends on the first failure or when no pieces
  // remain, and the next check tells the two apart.
  std::expected<bool, StartFailure> next = true;
  while (next && *next) next = stopped.run_next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().error, "tray broke");
  EXPECT_EQ(next.error().advice, "请按上面的原因处理后重新启动 Quillmoth。");
  EXPECT_EQ(broken.ran.back(), "tray");
  // Once a fatal failure has been given, a further call reports that nothing remains instead of
  // giving the failure again.
  auto after = stopped.run_next();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  EXPECT_EQ(broken.ran.back(), "tray");
}

// The front run ahead (as the run sequence does, while the shell is built) is not run
// again by set-up, which gives a fatal failure of it in its turn, with the same advice.
TEST(Setup, AFrontRunAheadIsTakenOverBySetUp) {
  Harness h;
  std::ostringstream err;
  StartAhead ahead = start_ahead(h.steps(), err);
  EXPECT_FALSE(ahead.failed);
  EXPECT_EQ(h.ran, kSetupFrontSteps);
  // Cleared so that the trace shows only what set-up itself runs after taking over the front.
  h.ran.clear();
  ASSERT_TRUE(setup_application(h.steps(), err, std::move(ahead)));
  EXPECT_EQ(h.ran.front(), "session");
  // Set-up begins with the session refresh, which is not part of the front, and must repeat none
  // of the front's steps, the price cache included.
  for (const auto& step : kSetupFrontSteps) EXPECT_FALSE(h.ran_step(step)) << step;
  EXPECT_TRUE(h.ran_step("start:voice_service"));

  struct Case {
    std::string failing;
    std::string last;  // the last step that ran ahead
  } cases[] = {{"app-folder", "app-folder"}, {"dirs", "dirs"}, {"logging", "logging"}, {"store", "store"},
               {"cache-default", "cache:default"}};
  for (const auto& c : cases) {
    Harness broken;
    broken.failing = c.failing;
    // A configured directory is needed for the "cache-default" case: "/nowhere" is tried first,
    // then the default, so "cache:default" is the last step. The other cases accept it or stop
    // before it matters.
    broken.settings.app.cache_directory = "/nowhere";
    StartAhead failed = start_ahead(broken.steps(), err);
    ASSERT_TRUE(failed.failed) << c.failing;
    EXPECT_EQ(broken.ran.back(), c.last);
    // The same failure without a front run ahead. Its error and advice are the reference that the
    // taken-over failure must equal.
    Harness direct;
    direct.failing = c.failing;
    direct.settings.app.cache_directory = "/nowhere";
    auto expected = setup_application(direct.steps(), err);
    ASSERT_FALSE(expected) << c.failing;

    broken.ran.clear();
    auto st = setup_application(broken.steps(), err, std::move(failed));
    ASSERT_FALSE(st) << c.failing;
    EXPECT_EQ(st.error().error, expected.error().error);
    EXPECT_EQ(st.error().advice, expected.error().advice);
    // The trace was cleared after the front, so only the session refresh may show: the stored
    // failure is given without trying any step again.
    EXPECT_EQ(broken.ran, std::vector<std::string>{"session"}) << c.failing;
  }

  // A collector that failed ahead has marked its sources; set-up does not try it again.
  Harness collector;
  collector.failing = "start:usage_collector";
  StartAhead started = start_ahead(collector.steps(), err);
  // The trace is not cleared in between, so the count of one covers both calls. The two usage
  // errors are one each for codex and grok-cli; a second attempt would make four.
  ASSERT_TRUE(setup_application(collector.steps(), err, std::move(started)));
  EXPECT_EQ(std::ranges::count(collector.ran, std::string("start:usage_collector")), 1);
  EXPECT_EQ(collector.usage_errors.size(), 2u);
}

// Cursor's database is another program's file, and the sweep for leftovers lists folders
// of the agents: neither holds up the start.
TEST(Setup, CursorRepairsAndTheLeftoverSweepRunOffTheStartThroughTheRunner) {
  Harness h;
  h.with_runner = true;
  ASSERT_TRUE(h.run());
  // The jobs have only been handed over so far, so none of their steps may be in the trace yet.
  for (const char* step : {"leftovers", "cursor-titles", "cursor-backfill"}) EXPECT_FALSE(h.ran_step(step)) << step;
  EXPECT_EQ(h.ran.back(), "broadcast");
  ASSERT_EQ(h.background.size(), 2u);
  const std::size_t before = h.ran.size();
  // Runs after run() has returned and its SetupSteps is gone, so a job must hold its own copies of
  // whatever it calls. The broadcast after the repairs belongs to the job as well, since it
  // depends on a title having changed.
  for (auto& job : h.background) job();
  const std::vector<std::string> tail(h.ran.begin() + static_cast<std::ptrdiff_t>(before), h.ran.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"leftovers", "cursor-titles", "cursor-backfill", "broadcast"}));
}

TEST(Setup, ARefusedSettingsFileIsLoggedOnceLoggingIsInstalled) {
  Harness h;
  ASSERT_TRUE(h.run());
  EXPECT_EQ(h.log_of("settings file refused; using the defaults"), "<none>");

  Harness refused;
  refused.refusal = "duplicate field `cacheDirectory`";
  ASSERT_TRUE(refused.run());
  const std::string logged = refused.log_of("settings file refused; using the defaults");
  // Only both ends are compared: the level and the path= key in front, the file name and the
  // reason behind.
  EXPECT_TRUE(logged.starts_with("WARN path=")) << logged;
  EXPECT_TRUE(logged.ends_with("settings.json error=duplicate field `cacheDirectory`")) << logged;
  // The defaults standing in for the refused file bind no agent's hooks; with a readable
  // file the switched-on agents are bound.
  auto binds = [](const Harness& x) {
    return std::count_if(x.ran.begin(), x.ran.end(), [](const std::string& r) { return r.starts_with("bind:"); });
  };
  EXPECT_GT(binds(h), 0);
  EXPECT_EQ(binds(refused), 0);
  // The bridge is refreshed even though no agent is bound: the refused file holds back only the
  // bindings.
  EXPECT_NE(std::find(refused.ran.begin(), refused.ran.end(), "bridge"), refused.ran.end());
  // The notice: the settings window opens once, without being asked for.
  EXPECT_FALSE(h.ran_step("settings-window"));
  EXPECT_EQ(refused.ran.back(), "settings-window");
}

// Only a folder someone else may have changed costs the agents their hooks: one that is
// merely missing or unusable runs no one's program.
TEST(Setup, AnApplicationFolderOthersCanChangeTakesTheHooksOutFirst) {
  Harness open;
  open.failing = "app-folder-open";
  Status st = open.run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "app-folder open.hooks out.");
  // Nothing comes between the refusal and the withdrawal, and nothing after it: the settings are
  // not even loaded.
  EXPECT_EQ(open.ran, (std::vector<std::string>{"session", "app-folder", "withdraw"}));

  Harness unusable;
  unusable.failing = "app-folder";
  ASSERT_FALSE(unusable.run());
  EXPECT_FALSE(unusable.ran_step("withdraw"));
}

TEST(Setup, StepFailureTable) {
  struct Case {
    std::string failing;
    bool fatal;
    std::string message;  // the log line it leaves, "" for none
    std::string logged;   // its level and fields
    // A step that must be in the trace in spite of the failure; empty for the fatal rows, where
    // nothing may follow.
    std::string still_runs;
  } cases[] = {
      {"app-folder", true, "", "", ""},  // before the settings in it are read
      {"dirs", true, "", "", ""},
      {"logging", true, "", "", ""},
      {"bridge", false, "installed bridge refresh failed", "WARN error=bridge broke", "bind:codex"},
      {"bind:gemini-cli", false, "enabled adapter auto-bind failed", "WARN source=gemini-cli error=bind:gemini-cli broke",
       "bind:workbuddy"},
      {"store", true, "", "", ""},
      {"prune", false, "", "", "cursor-reopen"},
      {"cursor-reopen", false, "Cursor cancellation repair failed", "WARN error=cursor-reopen broke", "states"},
      {"guard", true, "", "", ""},
      {"tray", true, "", "", ""},
      {"deeplink", true, "", "", ""},
      {"inbox", true, "", "", ""},
      {"cursor-titles", false, "Cursor title sync failed", "WARN error=cursor-titles broke", "cursor-backfill"},
      {"cursor-backfill", false, "Cursor generation backfill failed", "WARN error=cursor-backfill broke",
       "start:codex_monitor"},
      {"start:codex_monitor", false, "Codex fallback monitor failed to start", "WARN error=start:codex_monitor broke",
       "start:codex_work_catalog"},
      {"start:codex_work_catalog", false, "Codex Work catalog monitor failed to start",
       "WARN error=start:codex_work_catalog broke", "start:codex_work_live"},
      {"start:codex_work_live", false, "Codex Work activity monitor failed to start",
       "WARN error=start:codex_work_live broke", "start:cursor_monitor"},
      {"start:cursor_monitor", false, "Cursor state monitor failed to start", "WARN error=start:cursor_monitor broke",
       "start:workbuddy_monitor"},
      {"start:workbuddy_monitor", false, "WorkBuddy monitor failed to start",
       "WARN error=start:workbuddy_monitor broke", "start:marvis_monitor"},
      {"start:marvis_monitor", false, "Marvis monitor failed to start", "WARN error=start:marvis_monitor broke",
       "start:dsh_monitor"},
      {"start:dsh_monitor", false, "DSH monitor failed to start", "WARN error=start:dsh_monitor broke",
       "start:zcode_monitor"},
      {"start:zcode_monitor", false, "ZCode process monitor failed to start", "WARN error=start:zcode_monitor broke",
       "start:usage_collector"},
      {"start:usage_collector", false, "token usage collector failed to start",
       "WARN error=start:usage_collector broke", "start:antigravity_usage"},
      {"start:antigravity_usage", false, "Antigravity usage collector failed to start",
       "WARN error=start:antigravity_usage broke", "start:voice_service"},
      {"start:voice_service", false, "voice input service failed to start", "WARN error=start:voice_service broke",
       "start:agent_hook_binding"},
      {"start:agent_hook_binding", false, "agent folder watch failed to start",
       "WARN error=start:agent_hook_binding broke", "broadcast"},
      {"settings-window", true, "", "", ""},
  };
  for (const auto& c : cases) {
    Harness h;
    h.failing = c.failing;
    // The launch asks for the window, so that the "settings-window" row gets as far as its failing
    // step and that failure is fatal.
    h.settings_flag = true;
    Status st = h.run();
    if (c.failing == "app-folder") EXPECT_EQ(h.ran, (std::vector<std::string>{"session", "app-folder"}));
    EXPECT_EQ(!st, c.fatal) << c.failing;
    if (c.fatal) {
      EXPECT_EQ(st.error(), c.failing + " broke");
      // Holds because a fake records itself before it fails; a step run after the fatal one would
      // take its place at the end.
      EXPECT_EQ(h.ran.back(), c.failing);  // nothing after a fatal step
    }
    if (!c.message.empty()) { EXPECT_EQ(h.log_of(c.message), c.logged) << c.failing; }
    if (!c.still_runs.empty()) { EXPECT_TRUE(h.ran_step(c.still_runs)) << c.failing; }
    // Rows without a log line are the fatal ones, whose error goes back to the caller, and the
    // silent "prune". Neither may leave a warning.
    if (c.message.empty()) {
      for (const auto& r : h.logs) EXPECT_NE(r.level, log::Level::warn) << c.failing << ": " << r.message;
    }
  }
}

TEST(Setup, FailedCollectorsMarkTheirUsageSources) {
  for (auto [name, expected] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"marvis_monitor", {"marvis=Marvis 用量采集启动失败"}},
           {"usage_collector", {"codex=本地用量采集启动失败", "grok-cli=本地用量采集启动失败"}},
           {"antigravity_usage", {"antigravity=Antigravity 用量采集启动失败"}},
           {"dsh_monitor", {}},
           {"voice_service", {}}}) {
    Harness h;
    h.failing = "start:" + name;
    // Even with warnings filtered out of the log, the status changes.
    log::set_min_level(log::Level::error);
    ASSERT_TRUE(h.run());
    log::set_min_level(log::Level::info);
    // A service with several sources marks each one with the same text, in a fixed order; one
    // without sources, such as voice_service, marks none, though its failure is still no reason to
    // stop.
    EXPECT_EQ(h.usage_errors, expected) << name;
    EXPECT_TRUE(h.ran_step("broadcast"));
  }
}

TEST(Setup, CacheDirectoryFallbackAndSwitches) {
  Harness h;
  h.settings.app.cache_directory = "/nowhere";
  h.failing = "cache";
  std::string err;
  ASSERT_TRUE(h.run(&err));
  // The reason is that of the configured directory, since the default one worked.
  EXPECT_EQ(err, "Quillmoth cache directory unavailable, using default: 无法创建缓存目录：denied\n");
  EXPECT_TRUE(h.ran_step("cache:/nowhere"));
  EXPECT_TRUE(h.ran_step("cache:default"));
  // Said beyond standard error: logged, kept for the storage section, and the settings
  // window opens as the notice.
  EXPECT_EQ(h.log_of("cache directory refused; using the default"), "WARN path=/nowhere error=无法创建缓存目录：denied");
  EXPECT_TRUE(h.ran_step("cache-refused:无法创建缓存目录：denied"));
  // The launch did not ask for the window here; the refused directory alone opens it, as the last
  // step.
  EXPECT_EQ(h.ran.back(), "settings-window");

  Harness both;
  both.settings.app.cache_directory = "/nowhere";
  both.failing = "cache-default";
  auto st = both.run(&err);
  ASSERT_FALSE(st);
  // With both directories refused, the default's reason is the fatal error, not that of the
  // configured one tried before it.
  EXPECT_EQ(st.error(), "无法创建缓存目录：default denied");

  // Every switch off: nothing bound, no Cursor repair, every starter still runs.
  Harness off;
  for (const auto& sw : kAdapterSwitches) off.settings.app.adapters.*sw.member = false;
  ASSERT_TRUE(off.run());
  for (const auto& step : off.ran) {
    // The "cursor-" prefix covers the reopening, the titles and the backfill. The Cursor monitor
    // is traced as "start:cursor_monitor" and so does not match: it starts even with the switch
    // off.
    EXPECT_FALSE(step.starts_with("bind:") || step.starts_with("cursor-")) << step;
  }
  EXPECT_TRUE(off.ran_step("start:voice_service"));
  EXPECT_FALSE(off.ran_step("autostart"));
  EXPECT_FALSE(off.ran_step("settings-window"));

  // Cursor off only: the other eight are bound, the repairs are skipped.
  Harness cursor_off;
  cursor_off.settings.app.adapters.cursor = false;
  ASSERT_TRUE(cursor_off.run());
  EXPECT_FALSE(cursor_off.ran_step("bind:cursor"));
  EXPECT_TRUE(cursor_off.ran_step("bind:antigravity"));
  EXPECT_FALSE(cursor_off.ran_step("cursor-backfill"));

  // A repair that changes nothing logs nothing.
  Harness zero;
  zero.failing = "cursor-zero";
  ASSERT_TRUE(zero.run());
  // Stronger than looking for the three repair messages: a start in which nothing fails and
  // nothing changes leaves no record at all.
  EXPECT_TRUE(zero.logs.empty());
}

TEST(Setup, StepsNotBuiltYetAreSkipped) {
  Harness h;
  // Takes the factory away from one entry; the fake would still start it, so its absence from the
  // trace shows that set-up looked at the factory first.
  h.entry("codex_monitor").make = nullptr;
  SetupSteps s = h.steps();
  s.start_topmost_guard = nullptr;
  s.build_tray = nullptr;
  std::ostringstream err;
  ASSERT_TRUE(setup_application(s, err));
  EXPECT_FALSE(h.ran_step("guard"));
  EXPECT_FALSE(h.ran_step("start:codex_monitor"));
  EXPECT_TRUE(h.ran_step("start:codex_work_catalog"));
  // Entries without a service (the command groups) are never started.
  for (const auto& step : h.ran) {
    if (!step.starts_with("start:")) continue;
    // substr(6) drops the six characters of "start:", so "start:voice_service" is looked up as
    // "voice_service".
    EXPECT_NE(std::find(kServiceOrder.begin(), kServiceOrder.end(), step.substr(6)), kServiceOrder.end()) << step;
  }
}

// The real list: the services in their start order, and which of them are built today.
TEST(Setup, SubsystemListHoldsTheServicesInStartOrder) {
  std::vector<std::string> services, built_services;
  for (const auto& d : subsystem_list()) {
    // An entry without a start-failure text is no service, so it has no place in the start order.
    if (d.start_failure.empty()) continue;
    services.emplace_back(d.name);
    // Reads the real factories. The harness replaces them all with a fake, so a service that lost
    // its factory would show up here and not in the tests above.
    if (d.make) built_services.emplace_back(d.name);
  }
  EXPECT_EQ(services, kServiceOrder);
  EXPECT_EQ(built_services, (std::vector<std::string>{"codex_monitor", "codex_work_catalog", "codex_work_live",
                                                      "cursor_monitor", "workbuddy_monitor", "marvis_monitor",
                                                      "dsh_monitor", "zcode_monitor", "usage_collector",
                                                      "antigravity_usage", "voice_service", "agent_hook_binding"}));
}

}  // namespace
}  // namespace quillmoth
