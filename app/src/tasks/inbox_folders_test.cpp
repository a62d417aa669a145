// The inbox reads wherever the real bridge writes: the configured cache directory's inbox
// and, when that cannot be written, the application folder's; a configured folder that
// goes away while the application runs is noticed, told and read again once the bridge
// makes it anew.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/util/log.h"
#include "base/util/private_folder.h"
#include "recording_event_sink.h"
#include "second_account.h"
#include "seams/app_folder.h"
#include "tasks/inbox_drain.h"
#include "tasks/inbox_folders.h"
#include "tasks/store_relink.h"
#include "test_env.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string folder_test_quote(const std::string& s) { return "'" + s + "'"; }

class InboxFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge = testing::built_program("QUILLMOTH_BRIDGE_BIN");
    ASSERT_FALSE(bridge.empty());
    app_dir = default_app_data_dir(folders);
    cache = testing::test_root() / "cache";
    ASSERT_TRUE(make_private_folder(app_dir, false));
    ASSERT_TRUE(make_private_folder(cache, false));
    PersistedSettings chosen = default_persisted_settings();
    chosen.app.cache_directory = cache.string();
    ASSERT_TRUE(save_settings_checked(folders, chosen));
    previous_sink = log::set_sink([this](const log::Record& r) {
      std::lock_guard lock(log_mutex);
      logs.push_back(r.message);
    });
    auto store = open_task_store(cache / "tasks.sqlite");
    ASSERT_TRUE(store) << store.error();
    context = std::make_unique<InboxContext>(
        InboxContext{folders, cache, settings, std::make_shared<CollectorState>(std::move(*store)), events});
    // No timed looks at the folders while they stay put: their coming and going must come
    // through notices.
    context->folder_recheck = std::chrono::hours(1);
  }
  void TearDown() override {
    watcher.reset();
    log::set_sink(previous_sink);
  }

  // One hook call through the real bridge; gives what it wrote on standard error.
  std::string emit(int n) {
    const fs::path err = testing::test_root() / "bridge-err.txt";
    const std::string payload =
        fmt::format(R"({{"hook_event_name":"Stop","session_id":"s-{0}","cwd":"/work/app","prompt":"Run {0}"}})", n);
    const std::string cmd = "printf '%s' " + folder_test_quote(payload) + " | " + folder_test_quote(bridge.string()) +
                            " emit --source codex --event task.completed >/dev/null 2>" + folder_test_quote(err.string());
    EXPECT_EQ(std::system(cmd.c_str()), 0) << testing::read_file(err);
    return testing::read_file(err);
  }
  std::int64_t stored_events() {
    return context->store->with_store([](TaskStore& s) {
      auto st = s.db().prepare("SELECT COUNT(*) FROM events");
      (void)st->step();
      return *st->integer(0);
    });
  }
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  void start() {
    watcher = std::make_unique<InboxWatcher>(*context);
    ASSERT_TRUE(start_inbox_watcher(*watcher, *watchers));
  }
  std::size_t logged(std::string_view message) {
    std::lock_guard lock(log_mutex);
    return static_cast<std::size_t>(std::count(logs.begin(), logs.end(), message));
  }

  std::shared_ptr<const platform::KnownFolders> system_folders = platform::make_system_known_folders();
  const platform::KnownFolders& folders = *system_folders;
  std::shared_ptr<platform::DirectoryWatcherFactory> watchers = platform::make_system_directory_watchers();
  fs::path bridge, app_dir, cache;
  RecordingEventSink events;
  SettingsState settings{folders};
  std::unique_ptr<InboxContext> context;
  std::unique_ptr<InboxWatcher> watcher;
  log::Sink previous_sink;
  std::mutex log_mutex;
  std::vector<std::string> logs;
};

