#include "tasks/agent_homes.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "tasks/event_collector.h"
#include "base/paths.h"
#include "tasks/task_reads.h"
#include "test_env.h"
#include "recording_event_sink.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;

// A Cursor state database with the two tables the title lookup reads.
void make_cursor_db(const std::vector<std::pair<std::string, std::string>>& disk,
                    const std::vector<std::pair<std::string, std::string>>& headers) {
  fs::path path = *cursor_state_db_path();
  fs::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE cursorDiskKV (key TEXT, value BLOB); CREATE TABLE composerHeaders (composerId TEXT, value TEXT);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto insert = [&](const char* sql, const std::string& a, const std::string& b) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    sqlite3_bind_text(st, 1, a.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, b.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  };
  for (auto& [k, v] : disk) insert("INSERT INTO cursorDiskKV VALUES (?1, ?2)", k, v);
  for (auto& [k, v] : headers) insert("INSERT INTO composerHeaders VALUES (?1, ?2)", k, v);
  sqlite3_close(db);
}

TEST(AgentHomes, EnvironmentOverridesAndDefaults) {
  fs::path home = testing::test_home();
  EXPECT_EQ(*workbuddy_projects_dir(), home / ".workbuddy" / "projects");
  EXPECT_EQ(*marvis_database_path(), home / ".marvis" / "database" / "data.db");
  EXPECT_EQ(*dsh_session_cache_path(),
            testing::test_config_home() / "dsh-desktop" / "harness" / "storages" / "session_projcache.json");
  ::setenv("WORKBUDDY_HOME", "", 1);
  ::setenv("MARVIS_HOME", "/m", 1);
  ::setenv("DSH_HOME", "/d", 1);
  EXPECT_EQ(*workbuddy_projects_dir(), fs::path("projects"));
  EXPECT_EQ(*marvis_database_path(), fs::path("/m/database/data.db"));
  EXPECT_EQ(*dsh_session_cache_path(), fs::path("/d/storages/session_projcache.json"));
}

TEST(AgentHomes, ComposerTitleRule) {
  struct Case {
    const char* json;
    std::optional<std::string> title;
  } cases[] = {
      {R"({"name":"  Fix the build\r\nsecond line"})", "Fix the build"},
      {R"({"name":" New Chat "})", {}},
      {R"({"name":"未命名任务"})", {}},
      {R"({"name":"new chat about X"})", "new chat about X"},
      {R"({"name":" \u0001\t "})", {}},
      {R"({"name":7})", {}},
      {"not json", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(composer_title_from_json(c.json), c.title) << c.json;
  std::string cjk;
  for (int i = 0; i < 80; ++i) cjk += "名";
  EXPECT_EQ(composer_title_from_json(R"({"name":")" + cjk + "\"}"), cjk);
}

TEST(AgentHomes, CursorTitleLookupAndTheInboxUsesIt) {
  EXPECT_FALSE(read_cursor_composer_title("c1"));  // no database
  make_cursor_db({{"composerData:c1", R"({"name":"Untitled"})"}, {"composerData:c2", R"({"name":"From disk"})"}},
                 {{"c1", R"({"name":"From header"})"}});
  EXPECT_EQ(read_cursor_composer_title("c1"), "From header");
  EXPECT_EQ(read_cursor_composer_title("c2"), "From disk");
  EXPECT_FALSE(read_cursor_composer_title("c3"));

  forget_current_cache_dir();
  ASSERT_TRUE(ensure_app_directories());
  RecordingEventSink events;
  SettingsState settings;
  InboxContext app{current_cache_dir(), settings,
                   std::make_shared<CollectorState>(*open_task_store(current_cache_dir() / "tasks.sqlite")), events};
  testing::write_file(current_cache_dir() / "inbox" / "e.json",
                      R"({"source":"cursor","vendor":{"conversation_id":"c2","title":"hook title","type":"stop"}})");
  drain_inbox(app);
  auto tasks = app.store->with_store([](TaskStore& s) { return load_recent_tasks(s); });
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ((*tasks)[0].title, "From disk");
  forget_current_cache_dir();
}

}  // namespace
}  // namespace quillmoth
