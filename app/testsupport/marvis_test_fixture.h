// Test helpers for the Marvis reader and monitor: a Marvis database built in the test's
// folder with the four tables the reader knows, rows added one call at a time, a log
// recorder and a task store with recording services.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/util/log.h"
#include "ipc/event_sink.h"
#include "monitors/marvis/marvis_monitor.h"
#include "store/sqlite.h"
#include "store/task_store.h"
#include "tasks/inbox_drain.h"
#include "tasks/task_reads.h"
#include "test_env.h"

namespace quillmoth::monitors::agent_testing {

// The id columns are INTEGER PRIMARY KEY, which in SQLite is the row id itself: a test fixes the
// order of rows by the ids it gives, and a second row with the same id fails to insert. The other
// columns have no constraint, so nulls and repeated ids are accepted there.
inline constexpr const char* kMarvisSchema = R"sql(
CREATE TABLE agui_events (id INTEGER PRIMARY KEY, event_id TEXT, conversation_id TEXT, response_id TEXT,
  event_type TEXT, data TEXT, timestamp TEXT, seq INTEGER);
CREATE TABLE messages (message_id TEXT, response_id TEXT, role TEXT, content TEXT, created_at TEXT,
  message_seq INTEGER);
CREATE TABLE llm_token_usage (id INTEGER PRIMARY KEY, usage_date TEXT, conversation_id TEXT, model_id TEXT,
  input_tokens INTEGER, output_tokens INTEGER, thinking_tokens INTEGER, cached_tokens INTEGER,
  total_tokens INTEGER, created_at TEXT);
CREATE TABLE approvals (approval_id TEXT, conversation_id TEXT, status TEXT, decided_at TEXT, created_at TEXT);
)sql";

// A Marvis "data.db" under <test root>/marvis/database, written through its own connection.
class MarvisDbFixture {
 public:
  // With `create` false only the paths are set, for tests where Marvis has no database yet;
  // create() can build it later. The work sits in create() because gtest's ASSERT macros return
  // from the function they are in, which a constructor does not allow. After such a failure the
  // test itself goes on.
  explicit MarvisDbFixture(bool create = true, const char* schema = kMarvisSchema) {
    home_ = quillmoth::testing::test_root() / "marvis";
    if (create) this->create(schema);
  }
  void create(const char* schema = kMarvisSchema) {
    std::filesystem::create_directories(path().parent_path());
    auto db = sqlite::Db::open(path().string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db.has_value()) << db.error();
    db_ = std::move(*db);
    // Nothing here has to survive a crash; unsynced writes keep the tests quick.
    ASSERT_TRUE(db_.exec("PRAGMA synchronous=OFF").has_value());
    // The monitor reads while the test writes; like the agent's own writer, wait out its
    // short read lock instead of failing with "database is locked".
    ASSERT_TRUE(db_.set_busy_timeout(5000).has_value());
    // Another `schema` lets a test build a database with other tables or columns. Running the
    // default one twice on the same file fails here, since its tables exist already.
    ASSERT_TRUE(db_.exec(schema).has_value());
  }
  std::filesystem::path home() const { return home_; }
  std::filesystem::path path() const { return home_ / "database" / "data.db"; }
  sqlite::Db& db() { return db_; }
  void close() { db_ = sqlite::Db(); }