TEST_F(InboxFolders, ReadsTheApplicationFolderInboxAtStartAndWhileTheCacheDirectoryCannotBeWritten) {
  EXPECT_EQ(inbox_folders(*context), (std::vector<fs::path>{cache / "inbox", app_dir / "inbox"}));
  // Left by an earlier run whose bridge fell back: taken at the start.
  ASSERT_TRUE(make_private_folder(app_dir / "inbox", false));
  fs::rename(cache, testing::test_root() / "cache-away");  // the bridge cannot make its folders
  testing::write_file(cache, "in the way");
  EXPECT_NE(emit(0).find("using the application folder"), std::string::npos);
  fs::remove(cache);
  fs::rename(testing::test_root() / "cache-away", cache);
  ASSERT_EQ(std::distance(fs::directory_iterator(app_dir / "inbox"), fs::directory_iterator()), 1);

  start();
  ASSERT_TRUE(wait_for([&] { return stored_events() == 1; }));
  EXPECT_TRUE(context->notices->texts().empty());

  // While the application runs a file takes the folder's place: every event the bridge
  // says it wrote is stored, and the user is told.
  fs::rename(cache, testing::test_root() / "cache-away");
  testing::write_file(cache, "in the way");
  for (int i = 1; i <= 5; ++i) EXPECT_NE(emit(i).find("using the application folder"), std::string::npos);
  ASSERT_TRUE(wait_for([&] { return stored_events() == 6; })) << stored_events();
  ASSERT_TRUE(wait_for([&] { return !context->notices->texts().empty(); }, 5s));
  const auto told = context->notices->texts();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], inbox_folder_gone_notice((cache / "inbox").string(), "已不存在"));
  EXPECT_EQ(logged("inbox folder gone"), 1u);
  // An event is stored before its file is taken away.
  EXPECT_TRUE(wait_for([&] { return fs::is_empty(app_dir / "inbox"); }, 5s));
  watcher->stop();
  EXPECT_EQ(stored_events(), 6);
}

// A configured folder deleted or moved away (a drive removed) is made again by the
// bridge at its next call: the inbox watches it anew and drains what was written before.
TEST_F(InboxFolders, AFolderThatVanishesIsToldAndReadAgainOnceTheBridgeMakesItAnew) {
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved away" : "deleted");
    const std::int64_t before = stored_events();
    start();
    emit(100 + (moved ? 10 : 0));
    ASSERT_TRUE(wait_for([&] { return stored_events() == before + 1; }));

    if (moved) fs::rename(cache, testing::test_root() / "cache-moved");
    else fs::remove_all(cache);
    for (int i = 1; i <= 5; ++i) {
      const std::string said = emit(100 + (moved ? 10 : 0) + i);
      EXPECT_EQ(said.find("using the application folder"), std::string::npos) << said;
    }
    ASSERT_TRUE(fs::is_directory(cache / "inbox"));  // made again by the bridge
    ASSERT_TRUE(wait_for([&] { return stored_events() == before + 6; })) << stored_events() - before;
    EXPECT_TRUE(wait_for([&] { return fs::is_empty(cache / "inbox"); }));
    // Back: the notice that it went no longer stands. (The store's own notice may come
    // and stay: the deletion took its file, which a slow run gives time to be opened again.)
    EXPECT_TRUE(wait_for([&] {
      const auto texts = context->notices->texts();
      return std::none_of(texts.begin(), texts.end(), [](const std::string& t) { return t.starts_with("收件箱文件夹 "); });
    }, 5s));

    // Watched again: a later call is taken through the new watch (nothing else would
    // look at a folder that is watched).
    emit(100 + (moved ? 10 : 0) + 6);
    ASSERT_TRUE(wait_for([&] { return stored_events() == before + 7; }));
    watcher->stop();
  }
  EXPECT_EQ(logged("inbox folder gone"), 2u);
}

