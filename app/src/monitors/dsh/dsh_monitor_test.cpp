/*
 * Tests the DSH monitor from the bottom up: path lookup, row parsing, snapshot transitions, single
 * passes, then the tick-driven monitor with a fake watcher and a hand-moved clock. The small JSON
 * builders make cache documents, whose parsed signals meet a state map in dsh_session_events, and
 * the fixture checks which events reach the store. Fixture tests have to call make() before
 * ticking, since it creates the monitor, starts the watch and calls begin(). The last test runs
 * the real thread on the system's watcher and therefore polls real time for its result.
 */
#include "monitors/dsh/dsh_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "crafted_files.h"
#include "marvis_test_fixture.h"
#include "fake/directory_watcher_fake.h"
#include "fake/known_folders_fake.h"

namespace quillmoth::monitors {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent_testing::LogRecorder;
using agent_testing::StoreHarness;
using platform::ChangeKind;
using platform::ChangeNotice;
using Json = nlohmann::json;
using Instant = std::chrono::steady_clock::time_point;
using S = DshSessionStatus;

// A session value with the rows given as {key, seq, val} (val absent when null pointer).
Json session(std::vector<std::tuple<std::string, Json, std::optional<Json>>> rows) {
  Json r = Json::object();
  for (auto& [key, seq, val] : rows) {
    Json row = Json::object();
    // A null seq leaves the member out of the row, so a case can tell an absent seq from one of
    // the wrong type, such as "9" or 2.5.
    if (!seq.is_null()) row["seq"] = seq;
    if (val) row["val"] = *val;
    r[key] = row;
  }
  // nlohmann reads a list of pairs that start with strings as an object, so this gives {"rows":
  // {...}} and not an array.
  return Json{{"rows", r}};
}

// An empty openStep object is enough to open a step: the parser looks for an object, not for
// something inside it.
Json running(std::int64_t seq, std::int64_t steps) {
  return session({{"sessionStats", seq, Json{{"steps", steps}, {"openStep", Json::object()}}}});
}
// One entry in pendingCalls raises the waiting signal. openStep is left out because status() lets
// an open step win over waiting.
Json waiting(std::int64_t seq, std::int64_t steps = 0) {
  return session({{"sessionStats", seq, Json{{"steps", steps}, {"pendingCalls", Json{{"c1", 1}}}}}});
}
// With steps at 0 the session still yields a signal as long as seq is above 0, so an idle session
// can end a run.
Json idle(std::int64_t seq, std::int64_t steps = 0) { return session({{"sessionStats", seq, Json{{"steps", steps}}}}); }

Json cache(Json sessions) { return Json{{"tables", Json{{"sessions", std::move(sessions)}}}}; }

TEST(DshPaths, TheHomeIsDshHomeUnchangedElseTheRoamingFolder) {
  platform::FakeKnownFolders folders;
  EXPECT_FALSE(dsh_home_dir(folders).has_value());
  EXPECT_FALSE(dsh_session_cache_path(folders).has_value());
  folders.roaming = "/home/u/.config";
  EXPECT_EQ(dsh_home_dir(folders), fs::path("/home/u/.config/dsh-desktop/harness"));
  EXPECT_EQ(dsh_session_cache_path(folders),
            fs::path("/home/u/.config/dsh-desktop/harness/storages/session_projcache.json"));
  // Set while the roaming folder is still there, so the variable has to win, and its empty value
  // has to give an empty path instead of falling back.
  folders.vars["DSH_HOME"] = "";
  EXPECT_EQ(dsh_home_dir(folders), fs::path(""));
}

TEST(DshSessionParse, RowsGiveSeqStepsSignalsAndTitle) {
  struct Case {
    const char* name;
    Json value;
    std::optional<std::tuple<std::int64_t, std::int64_t, bool, bool>> want;  // seq, steps, open, waiting
  };
  // In the largest-seq case 2.5, "9" and 18446744073709551615 count as 0, the last because it does
  // not fit a signed 64-bit integer, which leaves 3 from row "c". In the negative case -4 is
  // raised to the floor of 0, and the session yields a signal just because its plan is active.
  const std::vector<Case> cases = {
      {"not an object", Json::array(), std::nullopt},
      {"no rows", Json{{"x", 1}}, std::nullopt},
      {"rows not an object", Json{{"rows", 3}}, std::nullopt},
      {"nothing set", session({{"other", nullptr, Json(1)}}), std::nullopt},
      {"seq of an unknown row counts", session({{"other", 5, std::nullopt}}), std::tuple{5, 0, false, false}},
      {"largest seq, fractions and big numbers are 0",
       session({{"a", 2.5, std::nullopt}, {"b", Json(18446744073709551615ull), std::nullopt}, {"c", 3, std::nullopt},
                {"d", "9", std::nullopt}}),
       std::tuple{3, 0, false, false}},
      {"negative seq never lowers the floor", session({{"a", -4, std::nullopt}, {"plan", nullptr, Json{{"active", true}}}}),
       std::tuple{0, 0, false, true}},
      {"plan wanted", session({{"plan", 1, Json{{"wanted", Json::object()}}}}), std::tuple{1, 0, false, true}},
      {"plan wanted null and active not true", session({{"plan", 1, Json{{"wanted", nullptr}, {"active", "yes"}}}}),
       std::tuple{1, 0, false, false}},
      {"empty pending calls", session({{"sessionStats", 1, Json{{"pendingCalls", Json::object()}}}}),
       std::tuple{1, 0, false, false}},
      {"open step must be an object", session({{"sessionStats", 1, Json{{"steps", 4}, {"openStep", true}}}}),
       std::tuple{1, 4, false, false}},
      {"open step", running(7, 2), std::tuple{7, 2, true, false}},
  };
  for (const Case& c : cases) {
    auto s = parse_dsh_session("k", c.value);
    if (!c.want) {
      EXPECT_FALSE(s.has_value()) << c.name;
      continue;
    }
    // Stops the test before the empty optional would be dereferenced below.
    ASSERT_TRUE(s.has_value()) << c.name;
    EXPECT_EQ((std::tuple{s->seq, s->steps, s->open_step, s->waiting}), *c.want) << c.name;
  }
  // The title row carries seq 1 so that the session yields a signal even when its title is
  // unusable; otherwise the default title could not be seen.
  auto titled = [](Json val) {
    auto s = parse_dsh_session("k", session({{"title", 1, val}}));
    return s ? s->title : std::string("(none)");
  };
  // Runs of whitespace become one space and the ends are trimmed: both "\n\n" and the double space
  // shrink to a single space.
  EXPECT_EQ(titled(" \tfix\n\nthe  build "), "fix the build");
  // Cut at 80 characters, with no ellipsis added.
  EXPECT_EQ(titled(std::string(200, 'x')), std::string(80, 'x'));
  // Whitespace alone collapses to nothing, so it falls back to the default title just as the
  // number 42 does.
  EXPECT_EQ(titled(" \t "), "DSH 任务");
  EXPECT_EQ(titled(42), "DSH 任务");
}

TEST(DshSessionParse, SessionsComeInKeyOrderAndADuplicateKeyCountsOnceWithItsLaterValue) {
  // The second "b" replaces the first during parsing, so its seq is 9 and not 1. nlohmann's
  // default object sorts its keys, which puts "a" first although the text begins with "b"; "c" has
  // no rows and yields nothing.
  auto doc = Json::parse(R"({"b":{"rows":{"x":{"seq":1}}},"a":{"rows":{"x":{"seq":2}}},"b":{"rows":{"x":{"seq":9}}},
                             "c":{"rows":{}}})");
  auto signals = parse_dsh_cache_entries(doc);
  ASSERT_EQ(signals.size(), 2u);
  EXPECT_EQ(signals[0].key, "a");
  EXPECT_EQ(signals[1].key, "b");
  EXPECT_EQ(signals[1].seq, 9);
}