  // For statements the row helpers below do not cover; the failure message carries the SQL, as
  // many calls may share one test.
  void exec(const std::string& sql) {
    auto st = db_.exec(sql.c_str());
    ASSERT_TRUE(st.has_value()) << st.error() << " in " << sql;
  }
  // One event row; the row id is given, so tests can place rows exactly.
  void event(std::int64_t rowid, const std::string& event_id, const std::string& conversation,
             const std::string& response, const std::string& type, const sqlite::Param& data,
             const std::string& timestamp, std::int64_t seq) {
    auto r = db_.run(
        "INSERT INTO agui_events (id, event_id, conversation_id, response_id, event_type, data, timestamp, seq) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        {rowid, event_id, conversation, response, type, data, timestamp, seq});
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  void message(const std::string& response, const std::string& role, const std::string& content,
               const std::string& created_at, std::int64_t seq) {
    // Every row gets the message_id 'm', which the schema allows; rows are told apart by response
    // and sequence number.
    auto r = db_.run("INSERT INTO messages (message_id, response_id, role, content, created_at, message_seq) "
                     "VALUES ('m', ?1, ?2, ?3, ?4, ?5)",
                     {response, role, content, created_at, seq});
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  void usage(std::int64_t id, const sqlite::Param& date, const std::string& conversation, const sqlite::Param& model,
             std::int64_t input, std::int64_t output, std::int64_t thinking, std::int64_t cached, std::int64_t total,
             const sqlite::Param& created_at = "2024-05-01T10:00:00Z") {
    // The total is stored as given and not added up from the parts: with input 100, output 20 and
    // total 500, the row says 500. A test can so write totals that disagree with their parts.
    auto r = db_.run(
        "INSERT INTO llm_token_usage (id, usage_date, conversation_id, model_id, input_tokens, output_tokens, "
        "thinking_tokens, cached_tokens, total_tokens, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        {id, date, conversation, model, input, output, thinking, cached, total, created_at});
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  void approval(const std::string& id, const std::string& conversation, const std::string& status,
                const sqlite::Param& decided_at, const std::string& created_at) {
    auto r = db_.run("INSERT INTO approvals (approval_id, conversation_id, status, decided_at, created_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5)",
                     {id, conversation, status, decided_at, created_at});
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  void set_approval(const std::string& id, const std::string& status) {
    // The parameters are numbered, so ?1 is the id although the status comes first in the
    // statement. decided_at keeps its value, and an id that matches no row is no error.
    auto r = db_.run("UPDATE approvals SET status = ?2 WHERE approval_id = ?1", {id, status});
    ASSERT_TRUE(r.has_value()) << r.error();
  }

 private:
  std::filesystem::path home_;
  sqlite::Db db_;
};

// Records every log line while it lives.
class LogRecorder {
 public:
  // The sink replaces the previous one and does not pass lines on to it. The level is lowered to
  // debug so that debug lines reach the recorder too.
  LogRecorder() {
    previous_ = log::set_sink([this](const log::Record& r) {
      // Lines may be logged from another thread than the one that reads the records.
      std::lock_guard lock(mutex_);
      records_.push_back(r);
    });
    log::set_min_level(log::Level::debug);
  }
  ~LogRecorder() {
    // The recorder's sink holds `this`, so it is taken out before the records go. Recorders that
    // overlap must end in reverse order, or an ended one's sink is put back.
    log::set_sink(previous_);
    log::set_min_level(log::Level::info);
  }
  // Matches the whole message, not a part of it. The copies can be read without the lock while
  // logging goes on.
  std::vector<log::Record> with_message(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::vector<log::Record> out;
    for (const auto& r : records_)
      if (r.message == message) out.push_back(r);
    return out;
  }
  static std::string field(const log::Record& r, std::string_view key) {
    for (const auto& f : r.fields)
      if (f.key == key) return f.value;
    // Tells a missing field from one whose value is empty.
    return "(absent)";
  }

 private:
  log::Sink previous_;
  mutable std::mutex mutex_;
  std::vector<log::Record> records_;
};

// A real task store in the test's folder behind a lock, and counters of what the
// services were asked to do.
class StoreHarness {
 public:
  StoreHarness() {
    auto store = open_task_store(quillmoth::testing::test_root() / "tasks.sqlite");
    // EXPECT, not ASSERT: a constructor cannot return early through gtest's macro.
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error());
    if (store) collector_ = std::make_shared<CollectorState>(std::move(*store));
  }
  // Gives the function through which services reach the store. It returns false without calling
  // `fn` while the harness is not registered, and true once `fn` has run. It holds `this`, so the
  // harness must outlive it.
  std::function<bool(const std::function<void(TaskStore&)>&)> runner() {
    return [this](const std::function<void(TaskStore&)>& fn) {
      std::shared_ptr<CollectorState> held;
      {
        // The lock covers only the check and the copy of the pointer. `fn` runs after it is
        // released, so it may call set_registered() without a deadlock, and `held` keeps the state
        // alive meanwhile.
        std::lock_guard lock(mutex_);
        if (!registered_) return false;
        held = collector_;
      }
      held->with_store([&](TaskStore& s) { fn(s); });
      return true;
    };
  }
  // Acts on runs that start later; one already past the check still finishes.
  void set_registered(bool on) {
    std::lock_guard lock(mutex_);
    registered_ = on;
  }
  // Goes to the store whatever registered_ says, so a test can look at the store after switching
  // the services off.
  template <class F>
  decltype(auto) with_store(F&& fn) {
    return collector_->with_store(std::forward<F>(fn));
  }
  std::vector<TaskRecord> tasks() {
    return with_store([](TaskStore& s) {
      auto list = load_recent_tasks(s);
      EXPECT_TRUE(list.has_value());
      return list ? *list : std::vector<TaskRecord>{};
    });
  }
  std::vector<std::string> event_ids() {
    return with_store([](TaskStore& s) {
      std::vector<std::string> ids;
      // Row id order shows the order in which events were stored. A null id becomes an empty
      // string, so the list still has one entry for each row.
      auto st = s.db().prepare("SELECT event_id FROM events ORDER BY rowid");
      EXPECT_TRUE(st.has_value());
      while (st && st->step().value_or(false)) ids.push_back(st->text(0).value_or(""));
      return ids;
    });
  }
  std::int64_t usage_rows() {
    return with_store([](TaskStore& s) {
      auto st = s.db().prepare("SELECT COUNT(*) FROM usage_records");
      // -1 marks a failed query, which 0 would hide as an empty table.
      if (!st || !st->step().value_or(false)) return std::int64_t{-1};
      return st->integer(0).value_or(-1);
    });
  }

 private:
  std::mutex mutex_;
  bool registered_ = true;
  std::shared_ptr<CollectorState> collector_;
};

}  // namespace quillmoth::monitors::agent_testing
