#include "tasks/inbox_drain.h"
#include "tasks/task_broadcast.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tasks/inbox_read.h"
#include "tasks/surface_state.h"
#include "seams/app_folder.h"
#include "fake/directory_watcher_fake.h"
#include "tasks/task_reads.h"
#include "tasks/tasks.h"
#include "test_env.h"
#include "base/timestamps.h"
#include "base/util/log.h"
#include "write_lock_holder.h"
#include "recording_event_sink.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A collector with a real store in the test's cache directory and a recording sink.
class Inbox : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ensure_app_directories(folders, default_app_data_dir(folders)));
    inbox = default_app_data_dir(folders) / "inbox";
    failed = default_app_data_dir(folders) / "inbox-failed";
    previous_sink = log::set_sink([this](const log::Record& r) {
      std::lock_guard lock(log_mutex);
      logs.push_back(r);
    });
    log::set_min_level(log::Level::debug);
    app = std::make_unique<InboxContext>(InboxContext{folders, default_app_data_dir(folders), settings, nullptr, events});
  }
  void TearDown() override {
    watcher.reset();
    app.reset();
    log::set_sink(previous_sink);
    log::set_min_level(log::Level::info);
  }

  // `busy_ms`: how long an apply waits for another connection's lock.
  void open_store(int busy_ms = kTaskStoreBusyTimeoutMs) {
    auto store = open_task_store(default_app_data_dir(folders) / "tasks.sqlite");
    ASSERT_TRUE(store) << store.error();
    sqlite3_busy_timeout(store->db().handle(), busy_ms);
    app->store = std::make_shared<CollectorState>(std::move(*store));
  }
  // A watcher over the context as it is now.
  std::shared_ptr<platform::DirectoryWatcherFactory> watchers = platform::make_system_directory_watchers();
  InboxWatcher& new_watcher() {
    watcher = std::make_unique<InboxWatcher>(*app);
    return *watcher;
  }
  std::size_t count_messages(std::string_view message) {
    auto m = messages();
    return static_cast<std::size_t>(std::count(m.begin(), m.end(), message));
  }
  // A file as a writer killed a while ago leaves it.
  static void write_aged(const fs::path& path, const std::string& bytes) {
    testing::write_file(path, bytes);
    fs::last_write_time(path, fs::file_time_type::clock::now() - kStaleInboxTempAge - 5s);
  }
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  std::int64_t count(const char* table) {
    return app->store->with_store([&](TaskStore& s) {
      auto st = s.db().prepare(fmt::format("SELECT COUNT(*) FROM {}", table));
      (void)st->step();
      return *st->integer(0);
    });
  }
  static std::string event_file(std::string_view id, std::string_view source = "codex",
                                std::string_view type = "task.completed") {
    return fmt::format(R"({{"eventId":"{0}","taskId":"task-{0}","occurredAt":"{1}","type":"{2}","source":"{3}","title":"T {0}"}})",
                       id, now_rfc3339_ms(), type, source);
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(log_mutex);
    std::vector<std::string> out;
    for (auto& r : logs) out.push_back(r.message);
    return out;
  }
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::shared_ptr<const platform::KnownFolders> system_folders = platform::make_system_known_folders();
  const platform::KnownFolders& folders = *system_folders;  // the test's HOME and XDG_CONFIG_HOME
  RecordingEventSink events;
  SettingsState settings{folders};
  std::unique_ptr<InboxContext> app;
  std::unique_ptr<InboxWatcher> watcher;
  fs::path inbox, failed;
  log::Sink previous_sink;
  std::mutex log_mutex;
  std::vector<log::Record> logs;
};

TEST_F(Inbox, FileBecomesTaskAndIsBroadcastInOrder) {
  open_store();
  testing::write_file(inbox / "a.json",
                      R"({"source":"codex","vendor":{"thread_id":"th-1","id":"ev-1","type":"agent-turn-complete",)"
                      R"("title":"Fix the build","last-assistant-message":"Done."}})");
  drain_inbox(*app);

  EXPECT_FALSE(fs::exists(inbox / "a.json"));
  auto sent = events.events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].name, "tasks-updated");
  EXPECT_EQ(sent[1].name, "surface-updated");
  auto tasks = nlohmann::ordered_json::parse(sent[0].payload);
  ASSERT_EQ(tasks.size(), 1u);
  const auto& t = tasks[0];
  EXPECT_EQ(t["id"], "th-1");
  EXPECT_EQ(t["source"], "codex");
  EXPECT_EQ(t["title"], "Fix the build");
  EXPECT_EQ(t["summary"], "Done.");
  EXPECT_EQ(t["status"], "completed");
  EXPECT_EQ(t["unread"], true);
  // The surface state is derived from the very list that was sent.
  EXPECT_EQ(sent[1].payload, R"({"kind":"completed","task":)" + t.dump() + R"(,"unread":true})");
  EXPECT_EQ(t.dump(), fmt::format(R"({{"id":"th-1","source":"codex","title":"Fix the build","summary":"Done.",)"
                                  R"("status":"completed","updatedAt":"{0}","completedAt":"{0}","unread":true,)"
                                  R"("action":{{"label":"查看结果"}}}})",
                                  t["updatedAt"].get<std::string>()));
  auto stored = app->store->with_store([](TaskStore& s) { return load_recent_tasks(s); });
  EXPECT_EQ(sent[0].payload, task_records_json(*stored).dump());
}