TEST(DshSessionEvents, TransitionsFollowTheSnapshotTable) {
  struct Case {
    std::optional<S> before;
    bool progress_reported;
    std::int64_t seq, steps;  // before: seq 10, steps 5
    S now;
    std::optional<TaskEventKind> want;
  };
  using K = TaskEventKind;
  const std::vector<Case> cases = {
      {std::nullopt, false, 1, 0, S::running, K::started},
      {std::nullopt, false, 1, 0, S::waiting, K::waiting},
      {std::nullopt, false, 1, 0, S::idle, std::nullopt},
      {S::idle, false, 10, 5, S::running, std::nullopt},  // seq did not rise
      {S::idle, false, 11, 5, S::running, K::started},
      {S::idle, false, 11, 5, S::waiting, K::waiting},
      {S::idle, false, 11, 5, S::idle, std::nullopt},
      {S::waiting, true, 11, 5, S::running, K::progress},  // back from waiting, even after a progress
      {S::waiting, false, 11, 5, S::waiting, std::nullopt},
      {S::waiting, false, 11, 5, S::idle, K::completed},
      {S::running, false, 11, 6, S::running, K::progress},
      {S::running, false, 11, 5, S::running, std::nullopt},  // steps did not rise
      {S::running, true, 11, 6, S::running, std::nullopt},   // progress already reported
      {S::running, false, 11, 5, S::waiting, K::waiting},
      {S::running, false, 11, 5, S::idle, K::completed},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // A fresh state for every case keeps the rows of the table independent of each other.
    DshMonitorState state;
    // The snapshot's fields run steps, then seq, so this is steps 5 and seq 10. A case with seq 11
    // has therefore risen and one with seq 10 has not.
    if (c.before) state["k"] = DshSessionSnapshot{5, 10, *c.before, c.progress_reported};
    // The two flags are worked back from the wanted status: an open step gives running, a waiting
    // signal gives waiting, and neither gives idle.
    DshSessionSignal s{"k", "T", c.steps, c.seq, c.now == S::running, c.now == S::waiting};
    auto events = dsh_session_events({s}, state, "2024-05-01T00:00:00.000Z");
    if (!c.want) {
      EXPECT_TRUE(events.empty()) << "case " << i;
    } else {
      ASSERT_EQ(events.size(), 1u) << "case " << i;
      EXPECT_EQ(events[0].kind, *c.want) << "case " << i;
    }
    // Checked for cases without an event too: running at seq 11 with steps still 5 reports
    // nothing, yet the snapshot has to move from 10 to 11 for the next comparison.
    EXPECT_EQ(state.at("k").seq, c.seq) << "case " << i;
    EXPECT_EQ(state.at("k").status, c.now) << "case " << i;
    // The flag stays set once it was set and is newly set by a progress event. It holds back
    // further progress while the session keeps running, but not the progress reported on coming
    // back from waiting.
    EXPECT_EQ(state.at("k").progress_reported, c.progress_reported || c.want == TaskEventKind::progress) << "case " << i;
  }
}

