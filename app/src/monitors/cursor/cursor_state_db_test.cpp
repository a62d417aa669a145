// Cursor's state database read as Cursor leaves it: the title and state rules, the
// two-table title lookup, every failure as an empty result, a write-ahead-log database
// read while Cursor holds it open, and the inbox taking titles from it.
#include "monitors/cursor/cursor_state_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "seams/app_folder.h"
#include "ipc/event_sink.h"
#include "recording_event_sink.h"
#include "cursor_test_fixture.h"
#include "fake/known_folders_fake.h"
#include "platform/known_folders.h"
#include "tasks/collector_state.h"
#include "tasks/inbox_drain.h"
#include "tasks/task_reads.h"
#include "test_env.h"

namespace quillmoth::monitors {
namespace {
namespace fs = std::filesystem;
using testing::CursorDbFixture;

// The folder name holds a space, #, ? and %, characters with a meaning in an SQLite URI file name.
// A path that lost or reinterpreted one of them would miss the file, so the tests that read data
// here also cover that.
fs::path db_path() { return quillmoth::testing::test_root() / "odd #?% name" / "Cursor" / "User" / "globalStorage" / "state.vscdb"; }

TEST(CursorStateDb, PathIsBelowTheApplicationDataFolder) {
  platform::FakeKnownFolders folders;
  // A fresh fake names no application data folder, and the answer is then empty, not a relative
  // path.
  EXPECT_FALSE(cursor_state_db_path(folders));
  folders.roaming = "/home/u/.config";
  EXPECT_EQ(cursor_state_db_path(folders), fs::path("/home/u/.config/Cursor/User/globalStorage/state.vscdb"));
}

// Names go through trimming, a cut at the first line end, removal of control characters and a
// limit of 80 characters. A placeholder counts only when it is the whole name, in upper or lower
// case: "UNTITLED" gives no title, while "new chat about X" is kept.
TEST(CursorStateDb, TitleRule) {
  std::string cjk, hundred;
  // This character takes three bytes in UTF-8, so cjk is 80 characters in 240 bytes and must
  // survive whole, while the 100 ASCII characters of hundred are cut to 80. Together they show
  // that the limit counts characters, not bytes.
  for (int i = 0; i < 80; ++i) cjk += "名";
  for (int i = 0; i < 100; ++i) hundred += static_cast<char>('a' + i % 26);
  struct Case {
    std::string json;
    // Empty braces in the table stand for no title.
    std::optional<std::string> title;
  } cases[] = {
      {R"({"name":"  Fix the build\r\nsecond line"})", "Fix the build"},
      {R"({"name":"a\rb"})", "a\rb"},  // a lone carriage return ends no line
      {R"({"name":" New Chat "})", {}},
      {R"({"name":"UNTITLED"})", {}},
      {R"({"name":"未命名任务"})", {}},
      {R"({"name":"未命名"})", {}},
      {R"({"name":"new chat about X"})", "new chat about X"},
      {R"({"name":" \u0001\t\u0085 "})", {}},
      {R"({"name":"a\u0007b"})", "ab"},
      {R"({"name":7})", {}},
      {R"({"title":"x"})", {}},
      {"not json", {}},
      {R"({"name":")" + hundred + "\"}", hundred.substr(0, 80)},
      {R"({"name":")" + cjk + "\"}", cjk},
  };
  // The JSON is printed with a failure because all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(composer_title_from_json(c.json), c.title) << c.json;
}

