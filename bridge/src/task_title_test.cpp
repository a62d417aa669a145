/*
 * Checks the title in three stages: cleaning one candidate, choosing among payload members, and
 * reading the name from a Cursor database. The last stage builds real SQLite files at the path the
 * code under test works out, inside the fixture's own config folder. Most of its cases expect the
 * payload's title or prompt instead, because a failed lookup must show only as the next candidate
 * being used.
 */
#include "task_title.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>

#include "bridge_test_support.h"

namespace quillmoth::bridge {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(CleanTitle, KeepsOneCleanLineOfAtMost80Characters) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::string emoji = "\xF0\x9F\x98\x80";
  // The literal "a\x07" "b" is split because the b would otherwise be read as another hex digit,
  // and the zero byte is added as a string because it would end a plain literal early. Inner white
  // space is kept as it is, so "new  chat" with two spaces is no placeholder. The emoji and
  // Chinese rows show that the limit counts characters: 80 emoji are 320 bytes and 80 Chinese
  // characters are 240.
  const Case cases[] = {
      {"  Fix the build  ", "Fix the build"},
      {"First line\r\nsecond", "First line"},
      {"\nsecond line holds text", std::nullopt},
      {"a\x07" "b" + std::string(1, '\0') + "c\td", "abc\td"},
      {"x\xC2\x85y", "xy"},                          // U+0085 is a control character here
      {"x\xC2\x9F\x7Fy", "xy"},
      {"NEW CHAT", std::nullopt},
      {"  new chat  ", std::nullopt},
      {"Untitled", std::nullopt},
      {"New Conversation", std::nullopt},
      {"new  chat", "new  chat"},
      {"new chat!", "new chat!"},
      {"\xE6\x9C\xAA\xE5\x91\xBD\xE5\x90\x8D", std::nullopt},                          // 未命名
      {"\xE6\x9C\xAA\xE5\x91\xBD\xE5\x90\x8D\xE4\xBB\xBB\xE5\x8A\xA1", std::nullopt},  // 未命名任务
      {"\xE6\x9C\xAA\xE5\x91\xBD\xE5\x90\x8D\xE4\xBB\xBB\xE5\x8A\xA1 2",
       "\xE6\x9C\xAA\xE5\x91\xBD\xE5\x90\x8D\xE4\xBB\xBB\xE5\x8A\xA1 2"},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {std::string(100, 'a'), std::string(80, 'a')},
      {std::string(79, 'a') + " tail", std::string(79, 'a') + " "},  // the cut is not trimmed
      {repeat(emoji, 81), repeat(emoji, 80)},
      {repeat("\xE4\xBB\xBB", 90), repeat("\xE4\xBB\xBB", 80)},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_title_candidate(c.in), c.out) << ::testing::PrintToString(c.in);
}