TEST(DshSessionEvents, EventsCarryTheSessionSeqAndShortKindAndOnePassTime) {
  DshMonitorState state;
  // The numbers are steps, then seq, so 42 is the seq that ends up in the event id.
  auto events = dsh_session_events({DshSessionSignal{"7f3c", "Plan", 0, 42, false, true},
                                    DshSessionSignal{"8a", "Run", 1, 3, true, false}},
                                   state, "2024-05-01T00:00:00.000Z");
  ASSERT_EQ(events.size(), 2u);
  // The seq is part of the id, so a second wait of the same session at a later seq gets an id of
  // its own.
  EXPECT_EQ(events[0].event_id, "dsh-desktop:7f3c:42:waiting");
  EXPECT_EQ(events[0].task_id, "7f3c");
  EXPECT_EQ(events[0].session_id, "7f3c");
  EXPECT_EQ(events[0].title, "Plan");
  EXPECT_EQ(events[0].source, TaskSource::dsh_desktop);
  EXPECT_EQ(events[1].event_id, "dsh-desktop:8a:3:started");
  EXPECT_EQ(events[0].occurred_at, events[1].occurred_at);
  EXPECT_FALSE(events[0].summary || events[0].deep_link || events[0].project_name);
}

// The monitor keeps a reference to watchers_ and callbacks into the fixture. monitor_ is declared
// after them and is thus destroyed first, while they still exist.
class DshMonitorTest : public ::testing::Test {
 protected:
  // The callbacks read the fixture's members at call time, so a test can flip switch_on_ after the
  // monitor was made. The storages folder is left out on purpose: a test that wants it watched
  // from the start creates it before make().
  void SetUp() override {
    home_ = quillmoth::testing::test_root() / "dsh";
    fs::create_directories(home_);
    services_.dsh_switch_on = [this] { return switch_on_; };
    services_.with_store = store_.runner();
    services_.broadcast_task_list = [this] { ++broadcasts_; };
  }
  void make() {
    monitor_ = std::make_unique<DshMonitor>(home_, services_, watchers_);
    // Watching comes before begin(), so a cache written between the two would raise a notice
    // instead of being missed.
    ASSERT_TRUE(monitor_->watch().has_value());
    monitor_->begin(now_);
  }
  // Two overloads, for raw text and for a document. A bare string literal converts to both and
  // would be ambiguous, which is why the broken-JSON test wraps its text in std::string.
  void write(const std::string& text) { quillmoth::testing::write_file(cache_path(), text); }
  void write(const Json& doc) { write(doc.dump()); }
  fs::path storages() const { return home_ / "storages"; }
  fs::path cache_path() const { return storages() / "session_projcache.json"; }
  // The test clock moves nowhere else, so the 300 ms and one-second limits are checked to the
  // millisecond without sleeping.
  void tick(std::chrono::milliseconds later) {
    now_ += later;
    monitor_->on_tick(now_);
  }
  // Hands the notice straight to the monitor. It just marks a pass as due; the cache is read on
  // the next tick.
  void changed() { monitor_->on_notice(ChangeNotice{ChangeKind::modify, {cache_path()}, std::nullopt}); }