TEST_F(Inbox, EachBadFileEndsAsItShouldAndTheNextIsStillTaken) {
  open_store();
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  // A canonical event whose "raw" member nests too deep to be copied safely.
  std::string deep_raw = event_file("deep");
  deep_raw.pop_back();
  deep_raw += ",\"raw\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  struct Case {
    std::string name;
    std::string bytes;
    enum { isolated, left, untouched } outcome;
  } cases[] = {
      {"01-not-json.json", "{oops", Case::isolated},
      {"02-array.json", "[1,2,3]", Case::isolated},
      {"03-utf8.json", "{\"source\":\"codex\",\"title\":\"\xC3\x28\"}", Case::isolated},
      {"04-big.json", std::string(10 * 1024 * 1024, 'x'), Case::isolated},
      {"05-deep.json", deep, Case::isolated},
      {"06-empty.json", "", Case::left},
      {"07-unknown.json", R"({"source":"nobody"})", Case::isolated},
      {"08-temp.json.tmp", event_file("tmp"), Case::untouched},
      {"09-upper.JSON", event_file("upper"), Case::untouched},
      {"13-deep-raw.json", deep_raw, Case::isolated},
  };
  for (const auto& c : cases) testing::write_file(inbox / c.name, c.bytes);
  fs::create_directories(inbox / "10-folder.json");  // cannot be read as a file
  // Links and FIFOs are no event files: set aside unread, the drain never waiting on one.
  fs::create_symlink("11-loop.json", inbox / "11-loop.json");
  testing::write_file(testing::test_root() / "elsewhere.json", event_file("linked"));
  fs::create_symlink(testing::test_root() / "elsewhere.json", inbox / "14-link.json");
  ASSERT_EQ(::mkfifo((inbox / "15-fifo.json").c_str(), 0600), 0);
  testing::write_file(inbox / "12-good.json", event_file("good"));

  drain_inbox(*app);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(failed / c.name), c.outcome == Case::isolated);
    EXPECT_EQ(fs::exists(inbox / c.name), c.outcome != Case::isolated);
  }
  EXPECT_TRUE(fs::is_directory(inbox / "10-folder.json"));  // left for the next drain
  for (const char* name : {"11-loop.json", "14-link.json", "15-fifo.json"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(inbox / name))) << name;
    EXPECT_TRUE(fs::exists(fs::symlink_status(failed / name))) << name;
  }
  EXPECT_TRUE(fs::is_symlink(failed / "14-link.json"));  // the link itself, not a copy
  EXPECT_FALSE(fs::exists(inbox / "12-good.json"));
  EXPECT_EQ(count("tasks"), 1);
  EXPECT_EQ(events.events().size(), 2u);  // only the good file was broadcast

  std::lock_guard lock(log_mutex);
  std::map<std::string, std::string> reasons;
  int read_failures = 0;
  for (auto& r : logs) {
    if (r.message == "isolating inbox file") reasons[fs::path(r.fields[0].value).filename()] = r.fields[1].value;
    if (r.message == "failed to read inbox file") ++read_failures;
  }
  EXPECT_EQ(reasons["01-not-json.json"], "invalid json");
  EXPECT_EQ(reasons["03-utf8.json"], "invalid json");
  EXPECT_EQ(reasons["13-deep-raw.json"], "invalid json");
  EXPECT_EQ(reasons["04-big.json"], inbox_file_too_large_reason());
  EXPECT_EQ(reasons["02-array.json"], "payload could not be normalized");
  EXPECT_EQ(reasons["07-unknown.json"], "payload could not be normalized");
  for (const char* name : {"11-loop.json", "14-link.json", "15-fifo.json"}) EXPECT_EQ(reasons[name], kNotRegularFileReason) << name;
  EXPECT_EQ(read_failures, 1);
  EXPECT_EQ(reasons.count("06-empty.json"), 0u);
}

