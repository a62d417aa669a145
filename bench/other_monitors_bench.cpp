// Marvis, DSH Desktop and ZCode monitor figures, with the real inotify watcher, a real
// task store and the application's broadcast:
//   1. latency from a row Marvis commits to its "data.db" (WAL) to the "tasks-updated"
//      broadcast of its task;
//   2. the process's CPU time and resident memory while the three monitors run over
//      present, unchanged files (a Marvis database with history, a DSH session cache,
//      a ZCode log and one open ZCode task, so every ZCode pass reads the log and walks
//      the process list).
// Usage: other_monitors_bench [--idle-seconds N] [--no-zcode-task]  (default 60 s; the
// second drops the open ZCode task, so a ZCode pass is one store query, as when ZCode is
// not at work)
#include <sys/resource.h>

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
#include <sqlite3.h>

#include "ipc/event_sink.h"
#include "monitors/agent_monitor_services.h"
#include "tasks/collector_state.h"
#include "fake/known_folders_fake.h"
#include "fake/process_list_fake.h"
#include "settings/settings_store.h"
#include "store/sqlite.h"
#include "store/task_store.h"
#include "tasks/tasks.h"
#include "platform/known_folders.h"
#include "monitors/dsh/dsh_monitor.h"
#include "monitors/marvis/marvis_monitor.h"
#include "monitors/zcode/zcode_monitor.h"
#include "usage/usage_status.h"

namespace fs = std::filesystem;
using namespace quillmoth;
using Clock = std::chrono::steady_clock;

namespace {

// Collects the arrival times that the latency loop in main reads back. emit fills the list and
// wakes waiters while main blocks in wait_for, so the mutex guards each access to the list and
// lets broadcasts come from another thread.
class TimedSink final : public EventSink {
 public:
  // The payload is ignored and other broadcast names return before the lock, so they neither shift
  // the numbering nor wake a waiter.
  void emit(std::string_view name, const nlohmann::ordered_json&) override {
    if (name != "tasks-updated") return;
    std::lock_guard lock(mutex_);
    // Read under the lock, so the times are stored in ascending order.
    times_.push_back(Clock::now());
    ready_.notify_all();
  }
  // The time of broadcast number `n` (counting from 0), waiting up to 5 s.
  std::optional<Clock::time_point> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The test is on the size, so a broadcast that came before the wait began is found at once:
    // with 3 times stored, n = 2 returns immediately and n = 3 waits for the fourth.
    if (!ready_.wait_for(lock, std::chrono::seconds(5), [&] { return times_.size() > n; })) return std::nullopt;
    return times_[n];
  }
  // The number the next broadcast will get, as wait_for counts them.
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return times_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  // Only ever appended to, which keeps a number taken from count() valid.
  std::vector<Clock::time_point> times_;
};

// A failed statement is printed and the run goes on.
void exec(sqlite::Db& db, const std::string& sql) {
  if (auto st = db.exec(sql.c_str()); !st) std::fprintf(stderr, "sql: %s\n", st.error().text().c_str());
}