  LogRecorder logs_;
  StoreHarness store_;
  bool switch_on_ = true;
  int broadcasts_ = 0;
  DshMonitorServices services_;
  fs::path home_;
  platform::FakeDirectoryWatchers watchers_;
  std::unique_ptr<DshMonitor> monitor_;
  // An hour past the clock's zero, the value last_sync_ and last_check_ start from, so the first
  // pass is not held back by the 300 ms spacing.
  Instant now_ = Instant(std::chrono::hours(1));
};

TEST_F(DshMonitorTest, WatchesTheHomeUntilStoragesAppearsThenPassesAsSoonAsTheCacheExists) {
  make();
  EXPECT_EQ(monitor_->watch_target(), home_);
  tick(120ms);
  write(cache(Json{{"s1", running(1, 1)}}));
  tick(120ms);
  EXPECT_EQ(monitor_->watch_target(), home_);  // checked once a second
  // 120 + 120 + 880 puts the clock 1120 ms after begin() and exactly 1000 ms after the first tick,
  // so a once-a-second check is due by either count.
  tick(880ms);
  EXPECT_EQ(monitor_->watch_target(), storages());
  EXPECT_EQ(watchers_.watched().back(), (std::pair<fs::path, bool>{storages(), false}));
  // No notice was given in this test. Moving the watch has to make a pass due by itself, because a
  // cache written before the new watch would stay unseen until its next change.
  EXPECT_FALSE(monitor_->pending());
  EXPECT_EQ(store_.event_ids(), (std::vector<std::string>{"dsh-desktop:s1:1:started"}));
  EXPECT_EQ(broadcasts_, 1);
  auto tasks = store_.tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].source, TaskSource::dsh_desktop);
  EXPECT_EQ(tasks[0].status, TaskStatus::running);
}

