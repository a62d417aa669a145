#include "usage/usage_collector.h"

#include <zstd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake/directory_watcher_fake.h"
#include "test_env.h"
#include "recording_event_sink.h"

namespace quillmoth {
namespace {

namespace fs = std::filesystem;
using quillmoth::testing::test_root;
using quillmoth::testing::write_file;

std::string token_line(const std::string& ts, int total) {
  return "{\"timestamp\":\"" + ts +
         "\",\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"info\":{\"last_token_usage\":{\"input_tokens\":" +
         std::to_string(total) + ",\"output_tokens\":0}}}}\n";
}

TEST(UsageStatusList, DefaultsChangesAndEvents) {
  int emitted = 0;
  UsageStatus status([&](std::string_view e) {
    EXPECT_EQ(e, "usage-status-updated");
    ++emitted;
  });
  auto list = usage_collection_status(status);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[3].dump(-1).find(R"({"source":"cursor","state":"unsupported","message":"个人版未提供用量接口","checkedAt":")"), 0u);
  EXPECT_EQ(list[0]["state"], "starting");
  EXPECT_EQ(list[4]["message"], "采集尚未就绪");
  status.update("codex", "watching", "m");
  status.update("codex", "watching", "m");
  EXPECT_EQ(emitted, 1);
  status.update("codex", "watching", "other");
  EXPECT_EQ(emitted, 2);
  status.update("zcode", "error", "x");  // stored, never listed
  EXPECT_EQ(status.list()[0].message, "other");
  EXPECT_EQ(status.list().size(), 5u);
}

class Collector : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = open_task_store(test_root() / "tasks.sqlite");
    ASSERT_TRUE(s.has_value());
    store.emplace(std::move(*s));
    ctx.with_store = [this](const std::function<void(TaskStore&)>& fn) {
      std::lock_guard lock(mutex);
      fn(*store);
      return true;
    };
    ctx.status = &status;
    ctx.events = &events;
    ctx.codex_home = test_root() / "codex";
    ctx.grok_home = test_root() / "grok";
  }
  int usage_events() const {
    int n = 0;
    for (auto& e : events.events()) n += e.name == "usage-updated";
    return n;
  }
  std::string state_of(const char* source) {
    for (auto& i : status.list()) {
      if (i.source == source) return i.state + "/" + i.message;
    }
    return "";
  }
  int64_t rows() {
    auto st = store->db().prepare("SELECT count(*) FROM usage_records");
    EXPECT_TRUE(st->step().value_or(false));
    return st->integer(0).value_or(-1);
  }
  std::optional<TaskStore> store;
  std::mutex mutex;
  UsageStatus status;
  RecordingEventSink events;
  UsageCollectorContext ctx;
};

TEST_F(Collector, ScanStatusesAndIncrementalIngest) {
  UsageCollector c(ctx);
  c.scan_usage_logs();
  EXPECT_EQ(state_of("codex"), "missing/未找到本地 Codex 用量日志");
  EXPECT_EQ(state_of("grok-cli"), "missing/未找到 Grok CLI 用量日志");

  fs::path live = test_root() / "codex/sessions/2025/06/01/rollout-a.jsonl";
  write_file(live, token_line("2025-06-01T00:00:00Z", 5));
  fs::path old = test_root() / "codex/archived_sessions/rollout-old.jsonl";
  write_file(old, token_line("2025-01-01T00:00:00Z", 5));
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(24 * 63));
  write_file(test_root() / "grok/logs/unified.jsonl",
             R"({"msg":"shell.turn.inference_done","ts":"2025-06-01T00:00:00Z","ctx":{"prompt_tokens":2}})" "\n");
  c.scan_usage_logs();
  EXPECT_EQ(rows(), 2);  // the 63-day-old file is left to the repair
  EXPECT_EQ(state_of("codex"), "watching/本地日志采集正常，15 秒定时补查");
  EXPECT_EQ(state_of("grok-cli"), "watching/本地日志采集正常，15 秒定时补查");
  EXPECT_EQ(usage_events(), 1);  // one group, one commit, one announcement

  // Only appended lines are read; an unchanged scan emits nothing.
  c.scan_usage_logs();
  EXPECT_EQ(usage_events(), 1);
  write_file(live, token_line("2025-06-01T00:00:00Z", 5) + token_line("2025-06-01T00:00:09Z", 7));
  c.on_notice({platform::ChangeKind::modify, {live}, std::nullopt});
  EXPECT_EQ(rows(), 3);
  // A move of the old file counts through its notice; deletions and strangers read nothing.
  c.on_notice({platform::ChangeKind::create, {old, test_root() / "unified.jsonl"}, std::nullopt});
  EXPECT_EQ(rows(), 4);
  c.on_notice({platform::ChangeKind::remove, {test_root() / "codex/sessions/rollout-gone.jsonl"}, std::nullopt});
  EXPECT_EQ(usage_events(), 3);
}

