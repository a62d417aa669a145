// Fixtures for the Codex monitor tests: a temporary Codex home with rollout files and a
// state database in Codex's own format, and a real task store whose broadcasts are counted.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "monitors/codex/codex_monitor.h"
#include "tasks/task_reads.h"
#include "store/task_store.h"
#include "tasks/tasks.h"
#include "test_env.h"

namespace quillmoth::monitors::testing {
namespace fs = std::filesystem;

// One line of each class Codex writes, with its line feed.
inline std::string session_meta_line(const std::string& id, const std::string& cwd, const std::string& source = "user",
                                     const std::string& timestamp = "2026-05-07T10:00:00.000Z") {
  nlohmann::json line = {{"timestamp", timestamp},
                         {"type", "session_meta"},
                         {"payload",
                          {{"id", id},
                           {"timestamp", timestamp},
                           {"cwd", cwd},
                           {"originator", "codex_cli_rs"},
                           {"cli_version", "0.177.3"},
                           {"source", "cli"},
                           {"thread_source", source},
                           {"base_instructions", {{"text", "You are Codex."}}}}}};
  return line.dump() + "\n";
}

inline std::string event_line(const std::string& timestamp, const std::string& kind,
                              const std::optional<std::string>& turn = std::nullopt) {
  nlohmann::json payload = {{"type", kind}};
  if (turn) payload["turn_id"] = *turn;
  if (kind == "task_complete") payload["last_agent_message"] = "Done.";
  return nlohmann::json{{"timestamp", timestamp}, {"type", "event_msg"}, {"payload", payload}}.dump() + "\n";
}

inline std::string tool_output_line(const std::string& timestamp, const std::optional<std::string>& turn = std::nullopt) {
  nlohmann::json payload = {{"type", "custom_tool_call_output"}, {"call_id", "call_1"}, {"output", "Success."}};
  if (turn) payload["turn_id"] = *turn;
  return nlohmann::json{{"timestamp", timestamp}, {"type", "response_item"}, {"payload", payload}}.dump() + "\n";
}

inline std::string message_line(const std::string& timestamp, const std::string& text) {
  nlohmann::json payload = {{"type", "message"},
                            {"role", "assistant"},
                            {"content", {{{"type", "output_text"}, {"text", text}}}}};
  return nlohmann::json{{"timestamp", timestamp}, {"type", "response_item"}, {"payload", payload}}.dump() + "\n";
}

inline std::string user_message_line(const std::string& timestamp, const std::string& text) {
  nlohmann::json payload = {{"type", "user_message"}, {"message", text}, {"images", nlohmann::json::array()}};
  return nlohmann::json{{"timestamp", timestamp}, {"type", "event_msg"}, {"payload", payload}}.dump() + "\n";
}

// A prompt as newer Codex writes it: a completed "UserMessage" item of the turn.
inline std::string user_item_line(const std::string& timestamp, const std::string& text, const std::string& turn) {
  nlohmann::json item = {{"type", "UserMessage"}, {"id", "item-" + timestamp},
                         {"content", nlohmann::json::array({{{"type", "text"}, {"text", text}, {"text_elements", nlohmann::json::array()}}})}};
  nlohmann::json payload = {{"type", "item_completed"}, {"turn_id", turn}, {"item", item}};
  return nlohmann::json{{"timestamp", timestamp}, {"type", "event_msg"}, {"payload", payload}}.dump() + "\n";
}

// The context Codex puts before a prompt, as a message of the model's input.
inline std::string environment_context_line(const std::string& timestamp) {
  nlohmann::json content = nlohmann::json::array({{{"type", "input_text"}, {"text", "<environment_context>\n  <cwd>/w</cwd>\n</environment_context>"}}});
  nlohmann::json payload = {{"type", "message"}, {"role", "user"}, {"content", content}};
  return nlohmann::json{{"timestamp", timestamp}, {"type", "response_item"}, {"payload", payload}}.dump() + "\n";
}

// One row of Codex's threads table.
struct ThreadRow {
  std::string id;
  fs::path rollout_path;
  std::optional<std::string> name;
  std::string title;
  std::string cwd = "/work/app";
  std::string thread_source = "user";
  std::int64_t updated_at_ms = 0;
};

// Runs SQL on a database file (created when missing); fails the test on error.
inline void run_sql(const fs::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string message = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

inline std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// A Codex home in the test's own folder, with its "sessions" folder.
class CodexHomeFixture {
 public:
  explicit CodexHomeFixture(fs::path root = quillmoth::testing::test_root() / "codex-home") : root_(std::move(root)) {
    fs::create_directories(root_ / "sessions");
  }
  const fs::path& root() const { return root_; }

  // The path of a rollout of thread `id` in a date folder of "sessions".
  fs::path rollout_path(const std::string& id, const std::string& day = "2026/05/07",
                        const std::string& folder = "sessions") const {
    return root_ / folder / day / ("rollout-2026-05-07T10-00-00-" + id + ".jsonl");
  }

  // Appends bytes to a file, creating it and its folders.
  static void append(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
  }

  // Writes (or adds to) the state database "state_<n>.sqlite" with Codex's threads
  // columns, in write-ahead-log mode as Codex keeps it.
  void write_threads(const std::vector<ThreadRow>& rows, const std::string& file = "state_5.sqlite") const {
    std::string sql =
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE IF NOT EXISTS threads (id TEXT PRIMARY KEY, rollout_path TEXT NOT NULL, created_at INTEGER "
        "NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL DEFAULT 0, source TEXT NOT NULL DEFAULT 'cli', cwd TEXT "
        "NOT NULL, title TEXT NOT NULL, updated_at_ms INTEGER, thread_source TEXT, name TEXT);";
    for (const ThreadRow& r : rows) {
      sql += "INSERT OR REPLACE INTO threads (id, rollout_path, cwd, title, updated_at_ms, thread_source, name) VALUES (" +
             sql_text(r.id) + ", " + sql_text(r.rollout_path.string()) + ", " + sql_text(r.cwd) + ", " +
             sql_text(r.title) + ", " + std::to_string(r.updated_at_ms) + ", " + sql_text(r.thread_source) + ", " +
             (r.name ? sql_text(*r.name) : std::string("NULL")) + ");";
    }
    run_sql(root_ / file, sql);
  }

 private:
  fs::path root_;
};

// A real task store behind a lock, with the monitor's services over it.
class RecordingStore {
 public:
  RecordingStore() {
    auto opened = open_task_store(quillmoth::testing::test_root() / "tasks.sqlite");
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    if (opened) store_.emplace(std::move(*opened));
  }

  std::atomic<bool> switch_on{true};
  std::atomic<int> broadcasts{0};
  std::atomic<int> applies{0};

  CodexMonitorServices services() {
    CodexMonitorServices s;
    s.codex_switch_on = [this] { return switch_on.load(); };
    s.apply_event = [this](const TaskEvent& e) -> std::optional<ApplyOutcome> {
      std::lock_guard lock(mutex_);
      ++applies;
      if (!store_) return std::nullopt;
      return apply_task_event(*store_, e);
    };
    s.broadcast_task_list = [this] { ++broadcasts; };
    return s;
  }

  std::optional<TaskRecord> task(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto t = get_task(*store_, id);
    EXPECT_TRUE(t);
    return t ? *t : std::nullopt;
  }
  std::vector<TaskRecord> tasks() {
    std::lock_guard lock(mutex_);
    auto t = load_recent_tasks(*store_);
    EXPECT_TRUE(t);
    return t ? *t : std::vector<TaskRecord>{};
  }
  // The stored event ids of a task in the order they were written.
  std::vector<std::string> event_ids(const std::string& task_id) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    auto st = store_->db().prepare("SELECT event_id FROM events WHERE task_id = ?1 ORDER BY rowid");
    EXPECT_TRUE(st);
    if (!st || !st->bind_all({task_id})) return out;
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
      out.push_back(*st->text(0));
    }
    return out;
  }
  TaskStore& store() { return *store_; }
  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  std::optional<TaskStore> store_;
};

}  // namespace quillmoth::monitors::testing
