#include "store/foreign_db.h"

#include <gtest/gtest.h>

#include <set>

#include "test_env.h"

namespace quillmoth::sqlite {
namespace {
namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

std::string read_value(const fs::path& path) {
  auto db = open_foreign_db(path, 100);
  EXPECT_TRUE(db) << (db ? "" : db.error());
  if (!db) return {};
  auto st = db->prepare("SELECT v FROM t ORDER BY rowid DESC LIMIT 1");
  EXPECT_TRUE(st);
  if (!st || !st->step().value_or(false)) return {};
  return st->text(0).value_or("");
}

// The owner's database in log mode, as an agent leaves it after a clean exit (no -wal,
// no -shm), then while the owner runs (its log holds the newest commit).
TEST(ForeignDb, ReadsLeaveNothingBesideTheFileAndSeeTheOwnersLog) {
  const fs::path dir = quillmoth::testing::test_root() / "agent";
  fs::create_directories(dir);
  const fs::path path = dir / "state_5.sqlite";
  {
    auto owner = Db::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(owner);
    ASSERT_TRUE(owner->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(v TEXT); INSERT INTO t VALUES('first')"));
  }
  ASSERT_EQ(names_in(dir), std::set<std::string>{"state_5.sqlite"});
  EXPECT_TRUE(foreign_db_reads_as_immutable(path));
  EXPECT_EQ(read_value(path), "first");
  EXPECT_EQ(read_value(path), "first");
  EXPECT_EQ(names_in(dir), std::set<std::string>{"state_5.sqlite"});

  auto owner = Db::open(path.string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(owner);
  ASSERT_TRUE(owner->exec("PRAGMA wal_autocheckpoint=0; INSERT INTO t VALUES('second')"));
  ASSERT_TRUE(fs::exists(path.string() + "-wal"));
  EXPECT_FALSE(foreign_db_reads_as_immutable(path));
  EXPECT_EQ(read_value(path), "second");  // read through the owner's log

  // A database in the default rollback mode opens plainly and leaves no journal.
  const fs::path plain = dir / "plain.db";
  {
    auto db = Db::open(plain.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE t(v TEXT); INSERT INTO t VALUES('plain')"));
  }
  EXPECT_FALSE(foreign_db_reads_as_immutable(plain));
  EXPECT_EQ(read_value(plain), "plain");
  EXPECT_FALSE(fs::exists(plain.string() + "-journal"));

  EXPECT_FALSE(open_foreign_db(dir / "missing.sqlite", 100));  // read-only never creates
  EXPECT_FALSE(fs::exists(dir / "missing.sqlite"));
}

TEST(ForeignDb, FileUriEscapesAllButUnreservedCharacters) {
  EXPECT_EQ(file_uri("/home/a b/x?y#z%.db"), "file:/home/a%20b/x%3Fy%23z%25.db");
  EXPECT_EQ(file_uri("/Ab-9._~/q"), "file:/Ab-9._~/q");
}

}  // namespace
}  // namespace quillmoth::sqlite
