/*
 * Checks the binding reader against a real SQLite file that the fixture writes and the reader
 * opens by itself. The tests tell three outcomes of a read apart: the map changed, it did not, or
 * the read failed. Time is the fixture's own `now`, which stands still unless a test moves it, so
 * the connection's age is under the test's control, and full_reads() shows whether the query
 * really ran.
 */
#include "monitors/codex_work/codex_work_bindings.h"

#include <gtest/gtest.h>

#include "codex_test_fixture.h"

namespace quillmoth::monitors {
namespace {
using testing::run_sql;
using testing::sql_text;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class CodexWorkBindingsTest : public ::testing::Test {
 protected:
  fs::path db = quillmoth::testing::test_root() / ".codex-global-state.sqlite";
  CodexThreadBindings bindings;
  std::chrono::steady_clock::time_point now{std::chrono::hours(5)};

  // `key` is the primary key, so a call replaces the whole JSON document and no binding of an
  // earlier call survives.
  void write(const std::string& json) {
    run_sql(db, "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT);"
                "INSERT OR REPLACE INTO settings VALUES ('client-thread-bindings-v1', " + sql_text(json) + ");");
  }
  Result<bool> read() { return bindings.read(db, now); }
};

// The conversation id keeps its upper case and is found only in that spelling, with or without the
// prefix; the thread id comes back in lower case.
TEST_F(CodexWorkBindingsTest, KeysAsStoredThreadIdsInLowerCase) {
  write(R"({"local-chatgpt:3F2504E0-4F89-11D3-9A0C-0305E82C3301": "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"})");
  EXPECT_EQ(read(), Result<bool>(true));
  EXPECT_EQ(bindings.lookup("3F2504E0-4F89-11D3-9A0C-0305E82C3301"), "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
  EXPECT_EQ(bindings.lookup("local-chatgpt:3F2504E0-4F89-11D3-9A0C-0305E82C3301"),
            "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
  EXPECT_EQ(bindings.lookup("3f2504e0-4f89-11d3-9a0c-0305e82c3301"), std::nullopt);
}

// Of the six numbered ids only 4 survives, since its two entries agree. 1 is a number, 2 lacks the
// prefix, 3 names no UUID, 5 has two different threads and 6 mixes text with a number; the key
// that is not a UUID is dropped as well.
TEST_F(CodexWorkBindingsTest, OnlyAgreeingTextBindingsOfUuids) {
  write(R"({"local-chatgpt:00000000-0000-0000-0000-000000000001": 5,
            "00000000-0000-0000-0000-000000000002": "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee",
            "local-chatgpt:00000000-0000-0000-0000-000000000003": "not-a-uuid",
            "local-chatgpt:not-a-uuid": "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee",
            "local-chatgpt:00000000-0000-0000-0000-000000000004": "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee",
            "local-chatgpt:00000000-0000-0000-0000-000000000004": "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee",
            "local-chatgpt:00000000-0000-0000-0000-000000000005": "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee",
            "local-chatgpt:00000000-0000-0000-0000-000000000005": "bbbbbbbb-bbbb-cccc-dddd-eeeeeeeeeeee",
            "local-chatgpt:00000000-0000-0000-0000-000000000006": "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee",
            "local-chatgpt:00000000-0000-0000-0000-000000000006": 7})");
  // Tests only that the read succeeded, not whether the map changed.
  ASSERT_TRUE(read());
  EXPECT_EQ(bindings.size(), 1u);
  EXPECT_TRUE(bindings.lookup("00000000-0000-0000-0000-000000000004"));
}

TEST_F(CodexWorkBindingsTest, DataVersionSparesTheQueryAndChangesAreSeen) {
  write(R"({"local-chatgpt:00000000-0000-0000-0000-000000000001": "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"})");
  ASSERT_EQ(read(), Result<bool>(true));
  EXPECT_EQ(read(), Result<bool>(false));
  EXPECT_EQ(bindings.full_reads(), 1u);
  // A commit by the app moves the data version: read again; the same bindings are no change.
  write(R"({"local-chatgpt:00000000-0000-0000-0000-000000000001": "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"})");
  EXPECT_EQ(read(), Result<bool>(false));
  EXPECT_EQ(bindings.full_reads(), 2u);
  write(R"({"local-chatgpt:00000000-0000-0000-0000-000000000001": "cccccccc-bbbb-cccc-dddd-eeeeeeeeeeee"})");
  // The third run of the query: the version moved and this time the thread differs.
  EXPECT_EQ(read(), Result<bool>(true));
  // After 30 s the connection is reopened and read in full once.
  now += 30s;
  // An age of exactly 30 s is already due. The new connection has no loaded version, so the query
  // runs a fourth time, yet it finds an equal map and reports no change.
  EXPECT_EQ(read(), Result<bool>(false));
  EXPECT_EQ(bindings.full_reads(), 4u);
}

TEST_F(CodexWorkBindingsTest, MissingFileAndBadJsonEmptyTheMap) {
  EXPECT_EQ(read(), Result<bool>(false));  // no file, nothing held: no change
  write(R"({"local-chatgpt:00000000-0000-0000-0000-000000000001": "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"})");
  ASSERT_EQ(read(), Result<bool>(true));
  write("{not json");
  // json_each raises an error on malformed JSON, and the failed read drops both the map and the
  // connection.
  EXPECT_FALSE(read());
  EXPECT_EQ(bindings.size(), 0u);
  write(R"({"local-chatgpt:00000000-0000-0000-0000-000000000001": "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"})");
  // Opens a new connection; one entry against the emptied map is a change.
  EXPECT_EQ(read(), Result<bool>(true));
  fs::remove(db);
  // Removing the file drops the one entry held, so this counts as a change, unlike the first read
  // of this test.
  EXPECT_EQ(read(), Result<bool>(true));
  EXPECT_EQ(bindings.size(), 0u);
  fs::create_directories(db);  // a folder in its place counts as missing
  EXPECT_EQ(read(), Result<bool>(false));
}

}  // namespace
}  // namespace quillmoth::monitors