TEST_F(DshMonitorTest, OnlyTheCacheOrTheStoragesFolderAskForAPassAndPassesAre300MsApart) {
  fs::create_directories(storages());
  write(cache(Json{{"s1", running(1, 1)}}));
  make();
  // begin() found the cache file already there, so a pass is due before any notice arrives.
  EXPECT_TRUE(monitor_->pending());
  tick(0ms);
  EXPECT_FALSE(monitor_->pending());
  monitor_->on_notice(ChangeNotice{ChangeKind::modify, {storages() / "other.json"}, std::nullopt});
  // A pass reads the cache, and a watcher may report that as an access. Counting such notices
  // would let every pass ask for the next one.
  monitor_->on_notice(ChangeNotice{ChangeKind::access, {cache_path()}, std::nullopt});
  monitor_->on_notice(ChangeNotice{ChangeKind::other, {cache_path()}, std::nullopt});
  EXPECT_FALSE(monitor_->pending());
  // The folder itself is named here, not a file inside it, so its removal counts as a change that
  // may concern the cache.
  monitor_->on_notice(ChangeNotice{ChangeKind::remove, {storages()}, std::nullopt});
  EXPECT_TRUE(monitor_->pending());
  write(cache(Json{{"s1", waiting(2)}}));
  tick(120ms);
  EXPECT_TRUE(monitor_->pending());  // 120 ms since the last pass
  // 120 + 180 = 300 ms since the last pass: the spacing is inclusive, so exactly 300 ms is enough.
  tick(180ms);
  EXPECT_FALSE(monitor_->pending());
  EXPECT_EQ(store_.event_ids(),
            (std::vector<std::string>{"dsh-desktop:s1:1:started", "dsh-desktop:s1:2:waiting"}));
}

TEST_F(DshMonitorTest, ACacheThatIsNotJsonIsRetriedEvery300MsUntilItIsValid) {
  fs::create_directories(storages());
  // A document cut off in the middle, as a reader may find it while the file is still being
  // written.
  write(std::string("{\"tables\": "));
  make();
  tick(0ms);
  EXPECT_TRUE(monitor_->pending());
  EXPECT_EQ(logs_.with_message("DSH session cache read deferred").size(), 1u);
  // These two ticks reach 240 ms after the failed pass and do not retry. The third reaches 360 ms
  // and does, so a failed pass counts for the spacing like a good one.
  tick(120ms);
  tick(120ms);
  EXPECT_EQ(logs_.with_message("DSH session cache read deferred").size(), 1u);
  tick(120ms);
  EXPECT_EQ(logs_.with_message("DSH session cache read deferred").size(), 2u);
  // "tables" is a number here, so there is nothing to look into. The pass still succeeds, which
  // clears the pending flag and ends the retries.
  write(Json{{"tables", 3}});  // no sessions: not an error
  tick(300ms);
  EXPECT_FALSE(monitor_->pending());
  EXPECT_TRUE(store_.event_ids().empty());
}

// Whatever stands in place of the cache is refused at once and unread, in the reader's
// words: a named pipe does not hold the thread, a sparse file of gigabytes is not taken
// into memory.
TEST(DshSessionSync, ACacheThatCannotBeReadIsAnErrorWithTheReadersReason) {
  using quillmoth::testing::Crafted;
  const fs::path cache = quillmoth::testing::test_root() / "storages" / "session_projcache.json";
  const std::pair<Crafted, std::string> cases[] = {
      {Crafted::fifo, "不是普通文件（命名管道），已拒绝读取"},
      {Crafted::dev_zero_link, "不是普通文件（字符设备），已拒绝读取"},
      {Crafted::over_limit, "文件大小为 32.0 MB，超过DSH 会话缓存的上限 32 MB；请缩减该文件后重试。"},
      {Crafted::socket, "不是普通文件（套接字），已拒绝读取"},
      {Crafted::directory, "Is a directory"},
      {Crafted::dangling_link, "No such file or directory"},
  };
  DshMonitorState state;
  for (const auto& [kind, reason] : cases) {
    SCOPED_TRACE(std::string(quillmoth::testing::crafted_name(kind)));
    // The size limit is what the over_limit file is made to exceed. Its excess is too small for
    // one decimal, hence "32.0 MB" against a limit of 32 MB in the message.
    quillmoth::testing::craft_file(cache, kind, kMaxDshCacheBytes);
    // A plain open of a named pipe without a writer waits until one appears; the bound shows that
    // the pass does not wait like that.
    const auto started = std::chrono::steady_clock::now();
    // These services are empty functions, and calling one would throw std::bad_function_call.
    // Reaching the error check shows that the pass gives up before it uses the switch or the
    // store.
    auto st = sync_dsh_sessions(DshMonitorServices{}, cache, state);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "cannot open " + cache.string() + ": " + reason);
  }
  EXPECT_TRUE(state.empty());
}