// An event file is never bigger than the bridge's payload bound: one just within it is
// taken, anything over it (a 300 MB file included) is set aside without being read.
TEST_F(Inbox, FilesOverTheBridgeBoundAreSetAsideUnread) {
  open_store();
  auto padded = [](std::string_view id, std::size_t size) {
    std::string bytes = event_file(id);
    bytes.pop_back();
    bytes += ",\"pad\":\"\"}";
    bytes.insert(bytes.size() - 2, size - bytes.size(), 'p');
    return bytes;
  };
  testing::write_file(inbox / "a-at-bound.json", padded("at", kMaxHookPayloadBytes));
  testing::write_file(inbox / "b-over-bound.json", padded("over", kMaxHookPayloadBytes + 1));
  {
    std::ofstream(inbox / "c-huge.json").put('{');
    fs::resize_file(inbox / "c-huge.json", 300u << 20);  // sparse: no disk needed
  }
  write_aged(inbox / "d-huge.json.tmp", "{}");
  fs::resize_file(inbox / "d-huge.json.tmp", 300u << 20);
  fs::last_write_time(inbox / "d-huge.json.tmp", fs::file_time_type::clock::now() - kStaleInboxTempAge - 5s);
  drain_inbox(*app);
  EXPECT_EQ(count("tasks"), 1);
  EXPECT_TRUE(names_in(inbox).empty());
  EXPECT_EQ(names_in(failed), (std::vector<std::string>{"b-over-bound.json", "c-huge.json", "d-huge.json.tmp"}));
  EXPECT_EQ(count_messages("isolating inbox file"), 3u);
  {
    // Set aside for their size, which is known before a byte is read.
    std::lock_guard lock(log_mutex);
    for (auto& r : logs) {
      if (r.message == "isolating inbox file") {
        EXPECT_EQ(r.fields[1].value, inbox_file_too_large_reason()) << r.fields[0].value;
      }
    }
  }

  // The reader's own bound, a file that grows past it included.
  const fs::path f = inbox / "x.bin";
  testing::write_file(f, std::string(100, 'x'));
  EXPECT_EQ(read_inbox_file(f, 100)->text.size(), 100u);
  EXPECT_TRUE(read_inbox_file(f, 99)->too_large);
  EXPECT_FALSE(read_inbox_file(inbox / "missing"));
  fs::create_directories(inbox / "dir.json");
  EXPECT_FALSE(read_inbox_file(inbox / "dir.json"));
}

TEST_F(Inbox, IsolationReplacesAnEarlierFileOfTheSameName) {
  testing::write_file(failed / "x.json", "old");
  testing::write_file(inbox / "x.json", "not json");
  open_store();
  drain_inbox(*app);
  EXPECT_EQ(testing::read_file(failed / "x.json"), "not json");
  EXPECT_TRUE(names_in(inbox).empty());
}

TEST_F(Inbox, SwitchedOffAdapterDuplicateAndMissingStore) {
  // Without a registered store the file waits.
  testing::write_file(inbox / "a.json", event_file("1"));
  drain_inbox(*app);
  EXPECT_TRUE(fs::exists(inbox / "a.json"));

  open_store();
  settings.with_lock([](PersistedSettings& s) { s.app.adapters.cursor = false; });
  testing::write_file(inbox / "b.json", event_file("2", "cursor"));
  testing::write_file(inbox / "c.json", event_file("1"));  // the same event as a.json
  // A canonical event without a source is unknown and always accepted.
  testing::write_file(inbox / "d.json", fmt::format(R"({{"eventId":"u","taskId":"tu","occurredAt":"{}","type":"task.started"}})",
                                                     now_rfc3339_ms()));
  drain_inbox(*app);

  EXPECT_TRUE(names_in(inbox).empty());
  EXPECT_TRUE(names_in(failed).empty());
  EXPECT_EQ(count("tasks"), 2);  // task-1 and tu; the cursor event left no trace
  EXPECT_EQ(events.events().size(), 2u);  // one broadcast for the drain's a.json and d.json
  auto m = messages();
  EXPECT_NE(std::find(m.begin(), m.end(), "adapter disabled; dropping event"), m.end());
  EXPECT_NE(std::find(m.begin(), m.end(), "duplicate event ignored"), m.end());
}

TEST_F(Inbox, StoreErrorsIsolateAndListFailuresSendNothing) {
  open_store();
  app->store->with_store([](TaskStore& s) { ASSERT_TRUE(s.db().exec("DROP TABLE events")); });
  testing::write_file(inbox / "a.json", event_file("1"));
  drain_inbox(*app);
  EXPECT_TRUE(fs::exists(failed / "a.json"));
  auto m = messages();
  EXPECT_NE(std::find(m.begin(), m.end(), "repository apply failed"), m.end());

  app->store->with_store([](TaskStore& s) { ASSERT_TRUE(s.db().exec("DROP TABLE tasks")); });
  broadcast_task_list(app->store.get(), events);
  EXPECT_TRUE(events.events().empty());
  m = messages();
  EXPECT_EQ(m.back(), "list tasks failed");
}

