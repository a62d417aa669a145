// Cursor and WorkBuddy monitor figures, with the real inotify watcher, a real task store
// and the application's broadcast:
//   1. the process's CPU time and memory while both monitors watch unchanged files (a
//      Cursor database held open in log mode with open tasks, and 200 WorkBuddy
//      transcripts in 50 project folders);
//   2. latency from a WorkBuddy line's append to the "tasks-updated" broadcast that shows
//      it: a prompt (no quiet period) and a completed answer (settle time 1.5 s);
//   3. latency from Cursor's last write to the broadcast that closes its task (quiet
//      period 500 ms).
// Usage: agent_monitors_bench [--idle-seconds N] [--rounds N]  (defaults: 30 s, 20 rounds)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "base/timestamps.h"
#include "monitors/cursor/cursor_monitor_services.h"
#include "monitors/workbuddy/workbuddy_monitor_services.h"
#include "tasks/collector_state.h"
#include "fake/known_folders_fake.h"
#include "settings/settings_store.h"
#include "store/task_store.h"
#include "tasks/inbox_drain.h"
#include "tasks/tasks.h"
#include "platform/known_folders.h"
#include "monitors/workbuddy/workbuddy_monitor.h"

namespace fs = std::filesystem;
using namespace quillmoth;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

namespace {

// Records when each "tasks-updated" left, with the (id, status) pairs it carried.
class StatusSink final : public EventSink {
 public:
  // Builds the pairs before taking the lock, so a waiting thread is held up only for the append to
  // the list. An entry without an id or status gives empty strings instead of an exception.
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    if (name != "tasks-updated") return;
    std::vector<std::pair<std::string, std::string>> tasks;
    for (const auto& t : payload) tasks.emplace_back(t.value("id", ""), t.value("status", ""));
    std::lock_guard lock(mutex_);
    sent_.push_back({Clock::now(), std::move(tasks)});
    ready_.notify_all();
  }
  // The time of the first broadcast after `from` that shows task `id` with `status`.
  std::optional<Clock::time_point> wait_for(const std::string& id, const std::string& status, std::size_t from) {
    // The index in `from` must come from count() before the write being timed. A broadcast that
    // arrives between the write and this call is then still found, because the condition is tested
    // once before any waiting. After 10 s without a match the result is empty and the caller takes
    // no sample.
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> found;
    ready_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (std::size_t i = from; i < sent_.size(); ++i) {
        for (const auto& [tid, st] : sent_[i].tasks) {
          if (tid == id && st == status) {
            found = sent_[i].at;
            return true;
          }
        }
      }
      return false;
    });
    return found;
  }
  // Also serves as the index the next broadcast will get, which is how callers use it for `from`.
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return sent_.size();
  }

 private:
  struct Sent {
    Clock::time_point at;
    std::vector<std::pair<std::string, std::string>> tasks;
  };
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<Sent> sent_;
};

// Append mode creates a missing file and keeps earlier lines. The stream closes on return, so each
// call leaves its bytes in the file before the caller starts waiting.
void append(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
}

// Unique for each i: uuid(1000) is c00003e8-0000-4000-8000-0000000003e8. The idle transcripts use
// 0 to 199 and the latency rounds start at 1000, so their sessions do not meet.
std::string uuid(int i) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", 0xc0000000u + i, i); }

// Wall-clock time for what is written into files and rows; intervals are measured with the steady
// Clock instead.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Fields in `extra` are added to the five common ones and replace any of the same name. Left out,
// `extra` is a JSON null, which has no items, so the line keeps just the common fields.
std::string wb_line(const std::string& type, const std::string& id, const std::string& session, json extra = {}) {
  json line = {{"type", type}, {"id", id}, {"timestamp", now_ms()}, {"sessionId", session}, {"cwd", "/work/bench"}};
  for (auto& [k, v] : extra.items()) line[k] = v;
  return line.dump() + "\n";
}
std::string wb_prompt(const std::string& id, const std::string& session, const std::string& text) {
  // The extra braces around the content make it an array holding one object; with one pair fewer
  // it would be the object itself.
  return wb_line("message", id, session, {{"role", "user"}, {"content", {{{"type", "input_text"}, {"text", text}}}}});
}
std::string wb_answer(const std::string& id, const std::string& session) {
  return wb_line("message", id, session,
                 {{"role", "assistant"}, {"status", "completed"}, {"content", {{{"type", "output_text"}, {"text", "Done."}}}}});
}

