/*
 * Opens real store files in test folders and reads them back with SQL to check what an opening
 * leaves behind. The cases are a new file, one opened again after its rows were changed, one with
 * the earlier table shapes, and a folder that cannot be created. Different time stamps for the
 * openings show which of them wrote a row. Two small helpers turn query results into values that
 * can be compared directly.
 */
#include "workbench/workbench_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "workbench_test_fixture.h"

namespace quillmoth::workbench {
namespace {

namespace fs = std::filesystem;

// Collects the first column of each row as text, so a query joins several columns with `||` to
// compare them at once. A null is spelled out as NULL, which keeps it apart from an empty text.
std::vector<std::string> strings(sqlite::Db& db, const std::string& sql) {
  auto s = db.prepare(sql);
  EXPECT_TRUE(s.has_value());
  std::vector<std::string> out;
  while (*s->step()) {
    auto type = s->column_type(0);
    out.push_back(type == SQLITE_NULL ? "NULL" : *s->text(0));
  }
  return out;
}

// Reads the first column of the first row and expects that row to exist; further rows are ignored.
std::int64_t number(sqlite::Db& db, const std::string& sql) {
  auto s = db.prepare(sql);
  EXPECT_TRUE(*s->step());
  return *s->integer(0);
}

TEST(WorkbenchStore, FirstOpeningCreatesTablesSeedsAndAPrivateFile) {
  testing::WorkbenchDirs dirs;
  auto db = open_workbench_store(dirs.app_dir, 1234);
  ASSERT_TRUE(db.has_value()) << db.error();
  EXPECT_EQ(strings(*db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            (std::vector<std::string>{"config_backups", "mcp_servers", "prompt_state", "prompts", "provider_state",
                                      "providers", "schema_migrations", "skills_registry"}));
  // Indexes that SQLite makes by itself for primary keys and UNIQUE columns have no SQL text, so
  // this condition leaves only the declared ones.
  EXPECT_EQ(strings(*db, "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name"),
            (std::vector<std::string>{"config_backups_lookup_idx", "prompts_app_idx", "providers_app_idx"}));
  EXPECT_EQ(strings(*db, "SELECT version || ':' || applied_at FROM schema_migrations"),
            std::vector<std::string>{"2:1234"});
  // Ordering by rowid shows the rows in the order they were seeded.
  EXPECT_EQ(strings(*db, "SELECT id || '|' || app || '|' || kind || '|' || name || '|' || created_at || '|' || "
                         "updated_at || '|' || auth_mode || '|' || config_json || '|' || sort_order FROM providers "
                         "ORDER BY rowid"),
            (std::vector<std::string>{"codex-official|codex|official|ChatGPT 官方登录|1234|1234|official_oauth|{}|0",
                                      "claude-official|claude-code|official|Claude 官方登录|1234|1234|official_oauth|{}|0",
                                      "gemini-official|gemini-cli|official|当前 Gemini 登录|1234|1234|official_oauth|{}|0"}));
  EXPECT_EQ(strings(*db, "SELECT app || '=' || active_id || ':' || imported_live FROM provider_state ORDER BY app"),
            (std::vector<std::string>{"claude-code=claude-official:0", "codex=codex-official:0",
                                      "gemini-cli=gemini-official:0"}));
  EXPECT_EQ(strings(*db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  struct stat st {};
  ASSERT_EQ(::stat(workbench_store_path(dirs.app_dir).c_str(), &st), 0);
  // The mask drops the file type bits and leaves the nine permission bits to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WorkbenchStore, ReopeningChangesNothingButBringsBackDeletedSeeds) {
  testing::WorkbenchDirs dirs;
  {
    // The inner scope closes the first connection before the file is opened again.
    auto db = open_workbench_store(dirs.app_dir, 1000);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->run("INSERT INTO providers(id, app, kind, name, created_at, updated_at) "
                        "VALUES ('x', 'codex', 'custom', 'X', 5, 5)"));
    ASSERT_TRUE(db->run("UPDATE provider_state SET active_id = 'x' WHERE app = 'codex'"));
    // One provider row and one state row are removed, for different apps, so each of the two seed
    // inserts has to restore its own row without help from the other.
    ASSERT_TRUE(db->run("DELETE FROM providers WHERE id = 'claude-official'"));
    ASSERT_TRUE(db->run("DELETE FROM provider_state WHERE app = 'gemini-cli'"));
  }
  ::chmod(workbench_store_path(dirs.app_dir).c_str(), 0644);
  auto db = open_workbench_store(dirs.app_dir, 2000);
  ASSERT_TRUE(db.has_value());
  // Still the first opening's time: the migration record is not stamped again.
  EXPECT_EQ(number(*db, "SELECT applied_at FROM schema_migrations"), 1000);
  EXPECT_EQ(number(*db, "SELECT created_at FROM providers WHERE id = 'codex-official'"), 1000);
  // The restored row carries the second opening's time, while the untouched codex row above keeps
  // 1000.
  EXPECT_EQ(number(*db, "SELECT created_at FROM providers WHERE id = 'claude-official'"), 2000);
  // The codex choice made by hand survives, and the missing gemini state row returns with its
  // official id.
  EXPECT_EQ(strings(*db, "SELECT active_id FROM provider_state WHERE app IN ('codex', 'gemini-cli') ORDER BY app"),
            (std::vector<std::string>{"x", "gemini-official"}));
  struct stat st {};
  ASSERT_EQ(::stat(workbench_store_path(dirs.app_dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WorkbenchStore, AnOlderFileGainsTheAddedColumns) {
  testing::WorkbenchDirs dirs;
  // Made by hand because this test first opens the file through SQLite directly, without the step
  // that creates the folder.
  fs::create_directories(dirs.app_dir);
  {
    auto db = sqlite::Db::open(workbench_store_path(dirs.app_dir).string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db.has_value());
    // Both tables lack the later columns, and the row in `providers` shows what existing data
    // looks like after the additions.
    ASSERT_TRUE(db->exec(
        "CREATE TABLE providers (id TEXT PRIMARY KEY, app TEXT NOT NULL, kind TEXT NOT NULL, preset_id TEXT, "
        "name TEXT NOT NULL, base_url TEXT NOT NULL DEFAULT '', api_key TEXT NOT NULL DEFAULT '', model TEXT, "
        "protocol TEXT, notes TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
        "CREATE TABLE provider_state (app TEXT PRIMARY KEY, active_id TEXT, baseline_json TEXT);"
        "INSERT INTO providers(id, app, kind, name, created_at, updated_at) VALUES ('old', 'codex', 'custom', 'O', 1, 1);"));
  }
  auto db = open_workbench_store(dirs.app_dir, 3000);
  ASSERT_TRUE(db.has_value()) << db.error();
  // Joining with a null would turn the whole text null, so the nullable probe column goes through
  // `coalesce` first.
  EXPECT_EQ(strings(*db, "SELECT sort_order || '|' || auth_mode || '|' || config_json || '|' || "
                         "coalesce(last_probe_ok, 'NULL') FROM providers WHERE id = 'old'"),
            std::vector<std::string>{"0|default|{}|NULL"});
  EXPECT_EQ(number(*db, "SELECT COUNT(*) FROM pragma_table_info('provider_state') WHERE name IN "
                        "('live_hash', 'proxy_takeover', 'imported_live')"),
            3);
}

TEST(WorkbenchStore, AFolderThatCannotBeMadeIsReported) {
  testing::WorkbenchDirs dirs;
  // A plain file in the place of the parent folder makes the creation fail whatever rights the
  // user running the test has.
  quillmoth::testing::write_file(quillmoth::testing::test_root() / "blocker", "x");
  auto db = open_workbench_store(quillmoth::testing::test_root() / "blocker" / "app", 1);
  ASSERT_FALSE(db.has_value());
  // Only the prefix is compared, since the system's own error text follows it.
  EXPECT_TRUE(db.error().text().starts_with("无法创建工作台配置目录：")) << db.error();
}

}  // namespace
}  // namespace quillmoth::workbench