TEST_F(Inbox, WatcherNoticesAreFilteredByKind) {
  auto fake = std::make_shared<platform::FakeDirectoryWatchers>();
  watchers = fake;
  open_store();
  testing::write_file(inbox / "b-waiting.json", event_file("b"));
  testing::write_file(inbox / "a-waiting.json", event_file("a"));
  ASSERT_TRUE(start_inbox_watcher(new_watcher(), *watchers));
  // The inbox thread takes the waiting files first, with one broadcast for them.
  ASSERT_TRUE(wait_for([&] { return events.events().size() >= 2; }, 10s));
  auto sent = events.events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(sent[0].payload).size(), 2u);
  // The inbox, and the folder above it for the inbox's own coming and going.
  ASSERT_EQ(fake->watched().size(), 2u);
  EXPECT_EQ(fake->watched()[0], std::make_pair(inbox, false));
  EXPECT_EQ(fake->watched()[1], std::make_pair(inbox.parent_path(), false));

  using K = platform::ChangeKind;
  // A file beside the inbox (the settings, the store) is none of its business.
  const fs::path beside = inbox.parent_path() / "beside.json";
  testing::write_file(beside, event_file("beside"));
  fake->push({K::close_write, {beside}, {}});
  testing::write_file(inbox / "c.json", event_file("c"));
  fake->push({K::remove, {inbox / "c.json"}, {}});
  fake->push({K::create, {inbox / "c.json"}, {}});
  fake->push({K::access, {inbox / "c.json"}, {}});
  fake->push({K::any, {}, std::string("boom")});
  fake->push({K::rename_to, {inbox / "c.json", inbox / "c.json"}, {}});  // twice: applied once
  watcher->stop();  // closes the channel after the queued notices are handled
  EXPECT_FALSE(fs::exists(inbox / "c.json"));
  EXPECT_TRUE(fs::exists(beside));
  EXPECT_EQ(count("tasks"), 3);
  EXPECT_EQ(events.events().size(), 4u);
  auto m = messages();
  EXPECT_NE(std::find(m.begin(), m.end(), "inbox watcher error"), m.end());
}

// A watcher that cannot be made stops the start with its reason; an inbox folder that
// cannot be watched is a path error, which ends no start: it is said, and looked for.
TEST_F(Inbox, WatcherThatCannotStartStopsTheStartWithItsReason) {
  auto fake = std::make_shared<platform::FakeDirectoryWatchers>();
  watchers = fake;
  open_store();
  fake->create_error = "no inotify";
  EXPECT_EQ(start_inbox_watcher(new_watcher(), *watchers).error(), "no inotify");
  fake->create_error.reset();
  fake->watch_error = "No such file or directory";
  EXPECT_TRUE(start_inbox_watcher(new_watcher(), *watchers));
  auto m = messages();
  EXPECT_NE(std::find(m.begin(), m.end(), "inbox folder not watched"), m.end());
}