// Status and update time are both required, and one bad value voids the whole state. The
// generation id is optional: blank or not a string, it is dropped and the rest stays. The time
// must be written as an integer, so 1700000000000.0 and 1.7e12 are refused although their value is
// whole, and 9223372036854775808 is refused for being one above the signed 64-bit maximum.
TEST(CursorStateDb, StateRule) {
  struct Case {
    const char* json;
    std::optional<CursorComposerState> state;
  } cases[] = {
      {R"({"status":"Completed ","lastUpdatedAt":1700000000000,"latestChatGenerationUUID":" g1 "})",
       CursorComposerState{"completed", 1700000000000, "g1"}},
      {R"({"status":"aborted","lastUpdatedAt":-5})", CursorComposerState{"aborted", -5, std::nullopt}},
      {R"({"status":"completed","lastUpdatedAt":1,"latestChatGenerationUUID":"   "})",
       CursorComposerState{"completed", 1, std::nullopt}},
      {R"({"status":"completed","lastUpdatedAt":1,"latestChatGenerationUUID":7})",
       CursorComposerState{"completed", 1, std::nullopt}},
      {R"({"status":"","lastUpdatedAt":1})", {}},
      {R"({"lastUpdatedAt":1})", {}},
      {R"({"status":"completed","lastUpdatedAt":1700000000000.0})", {}},
      {R"({"status":"completed","lastUpdatedAt":1.7e12})", {}},
      {R"({"status":"completed","lastUpdatedAt":"1700000000000"})", {}},
      {R"({"status":"completed","lastUpdatedAt":null})", {}},
      {R"({"status":"completed","lastUpdatedAt":9223372036854775808})", {}},
      {R"({"status":"completed","lastUpdatedAt":9223372036854775807})",
       CursorComposerState{"completed", INT64_MAX, std::nullopt}},
      {R"(["status"])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(composer_state_from_json(c.json), c.state) << c.json;
}

// The conversation's own row is asked first and the header is used when that row is absent, is not
// text or holds a placeholder name. Thus c1 takes its header's name over "Untitled", c2 keeps its
// own, and c5 ends with nothing because both names are placeholders.
TEST(CursorStateDb, TitleLookupFallsBackToTheHeaders) {
  EXPECT_FALSE(read_cursor_composer_title(db_path(), "c1"));  // no file
  CursorDbFixture db(db_path());
  db.put_composer("c1", {{"name", "Untitled"}});
  db.put_header("c1", R"({"name":"From header"})");
  db.put_composer("c2", {{"name", "From disk"}});
  db.put_header("c2", R"({"name":"Header loses"})");
  db.put_header("c3", R"({"name":"Only header"})");
  db.put_blob("composerData:c4", "7B7D");  // not text: the header decides
  db.put_header("c4", R"({"name":"Header of a blob"})");
  db.put_composer("c5", {{"name", "new chat"}});
  db.put_header("c5", R"({"name":"new conversation"})");
  EXPECT_EQ(read_cursor_composer_title(db_path(), "c1"), "From header");
  EXPECT_EQ(read_cursor_composer_title(db_path(), "c2"), "From disk");
  EXPECT_EQ(read_cursor_composer_title(db_path(), "c3"), "Only header");
  EXPECT_EQ(read_cursor_composer_title(db_path(), "c4"), "Header of a blob");
  EXPECT_FALSE(read_cursor_composer_title(db_path(), "c5"));
  EXPECT_FALSE(read_cursor_composer_title(db_path(), "missing"));
  // No path at all is what cursor_state_db_path gives without an application data folder, so it
  // must be accepted here.
  EXPECT_FALSE(read_cursor_composer_title(std::nullopt, "c2"));
}

// Unlike the title, the state has no second source: the header of c2 holds a complete, valid state
// and is still ignored.
TEST(CursorStateDb, StateReadUsesTheConversationRowOnly) {
  CursorDbFixture db(db_path());
  db.put_composer("c1", {{"status", "completed"}, {"lastUpdatedAt", 42}, {"latestChatGenerationUUID", "g"}});
  db.put_header("c2", R"({"status":"completed","lastUpdatedAt":42})");
  db.put_blob("composerData:c3", "7B7D");
  EXPECT_EQ(read_cursor_composer_state(db_path(), "c1"), (CursorComposerState{"completed", 42, "g"}));
  EXPECT_FALSE(read_cursor_composer_state(db_path(), "c2"));
  EXPECT_FALSE(read_cursor_composer_state(db_path(), "c3"));
}

TEST(CursorStateDb, UnusableDatabasesGiveNothing) {
  // A folder in place of the file, a file that is no database, a database of another schema.
  fs::create_directories(db_path());
  EXPECT_FALSE(read_cursor_composer_title(db_path(), "c1"));
  EXPECT_FALSE(read_cursor_composer_state(db_path(), "c1"));
  EXPECT_FALSE(open_cursor_state_db(db_path()));
  // This removes a folder only while it is empty and throws otherwise, so the failed reads must
  // not have left a file inside it.
  fs::remove(db_path());
  // SQLite looks at a file's header on first access, not necessarily at open, so the reads are
  // what is checked for this file.
  quillmoth::testing::write_file(db_path(), std::string(4096, 'x'));
  EXPECT_FALSE(read_cursor_composer_title(db_path(), "c1"));
  EXPECT_FALSE(read_cursor_composer_state(db_path(), "c1"));
  fs::remove(db_path());
  testing::run_sql(db_path(), "CREATE TABLE other (k TEXT);");
  EXPECT_FALSE(read_cursor_composer_title(db_path(), "c1"));
  EXPECT_FALSE(read_cursor_composer_state(db_path(), "c1"));
  // The read never created the tables: the database is as it was.
  auto db = open_cursor_state_db(db_path());
  ASSERT_TRUE(db);
  EXPECT_FALSE(query_cursor_disk_value(*db, "composerData:c1"));
}

// A crafted database: a FIFO at the path gives nothing at once, a view that never ends
// is cut at the time limit and ends the reader's pass, and a value over the bound is not
// read. Each read gives up; none of them is a long wait.
TEST(CursorStateDb, HostileDatabasesAreCutShort) {
  // Measures on the steady clock, which a change of the system time does not move.
  const auto timed = [](auto&& read) {
    const auto start = std::chrono::steady_clock::now();
    read();
    return std::chrono::steady_clock::now() - start;
  };
  fs::create_directories(db_path().parent_path());
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. A
  // plain open would hang the test, hence the one-second bound below.
  ASSERT_EQ(::mkfifo(db_path().c_str(), 0600), 0);
  EXPECT_LT(timed([] { EXPECT_FALSE(read_cursor_composer_title(db_path(), "c1")); }), std::chrono::seconds(1));
  EXPECT_FALSE(open_cursor_state_db(db_path()));
  fs::remove(db_path());

  // The view stands where the reader expects the table. Its counter starts at 1 and only grows, so
  // the condition i < 0 never holds: the query yields no row and never ends by itself. The header
  // row for c2 is well formed and matters for the last check on this reader.
  testing::run_sql(db_path(),
                   "CREATE VIEW cursorDiskKV(rowid, key, value) AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                   "SELECT i + 1 FROM n) SELECT i, 'composerData:c1', '{\"name\":\"x\"}' FROM n WHERE i < 0;"
                   "CREATE TABLE composerHeaders (composerId TEXT, value TEXT);"
                   "INSERT INTO composerHeaders VALUES ('c2', '{\"name\":\"Header\"}');");
  CursorStateReader reader(db_path());
  // The extra two seconds are slack for a slow machine on top of the reader's own limit.
  EXPECT_LT(timed([&] { EXPECT_FALSE(reader.title("c1")); }), kCursorReadTimeLimit + std::chrono::seconds(2));
  EXPECT_TRUE(reader.timed_out());
  // An ordinary lookup would find "Header" for c2, so the empty answer can only come from the
  // earlier timeout.
  EXPECT_FALSE(reader.title("c2"));  // the pass is over: the database is not asked again
  // The first reader is still in scope. Removing a file that is open only drops its name on POSIX
  // systems, so the fixture below starts with a new file.
  fs::remove(db_path());

  CursorDbFixture db(db_path());
  // The padding alone is as long as the limit, so the name and the JSON punctuation push the value
  // over it.
  db.put_composer("c1", {{"name", "Big"}, {"pad", std::string(kCursorValueLimitBytes, 'x')}});
  db.put_composer("c2", {{"name", "Small"}});
  CursorStateReader bounded(db_path());
  EXPECT_FALSE(bounded.title("c1"));
  // An oversized value is skipped without counting as a timeout, which is why the same reader goes
  // on to answer for c2.
  EXPECT_FALSE(bounded.timed_out());
  EXPECT_EQ(bounded.title("c2"), "Small");
}

TEST(CursorStateDb, ALockedDatabaseWaitsThenGivesNothing) {
  CursorDbFixture db(db_path());
  db.put_composer("c1", {{"name", "Title"}});
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &writer), SQLITE_OK);
  // Outside write-ahead-log mode an exclusive transaction shuts out readers as well as writers.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto before = std::chrono::steady_clock::now();
  // Opening succeeds despite the lock; the wait falls on the query.
  auto opened = open_cursor_state_db(db_path());
  ASSERT_TRUE(opened);
  sqlite3_busy_timeout(opened->handle(), 200);  // the 5 s wait, shortened for the test
  EXPECT_FALSE(query_cursor_disk_value(*opened, "composerData:c1"));
  // The lower bound proves that the query waited for the lock instead of failing at once. It stays
  // under the 200 ms timeout to leave room for how SQLite divides its sleeps.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(150));
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  // With the lock released the title is found, so the lock was the only reason for the empty
  // answer.
  EXPECT_EQ(read_cursor_composer_title(db_path(), "c1"), "Title");
}