// Nearest rank on a sorted copy, so the caller's order is kept. With 20 samples and p = 0.95 the
// index is 0.95 * 19 + 0.5 = 18.55, cut to 18: the second largest. The vector must not be empty,
// since size() - 1 would wrap; print_latency checks that first.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

void print_latency(const char* what, const std::vector<double>& ms) {
  if (ms.empty()) {
    std::printf("%-44s no samples\n", what);
    return;
  }
  std::printf("%-44s median %7.1f ms  p95 %7.1f ms  max %7.1f ms  (n=%zu)\n", what, percentile(ms, 0.5),
              percentile(ms, 0.95), *std::max_element(ms.begin(), ms.end()), ms.size());
}

// User and system time of the whole process, so the monitors' and watchers' threads are counted as
// well as this one.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The first two numbers of statm are the total and the resident size in pages. With 4096-byte
// pages, 2500 resident pages give 2500 * 4 = 10000 KiB.
long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, rss = 0;
  statm >> pages >> rss;
  return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

// A failed statement is reported and the run goes on. Freeing the message is harmless when there
// was none, as sqlite3_free accepts null.
void sql(sqlite3* db, const std::string& text) {
  char* err = nullptr;
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) std::fprintf(stderr, "sql: %s\n", err);
  sqlite3_free(err);
}

// Writes a Cursor task straight into the store, past the monitor, so that the monitor has an open
// task to follow. It broadcasts nothing itself.
void apply(CollectorState& store, const std::string& id, TaskEventKind kind, const std::string& event_id) {
  TaskEvent e;
  e.event_id = event_id;
  e.task_id = id;
  e.occurred_at = now_rfc3339_ms();
  e.kind = kind;
  e.source = TaskSource::cursor;
  e.title = "Bench task";
  store.with_store([&](TaskStore& s) { (void)apply_task_event(s, e); });
}

}  // namespace

