#include "store/sqlite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "test_env.h"
#include "write_lock_holder.h"

namespace quillmoth::sqlite {
namespace {

Db memory_db() {
  auto db = Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db) << db.error();
  return std::move(*db);
}

// Blob reads give the exact bytes (NULs included), nothing for a zero-length blob, and
// refuse every other storage class by name.
TEST(SqliteWrapper, BlobReads) {
  Db db = memory_db();
  auto st = db.prepare("SELECT x'00ff41', x'', 'text', NULL");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->blob(0).value(), std::string_view("\x00\xff" "A", 3));
  EXPECT_EQ(st->blob(1).value(), "");
  EXPECT_EQ(st->blob(2).error(), "Invalid column type Text at index: 2, name: 'text'");
  EXPECT_EQ(st->blob(3).error(), "Invalid column type Null at index: 3, name: NULL");
}

// The online backup replaces the target's content with the source's, and a source that
// is no database fails with SQLite's message.
TEST(SqliteWrapper, BackupCopiesTheWholeDatabase) {
  const auto dir = quillmoth::testing::test_root();
  Db source = memory_db();
  ASSERT_TRUE(source.exec("CREATE TABLE t(v TEXT); INSERT INTO t VALUES('kept')"));
  auto target = Db::open((dir / "copy.sqlite").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(target);
  ASSERT_TRUE(target->exec("CREATE TABLE old(x)"));
  ASSERT_TRUE(target->backup_from(source));
  EXPECT_FALSE(target->exists("SELECT 1 FROM sqlite_master WHERE name = 'old'").value());
  auto st = target->prepare("SELECT v FROM t");
  ASSERT_TRUE(st && st->step().value());
  EXPECT_EQ(st->text(0).value(), "kept");

  quillmoth::testing::write_file(dir / "junk.sqlite", std::string(4096, 'x'));
  auto junk = Db::open((dir / "junk.sqlite").string(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(junk);
  auto other = Db::open((dir / "other.sqlite").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(other);
  auto failed = other->backup_from(*junk);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "file is not a database");
}

// A store this process creates is 0600 with its WAL and shared-memory files, whatever
// the umask; one an older version left at 0644 (its WAL too) is narrowed on the next
// open; a file opened only for reading (another program's database) keeps its mode.
TEST(SqliteWrapper, CreatedAndReopenedStoresAreOwnerOnly) {
  namespace fs = std::filesystem;
  const auto dir = quillmoth::testing::test_root() / "modes";
  fs::create_directories(dir);
  constexpr auto kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;
  constexpr auto kWorldReadable = kOwnerOnly | fs::perms::group_read | fs::perms::others_read;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  const mode_t old_mask = ::umask(0);
  {
    auto db = Db::open((dir / "fresh.sqlite").string(), flags);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(v); INSERT INTO t VALUES(1)"));
    for (const char* name : {"fresh.sqlite", "fresh.sqlite-wal", "fresh.sqlite-shm"}) {
      EXPECT_EQ(fs::status(dir / name).permissions(), kOwnerOnly) << name;
    }
  }
  {
    auto db = Db::open((dir / "old.sqlite").string(), flags);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(v)"));
  }
  quillmoth::testing::write_file(dir / "old.sqlite-wal", "");
  for (const char* name : {"old.sqlite", "old.sqlite-wal"}) fs::permissions(dir / name, kWorldReadable);
  fs::copy_file(dir / "old.sqlite", dir / "theirs.sqlite");
  fs::permissions(dir / "theirs.sqlite", kWorldReadable);
  {
    auto db = Db::open((dir / "old.sqlite").string(), flags);
    ASSERT_TRUE(db);
    auto reader = Db::open((dir / "theirs.sqlite").string(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(reader);
  }
  ::umask(old_mask);
  EXPECT_EQ(fs::status(dir / "old.sqlite").permissions(), kOwnerOnly);
  if (fs::exists(dir / "old.sqlite-wal")) {
    EXPECT_EQ(fs::status(dir / "old.sqlite-wal").permissions(), kOwnerOnly);
  }
  EXPECT_EQ(fs::status(dir / "theirs.sqlite").permissions(), kWorldReadable);
}

// With a busy timeout a writer waits for another connection's write lock and gets it once
// that commits; without one it fails at once with "database is locked". Only a database
// with a file names it.
TEST(SqliteWrapper, BusyTimeoutWaitsForTheWriteLock) {
  const auto path = quillmoth::testing::test_root() / "busy.sqlite";
  auto db = Db::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t(v)"));
  EXPECT_EQ(db->file_name(), std::filesystem::canonical(path).string());
  EXPECT_EQ(memory_db().file_name(), "");
  {
    quillmoth::testing::WriteLockHolder holder(path, std::chrono::milliseconds(300));
    auto at_once = Transaction::begin(*db);
    ASSERT_FALSE(at_once);
    EXPECT_EQ(at_once.error().kind(), ErrorKind::busy) << at_once.error();
    ASSERT_TRUE(db->set_busy_timeout(10000));
    auto waited = Transaction::begin(*db);
    const auto got = std::chrono::steady_clock::now();
    ASSERT_TRUE(waited) << waited.error();
    holder.wait();
    EXPECT_GE(got, holder.released_at());
    ASSERT_TRUE(db->run("INSERT INTO t VALUES(1)"));
    EXPECT_TRUE(waited->commit());
  }
}

// A full database reports SQLite's own text as a full disk; a damaged file, a missing one,
// a read-only one and a broken rule each carry their own kind, and every other failure
// none of them.
TEST(SqliteWrapper, ErrorsCarryTheKindOfTheirResultCode) {
  Db db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t(v)"));
  auto pages = db.prepare("PRAGMA page_count");
  ASSERT_TRUE(pages && *pages->step());
  const auto count = *pages->integer(0);
  ASSERT_TRUE(db.exec(("PRAGMA max_page_count = " + std::to_string(count)).c_str()));
  auto insert = db.prepare("INSERT INTO t VALUES(zeroblob(100000))");
  ASSERT_TRUE(insert);
  auto full = insert->step();
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "database or disk is full");
  EXPECT_EQ(full.error().kind(), ErrorKind::no_space);

  const auto dir = quillmoth::testing::test_root();
  {
    std::ofstream(dir / "not-a-db.sqlite") << std::string(4096, 'x');
    auto ro = Db::open((dir / "ro.sqlite").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(ro && ro->exec("CREATE TABLE t(v)"));
  }
  auto foreign = Db::open((dir / "not-a-db.sqlite").string(), SQLITE_OPEN_READWRITE);
  auto missing = Db::open((dir / "missing.sqlite").string(), SQLITE_OPEN_READWRITE);
  auto read_only = Db::open((dir / "ro.sqlite").string(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(foreign && read_only);
  Db plain = memory_db();
  ASSERT_TRUE(plain.exec("CREATE TABLE t(v UNIQUE)"));
  struct Case {
    const char* what;
    Status status;
    ErrorKind kind;
  } cases[] = {
      {"damaged", foreign->exec("SELECT * FROM sqlite_master"), ErrorKind::damaged},
      {"missing", missing ? Status{} : Status(std::unexpected(missing.error())), ErrorKind::not_found},
      {"read-only", read_only->exec("INSERT INTO t VALUES(1)"), ErrorKind::refused},
      {"constraint", plain.exec("INSERT INTO t VALUES(1); INSERT INTO t VALUES(1)"), ErrorKind::refused},
      {"syntax", plain.exec("SELEKT 1"), ErrorKind::other},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.status) << c.what;
    EXPECT_EQ(c.status.error().kind(), c.kind) << c.what << ": " << c.status.error();
  }
  EXPECT_EQ(cases[0].status.error(), "file is not a database");
}

}  // namespace
}  // namespace quillmoth::sqlite