TEST_F(Inbox, BurstOfRenamedFilesBecomesTasksExactlyOnce) {
  open_store();
  ASSERT_TRUE(start_inbox_watcher(new_watcher(), *watchers));
  constexpr int kFiles = 1000;
  for (int i = 0; i < kFiles; ++i) {
    std::string name = fmt::format("{:04}", i);
    testing::write_file(inbox / (name + ".json.tmp"), event_file(name));
    fs::rename(inbox / (name + ".json.tmp"), inbox / (name + ".json"));
  }
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (count("events") < kFiles && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // Let any repeated notices run out, then check nothing was applied twice.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count("events"), kFiles);
  EXPECT_EQ(count("tasks"), kFiles);
  EXPECT_TRUE(names_in(inbox).empty());
  EXPECT_TRUE(names_in(failed).empty());
  // One broadcast per noticed file; those the start's drain took are announced in steps.
  EXPECT_GE(events.events().size(), 2u);
  EXPECT_LE(events.events().size(), 2u * kFiles);
}

// A repair or a second program holding the store past the busy timeout does not send
// live events to "inbox-failed": they wait in the inbox and the next sweep applies them.
TEST_F(Inbox, BusyStoreKeepsFilesForTheNextSweep) {
  open_store(/*busy_ms=*/100);
  testing::write_file(inbox / "a.json", event_file("a"));
  testing::write_file(inbox / "b.json", event_file("b"));
  {
    testing::WriteLockHolder holder(default_app_data_dir(folders) / "tasks.sqlite", 1s);
    drain_inbox(*app);
    EXPECT_EQ(names_in(inbox), (std::vector<std::string>{"a.json", "b.json"}));
    EXPECT_TRUE(names_in(failed).empty());
    // The first file found the store busy; the second was deferred without a try.
    EXPECT_EQ(count_messages("store busy; inbox file kept for retry"), 1u);
    EXPECT_EQ(count_messages("repository apply failed"), 0u);
  }
  sweep_inbox(*app);
  EXPECT_TRUE(names_in(inbox).empty());
  EXPECT_TRUE(names_in(failed).empty());
  EXPECT_EQ(count("tasks"), 2);
  sweep_inbox(*app);  // nothing deferred any more
  EXPECT_EQ(count("events"), 2);
}

// A full disk is a passing state like a busy store: the events wait in the inbox (not in
// "inbox-failed"), the tries back off, one line tells of the whole episode, and once
// space is back a sweep applies them all. SQLite's page bound makes the store truly full.
TEST_F(Inbox, FullDiskKeepsFilesAndTriesAgainOnceSpaceIsBack) {
  open_store();
  app->deferred = std::make_shared<DeferredInboxFiles>(1s, 2s);
  auto set_max_pages = [&](std::int64_t pages) {
    app->store->with_store([&](TaskStore& s) {
      ASSERT_TRUE(s.db().exec(fmt::format("PRAGMA max_page_count = {}", pages).c_str()));
    });
  };
  set_max_pages(app->store->with_store([](TaskStore& s) {
    auto st = s.db().prepare("PRAGMA page_count");
    (void)st->step();
    return *st->integer(0);
  }));
  // Each event needs pages of its own: a long title.
  auto big_event = [](std::string_view id) {
    auto doc = nlohmann::json::parse(event_file(id));
    doc["title"] = std::string(50000, 't');
    return doc.dump();
  };
  for (const char* name : {"a", "b", "c"}) testing::write_file(inbox / (std::string(name) + ".json"), big_event(name));

  drain_inbox(*app);
  EXPECT_EQ(names_in(inbox), (std::vector<std::string>{"a.json", "b.json", "c.json"}));
  EXPECT_TRUE(names_in(failed).empty());
  EXPECT_EQ(count("events"), 0);
  EXPECT_EQ(count_messages("disk full; inbox files kept for retry"), 1u);
  EXPECT_EQ(app->notices->texts(), (std::vector<std::string>{disk_full_notice(default_app_data_dir(folders).string())}));

  // During the pause a new file waits untried; after it, a try that finds the disk
  // still full adds no line.
  testing::write_file(inbox / "d.json", big_event("d"));
  EXPECT_EQ(process_inbox_file(*app, inbox / "d.json"), InboxFileResult::disk_full);
  sweep_inbox(*app);
  std::this_thread::sleep_for(1100ms);
  sweep_inbox(*app);
  EXPECT_EQ(names_in(inbox).size(), 4u);
  EXPECT_EQ(count_messages("disk full; inbox files kept for retry"), 1u);
  EXPECT_EQ(count_messages("repository apply failed"), 0u);

  set_max_pages(1'000'000);  // space is back
  sweep_inbox(*app);         // the doubled pause still runs
  EXPECT_EQ(names_in(inbox).size(), 4u);
  std::this_thread::sleep_for(2100ms);
  sweep_inbox(*app);
  EXPECT_TRUE(names_in(inbox).empty());
  EXPECT_TRUE(names_in(failed).empty());
  EXPECT_EQ(count("tasks"), 4);
  EXPECT_EQ(count_messages("disk space back; inbox files applied again"), 1u);
  EXPECT_EQ(count_messages("disk full; inbox files kept for retry"), 1u);
  EXPECT_TRUE(app->notices->texts().empty());
}

// A backlog drains on the inbox thread, announced in steps rather than once per file,
// and a stop ends the drain between two files, leaving the rest for the next start.
TEST_F(Inbox, BacklogDrainsOffTheStartingThreadInSteps) {
  open_store();
  const std::size_t files = kDrainBroadcastEvery * 2 + 10;
  for (std::size_t i = 0; i < files; ++i) testing::write_file(inbox / fmt::format("{:05}.json", i), event_file(fmt::format("{:05}", i)));
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(start_inbox_watcher(new_watcher(), *watchers));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);  // the start does not drain
  ASSERT_TRUE(wait_for([&] { return names_in(inbox).empty(); }, 60s));
  watcher->stop();
  EXPECT_EQ(count("events"), static_cast<std::int64_t>(files));
  // At least the two full steps and the end; far fewer than one per file.
  const auto sent = events.events().size() / 2;
  EXPECT_GE(sent, 3u);
  EXPECT_LT(sent, files / 10);

  // A stop requested while a drain runs ends it early; no file is lost.
  for (std::size_t i = 0; i < files; ++i) testing::write_file(inbox / fmt::format("z{:05}.json", i), event_file(fmt::format("z{:05}", i)));
  ASSERT_TRUE(start_inbox_watcher(new_watcher(), *watchers));
  watcher->stop();
  EXPECT_EQ(count("events") + static_cast<std::int64_t>(names_in(inbox).size()), static_cast<std::int64_t>(files * 2));
}