int main(int argc, char** argv) {
  int idle_seconds = 30, rounds = 20;
  // Stops one short of the end, so a flag without a value is ignored; the inner ++i steps over the
  // value just read.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--idle-seconds") == 0) idle_seconds = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[++i]);
  }
  // The process id keeps simultaneous runs apart; the removal clears what an earlier process with
  // the same id may have left.
  fs::path root = fs::temp_directory_path() / fmt::format("quillmoth-agent-bench-{}", ::getpid());
  fs::remove_all(root);
  fs::create_directories(root);

  StatusSink sink;
  auto settings_folders = platform::make_system_known_folders();
  auto settings = std::make_shared<SettingsState>(*settings_folders);
  auto app = std::make_shared<CollectorState>(*open_task_store(root / "tasks.sqlite"));

  // These folders point both monitors into the temporary root, while the settings above come from
  // the system's own folders.
  platform::FakeKnownFolders folders;
  folders.roaming = root / "config";
  folders.vars["WORKBUDDY_HOME"] = (root / "workbuddy").string();

  // Cursor: its database in log mode, held open by "Cursor", with five open tasks.
  fs::path db_path = *monitors::cursor_state_db_path(folders);
  fs::create_directories(db_path.parent_path());
  sqlite3* cursor = nullptr;
  sqlite3_open(db_path.c_str(), &cursor);
  // ON CONFLICT REPLACE lets the latency rounds insert the same key again and again: each insert
  // takes the place of the earlier row.
  sql(cursor, "PRAGMA journal_mode=WAL; CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);"
              "CREATE TABLE composerHeaders (composerId TEXT, value TEXT);");
  // These tasks stay "generating" to the end, so the monitor has open tasks during the idle
  // measurement.
  for (int i = 0; i < 5; ++i) {
    std::string id = fmt::format("open-{}", i);
    apply(*app, id, TaskEventKind::started, id + ":s");
    sql(cursor, fmt::format("INSERT INTO cursorDiskKV VALUES ('composerData:{}', "
                            "'{{\"name\":\"Task {}\",\"status\":\"generating\",\"lastUpdatedAt\":{}}}')",
                            id, i, now_ms()));
  }
  // WorkBuddy: 50 projects of four finished transcripts, 100 lines each.
  for (int p = 0; p < 50; ++p) {
    for (int t = 0; t < 4; ++t) {
      std::string session = uuid(p * 4 + t), bytes;
      // Each turn is four lines, hence 25 turns for 100 lines, and ends with a completed answer,
      // so no transcript is left in the middle of a turn.
      for (int turn = 0; turn < 25; ++turn) {
        bytes += wb_prompt(fmt::format("u{}", turn), session, "Refactor the parser please");
        bytes += wb_line("reasoning", fmt::format("r{}", turn), session);
        bytes += wb_line("function_call", fmt::format("f{}", turn), session);
        bytes += wb_answer(fmt::format("a{}", turn), session);
      }
      append(root / "workbuddy" / "projects" / fmt::format("project-{}", p) / (session + ".jsonl"), bytes);
    }
  }

  auto watchers = platform::make_system_directory_watchers();
  auto cursor_monitor = monitors::start_cursor_monitor(folders, *watchers, monitors::cursor_monitor_services(app, sink));
  auto workbuddy_monitor =
      monitors::start_workbuddy_monitor(folders, *watchers, monitors::workbuddy_monitor_services(settings, app, sink));
  // Two levels to check: the start may have failed, or have succeeded without giving a monitor.
  // The stop() calls at the end need both.
  if (!cursor_monitor || !*cursor_monitor || !workbuddy_monitor || !*workbuddy_monitor) {
    std::fprintf(stderr, "a monitor did not start\n");
    return 1;
  }

  // 1. Idle.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The baselines are read after a second's pause, so that the start-up work stays out of the idle
  // figures.
  long rss_before = rss_kib();
  double cpu_before = cpu_seconds();
  auto wall_before = Clock::now();
  std::size_t broadcasts_before = sink.count();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  double cpu = cpu_seconds() - cpu_before;
  double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
  // CPU time over wall time: 0.03 s in 30 s is 0.1 % of one core.
  std::printf("idle %.0f s, both monitors, unchanged files: CPU %.3f s = %.3f %% of one core; RSS %ld KiB -> %ld KiB; "
              "broadcasts %zu\n",
              wall, cpu, 100 * cpu / wall, rss_before, rss_kib(), sink.count() - broadcasts_before);

  // 2. WorkBuddy latency.
  std::vector<double> prompt_ms, answer_ms;
  // A new session each round, so a wait cannot be answered by an earlier round's task. Its file
  // joins a project folder that already holds transcripts.
  for (int r = 0; r < rounds; ++r) {
    std::string session = uuid(1000 + r);
    fs::path t = root / "workbuddy" / "projects" / "project-7" / (session + ".jsonl");
    std::size_t from = sink.count();
    auto written = Clock::now();
    append(t, wb_prompt("u", session, "Bench prompt"));
    if (auto at = sink.wait_for(session, "running", from)) {
      prompt_ms.push_back(std::chrono::duration<double, std::milli>(*at - written).count());
    }
    // Taken anew, so that the search for "completed" starts behind the broadcasts the prompt
    // caused.
    from = sink.count();
    written = Clock::now();
    append(t, wb_answer("a", session));
    if (auto at = sink.wait_for(session, "completed", from)) {
      answer_ms.push_back(std::chrono::duration<double, std::milli>(*at - written).count());
    }
  }
  print_latency("WorkBuddy prompt -> panel", prompt_ms);
  print_latency("WorkBuddy completed answer -> panel (1.5 s)", answer_ms);

  // 3. Cursor latency: three writes 50 ms apart, the last one records completion.
  std::vector<double> cursor_ms;
  // At most 10 rounds, whatever --rounds asks for.
  for (int r = 0; r < std::min(rounds, 10); ++r) {
    std::string id = fmt::format("bench-{}", r);
    apply(*app, id, TaskEventKind::started, id + ":s");
    std::size_t from = sink.count();
    Clock::time_point last;
    for (int w = 0; w < 3; ++w) {
      std::string status = w == 2 ? "completed" : "generating";
      // The time lies a second ahead, which makes it later than that of the started event just
      // applied.
      sql(cursor, fmt::format("INSERT INTO cursorDiskKV VALUES ('composerData:{}', "
                              "'{{\"status\":\"{}\",\"lastUpdatedAt\":{}}}')",
                              id, status, now_ms() + 1000));
      // Read after the insert has returned, so the insert's own cost is left out; the WorkBuddy
      // rounds start their clock before the append.
      last = Clock::now();
      // Shorter than the 500 ms quiet period, so the three writes fall into one. The pause after
      // the last write does not distort the result, because the sink keeps each broadcast's own
      // time.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (auto at = sink.wait_for(id, "completed", from)) {
      cursor_ms.push_back(std::chrono::duration<double, std::milli>(*at - last).count());
    }
  }
  print_latency("Cursor last write -> panel (0.5 s)", cursor_ms);

  (*cursor_monitor)->stop();
  (*workbuddy_monitor)->stop();
  sqlite3_close(cursor);
  fs::remove_all(root);
  return 0;
}