TEST_F(Collector, ReadFailureKeepsCursorAndCompressedCheckpoint) {
  UsageCollector c(ctx);
  fs::path grok = test_root() / "grok/logs/unified.jsonl";
  write_file(grok, "\xff\n");
  EXPECT_FALSE(c.ingest_usage_log_file(grok));
  EXPECT_EQ(state_of("grok-cli"), "error/日志读取失败，将自动重试");
  c.scan_usage_logs();
  EXPECT_EQ(state_of("grok-cli"), "error/部分用量日志读取或写入失败，将自动重试");

  std::string plain = token_line("2025-06-01T00:00:00Z", 5);
  std::string z(ZSTD_compressBound(plain.size()), '\0');
  z.resize(ZSTD_compress(z.data(), z.size(), plain.data(), plain.size(), 1));
  fs::path zst = test_root() / "codex/sessions/rollout-z.jsonl.zst";
  write_file(zst, z);
  EXPECT_TRUE(c.ingest_usage_log_file(zst));
  EXPECT_EQ(rows(), 1);
  // A new collector (an application restart) skips it by its checkpoint: even a broken
  // decoder would not be reached.
  UsageCollector restarted(ctx);
  EXPECT_TRUE(restarted.ingest_usage_log_file(zst));
  EXPECT_EQ(usage_events(), 1);
}

// The first scan after a start reads every recent file from its beginning: it commits
// them in one group, not one commit (and flush to disk) per file.
TEST_F(Collector, AScanOfManyFilesCommitsThemTogether) {
  for (int i = 0; i < 40; ++i) {
    write_file(test_root() / fmt::format("codex/sessions/rollout-{:02}.jsonl", i),
               token_line(fmt::format("2025-06-01T00:00:{:02}Z", i), 5));
  }
  int commits = 0;
  sqlite3_commit_hook(store->db().handle(), [](void* n) { return ++*static_cast<int*>(n), 0; }, &commits);
  UsageCollector c(ctx);
  c.scan_usage_logs();
  EXPECT_EQ(rows(), 40);
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(usage_events(), 1);
  EXPECT_EQ(state_of("codex"), "watching/本地日志采集正常，15 秒定时补查");

  // Nothing changed: the next scan takes no write transaction at all. A file cut shorter
  // and one grown are both read again.
  commits = 0;
  c.scan_usage_logs();
  EXPECT_EQ(commits, 0);
  write_file(test_root() / "codex/sessions/rollout-03.jsonl",
             R"({"timestamp":"2025-06-01T01:00:00Z","type":"event_msg","payload":{"type":"token_count",)"
             R"("info":{"last_token_usage":{"input_tokens":1}}}})" "\n");
  write_file(test_root() / "codex/sessions/rollout-07.jsonl",
             token_line("2025-06-01T00:00:07Z", 5) + token_line("2025-06-01T02:00:00Z", 6));
  c.scan_usage_logs();
  sqlite3_commit_hook(store->db().handle(), nullptr, nullptr);
  EXPECT_EQ(rows(), 42);
  EXPECT_EQ(commits, 1);
}