// The configured cache folder deleted while hook events arrive: the bridge makes it again
// and reports every event written; every one ends up in the store file at the folder's
// path (not in the deleted file the application had open), so a restart finds them all,
// and the settings window is told.
TEST_F(InboxFolders, EventsAfterTheCacheFolderIsDeletedReachTheStoreAtItsPath) {
  context->store_relinker = std::make_shared<StoreRelinker>(std::chrono::milliseconds(300));
  start();
  for (int i = 0; i < 10; ++i) emit(400 + i);
  ASSERT_TRUE(wait_for([&] { return stored_events() == 10; }));
  fs::remove_all(cache);
  for (int i = 10; i < 40; ++i) emit(400 + i);
  const auto in_file = [&] {
    auto store = open_task_store(cache / "tasks.sqlite");
    if (!store) return std::int64_t{-1};
    auto st = store->db().prepare("SELECT COUNT(*) FROM events");
    (void)st->step();
    return *st->integer(0);
  };
  ASSERT_TRUE(wait_for([&] { return in_file() == 40; })) << in_file();
  ASSERT_TRUE(wait_for([&] {
    const auto texts = context->notices->texts();
    return std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return t.starts_with("任务数据库 "); });
  }, 5s));
  EXPECT_EQ(logged("task store file gone; opened again at its path"), 1u);
  emit(440);
  EXPECT_TRUE(wait_for([&] { return in_file() == 41; })) << in_file();
  watcher->stop();
}

// The same, but another account makes a folder of its own at the name at once, with an
// empty store file that everyone may write: the bridge refuses that folder and writes into
// the application folder's inbox, the store goes to the application folder with every
// event, nothing lands in their folder, and the user is told.
TEST_F(InboxFolders, EventsAfterAnotherAccountRemadeTheCacheFolderReachTheApplicationFolder) {
  QM_NEEDS_LOCAL_ACCOUNTS();
  testing::LocalAccounts accounts;
  auto other = accounts.add("m");
  ASSERT_TRUE(other);
  settings.with_lock([&](PersistedSettings& s) { s.app.cache_directory = cache.string(); });
  context->store_relinker = std::make_shared<StoreRelinker>(std::chrono::milliseconds(300));
  start();
  for (int i = 0; i < 10; ++i) emit(500 + i);
  ASSERT_TRUE(wait_for([&] { return stored_events() == 10; }));
  fs::remove_all(cache);
  fs::create_directory(cache);
  testing::write_file(cache / "tasks.sqlite", "");
  for (const auto& [p, mode] : {std::pair{cache, 0777}, std::pair{cache / "tasks.sqlite", 0666}}) {
    ASSERT_EQ(::chown(p.c_str(), other->uid, other->gid), 0);
    ::chmod(p.c_str(), mode);
  }
  for (int i = 10; i < 40; ++i) emit(500 + i);
  const fs::path moved = app_dir / "tasks.sqlite";
  const auto in_app_folder = [&] {
    if (!fs::exists(moved)) return std::int64_t{-1};
    auto store = open_task_store(moved);
    if (!store) return std::int64_t{-1};
    auto st = store->db().prepare("SELECT COUNT(*) FROM events");
    (void)st->step();
    return *st->integer(0);
  };
  ASSERT_TRUE(wait_for([&] { return in_app_folder() == 40; })) << in_app_folder();
  EXPECT_EQ(fs::file_size(cache / "tasks.sqlite"), 0u);
  EXPECT_EQ(std::distance(fs::directory_iterator(cache), fs::directory_iterator()), 1);
  ASSERT_TRUE(wait_for([&] {
    const auto texts = context->notices->texts();
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
      return t.starts_with("任务数据库 ") && t.find(moved.string()) != std::string::npos;
    });
  }, 5s));
  const auto refusal = settings.cache_dir_refusal();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->folder, cache.string());
  EXPECT_EQ(logged("task store file gone and its folder refused; opened in the application folder"), 1u);
  emit(540);
  EXPECT_TRUE(wait_for([&] { return in_app_folder() == 41; })) << in_app_folder();
  watcher->stop();
}

