/*
 * Runs the scan against real SQLite files built in a test folder and compares the summary, the
 * stored rows and the status text. step_meta encodes a step's metadata, make_db writes it into the
 * tables the scanner queries, and the fixture's scan() keeps its cache between calls, so a second
 * call exercises the unchanged path. The local zone is set to UTC for each test so that the
 * expected dates do not depend on the machine.
 */
#include "usage/antigravity/scan.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "test_env.h"
#include "base/timestamps.h"
#include "usage/antigravity/proto_test_support.h"

namespace quillmoth {
namespace {

namespace fs = std::filesystem;
using antigravity_test::Proto;

// Encodes metadata as the scanner reads it: time in field 1 and usage in field 9, with the request
// in field 11. `in` is the fresh count, so an input of 100 with 20 cached is stored as 120.
std::string step_meta(std::string request, uint64_t secs, uint64_t in, uint64_t cached, uint64_t out, uint64_t reasoning,
                      uint64_t nanos = 0) {
  Proto usage;
  usage.s(11, request).u(2, in).u(5, cached).u(3, out).u(9, reasoning);
  Proto time;
  time.u(1, secs).u(2, nanos);
  return Proto().m(1, time).m(9, usage).bytes;
}

// One row of the steps table; an empty optional is written as SQL NULL, which is not the same as 0
// or an empty blob.
struct ScanStep {
  std::optional<int64_t> type, status;
  std::optional<std::string> meta;
};

// Creates the file with its tables, so the path must not hold such a database already. Steps get
// idx 0, 1, 2 and so on in list order.
void make_db(const fs::path& path, const std::string& cascade, const std::vector<ScanStep>& steps,
             const std::vector<std::pair<std::string, std::string>>& models = {}) {
  fs::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_exec(db,
               "CREATE TABLE trajectory_meta(cascade_id TEXT); CREATE TABLE gen_metadata(data BLOB);"
               "CREATE TABLE steps(idx INTEGER, step_type INTEGER, status INTEGER, metadata BLOB);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st;
  sqlite3_prepare_v2(db, "INSERT INTO trajectory_meta VALUES(?1)", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, cascade.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_step(st);
  sqlite3_finalize(st);
  for (auto& [req, model] : models) {
    // Uses fields 7 and 21, the second choices of the reader, so the model lookup also covers both
    // fallbacks.
    std::string blob = Proto().m(1, Proto().m(4, Proto().s(7, req).s(21, model))).bytes;
    sqlite3_prepare_v2(db, "INSERT INTO gen_metadata VALUES(?1)", -1, &st, nullptr);
    sqlite3_bind_blob(st, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_finalize(st);
  }
  int idx = 0;
  for (const ScanStep& s : steps) {
    sqlite3_prepare_v2(db, "INSERT INTO steps VALUES(?1,?2,?3,?4)", -1, &st, nullptr);
    sqlite3_bind_int(st, 1, idx++);
    if (s.type) sqlite3_bind_int64(st, 2, *s.type); else sqlite3_bind_null(st, 2);
    if (s.status) sqlite3_bind_int64(st, 3, *s.status); else sqlite3_bind_null(st, 3);
    if (s.meta) sqlite3_bind_blob(st, 4, s.meta->data(), static_cast<int>(s.meta->size()), SQLITE_TRANSIENT);
    else sqlite3_bind_null(st, 4);
    sqlite3_step(st);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
}

// Each test gets a store and an empty cache of its own. The zone is restored in TearDown because
// it is process-wide state.
class AntigravityScan : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(set_local_time_zone("UTC").has_value());
    auto s = open_task_store(quillmoth::testing::test_root() / "tasks.sqlite");
    ASSERT_TRUE(s.has_value());
    store.emplace(std::move(*s));
  }
  void TearDown() override { (void)set_local_time_zone(""); }
  fs::path dir = quillmoth::testing::test_root() / "conversations";
  std::optional<TaskStore> store;
  AntigravityScanCache cache;

  AntigravityScanSummary scan() { return scan_antigravity_conversation(*store, {dir}, cache); }

  // Reads the stored rows as text, ordered by id. A missing model shows as "-", and an error while
  // stepping ends the loop just as the last row does.
  std::vector<std::vector<std::string>> rows() {
    std::vector<std::vector<std::string>> out;
    auto st = store->db().prepare(
        "SELECT id, session_id, IFNULL(model,'-'), occurred_at, local_date, input_tokens, cached_input_tokens, "
        "output_tokens, reasoning_tokens, total_tokens FROM usage_records ORDER BY id");
    EXPECT_TRUE(st.has_value());
    while (st->step().value_or(false)) {
      std::vector<std::string> r;
      for (int i = 0; i < 10; ++i) {
        const unsigned char* t = sqlite3_column_text(st->handle(), i);
        r.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out.push_back(r);
    }
    return out;
  }
};

TEST_F(AntigravityScan, RecordsCountsAndStatus) {
  make_db(dir / "a.db", "conv-a",
          {
              {15, 3, step_meta("r1", 1748765730, 100, 20, 50, 10, 250000000)},  // settled
              {15, 1, std::nullopt},                                              // in progress
              {15, 3, std::nullopt},                                              // no usage: incomplete
              {8, 3, std::nullopt},                                               // counts nothing
              {15, 3, step_meta("r0", 1748765730, 0, 0, 0, 0)},                   // all zero: incomplete
              {15, 5, step_meta("r2", 0, 1, 0, 1, 0)},                            // time 0: incomplete
              {15, 3, step_meta("", 1748765731, 1, 0, 1, 0)},                     // empty id is accepted
          },
          {{"r1", "gemini-3"}});
  quillmoth::testing::write_file(dir / "old.pb", "x");
  quillmoth::testing::write_file(dir / "b.pb", "x");
  // The same request under another conversation. "a.db" sorts first, so its row is the one
  // expected to stay.
  make_db(dir / "b.db", "conv-b", {{15, 3, step_meta("r1", 1748765999, 9, 0, 9, 0)}});  // r1 owned by a.db

  AntigravityScanSummary s = scan();
  EXPECT_EQ(s.databases, 2u);
  EXPECT_EQ(s.legacy_sessions, 1u);
  EXPECT_EQ(s.failed_sources, 0u);
  // Two records from a.db (r1 and the empty id) and one from b.db. Only two rows change, because
  // both r1 records share one id.
  EXPECT_EQ(s.records, 3u);
  // The step without usage, the all-zero one and the one at time 0. The type 8 step is not among
  // them.
  EXPECT_EQ(s.incomplete, 3u);
  EXPECT_EQ(s.in_progress, 1u);
  EXPECT_EQ(s.changes, 2u);
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  // The empty request id leaves just the prefix, which sorts before "antigravity:request:r1".
  EXPECT_EQ(r[0][0], "antigravity:request:");
  EXPECT_EQ(r[1], (std::vector<std::string>{"antigravity:request:r1", "conv-a", "gemini-3",
                                             "2025-06-01T08:15:30.250+00:00", "2025-06-01", "120", "20", "50", "10",
                                             "170"}));
  auto [state, message] = antigravity_status_text(s);
  EXPECT_EQ(state, "partial");
  EXPECT_EQ(message,
            "已读取 2 个会话库、3 条真实 Token 记录；每 15 秒补查。历史覆盖不完整：1 个旧版 .pb 会话尚不能可靠解码，"
            "3 条记录缺少可核验的 Token、请求标识或时间，未计入总量");

  // Unchanged databases: same counts, no changes, nothing opened.
  AntigravityScanSummary again = scan();
  EXPECT_EQ(again.records, 3u);
  EXPECT_EQ(again.changes, 0u);
  // A new WAL file changes the fingerprint and the database is read again.
  std::string before = antigravity_db_fingerprint(dir / "a.db").value();
  EXPECT_TRUE(before.ends_with("none;"));
  // Even an empty file changes the second part from "none;" to one that starts with size 0.
  quillmoth::testing::write_file(fs::path((dir / "a.db").string() + "-wal"), "");
  EXPECT_NE(antigravity_db_fingerprint(dir / "a.db").value(), before);
  // The database is read again, but the same records are written, so nothing counts as changed.
  EXPECT_EQ(scan().changes, 0u);
}

TEST_F(AntigravityScan, BadRequestsAndBadDatabases) {
  // Reasoning above output, or a step without type: that step is left out, the rest counts.
  make_db(dir / "a.db", "conv",
          {{15, 3, step_meta("bad", 1748765730, 10, 0, 5, 6)},
           {std::nullopt, 3, step_meta("nul", 1748765730, 10, 0, 5, 0)},
           {15, 3, step_meta("good", 1748765730, 10, 0, 5, 1)}});
  // Its step is well formed; the empty identity alone must fail the whole database.
  make_db(dir / "b.db", "", {{15, 3, step_meta("x", 1748765730, 1, 0, 1, 0)}});  // no identity
  quillmoth::testing::write_file(dir / "c.db", "not a database");
  AntigravityScanSummary s = scan();
  EXPECT_EQ(s.failed_sources, 2u);
  EXPECT_EQ(s.records, 1u);
  // "bad" has 6 reasoning tokens against 5 output tokens, and the second step has no type. Both
  // are left out without failing a.db.
  EXPECT_EQ(s.incomplete, 2u);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0][0], "antigravity:request:good");
  auto [state, message] = antigravity_status_text(s);
  EXPECT_EQ(state, "error");
  EXPECT_EQ(message, "已读取 3 个会话库、1 条真实 Token 记录；每 15 秒补查。2 个数据源读取或写入失败，将自动重试；已有数据保留");
  // A failed database must leave no cache entry, or the next pass could skip it.
  EXPECT_EQ(cache.entries.count(dir / "c.db"), 0u);
}

TEST_F(AntigravityScan, ModelArrivesLater) {
  make_db(dir / "a.db", "conv", {{15, 3, step_meta("r", 1748765730, 1, 0, 1, 0)}});
  EXPECT_EQ(scan().changes, 1u);
  EXPECT_EQ(rows()[0][2], "-");
  // Removed first because make_db creates its tables anew. The rebuilt file gets another
  // fingerprint, so the cache does not hide it.
  fs::remove(dir / "a.db");
  make_db(dir / "a.db", "conv", {{15, 3, step_meta("r", 1748765730, 1, 0, 1, 0)}}, {{"r", "m1"}});
  // The request id is already stored, so this one change is the model being filled in on the
  // existing row.
  EXPECT_EQ(scan().changes, 1u);
  EXPECT_EQ(rows()[0][2], "m1");
}

// Moves through the states by changing one summary at a time. Legacy sessions alone give "partial"
// even with no database, because that rule is tested before "missing".
TEST(AntigravityStatus, Rules) {
  AntigravityScanSummary s;
  EXPECT_EQ(antigravity_status_text(s).first, "missing");
  s.legacy_sessions = 1;
  EXPECT_EQ(antigravity_status_text(s).first, "partial");
  s = {};
  s.databases = 1;
  EXPECT_EQ(antigravity_status_text(s).first, "unavailable");
  s.records = 2;
  EXPECT_EQ(antigravity_status_text(s), (std::pair<std::string, std::string>{"watching", "已读取 1 个会话库、2 条真实 Token 记录；每 15 秒补查"}));
  s.in_progress = 1;
  EXPECT_EQ(antigravity_status_text(s).second, "已读取 1 个会话库、2 条真实 Token 记录；每 15 秒补查。进行中的请求将在完成后计入");
}

}  // namespace
}  // namespace quillmoth