// A backlog goes to the store in few transactions, yet a file the store refuses, at its
// own statements or only at the commit, is set aside alone: the others of its batch are
// stored and announced.
TEST_F(Inbox, ABatchSetsAsideOnlyTheFilesTheStoreRefuses) {
  open_store();
  app->store->with_store([](TaskStore& s) {
    ASSERT_TRUE(s.db().exec(
        "CREATE TRIGGER refuse_event BEFORE INSERT ON events WHEN NEW.event_id = 'refused' "
        "BEGIN SELECT RAISE(ABORT, 'refused here'); END;"
        "PRAGMA foreign_keys = ON;"
        "CREATE TABLE late_parent (id TEXT PRIMARY KEY);"
        "CREATE TABLE late_child (id TEXT REFERENCES late_parent(id) DEFERRABLE INITIALLY DEFERRED);"
        "CREATE TRIGGER refuse_at_commit AFTER INSERT ON events WHEN NEW.event_id = 'late' "
        "BEGIN INSERT INTO late_child VALUES ('none'); END;"));
  });
  for (int i = 0; i < 20; ++i) testing::write_file(inbox / fmt::format("{:02}-ok.json", i), event_file(fmt::format("ok-{}", i)));
  testing::write_file(inbox / "05-refused.json", event_file("refused"));
  testing::write_file(inbox / "15-late.json", event_file("late"));
  drain_inbox(*app);
  EXPECT_TRUE(names_in(inbox).empty());
  EXPECT_EQ(names_in(failed), (std::vector<std::string>{"05-refused.json", "15-late.json"}));
  EXPECT_EQ(count("events"), 20);
  EXPECT_EQ(count("tasks"), 20);
  EXPECT_EQ(count_messages("repository apply failed"), 2u);
  ASSERT_EQ(events.events().size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(events.events()[0].payload).size(), 20u);
}

// The app killed at any moment of a drain, within a transaction or its commit's writes
// included: every event is stored once the next start has drained the rest. The latest
// moment to kill at is shortened while the drain beats it (a fast build drains the
// backlog within milliseconds); a backlog drained in full is written again, as events
// the store already has, which must still be stored once.
TEST_F(Inbox, DrainsKilledAtAnyMomentStoreEveryEventOnce) {
  constexpr int kFiles = 3000;
  constexpr int kKills = 6;
  auto write_backlog = [&] {
    for (int i = 0; i < kFiles; ++i) testing::write_file(inbox / fmt::format("{:05}.json", i), event_file(fmt::format("{:05}", i)));
  };
  write_backlog();
  std::mt19937 random(45);
  int killed = 0;
  std::chrono::microseconds latest = 150ms;
  for (int round = 0; round < 40 && killed < kKills; ++round) {
    if (names_in(inbox).empty()) write_backlog();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto store = open_task_store(default_app_data_dir(folders) / "tasks.sqlite");
      if (!store) ::_exit(2);
      RecordingEventSink sink;
      InboxContext own{folders, default_app_data_dir(folders), settings, std::make_shared<CollectorState>(std::move(*store)), sink};
      drain_inbox(own);
      ::_exit(0);
    }
    const auto until = static_cast<int>(latest.count());
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution(until / 8, until)(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "the drain's child failed";
    if (WIFSIGNALED(status)) ++killed;
    else latest = std::max<std::chrono::microseconds>(latest / 2, 200us);
  }
  EXPECT_EQ(killed, kKills);
  open_store();
  drain_inbox(*app);
  EXPECT_TRUE(names_in(inbox).empty());
  EXPECT_TRUE(names_in(failed).empty());
  EXPECT_EQ(count("events"), kFiles);
  EXPECT_EQ(count("tasks"), kFiles);
}