// The cache folder replaced by a file between the store's opening and the inbox's start
// (a path error that used to end the application as it started): the start goes on, the
// user is told, and once the folder is back its events are read and the notice clears.
TEST_F(InboxFolders, ACacheFolderReplacedByAFileAsTheInboxStartsEndsNothing) {
  fs::rename(cache, testing::test_root() / "cache-away");
  testing::write_file(cache, "in the way");
  start();
  ASSERT_TRUE(wait_for([&] { return !context->notices->texts().empty(); }, 5s));
  EXPECT_EQ(context->notices->texts()[0].find("收件箱文件夹 " + (cache / "inbox").string() + " 在运行中"), 0u);
  EXPECT_EQ(logged("inbox folder not watched"), 1u);
  // Meanwhile the bridge writes to the application folder's inbox, which is read.
  EXPECT_NE(emit(300).find("using the application folder"), std::string::npos);
  ASSERT_TRUE(wait_for([&] { return stored_events() == 1; }));
  fs::remove(cache);
  fs::rename(testing::test_root() / "cache-away", cache);
  emit(301);
  ASSERT_TRUE(wait_for([&] { return stored_events() == 2; })) << stored_events();
  EXPECT_TRUE(wait_for([&] { return context->notices->texts().empty(); }, 5s));
  watcher->stop();
}

// An inbox folder deleted or moved away while the folder above it stays is made again by
// the bridge at its next call: the watch above tells of both, without any timed look.
TEST_F(InboxFolders, AnInboxMadeAgainIsWatchedAgainOnNoticesAlone) {
  context->folder_check = std::chrono::hours(1);
  const fs::path inbox = cache / "inbox";
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved away" : "deleted");
    const std::int64_t before = stored_events();
    start();
    emit(200 + (moved ? 10 : 0));
    ASSERT_TRUE(wait_for([&] { return stored_events() == before + 1; }));
    if (moved) fs::rename(inbox, cache / "inbox-away");
    else fs::remove_all(inbox);
    ASSERT_TRUE(wait_for([&] { return !context->notices->texts().empty(); }));
    for (int i = 1; i <= 3; ++i) emit(200 + (moved ? 10 : 0) + i);
    ASSERT_TRUE(fs::is_directory(inbox));
    ASSERT_TRUE(wait_for([&] { return stored_events() == before + 4; })) << stored_events() - before;
    watcher->stop();
    context->notices->set(inbox_folder_notice_key(inbox.string()), std::nullopt);
  }
  fs::remove_all(cache / "inbox-away");
}

