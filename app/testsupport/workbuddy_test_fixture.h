// Fixtures for the WorkBuddy monitor tests: a projects folder in the test's own folder,
// transcript lines in WorkBuddy's form, and the monitor's services over a real store.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "codex_test_fixture.h"
#include "monitors/workbuddy/workbuddy_monitor.h"
#include "test_env.h"

namespace quillmoth::monitors::testing {

// Builds transcript records as single JSON lines and puts them in a projects folder for the
// monitor to read. Each builder ends its record with a newline, so results can be joined or
// appended one after another. The default times make a one-minute turn: the prompt at 0 s, the
// call at 30 s, the answer at 60 s. Only the prompt carries the session and working folder.
inline std::string wb_user(const std::string& id, const std::string& prompt, const std::string& session = "s-1",
                           std::int64_t at = 1700000000000) {
  // dump() without an indent escapes newlines inside the prompt, so the record stays on one line.
  return nlohmann::json{{"type", "message"}, {"role", "user"}, {"id", id}, {"timestamp", at},
                        {"sessionId", session}, {"cwd", "/work/shop"},
                        {"content", nlohmann::json::array({{{"type", "input_text"}, {"text", prompt}}})}}
             .dump() +
         "\n";
}
inline std::string wb_answer(const std::string& id, const std::string& status, const std::string& text = "Done.") {
  return nlohmann::json{{"type", "message"}, {"role", "assistant"}, {"id", id}, {"timestamp", 1700000060000},
                        {"status", status}, {"content", nlohmann::json::array({{{"type", "output_text"}, {"text", text}}})}}
             .dump() +
         "\n";
}
inline std::string wb_call(const std::string& id) {
  return nlohmann::json{{"type", "function_call"}, {"id", id}, {"timestamp", 1700000030000}}.dump() + "\n";
}

inline constexpr const char* kSessionA = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char* kSessionB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// WORKBUDDY_HOME with its "projects" folder.
class WorkBuddyHome {
 public:
  // The root is read at construction, so create this inside a running test, when the test's folder
  // is set. It sets no environment variable.
  WorkBuddyHome() : root_(quillmoth::testing::test_root() / "workbuddy") { fs::create_directories(projects()); }
  const fs::path& root() const { return root_; }
  fs::path projects() const { return root_ / "projects"; }
  // Only builds the path, as projects/shop/ID.jsonl for project "shop"; append creates the
  // folders.
  fs::path transcript(const std::string& project, const std::string& uuid) const {
    return projects() / project / (uuid + ".jsonl");
  }
  static void append(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
    out.flush();
  }
  // The file must exist, or this throws. Call it after the last append, as writing renews the
  // time.
  static void age(const fs::path& path, std::chrono::seconds by) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - by);
  }

 private:
  fs::path root_;
};

inline WorkBuddyMonitorServices workbuddy_services(RecordingStore& store) {
  // The monitor runs on the recording store's Codex switch; it has none of its own here.
  auto s = store.services();
  return WorkBuddyMonitorServices{s.codex_switch_on, s.apply_event, s.broadcast_task_list};
}

}  // namespace quillmoth::monitors::testing