// A burst of live events: the task list goes out at most once a frame, far from once per
// event, and the last list, sent at the latest as the thread ends, shows every event.
TEST_F(Inbox, ALiveBurstIsAnnouncedAtMostOnceAFrame) {
  struct TimedSink final : EventSink {
    void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
      if (name != "tasks-updated") return;
      std::lock_guard lock(mutex);
      sent.emplace_back(std::chrono::steady_clock::now(), payload);
    }
    std::mutex mutex;
    std::vector<std::pair<std::chrono::steady_clock::time_point, nlohmann::ordered_json>> sent;
  } timed;
  auto fake = std::make_shared<platform::FakeDirectoryWatchers>();
  watchers = fake;
  app = std::make_unique<InboxContext>(InboxContext{folders, default_app_data_dir(folders), settings, nullptr, timed});
  open_store();
  ASSERT_TRUE(start_inbox_watcher(new_watcher(), *watchers));
  // Once a first event is shown the start's drain is over: what follows is the live path.
  testing::write_file(inbox / "probe.json", event_file("probe"));
  fake->push({platform::ChangeKind::rename_to, {inbox / "probe.json"}, {}});
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(timed.mutex);
    return !timed.sent.empty();
  }, 10s));
  {
    std::lock_guard lock(timed.mutex);
    timed.sent.clear();
  }
  constexpr int kAgents = 10, kEvents = 300;
  const auto base = std::chrono::system_clock::now();
  for (int i = 0; i < kEvents; ++i) {
    const fs::path file = inbox / fmt::format("{:03}.json", i);
    testing::write_file(file, fmt::format(R"({{"eventId":"e-{0}","taskId":"agent-{1}","occurredAt":"{2}",)"
                                          R"("type":"task.progress","source":"codex","summary":"step {0}"}})",
                                          i, i % kAgents, format_rfc3339_ms(base + std::chrono::milliseconds(i))));
    fake->push({platform::ChangeKind::rename_to, {file}, {}});
    if (i % 30 == 29) std::this_thread::sleep_for(5ms);
  }
  watcher->stop();
  EXPECT_EQ(count("events"), kEvents + 1);
  EXPECT_TRUE(names_in(inbox).empty());
  std::lock_guard lock(timed.mutex);
  ASSERT_FALSE(timed.sent.empty());
  EXPECT_LT(timed.sent.size(), static_cast<std::size_t>(kEvents / 5));
  for (std::size_t i = 1; i < timed.sent.size(); ++i) {
    EXPECT_GE(timed.sent[i].first - timed.sent[i - 1].first, kTaskListFrame - 1ms) << i;
  }
  std::set<std::string> last;
  for (const auto& t : timed.sent.back().second) {
    if (t["id"].get<std::string>().starts_with("agent-")) last.insert(t["summary"].get<std::string>());
  }
  std::set<std::string> expected;
  for (int i = kEvents - kAgents; i < kEvents; ++i) expected.insert(fmt::format("step {}", i));
  EXPECT_EQ(last, expected);
}

// The live path prunes the history at most once a minute; a drain after every batch.
TEST_F(Inbox, LiveEventsPruneAtMostOnceAMinute) {
  open_store();
  auto add_old_task = [&](const std::string& id) {
    TaskEvent e;
    e.event_id = "old-" + id;
    e.task_id = id;
    e.occurred_at = format_rfc3339_ms(std::chrono::system_clock::now() - std::chrono::days(30));
    e.kind = TaskEventKind::completed;
    e.source = TaskSource::codex;
    app->store->with_store([&](TaskStore& s) { ASSERT_TRUE(apply_task_event(s, e)); });
  };
  auto has_task = [&](const std::string& id) {
    return app->store->with_store([&](TaskStore& s) { return get_task(s, id)->has_value(); });
  };
  add_old_task("old-1");
  testing::write_file(inbox / "a.json", event_file("a"));
  process_inbox_file(*app, inbox / "a.json");
  EXPECT_FALSE(has_task("old-1"));  // the first prune is due at once
  add_old_task("old-2");
  testing::write_file(inbox / "b.json", event_file("b"));
  process_inbox_file(*app, inbox / "b.json");
  EXPECT_TRUE(has_task("old-2"));
  testing::write_file(inbox / "c.json", event_file("c"));
  drain_inbox(*app);
  EXPECT_FALSE(has_task("old-2"));
  EXPECT_EQ(count("tasks"), 3);

  HistoryPruneSchedule schedule(60s);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(schedule.take_due(t0));
  EXPECT_FALSE(schedule.take_due(t0 + 59s));
  EXPECT_TRUE(schedule.take_due(t0 + 60s));
  schedule.ran(t0 + 90s);
  EXPECT_FALSE(schedule.take_due(t0 + 120s));
  EXPECT_TRUE(schedule.take_due(t0 + 150s));
}

TEST_F(Inbox, DrainTakesUpTempFilesThatWritersLeftBehind) {
  open_store();
  write_aged(inbox / "1-old.json.tmp", event_file("old"));
  write_aged(inbox / "2-cut.json.tmp", event_file("cut").substr(0, 30));
  write_aged(inbox / "3-empty.json.tmp", "");
  write_aged(inbox / "4-other.tmp", "not an event file's temporary name");
  testing::write_file(inbox / "5-young.json.tmp", event_file("young"));  // its writer may still rename it
  drain_inbox(*app);
  EXPECT_EQ(count("tasks"), 1);
  EXPECT_EQ(names_in(inbox), (std::vector<std::string>{"4-other.tmp", "5-young.json.tmp"}));
  EXPECT_EQ(names_in(failed), (std::vector<std::string>{"2-cut.json.tmp", "3-empty.json.tmp"}));
  EXPECT_EQ(count_messages("adopted inbox file left by a stopped writer"), 1u);
}