// User plus system time of all threads of the process since its start, so the monitors' threads
// are included wherever they run. Only the difference of two readings is meaningful here.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The 6 characters of "VmRSS:" are cut off; stol skips the blanks before the number and stops
    // at the unit after it.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int idle_seconds = 60;
  bool zcode_task = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--idle-seconds") == 0 && i + 1 < argc) idle_seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--no-zcode-task") == 0) zcode_task = false;
  }
  // The process id keeps two runs at the same time out of each other's files.
  const fs::path root = fs::temp_directory_path() / fmt::format("agent-monitors-bench-{}", ::getpid());
  fs::create_directories(root);

  // Marvis: a WAL database with 2,000 usage rows and 5,000 log rows of history.
  const fs::path marvis_home = root / "marvis";
  fs::create_directories(marvis_home / "database");
  // This connection plays Marvis's part as the writer and stays open to the end of main: closing
  // the last connection to a WAL database would checkpoint it and delete the "-wal" file.
  auto marvis = sqlite::Db::open((marvis_home / "database" / "data.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!marvis) return 1;
  exec(*marvis, "PRAGMA journal_mode=WAL;"
                "CREATE TABLE agui_events (id INTEGER PRIMARY KEY, event_id TEXT, conversation_id TEXT, response_id TEXT,"
                " event_type TEXT, data TEXT, timestamp TEXT, seq INTEGER);"
                "CREATE INDEX agui_response ON agui_events(response_id, seq);"
                "CREATE TABLE messages (response_id TEXT, role TEXT, content TEXT, created_at TEXT, message_seq INTEGER);"
                "CREATE TABLE llm_token_usage (id INTEGER PRIMARY KEY, usage_date TEXT, conversation_id TEXT,"
                " model_id TEXT, input_tokens INTEGER, output_tokens INTEGER, thinking_tokens INTEGER,"
                " cached_tokens INTEGER, total_tokens INTEGER, created_at TEXT);"
                "CREATE TABLE approvals (approval_id TEXT, conversation_id TEXT, status TEXT, decided_at TEXT,"
                " created_at TEXT);");
  // One transaction for all 7,000 rows; otherwise each insert would be a commit of its own.
  std::string history = "BEGIN;";
  for (int i = 1; i <= 5000; ++i) {
    // Five rows share a run: 5 to 9 are r1, with RUN_STARTED at seq 0, three TOOL_CALL_START and
    // RUN_FINISHED at seq 4. At the edges, r0 has no start (ids begin at 1) and r1000 has only its
    // start (row 5000).
    history += fmt::format("INSERT INTO agui_events VALUES ({0}, 'e{0}', 'c{1}', 'r{1}', '{2}', '{{}}',"
                           " '2026-12-01T10:00:00Z', {3});",
                           i, i / 5, i % 5 == 0 ? "RUN_STARTED" : (i % 5 == 4 ? "RUN_FINISHED" : "TOOL_CALL_START"), i % 5);
  }
  for (int i = 1; i <= 2000; ++i) {
    history += fmt::format("INSERT INTO llm_token_usage VALUES ({0}, '2026-12-01', 'c{1}', 'model', 100, 20, 5, 40,"
                           " 165, '2026-12-01T10:00:00Z');",
                           i, i / 5);
  }
  exec(*marvis, history + "COMMIT;");

  // DSH Desktop: a cache of 200 sessions.
  const fs::path dsh_home = root / "dsh";
  fs::create_directories(dsh_home / "storages");
  {
    nlohmann::json sessions = nlohmann::json::object();
    for (int i = 0; i < 200; ++i) {
      // nlohmann::json turns a braced list into an object when each element is a pair led by a
      // string, hence the doubled braces.
      sessions[fmt::format("s{}", i)] = {{"rows", {{"title", {{"seq", i + 1}, {"val", "session title"}}},
                                                   {"sessionStats", {{"seq", i + 1}, {"val", {{"steps", 3}}}}}}}};
    }
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the monitor starts.
    std::ofstream(dsh_home / "storages" / "session_projcache.json") << nlohmann::json{{"tables", {{"sessions", sessions}}}}.dump();
  }

  // ZCode: a 1 MB log without a line that closes the open task.
  const fs::path profile = root / "home";
  fs::create_directories(profile / ".zcode" / "cli" / "log");
  {
    std::ofstream log(profile / ".zcode" / "cli" / "log" / "cli.jsonl");
    for (int i = 0; i < 8000; ++i) {
      // The session ids all begin with "other-", so none is that of the open task, z1.
      log << fmt::format(R"({{"event":"turn.completed","sessionId":"other-{}","timestamp":"2026-12-01T10:00:00Z","turnId":"t{}"}})",
                         i, i)
          << "\n";
    }
  }

  // Declared before the monitors, and so destroyed after them.
  TimedSink sink;
  // The settings are built from the system's own folders; the fake ones below are for the
  // monitors.
  auto settings_folders = platform::make_system_known_folders();
  auto settings = std::make_shared<SettingsState>(*settings_folders);
  std::shared_ptr<CollectorState> app;
  {
    auto store = open_task_store(root / "tasks.sqlite");
    if (!store) return 1;
    TaskEvent open;
    open.event_id = "hook:z1";
    open.task_id = "z1";
    open.occurred_at = "2026-12-15T10:00:00.000Z";
    open.kind = TaskEventKind::started;
    open.source = TaskSource::zcode;
    // Applied straight to the store, before CollectorState takes it over, so the task is already
    // open when the ZCode monitor starts.
    if (zcode_task) (void)apply_task_event(*store, open);
    app = std::make_shared<CollectorState>(std::move(*store));
  }
  auto status = std::make_shared<UsageStatus>();
  platform::FakeKnownFolders folders;
  folders.home = profile;
  folders.vars["MARVIS_HOME"] = marvis_home.string();
  folders.vars["DSH_HOME"] = dsh_home.string();
  auto processes = std::make_shared<platform::FakeProcessList>();
  processes->set({{1, "zcode", std::string("zcode")}});  // ZCode runs: the task stays open
  auto watchers = platform::make_system_directory_watchers();

  auto marvis_monitor =
      monitors::start_marvis_monitor(folders, *watchers, monitors::marvis_monitor_services(settings, app, status, sink));
  auto dsh_monitor = monitors::start_dsh_monitor(folders, *watchers, monitors::dsh_monitor_services(settings, app, sink));
  auto zcode_monitor = monitors::start_zcode_monitor(monitors::zcode_monitor_services(app, sink), folders, processes);
  // The DSH result is tested twice because it can succeed and still hold no monitor.
  if (!marvis_monitor || !dsh_monitor || !*dsh_monitor || !zcode_monitor) {
    std::fprintf(stderr, "a monitor did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // bootstrap passes

  // 1. Latency: one run start at a time, 400 ms apart.
  std::vector<double> ms;
  for (int i = 0; i < 30; ++i) {
    // Taken before the insert: read afterwards, it could already include this row's broadcast, and
    // the wait would be for a later one.
    std::size_t before = sink.count();
    // The clock starts before the insert, so the commit itself is part of the latency.
    const auto written = Clock::now();
    // Ids from 10000 stay clear of the history's 5,000, and each row names a new conversation and
    // response, so it is a new run. Outside a transaction the insert commits at once.
    exec(*marvis, fmt::format("INSERT INTO agui_events VALUES ({0}, 'b{0}', 'cb{0}', 'rb{0}', 'RUN_STARTED', '{{}}',"
                              " '2026-12-15T10:00:00Z', 1);",
                              10000 + i));
    auto at = sink.wait_for(before);
    if (!at) {
      std::fprintf(stderr, "no broadcast for row %d\n", i);
      // A row without a broadcast is left out of the figures, which is why the row count is
      // printed with them.
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(*at - written).count());
    // Gives further broadcasts of this row time to arrive before the next count; a later one would
    // be taken for the next row's.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    // With 30 samples the median is ms[15] and p90 is ms[27]. The index size * 9 / 10 stays below
    // the size for any non-empty list.
    std::printf("Marvis change to tasks-updated (%zu rows, WAL, 5,000-row log): median %.1f ms, p90 %.1f ms, max %.1f ms\n",
                ms.size(), ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back());
  }

  // 2. Idle over unchanged files.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long rss0 = rss_kib();
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  long rss_max = rss0;
  // The time is checked only between sleeps of 5 s, so 62 asked for runs about 65. The percentage
  // therefore divides by the measured wall time: 0.3 s of CPU over 60 s is 0.5 %.
  while (Clock::now() - t0 < std::chrono::seconds(idle_seconds)) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    // Sampled every 5 s, so a shorter peak in between can go unseen.
    rss_max = std::max(rss_max, rss_kib());
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  std::printf("idle over unchanged files%s, %d s: CPU %.3f s = %.3f %% of one core; RSS %ld KiB at start, %ld KiB at end, "
              "%ld KiB at most\n",
              zcode_task ? " (an open ZCode task: the 1 MB log checked every 5 s, read again only when changed)" : " (no ZCode task)", idle_seconds, cpu,
              100.0 * cpu / wall, rss0, rss_kib(), rss_max);
  (*marvis_monitor)->stop();
  (*dsh_monitor)->stop();
  (*zcode_monitor)->stop();
  std::error_code ec;
  // Done after the monitors are stopped, so they do not react to their files vanishing. With the
  // error code a failed removal does not throw.
  fs::remove_all(root, ec);
  return 0;
}
