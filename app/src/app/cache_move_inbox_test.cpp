// Hook events around a change of the cache directory while the application runs, sent
// through the real bridge: the bridge writes into the inbox the settings name at each
// call, and the running application reads it from the moment the settings are saved,
// into the store it has in use; the next start, on the new folder, takes them over once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "app/cache_move.h"
#include "app_test_fixture.h"
#include "tasks/inbox_drain.h"
#include "test_env.h"
#include "usage/store_copy.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppFixture;

std::string sh_quoted(const std::string& s) { return "'" + s + "'"; }

class CacheMoveInbox : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge = testing::built_program("QUILLMOTH_BRIDGE_BIN");
    ASSERT_FALSE(bridge.empty());
    start_watcher(f.services.cache_dir.get(), f.collector);
  }
  void TearDown() override {
    if (watcher) watcher->stop();
  }

  void start_watcher(const fs::path& cache, std::shared_ptr<CollectorState> store) {
    InboxContext context{f.folders, cache, *f.settings, std::move(store), f.events};
    // Every look at the folders soon, and a folder no longer named left as soon as it is
    // empty: the test waits for what a user would see within half a minute.
    context.folder_check = context.folder_recheck = 200ms;
    context.followed = std::make_shared<FollowedInboxes>(0s);
    watcher = std::make_shared<InboxWatcher>(std::move(context));
    ASSERT_TRUE(start_inbox_watcher(*watcher, *watchers));
    f.app.states().inbox.put(watcher);
  }

  // One hook call of session "s-<n>" through the real bridge. With a timestamp the bridge
  // gives the event an id of its own making: the same call sent again is the same event.
  void emit(int n, std::optional<std::string> timestamp = std::nullopt) {
    const fs::path err = testing::test_root() / "bridge-err.txt";
    const std::string stamp = timestamp ? fmt::format(R"(,"timestamp":"{}")", *timestamp) : "";
    const std::string payload =
        fmt::format(R"({{"hook_event_name":"Stop","session_id":"s-{0}","cwd":"/work/app","prompt":"Run {0}"{1}}})", n, stamp);
    const std::string cmd = "printf '%s' " + sh_quoted(payload) + " | " + sh_quoted(bridge.string()) +
                            " emit --source codex --event task.completed >/dev/null 2>" + sh_quoted(err.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0) << testing::read_file(err);
  }

  static std::int64_t count(TaskStore& s, const char* sql) {
    auto st = s.db().prepare(sql);
    (void)st->step();
    return *st->integer(0);
  }
  std::int64_t stored_events(CollectorState& store) {
    return store.with_store([](TaskStore& s) { return count(s, "SELECT COUNT(*) FROM events"); });
  }
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Whether the last task list sent to the pages holds task "s-<n>".
  bool panel_shows(int n) {
    const auto sent = f.events.events();
    for (auto e = sent.rbegin(); e != sent.rend(); ++e) {
      if (e->name == "tasks-updated") return e->payload.find(fmt::format("\"s-{}\"", n)) != std::string::npos;
    }
    return false;
  }
  static std::size_t files_in(const fs::path& folder) {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }

  AppFixture f;
  std::shared_ptr<platform::DirectoryWatcherFactory> watchers = platform::make_system_directory_watchers();
  std::shared_ptr<InboxWatcher> watcher;
  fs::path bridge;
};

OrderedJson cache_setting_patch(OrderedJson p) { return OrderedJson{{"patch", std::move(p)}}; }