// A writer holds its lock from creation to rename; while it does, however old its file,
// it is not taken from it. A writer that died (its lock gone with it) is adopted. A
// FIFO at a temporary name holds nothing up.
TEST_F(Inbox, TempFilesAreAdoptedOnlyOnceTheirWriterIsGone) {
  open_store();
  const auto lock_for_writing = [](int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
  };
  const fs::path live = inbox / "1-live.json.tmp";
  const std::string live_text = event_file("live");
  UniqueFd writer(::open(live.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(writer.valid());
  ASSERT_TRUE(lock_for_writing(writer.get()));
  ASSERT_EQ(::write(writer.get(), live_text.data(), live_text.size()), static_cast<ssize_t>(live_text.size()));
  fs::last_write_time(live, fs::file_time_type::clock::now() - kStaleInboxTempAge - 5s);

  // Killed between its write and its rename.
  const fs::path dead = inbox / "2-dead.json.tmp";
  const std::string dead_text = event_file("dead");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(dead.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || !lock_for_writing(fd) || ::write(fd, dead_text.data(), dead_text.size()) < 0) ::_exit(1);
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  fs::last_write_time(dead, fs::file_time_type::clock::now() - kStaleInboxTempAge - 5s);
  ASSERT_EQ(::mkfifo((inbox / "3-fifo.json.tmp").c_str(), 0600), 0);
  fs::last_write_time(inbox / "3-fifo.json.tmp", fs::file_time_type::clock::now() - kStaleInboxTempAge - 5s);

  drain_inbox(*app);
  EXPECT_EQ(names_in(inbox), std::vector<std::string>{"1-live.json.tmp"});
  EXPECT_EQ(names_in(failed), std::vector<std::string>{"3-fifo.json.tmp"});
  EXPECT_EQ(count("tasks"), 1);

  // The live writer finishes as the bridge does: its rename still finds its file.
  ASSERT_EQ(::rename(live.c_str(), (inbox / "1-live.json").c_str()), 0);
  writer.reset();
  drain_inbox(*app);
  EXPECT_EQ(count("tasks"), 2);
  EXPECT_TRUE(names_in(inbox).empty());
}

// The inbox thread needs no notice for either: its sweep retries the busy file once the
// lock is gone and takes up a temporary file whose writer was killed.
TEST_F(Inbox, InboxThreadRetriesBusyFilesAndAdoptsLeftTempFiles) {
  open_store(/*busy_ms=*/100);
  ASSERT_TRUE(start_inbox_watcher(new_watcher(), *watchers));
  {
    testing::WriteLockHolder holder(default_app_data_dir(folders) / "tasks.sqlite", 1s);
    testing::write_file(inbox / "c.json.tmp", event_file("c"));
    fs::rename(inbox / "c.json.tmp", inbox / "c.json");
    EXPECT_TRUE(wait_for([&] { return count_messages("store busy; inbox file kept for retry") > 0; }, 5s));
  }
  write_aged(inbox / "d.json.tmp", event_file("d"));
  write_aged(inbox / "e.json.tmp", "{\"eventId\":");
  EXPECT_TRUE(wait_for([&] { return count("tasks") == 2 && names_in(inbox).empty(); }, 10s))
      << fmt::format("{}", fmt::join(names_in(inbox), ", "));
  EXPECT_EQ(names_in(failed), std::vector<std::string>{"e.json.tmp"});
}

// The thread sleeps while nothing waits; a temporary file that a killed writer leaves
// behind wakes it and is still taken up once it is old enough, though it was too young
// at the first sweep after its notice.
TEST_F(Inbox, ATempFileLeftWhileTheThreadSleepsIsTakenUpOnceItIsStale) {
  open_store();
  ASSERT_TRUE(start_inbox_watcher(new_watcher(), *watchers));
  std::this_thread::sleep_for(kInboxSweepInterval + 500ms);  // the start's sweep has run: asleep
  testing::write_file(inbox / "f.json.tmp", event_file("f"));
  EXPECT_TRUE(wait_for([&] { return count("tasks") == 1 && names_in(inbox).empty(); },
                       kStaleInboxTempAge + 3 * kInboxSweepInterval))
      << fmt::format("{}", fmt::join(names_in(inbox), ", "));
}

}  // namespace
}  // namespace quillmoth