// A scan that finds every file as it was last read asks nothing of the store, also for a
// compressed file (its checkpoint is asked once); a file appended to, replaced or
// touched is read again.
TEST_F(Collector, AnUnchangedScanMakesNoStoreQuery) {
  for (int i = 0; i < 6; ++i) {
    write_file(test_root() / fmt::format("codex/sessions/rollout-{:02}.jsonl", i),
               token_line(fmt::format("2025-06-01T00:00:{:02}Z", i), 5));
  }
  std::string plain = token_line("2025-06-02T00:00:00Z", 5);
  std::string z(ZSTD_compressBound(plain.size()), '\0');
  z.resize(ZSTD_compress(z.data(), z.size(), plain.data(), plain.size(), 1));
  write_file(test_root() / "codex/archived_sessions/rollout-z.jsonl.zst", z);
  int store_calls = 0;
  auto counted = ctx;
  counted.with_store = [&](const std::function<void(TaskStore&)>& fn) {
    ++store_calls;
    return ctx.with_store(fn);
  };
  int statements = 0;
  sqlite3_trace_v2(store->db().handle(), SQLITE_TRACE_STMT,
                   [](unsigned, void* n, void*, void*) { return ++*static_cast<int*>(n), 0; }, &statements);
  UsageCollector c(counted);
  c.scan_usage_logs();
  EXPECT_EQ(rows(), 7);
  EXPECT_GT(store_calls, 0);

  store_calls = statements = 0;
  c.scan_usage_logs();
  c.scan_usage_logs();
  EXPECT_EQ(store_calls, 0);
  EXPECT_EQ(statements, 0);

  write_file(test_root() / "codex/sessions/rollout-02.jsonl",
             token_line("2025-06-01T00:00:02Z", 5) + token_line("2025-06-01T03:00:00Z", 6));
  c.scan_usage_logs();
  EXPECT_EQ(rows(), 8);
  EXPECT_GT(statements, 0);
  sqlite3_trace_v2(store->db().handle(), 0, nullptr, nullptr);
}

// Another user of the store who comes while the first collection writes a large group
// gets in after the file being written, not after the group: long before the last of
// many files is stored.
TEST_F(Collector, AStoreUserGetsInWhileACollectionHoldsALargeGroup) {
  for (int i = 0; i < 60; ++i) {
    write_file(test_root() / fmt::format("codex/sessions/rollout-{:02}.jsonl", i),
               token_line(fmt::format("2025-06-01T00:00:{:02}Z", i), 5));
  }
  std::atomic<int> waiting{0};
  std::optional<std::jthread> other;
  std::atomic<std::int64_t> rows_seen{-1};
  auto locked = [this, &waiting](const std::function<void(TaskStore&)>& fn) {
    waiting.fetch_add(1);
    std::lock_guard lock(mutex);
    waiting.fetch_sub(1);
    fn(*store);
    return true;
  };
  UsageCollectorContext busy = ctx;
  busy.store_wanted = [&waiting] { return waiting.load() > 0; };
  busy.with_store = [&](const std::function<void(TaskStore&)>& fn) {
    return locked([&](TaskStore& s) {
      if (!other) {
        // A command that wants the store while the collector has it.
        other.emplace([&] { locked([&](TaskStore&) { rows_seen = rows(); }); });
        while (waiting.load() == 0) std::this_thread::yield();
      }
      fn(s);
    });
  };
  UsageCollector c(busy);
  c.scan_usage_logs();
  other.reset();
  EXPECT_EQ(rows(), 60);
  EXPECT_GE(rows_seen.load(), 1);
  EXPECT_LT(rows_seen.load(), 30);
  EXPECT_EQ(state_of("codex"), "watching/本地日志采集正常，15 秒定时补查");
}

TEST(CollectorFolders, RecentFilesOnly) {
  fs::path base = test_root() / "s";
  write_file(base / "a/b/rollout-1.jsonl", "");
  write_file(base / "rollout-2.jsonl.zst", "");
  write_file(base / "other.jsonl", "");
  auto now = std::chrono::system_clock::now();
  std::vector<fs::path> found;
  collect_recent_rollout_files(base, found, now);
  EXPECT_EQ(found.size(), 2u);
  found.clear();
  collect_recent_rollout_files(base, found, now + std::chrono::seconds(5356801));
  EXPECT_TRUE(found.empty());
  collect_recent_rollout_files(base / "missing", found, now);
  EXPECT_TRUE(found.empty());
}