std::string file_bytes(const fs::path& p) { return quillmoth::testing::read_file(p); }

TEST(CursorStateDb, AWriteAheadLogDatabaseIsReadWithoutChangingIt) {
  CursorDbFixture db(db_path(), "WAL");
  db.put_composer("c1", {{"name", "Checkpointed"}});
  // Cursor is running: its connection stays open and its latest write is only in the log.
  sqlite3* cursor = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &cursor), SQLITE_OK);
  // Automatic checkpoints are turned off so that the new row stays in the log. A reader that
  // looked at the main file alone would find c1 but not c2.
  ASSERT_EQ(sqlite3_exec(cursor,
                         "PRAGMA wal_autocheckpoint=0;"
                         "INSERT INTO cursorDiskKV VALUES ('composerData:c2', "
                         "'{\"name\":\"In the log\",\"status\":\"completed\",\"lastUpdatedAt\":5}')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  fs::path wal = db_path().string() + "-wal";
  ASSERT_TRUE(fs::exists(wal));
  // The main file and the log are compared byte by byte after the reads. The shared-memory file is
  // left out, since readers of a write-ahead-log database keep their locks and marks there.
  std::string main_before = file_bytes(db_path()), wal_before = file_bytes(wal);

  EXPECT_EQ(read_cursor_composer_title(db_path(), "c1"), "Checkpointed");
  EXPECT_EQ(read_cursor_composer_title(db_path(), "c2"), "In the log");
  EXPECT_EQ(read_cursor_composer_state(db_path(), "c2"), (CursorComposerState{"completed", 5, std::nullopt}));
  EXPECT_EQ(file_bytes(db_path()), main_before);
  EXPECT_EQ(file_bytes(wal), wal_before);

  // Cursor quits: its last close folds the log in and removes it. A read then leaves no
  // log or shared-memory file behind.
  sqlite3_close(cursor);
  ASSERT_FALSE(fs::exists(wal));
  // Taken again because folding the log in has changed the main file.
  main_before = file_bytes(db_path());
  EXPECT_EQ(read_cursor_composer_title(db_path(), "c2"), "In the log");
  EXPECT_EQ(read_cursor_composer_state(db_path(), "c2"), (CursorComposerState{"completed", 5, std::nullopt}));
  EXPECT_FALSE(fs::exists(wal));
  EXPECT_FALSE(fs::exists(db_path().string() + "-shm"));
  EXPECT_EQ(file_bytes(db_path()), main_before);
}

TEST(CursorStateDb, TheInboxTakesCursorTitlesFromTheDatabase) {
  // The folders come from the system here, not from the fake, so the database has to lie under the
  // test's configuration home for the lookup to find it.
  CursorDbFixture db(quillmoth::testing::test_config_home() / "Cursor" / "User" / "globalStorage" / "state.vscdb");
  db.put_composer("c2", {{"name", "From disk"}});
  const auto folders = platform::make_system_known_folders();
  const fs::path app_dir = default_app_data_dir(*folders);
  ASSERT_TRUE(ensure_app_directories(*folders, app_dir));
  RecordingEventSink events;
  SettingsState settings(*folders);
  auto store = std::make_shared<CollectorState>(*open_task_store(app_dir / "tasks.sqlite"));
  InboxContext app{*folders, app_dir, settings, store, events};
  // The hook file below carries a title of its own, so "From disk" can reach the stored task only
  // through this lookup.
  app.cursor_title = cursor_title_lookup(*folders);
  quillmoth::testing::write_file(app_dir / "inbox" / "e.json",
                                 R"({"source":"cursor","vendor":{"conversation_id":"c2","title":"hook title","type":"stop"}})");
  drain_inbox(app);
  auto tasks = store->with_store([](TaskStore& s) { return load_recent_tasks(s); });
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ((*tasks)[0].title, "From disk");
}

}  // namespace
}  // namespace quillmoth::monitors