// Before, during and after two moves (the second before any restart) the events of every
// call reach the running store and the panel, once each, the same call sent before and
// after a move included; the folder named in between is read until it is empty and then
// left. The restart on the last folder takes the store over with nothing twice.
TEST_F(CacheMoveInbox, EventsAfterAMoveReachTheRunningAppOnceAndTheRestartAddsNothingTwice) {
  const fs::path start_dir = f.services.cache_dir.get();
  const fs::path moved = testing::test_root() / "moved-cache";
  const fs::path again = testing::test_root() / "moved-again";
  for (int n = 0; n < 3; ++n) emit(n);
  emit(90, "2026-01-01T00:00:00Z");  // sent again after the move
  ASSERT_TRUE(wait_for([&] { return stored_events(*f.collector) == 4; }));

  // During the move the settings still name the folder in use: the bridge writes there.
  int during = 0;
  f.events.on_emit = [&](std::string_view name, const OrderedJson& payload) {
    if (name != "cache-move-progress" || payload["finished"].get<bool>() || during > 0) return;
    for (int n = 10; n < 15; ++n, ++during) emit(n);
  };
  auto r = f.call("update_settings", cache_setting_patch({{"cacheDirectory", moved.string()}}));
  f.events.on_emit = nullptr;
  ASSERT_TRUE(r.ok) << r.value;
  ASSERT_EQ(during, 5);

  // After the save the bridge writes into the new folder's inbox; no restart is needed to
  // see its events.
  for (int n = 20; n < 40; ++n) emit(n);
  emit(90, "2026-01-01T00:00:00Z");
  ASSERT_TRUE(wait_for([&] { return stored_events(*f.collector) == 3 + 1 + 5 + 20; })) << stored_events(*f.collector);
  EXPECT_TRUE(wait_for([&] { return panel_shows(39); }));
  EXPECT_TRUE(wait_for([&] { return files_in(moved / "inbox") == 0; }));
  EXPECT_EQ(files_in(moved / "inbox-failed"), 0u);
  EXPECT_TRUE(f.call("storage_info").value["restartRequired"].get<bool>());  // the store, logs and caches
  EXPECT_TRUE(watcher->context().notices->texts().empty());

  // A second move before any restart: the folder named in between is left once drained.
  ASSERT_TRUE(f.call("update_settings", cache_setting_patch({{"cacheDirectory", again.string()}})).ok);
  for (int n = 40; n < 50; ++n) emit(n);
  ASSERT_TRUE(wait_for([&] { return stored_events(*f.collector) == 39; })) << stored_events(*f.collector);
  EXPECT_TRUE(wait_for([&] { return panel_shows(49); }));
  EXPECT_TRUE(wait_for([&] {
    const auto read = inbox_folders(watcher->context());
    return std::find(read.begin(), read.end(), moved / "inbox") == read.end() &&
           std::find(read.begin(), read.end(), again / "inbox") != read.end();
  }));
  EXPECT_EQ(files_in(moved / "inbox"), 0u);

  // An event file left in the folder in use just before the restart, by a hook that read
  // the settings before the last save.
  watcher->stop();
  watcher.reset();
  const auto name_folder = [&](std::optional<std::string> dir) {
    ASSERT_TRUE(f.settings->modify_and_save([&](PersistedSettings& s) { s.app.cache_directory = dir; }));
  };
  name_folder(std::nullopt);
  emit(99);
  name_folder(again.string());
  ASSERT_EQ(files_in(start_dir / "inbox"), 1u);

  // The restart: the store of the new folder takes over what the old one recorded since
  // the copy and the inbox files it left, as the start does.
  auto store = open_task_store(again / "tasks.sqlite");
  ASSERT_TRUE(store) << store.error();
  auto brought = bring_over_since_move(*store);
  ASSERT_TRUE(brought) << brought.error();
  ASSERT_TRUE(brought->has_value());
  EXPECT_EQ(carry_inbox_leftovers((*brought)->from.parent_path(), again), 1);
  auto restarted = std::make_shared<CollectorState>(std::move(*store));
  start_watcher(again, restarted);
  ASSERT_TRUE(wait_for([&] { return stored_events(*restarted) == 40; }))
      << stored_events(*restarted) << " " << files_in(again / "inbox") << " " << files_in(again / "inbox-failed");
  EXPECT_TRUE(wait_for([&] { return files_in(again / "inbox") == 0; }));
  std::this_thread::sleep_for(500ms);  // a second reading of any file would show by now
  EXPECT_EQ(stored_events(*restarted), 40);
  restarted->with_store([](TaskStore& s) {
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM tasks"), 40);
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM (SELECT task_id FROM events GROUP BY task_id HAVING COUNT(*) > 1)"), 0);
  });
  // Once only: nothing is taken over at a later start.
  restarted->with_store([](TaskStore& s) {
    auto later = bring_over_since_move(s);
    ASSERT_TRUE(later);
    EXPECT_FALSE(later->has_value());
  });
}

}  // namespace
}  // namespace quillmoth
