// The Cursor monitor on a real folder with the system's inotify watcher: Cursor's bursts
// of writes to a write-ahead-log database give one pass after the quiet period, and the
// monitor's own reads of that database do not wake it again.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "monitors/cursor/cursor_monitor.h"
#include "cursor_test_fixture.h"
#include "fake/known_folders_fake.h"
#include "test_env.h"

namespace quillmoth::monitors {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::apply_cursor_hook;
using testing::CursorDbFixture;
using testing::RecordingStore;

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(CursorMonitorInotify, ABurstOfLogWritesGivesOnePassAfterTheLast) {
  platform::FakeKnownFolders folders;
  folders.roaming = quillmoth::testing::test_root() / "cfg";
  fs::path db_path = *cursor_state_db_path(folders);
  CursorDbFixture db(db_path, "WAL");
  RecordingStore store;
  apply_cursor_hook(store, "T", TaskEventKind::started, "2023-11-14T22:13:20.000Z", "h1");

  std::atomic<int> passes{0};
  std::atomic<std::int64_t> last_pass_ns{0};
  auto services = testing::cursor_services(store);
  auto with_store = services.with_store;
  // Each store use is counted: a pass with nothing to close uses it once.
  auto list_count = std::make_shared<std::atomic<int>>(0);
  services.with_store = [with_store, list_count, &passes, &last_pass_ns](const std::function<void(TaskStore&)>& fn) {
    ++*list_count;
    passes = list_count->load();
    last_pass_ns = std::chrono::steady_clock::now().time_since_epoch().count();
    return with_store(fn);
  };
  auto system = platform::make_system_directory_watchers();
  auto started = start_cursor_monitor(folders, *system, services);
  ASSERT_TRUE(started && *started) << (started ? "" : started.error());
  const int after_start = passes;  // the first pass, on this thread

  // Cursor keeps its connection open and writes ten times, 100 ms apart.
  sqlite3* cursor = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &cursor), SQLITE_OK);
  std::int64_t last_write_ns = 0;
  std::chrono::nanoseconds longest_gap{0};
  for (int i = 0; i < 10; ++i) {
    std::string value = i < 9 ? R"({"status":"generating","lastUpdatedAt":1700000000000})"
                              : R"({"status":"completed","lastUpdatedAt":1700000000000})";
    std::string sql = "INSERT INTO cursorDiskKV VALUES ('composerData:T', '" + value + "')";
    ASSERT_EQ(sqlite3_exec(cursor, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    std::int64_t now_ns = std::chrono::steady_clock::now().time_since_epoch().count();
    if (last_write_ns != 0) longest_gap = std::max(longest_gap, std::chrono::nanoseconds(now_ns - last_write_ns));
    last_write_ns = now_ns;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(eventually([&] { return store.task("T")->status == TaskStatus::completed; }));
  // The pass that closed the task came a quiet period after the last write, not before.
  // A loaded machine may stretch a pause between writes to a quiet period, and then a pass
  // rightly comes inside the burst and may already read the last write; the closing pass's
  // distance from the last write says something only when the writes were a burst. (The
  // exact count of passes per burst is the quiet-period test's to check.)
  EXPECT_GE(passes - after_start, 2);
  auto waited = std::chrono::nanoseconds(last_pass_ns - last_write_ns);
  if (longest_gap < kCursorQuietPeriod - 100ms) {
    EXPECT_GE(waited, 450ms) << "longest gap " << longest_gap.count() << " ns";
  }
  EXPECT_LT(waited, 3s);

  // Quiet now: the monitor's reads of the open database must not start more passes.
  const int settled = passes;
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(passes, settled);
  sqlite3_close(cursor);
  (*started)->stop();
}

}  // namespace
}  // namespace quillmoth::monitors