TEST_F(DshMonitorTest, WithTheSwitchOffChangesMakeNoTasksAndAreNotBroughtBackLater) {
  fs::create_directories(storages());
  switch_on_ = false;
  write(cache(Json{{"s1", running(1, 1)}}));
  make();
  tick(0ms);
  EXPECT_TRUE(store_.event_ids().empty());
  // The snapshot is taken even though nothing was stored, and it is what keeps the start from
  // being reported later.
  EXPECT_EQ(monitor_->state().at("s1").seq, 1);
  switch_on_ = true;
  // The file is unchanged, so its seq 1 has not risen above the remembered 1 and yields no event
  // although the switch is now on.
  changed();
  tick(300ms);
  EXPECT_TRUE(store_.event_ids().empty());
  // Seq 2 is a rise, and going from running to idle completes the session, even though its start
  // was never stored.
  write(cache(Json{{"s1", idle(2)}}));
  changed();
  tick(300ms);
  EXPECT_EQ(store_.event_ids(), (std::vector<std::string>{"dsh-desktop:s1:2:completed"}));
}

TEST(DshMonitorStart, NothingIsStartedWithoutAHome) {
  platform::FakeKnownFolders folders;
  platform::FakeDirectoryWatchers watchers;
  auto none = start_dsh_monitor(folders, watchers, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
  folders.vars["DSH_HOME"] = (quillmoth::testing::test_root() / "absent").string();
  auto absent = start_dsh_monitor(folders, watchers, {});
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(*absent, nullptr);
  folders.vars["DSH_HOME"] = "";  // an empty home names no folder
  auto empty = start_dsh_monitor(folders, watchers, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, nullptr);
  EXPECT_TRUE(watchers.watched().empty());
  // An existing folder takes the start past its early exits, so the watcher's failure comes out as
  // the error of the start step.
  folders.vars["DSH_HOME"] = quillmoth::testing::test_root().string();
  watchers.watch_error = "no space for watches";
  auto failed = start_dsh_monitor(folders, watchers, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "no space for watches");
}

TEST(DshMonitorInotify, ASessionWrittenToTheCacheBecomesATask) {
  const fs::path home = quillmoth::testing::test_root() / "dsh";
  // Made before the start so that the watch goes straight to storages and does not depend on the
  // one-second folder check.
  fs::create_directories(home / "storages");
  StoreHarness store;
  // Atomic because the monitor's thread raises it while this thread reads it.
  std::atomic<int> broadcasts{0};
  DshMonitorServices services;
  services.dsh_switch_on = [] { return true; };
  services.with_store = store.runner();
  services.broadcast_task_list = [&] { ++broadcasts; };
  platform::FakeKnownFolders folders;
  folders.vars["DSH_HOME"] = home.string();
  auto watchers = platform::make_system_directory_watchers();
  auto monitor = start_dsh_monitor(folders, *watchers, services);
  ASSERT_TRUE(monitor.has_value() && *monitor);
  // Gives the thread time to pass begin() while there is no cache yet, so the write below has to
  // be noticed through the watcher.
  std::this_thread::sleep_for(150ms);
  quillmoth::testing::write_file(home / "storages" / "session_projcache.json", cache(Json{{"s9", waiting(4)}}).dump());
  // Three seconds is the upper limit for a slow machine; the loop ends at the first broadcast,
  // which follows the change in the store.
  auto until = std::chrono::steady_clock::now() + 3s;
  while (broadcasts.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(store.event_ids(), (std::vector<std::string>{"dsh-desktop:s9:4:waiting"}));
  (*monitor)->stop();
}

}  // namespace
}  // namespace quillmoth::monitors