// The running service: a scan at start, a notice handled at once, and a stop that ends
// the wait for the next notice rather than waiting it out.
TEST_F(Collector, ServiceScansAtStartHandlesNoticesAndStopsAtOnce) {
  fs::path live = test_root() / "codex/sessions/2025/06/01/rollout-a.jsonl";
  write_file(live, token_line("2025-06-01T00:00:00Z", 5));
  auto watchers = std::make_shared<platform::FakeDirectoryWatchers>();
  UsageCollectorService service;
  ASSERT_TRUE(service.start(ctx, *watchers));
  EXPECT_FALSE(service.start(ctx, *watchers));  // one at a time
  auto wait_for_rows = [&](int64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex);
        if (rows() == n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  EXPECT_TRUE(wait_for_rows(1));
  EXPECT_EQ(watchers->watched().front(), std::make_pair(test_root() / "codex/sessions", true));

  write_file(live, token_line("2025-06-01T00:00:00Z", 5) + token_line("2025-06-01T00:00:09Z", 7));
  watchers->push({platform::ChangeKind::modify, {live}, std::nullopt});
  EXPECT_TRUE(wait_for_rows(2));

  const auto t0 = std::chrono::steady_clock::now();
  service.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  service.stop();  // twice is fine
}

// A long collection's log file, which grows by about what it stores, is cut to nothing
// once the collection ends rather than left on the disk beside the store.
TEST_F(Collector, ALongCollectionLeavesNoLogBehind) {
  for (int i = 0; i < 150; ++i) {
    std::string lines;
    for (int s = 0; s < 50; ++s) lines += token_line(fmt::format("2025-06-01T{:02}:{:02}:{:02}Z", i / 60, i % 60, s), s + 1);
    write_file(test_root() / fmt::format("codex/sessions/2025/06/01/rollout-{:03}.jsonl", i), lines);
  }
  UsageCollector c(ctx);
  c.scan_usage_logs();
  EXPECT_EQ(rows(), 150 * 50);
  const fs::path log = test_root() / "tasks.sqlite-wal";
  std::error_code ec;
  EXPECT_EQ(fs::file_size(log, ec), 0u) << ec.message();
}

// A stop during a long first collection ends it with the group under way instead of
// waiting for the whole history; nothing half-written is left, and the next start stores
// every record.
TEST_F(Collector, AStopEndsALongCollectionWithTheGroupUnderWay) {
  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; ++i) {
    write_file(test_root() / fmt::format("codex/sessions/2025/06/01/rollout-{:03}.jsonl", i),
               token_line(fmt::format("2025-06-01T00:{:02}:{:02}Z", i / 60, i % 60), 5));
  }
  // Someone always waits for the store: every group ends after one file and steps aside,
  // so the collection would take seconds.
  UsageCollectorContext slow = ctx;
  slow.store_wanted = [] { return true; };
  auto watchers = std::make_shared<platform::FakeDirectoryWatchers>();
  auto stored = [&] {
    std::lock_guard lock(mutex);
    return rows();
  };
  {
    UsageCollectorService service;
    ASSERT_TRUE(service.start(slow, *watchers));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (stored() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GT(stored(), 0);
    const auto t0 = std::chrono::steady_clock::now();
    service.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));  // the whole of it takes 10 s
  }
  EXPECT_LT(stored(), kFiles);
  UsageCollectorService again;
  ASSERT_TRUE(again.start(ctx, *watchers));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (stored() < kFiles && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  again.stop();
  EXPECT_EQ(stored(), kFiles);
}

// With no log folder the service watches the folder above them and sleeps past many scan
// intervals (an unrelated notice included); the sessions folder's appearance brings its
// recursive watch and a scan at once, and from then on the timed scans run again.
TEST_F(Collector, ServiceSleepsWhileTheLogFoldersAreAbsentAndScansWhenOneAppears) {
  ctx.scan_interval = std::chrono::milliseconds(20);
  auto checked = [&] {
    for (auto& i : status.list())
      if (i.source == "codex") return i.checked_at;
    return std::string();
  };
  auto until = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };
  platform::FakeDirectoryWatchers watchers;
  UsageCollectorService service;
  ASSERT_TRUE(service.start(ctx, watchers));
  EXPECT_EQ(watchers.watched(), (std::vector<std::pair<fs::path, bool>>{{test_root(), false}}));
  ASSERT_TRUE(until([&] { return state_of("codex").starts_with("missing/"); }));
  const std::string first = checked();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  watchers.push({platform::ChangeKind::create, {test_root() / "other"}, std::nullopt});  // after an interval
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(checked(), first);  // no scan since the first

  fs::path live = test_root() / "codex/sessions/rollout-a.jsonl";
  write_file(live, token_line("2025-06-01T00:00:00Z", 5));
  watchers.push({platform::ChangeKind::create, {test_root() / "codex"}, std::nullopt});
  EXPECT_TRUE(until([&] {
    std::lock_guard lock(mutex);
    return rows() == 1;
  }));
  auto w = watchers.watched();
  EXPECT_NE(std::find(w.begin(), w.end(), std::make_pair(test_root() / "codex/sessions", true)), w.end());
  const std::string found = checked();
  EXPECT_TRUE(until([&] { return checked() != found; }));  // timed scans again
  service.stop();
}

}  // namespace
}  // namespace quillmoth