TEST(DeriveTitle, TriesExplicitTitleThenPromptInTheirKeyOrder) {
  struct Case {
    const char* payload;
    std::optional<std::string> title;
  };
  // Within a group the first member that is a string settles the matter, even when cleaning
  // refuses it: "Untitled" keeps "task_title" from being tried and leads to the prompt. A prompt
  // that starts with a line feed likewise ends the search with no title. Only values of another
  // type, such as null or 5, let the next key of the group have its turn.
  const Case cases[] = {
      {R"({"title":1,"task_title":"From task_title","prompt":"p"})", "From task_title"},
      {R"({"taskTitle":"camel","prompt":"p"})", "camel"},
      {R"({"title":"Untitled","task_title":"never tried","prompt":"From prompt"})", "From prompt"},
      {R"({"title":"Untitled","task_title":"never tried"})", std::nullopt},
      {R"({"title":"   ","prompt":"Prompt line\nmore"})", "Prompt line"},
      {R"({"prompt":"\nlater lines","user_prompt":"not tried"})", std::nullopt},
      {R"({"prompt":null,"user_prompt":5,"userPrompt":"third"})", "third"},
      {R"({"lastUserInput":"fourth","last_user_input":"fifth"})", "fourth"},
      {R"({"last_user_input":"fifth"})", "fifth"},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(derive_task_title(Json::parse(c.payload), "codex"), c.title) << c.payload;
}

class CursorTitleTest : public test_support::IsolatedTest {
 protected:
  // Cursor's state database with one conversation row per (id, value).
  void make_db(const std::vector<std::pair<std::string, std::optional<std::string>>>& rows) {
    // Uses the same path function as the lookup, so the database lands exactly where it will be
    // searched for.
    const auto path = *cursor_state_db_path();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // A column declared BLOB does not convert what is stored, so values bound as text stay text.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    for (const auto& [id, value] : rows) {
      sqlite3_stmt* st = nullptr;
      // Ids and values are bound as parameters, so an id with a quote or a semicolon is stored
      // unchanged.
      ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO cursorDiskKV VALUES (?1, ?2)", -1, &st, nullptr), SQLITE_OK);
      const std::string key = "composerData:" + id;
      sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      // The length is passed along, so the value is stored whole; a missing value becomes a NULL
      // row, which is different from having no row.
      if (value) sqlite3_bind_text(st, 2, value->data(), static_cast<int>(value->size()), SQLITE_TRANSIENT);
      else sqlite3_bind_null(st, 2);
      EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
  }
};

TEST_F(CursorTitleTest, DatabaseLivesInTheConfigFolder) {
  EXPECT_EQ(*cursor_state_db_path(), (config_home() / "Cursor/User/globalStorage/state.vscdb").string());
}

TEST_F(CursorTitleTest, ConversationNameWinsOverThePayloadsTitle) {
  // Only c1 and the quoted id give a usable name. The others each stop at a different step: c2 is
  // a placeholder, c3 is not a string, c4 is not JSON and c5 is NULL. In c6 the byte-order mark is
  // a parse error, since the stored value is parsed as it is, without the clean-up that standard
  // input gets.
  make_db({{"c1", R"({"name":"  Refactor the parser\nsecond"})"},
           {"c2", R"({"name":"New Chat"})"},
           {"c3", R"({"name":7})"},
           {"c4", "not json"},
           {"c5", std::nullopt},
           {"c6", "\xEF\xBB\xBF{\"name\":\"bom\"}"},
           {"it's; DROP TABLE cursorDiskKV", R"({"name":"quoted id"})"}});
  struct Case {
    const char* payload;
    const char* source;
    std::optional<std::string> title;
  };
  // The number 5 under "conversation_id" is passed over in favour of "conversationId". The lookup
  // is made only for the exact source "cursor", so "grok-cli" and "Cursor" get the payload's title
  // although c1 has a name.
  const Case cases[] = {
      {R"({"conversation_id":"c1","title":"payload"})", "cursor", "Refactor the parser"},
      {R"({"conversation_id":5,"conversationId":"c1"})", "cursor", "Refactor the parser"},
      {R"({"conversation_id":"c1","title":"payload"})", "grok-cli", "payload"},  // only for Cursor itself
      {R"({"conversation_id":"c1","title":"payload"})", "Cursor", "payload"},
      {R"({"conversation_id":"c2","title":"payload"})", "cursor", "payload"},
      {R"({"conversation_id":"c3","prompt":"prompt"})", "cursor", "prompt"},
      {R"({"conversation_id":"c4","prompt":"prompt"})", "cursor", "prompt"},
      {R"({"conversation_id":"c5","prompt":"prompt"})", "cursor", "prompt"},
      {R"({"conversation_id":"c6","prompt":"prompt"})", "cursor", "prompt"},
      {R"({"conversation_id":"missing","prompt":"prompt"})", "cursor", "prompt"},
      {R"({"conversation_id":"it's; DROP TABLE cursorDiskKV"})", "cursor", "quoted id"},
      {R"({"conversation_id":"c1"})", "cursor", "Refactor the parser"},  // the table survived
  };
  for (const auto& c : cases) EXPECT_EQ(derive_task_title(Json::parse(c.payload), c.source), c.title) << c.payload;
}

TEST_F(CursorTitleTest, MissingOrForeignDatabaseFallsBackSilently) {
  const Json payload = Json::parse(R"({"conversation_id":"c1","title":"payload"})");
  EXPECT_EQ(derive_task_title(payload, "cursor"), "payload");  // no database at all
  // A file of plain text has no SQLite header, so no name can come out of it.
  test_support::write_file(*cursor_state_db_path(), "this is not an SQLite database");
  EXPECT_EQ(derive_task_title(payload, "cursor"), "payload");
  // The lookup only reads: the foreign file is left as it was.
  EXPECT_EQ(test_support::read_file(*cursor_state_db_path()), "this is not an SQLite database");
}

// A crafted database costs the hook call a bounded moment and its title, never the event:
// a FIFO at the path (whose open would wait for a writer), a view that never ends, a
// value larger than the bound.
TEST_F(CursorTitleTest, HostileDatabasesFallBackWithinTheTimeLimit) {
  namespace fs = std::filesystem;
  const Json payload = Json::parse(R"({"conversation_id":"c1","title":"payload"})");
  const fs::path path = *cursor_state_db_path();
  // An ASSERT inside this function leaves only the function, not the test; the title check below
  // then still runs.
  const auto exec = [&](const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"endless view",
       [&] {
         // The recursion counts up from 1 and the filter wants a number below 0, so no row ever
         // comes out and the query would run on without end. Only the time limit can stop it.
         exec("CREATE VIEW cursorDiskKV(rowid, key, value) AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
              "SELECT i + 1 FROM n) SELECT i, 'composerData:c1', '{\"name\":\"x\"}' FROM n WHERE i < 0");
       }},
      {"oversized value",
       [&] {
         // The padding alone has 8,388,608 bytes, the full bound; the 23 bytes of JSON around it
         // put the value over.
         make_db({{"c1", R"({"name":"big","pad":")" + std::string(kMaxCursorValueBytes, 'x') + R"("})"}});
       }},
  };
  for (const auto& [name, make] : cases) {
    // The file of the previous case has to go first: mkfifo fails on an existing path, and make_db
    // would meet a database that already has that name in it.
    fs::remove(path);
    fs::create_directories(path.parent_path());
    make();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(derive_task_title(payload, "cursor"), "payload") << name;
    // The read may use its 1000 milliseconds, and two more seconds are left for opening and slow
    // machines, so a case fails at 3 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kCursorReadTimeLimit + std::chrono::seconds(2)) << name;
  }
  // Just within the bound, the name is still read.
  fs::remove(path);
  // The JSON around the padding takes 24 bytes, so the value ends 40 bytes under the bound.
  // Together with the oversized case this holds the limit from both sides.
  const std::string pad(kMaxCursorValueBytes - 64, 'x');
  make_db({{"c1", R"({"name":"fits","pad":")" + pad + R"("})"}});
  EXPECT_EQ(derive_task_title(payload, "cursor"), "fits");
}

}  // namespace
}  // namespace quillmoth::bridge