// Another user who replaces the inbox folder with one of their own (open to all), or who
// gets a file of their own into an inbox, forges no task: the folder is refused and told,
// the file set aside unread; the bridge's events still arrive.
TEST_F(InboxFolders, AnotherUsersInboxFolderOrEventFileIsNotRead) {
  QM_NEEDS_LOCAL_ACCOUNTS();
  testing::LocalAccounts accounts;
  auto other = accounts.add("i");
  ASSERT_TRUE(other);
  auto forged = [&](const fs::path& path, int n) {
    const fs::path staged = testing::test_root() / "staged.json";
    testing::write_file(staged, fmt::format(R"({{"schemaVersion":1,"eventId":"forged-{0}","source":"codex",)"
                                            R"("type":"task.completed","session_id":"forged-{0}","title":"FORGED-{0}",)"
                                            R"("occurredAt":"2026-01-01T00:00:00.000Z"}})", n));
    ASSERT_EQ(::chown(staged.c_str(), other->uid, other->gid), 0);
    fs::rename(staged, path);  // arrives whole, as the bridge's files do
  };
  start();
  emit(300);
  ASSERT_TRUE(wait_for([&] { return stored_events() == 1; }));

  const fs::path inbox = cache / "inbox";
  fs::rename(inbox, cache / "inbox-away");
  fs::create_directory(inbox);
  ASSERT_EQ(::chown(inbox.c_str(), other->uid, other->gid), 0);
  ::chmod(inbox.c_str(), 0777);
  for (int i = 1; i <= 3; ++i) forged(inbox / fmt::format("170000000000{}-f-1-1.json", i), i);
  const std::string refused = inbox_folder_refused_notice(inbox.string(), inbox.string());
  ASSERT_TRUE(wait_for([&] {
    const auto told = context->notices->texts();
    return std::find(told.begin(), told.end(), refused) != told.end();
  }));
  EXPECT_EQ(logged("inbox folder refused"), 1u);
  // The bridge refuses the folder too and writes into the application folder's inbox.
  EXPECT_NE(emit(301).find("using the application folder"), std::string::npos);
  ASSERT_TRUE(wait_for([&] { return stored_events() == 2; }));

  // A file of another user's in an inbox of the user's own.
  forged(app_dir / "inbox" / "1700000000009-f-1-1.json", 9);
  ASSERT_TRUE(wait_for([&] { return fs::exists(app_dir / "inbox-failed" / "1700000000009-f-1-1.json"); }));
  emit(302);
  ASSERT_TRUE(wait_for([&] { return stored_events() == 3; }));
  // The watched inbox itself opened to others: refused until it is closed again.
  const fs::path own = app_dir / "inbox";
  const std::string opened = inbox_folder_refused_notice(own.string(), own.string());
  auto told = [&](const std::string& notice) {
    const auto texts = context->notices->texts();
    return std::find(texts.begin(), texts.end(), notice) != texts.end();
  };
  ::chmod(own.c_str(), 0777);
  ASSERT_TRUE(wait_for([&] { return told(opened); }));
  ::chmod(own.c_str(), 0700);
  ASSERT_TRUE(wait_for([&] { return !told(opened); }));
  watcher->stop();
  EXPECT_EQ(stored_events(), 3);
  EXPECT_EQ(std::distance(fs::directory_iterator(inbox), fs::directory_iterator()), 3);  // left unread
}

// The watches above the inboxes see every entry beside them, the store's own files and
// the settings among them: only an inbox folder (or a folder above one) coming or going
// and the files inside an inbox may reach the inbox thread, or it would take the
// settings file for an event.
TEST(InboxFolderNotices, OnlyTheInboxesAndTheFoldersAboveThemConcernTheInbox) {
  using K = platform::ChangeKind;
  const std::vector<fs::path> inboxes{"/c/inbox", "/a/inbox"};
  struct Case {
    K kind;
    const char* path;
    bool concerns, moves;
  };
  const Case cases[] = {
      {K::close_write, "/c/inbox/e.json", true, false},
      {K::rename_to, "/a/inbox/e.json", true, false},
      {K::close_write, "/c/settings.json", false, false},
      {K::modify, "/c/tasks.sqlite-wal", false, false},
      {K::create, "/c/inbox-failed", false, false},
      {K::create, "/c/inbox", true, true},
      {K::rename_from, "/a/inbox", true, true},
      {K::remove, "/c", true, true},
      {K::rename_to, "/c", true, true},
      {K::modify, "/c", false, false},
      {K::create, "/elsewhere", false, false},
  };
  for (const Case& c : cases) {
    const platform::ChangeNotice n{c.kind, {c.path}, std::nullopt};
    EXPECT_EQ(concerns_inbox_folders(n, inboxes), c.concerns) << c.path;
    EXPECT_EQ(moves_an_inbox_folder(n, inboxes), c.moves) << c.path;
  }
  const platform::ChangeNotice lost{K::any, {}, "gone", platform::WatchFault::lost, "/c"};
  EXPECT_TRUE(concerns_inbox_folders(lost, inboxes));
  EXPECT_FALSE(moves_an_inbox_folder(lost, inboxes));
}

}  // namespace
}  // namespace quillmoth
