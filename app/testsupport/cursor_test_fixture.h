// Fixtures for the Cursor tests: Cursor's state database in its own two tables, built in
// the test's folder, and the monitor's services over a real task store.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex_test_fixture.h"
#include "monitors/cursor/cursor_monitor.h"

namespace quillmoth::monitors::testing {

// A state database at `path` with Cursor's cursorDiskKV and composerHeaders tables.
// Values are stored as given (text); `journal` is the journal mode Cursor left.
class CursorDbFixture {
 public:
  explicit CursorDbFixture(fs::path path, const std::string& journal = "DELETE") : path_(std::move(path)) {
    fs::create_directories(path_.parent_path());
    run_sql(path_, "PRAGMA journal_mode=" + journal +
                       ";CREATE TABLE IF NOT EXISTS cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);"
                       "CREATE TABLE IF NOT EXISTS composerHeaders (composerId TEXT, value TEXT);");
  }
  const fs::path& path() const { return path_; }

  void put(const std::string& key, const std::string& value) {
    run_sql(path_, "INSERT INTO cursorDiskKV VALUES (" + sql_text(key) + ", " + sql_text(value) + ");");
  }
  void put_blob(const std::string& key, const std::string& hex) {
    run_sql(path_, "INSERT INTO cursorDiskKV VALUES (" + sql_text(key) + ", X'" + hex + "');");
  }
  void put_header(const std::string& id, const std::string& value) {
    run_sql(path_, "INSERT INTO composerHeaders VALUES (" + sql_text(id) + ", " + sql_text(value) + ");");
  }
  // One conversation as Cursor stores it.
  void put_composer(const std::string& id, const nlohmann::json& members) {
    put("composerData:" + id, members.dump());
  }

 private:
  fs::path path_;
};

// The Cursor monitor's services over a RecordingStore.
inline CursorMonitorServices cursor_services(RecordingStore& store) {
  CursorMonitorServices s;
  s.with_store = [&store](const std::function<void(TaskStore&)>& fn) {
    std::lock_guard lock(store.mutex());
    fn(store.store());
    return true;
  };
  s.broadcast_task_list = [&store] { ++store.broadcasts; };
  return s;
}

// A hook event of a Cursor task, applied straight to the store.
inline void apply_cursor_hook(RecordingStore& store, const std::string& id, TaskEventKind kind,
                              const std::string& at, const std::string& event_id) {
  TaskEvent e;
  e.event_id = event_id;
  e.task_id = id;
  e.occurred_at = at;
  e.kind = kind;
  e.source = TaskSource::cursor;
  e.title = "未命名任务";
  std::lock_guard lock(store.mutex());
  auto applied = apply_task_event(store.store(), e);
  ASSERT_TRUE(applied) << applied.error();
}

}  // namespace quillmoth::monitors::testing
