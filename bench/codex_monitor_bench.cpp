// Codex command-line monitor figures, with the real inotify watcher, a real task store and
// the application's broadcast:
//   1. latency from a rollout line's append to the broadcast of its task, over 100 watched
//      files (one append at a time, and bursts of one append to each file), with the
//      events of a pass in one transaction and, for comparison, one transaction each;
//   2. the start-up bootstrap over 64 threads whose rollouts are 10 MB each;
//   3. the process's CPU time while 1,000 unchanged rollout files are watched.
// Usage: codex_monitor_bench [--idle-seconds N] [--folder PATH] [--untitled 1]  (defaults: 10 s, a temp
// folder, threads with titles)
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "tasks/inbox_drain.h"
#include "monitors/codex/codex_monitor.h"
#include "monitors/codex/codex_monitor_services.h"
#include "fake/known_folders_fake.h"
#include "store/task_store.h"
#include "settings/settings_store.h"
#include "base/timestamps.h"
#include "platform/known_folders.h"
#include "monitors/codex_work/codex_work_monitor.h"

namespace fs = std::filesystem;
using namespace quillmoth;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

namespace {

// Records when each "tasks-updated" left, with the (id, updatedAt) pairs it carried.
class TimedSink final : public EventSink {
 public:
  struct Sent {
    Clock::time_point at;
    std::vector<std::pair<std::string, std::string>> tasks;
  };
  // The time is read on entry, before the pairs are copied, so the sink's own copying does not add
  // to the measured latency.
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    if (name != "tasks-updated") return;
    Sent s{Clock::now(), {}};
    for (const auto& t : payload) s.tasks.emplace_back(t.value("id", ""), t.value("updatedAt", ""));
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(s));
    ready_.notify_all();
  }
  // Waits until a broadcast shows task `id` updated at `at`, or any task updated later
  // (lines are stamped one millisecond apart in the order they are written, and a pass
  // broadcasts once after applying all it read: a burst's broadcast carries only the
  // newest tasks of the list); its time, or none.
  std::optional<Clock::time_point> wait_for(const std::string& id, const std::string& at, std::size_t from) {
    // The times are compared as text, which puts them in order because they share one fixed-width
    // form. `from` must be read with count() before the append. A broadcast recorded before this
    // call is found at once, as the condition is tested before waiting, and after 10 s the result
    // is empty.
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> found;
    ready_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (std::size_t i = from; i < sent_.size(); ++i) {
        for (const auto& [tid, updated] : sent_[i].tasks) {
          if ((tid == id && updated == at) || updated > at) {
            found = sent_[i].at;
            return true;
          }
        }
      }
      return false;
    });
    return found;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return sent_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<Sent> sent_;
};

// Unique for each i: thread_id(255) is b00000ff-0000-4000-8000-0000000000ff. The three
// measurements use the same numbers, which is no conflict, as each has its own home folder and
// store.
std::string thread_id(int i) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", 0xb0000000u + i, i); }

// One JSON object on one line. Newlines inside the payload are written as escapes, so the final
// one is the only real line break.
std::string line(const std::string& ts, const char* type, json payload) {
  return json{{"timestamp", ts}, {"type", type}, {"payload", std::move(payload)}}.dump() + "\n";
}

// The first line of every rollout here. The 20,000 characters of instructions make it long, so
// whoever reads a file's head has to get through more than 20 kB before the first event.
std::string session_meta(const std::string& id) {
  return line("2026-12-16T08:00:00.000Z", "session_meta",
              {{"id", id},
               {"cwd", "/work/bench"},
               {"originator", "codex_cli_rs"},
               {"thread_source", "user"},
               {"base_instructions", {{"text", std::string(20000, 'i')}}}});
}

// Does not create folders, so the caller makes the day folder first. The file is opened and closed
// on each call, and the bytes have left the stream's buffer when it returns.
void append(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
}

void run_sql(const fs::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) std::fprintf(stderr, "sql: %s\n", err);
  sqlite3_free(err);
  sqlite3_close(db);
}

// Threads Codex has not named yet: the monitor keeps asking the state database for a title.
bool g_untitled = false;

void write_threads(const fs::path& home, const std::vector<std::pair<std::string, fs::path>>& threads) {
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The journal mode is set before BEGIN because SQLite cannot switch to WAL inside a transaction.
  // One transaction then covers all rows, 1,000 of them in the idle case. IF NOT EXISTS here and
  // OR REPLACE below let the function run again on a home folder kept from an earlier run.
  std::string sql =
      "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS threads (id TEXT PRIMARY KEY, rollout_path TEXT NOT "
      "NULL, cwd TEXT NOT NULL, title TEXT NOT NULL, updated_at_ms INTEGER, thread_source TEXT, name TEXT); BEGIN;";
  for (const auto& [id, path] : threads) {
    // The title column is NOT NULL, so a thread without a title gets an empty string. All threads
    // share the same current update time, so none looks older than the others.
    sql += fmt::format("INSERT OR REPLACE INTO threads VALUES ('{}', '{}', '/work/bench', '{}', {}, 'user', NULL);",
                       id, path.string(), g_untitled ? "" : "Bench thread", now_ms);
  }
  run_sql(home / "state_5.sqlite", sql + "COMMIT;");
}

// The application's settings and store, a fresh store in `folder`.
struct App {
  // The bootstrap and idle folders outlive a run, so an old store is removed first; otherwise the
  // monitor would meet tasks already recorded by the last run.
  explicit App(const fs::path& folder) {
    fs::remove(folder / "tasks.sqlite");
    auto opened = open_task_store(folder / "tasks.sqlite");
    if (!opened) std::fprintf(stderr, "store: %s\n", opened.error().text().c_str());
    else store = std::make_shared<CollectorState>(std::move(*opened));
  }
  TimedSink sink;
  std::shared_ptr<const platform::KnownFolders> settings_folders = platform::make_system_known_folders();
  // Must stay below settings_folders: members are initialised in the order of their declaration,
  // and this one reads through that pointer.
  std::shared_ptr<SettingsState> settings = std::make_shared<SettingsState>(*settings_folders);
  std::shared_ptr<CollectorState> store;
};

// Nearest rank on a sorted copy. With 1,000 samples, p = 0.99 gives 0.99 * 999 + 0.5 = 989.51, so
// index 989; p = 1.0 is cut back to the last index and gives the maximum.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

std::string iso(std::int64_t ms) {
  return format_rfc3339_ms(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

// Runs once for each way of applying events. The home folder is deleted first, so that both runs
// start from the same 100 files and an empty store and their figures can be compared.
void latency(const fs::path& root, bool per_event) {
  fs::path home = root / "latency";
  fs::remove_all(home);
  fs::path day = home / "sessions" / "2026" / "12" / "16";
  fs::create_directories(day);
  std::vector<std::pair<std::string, fs::path>> threads;
  for (int i = 0; i < 100; ++i) {
    fs::path p = day / ("rollout-2026-12-16T08-00-00-" + thread_id(i) + ".jsonl");
    append(p, session_meta(thread_id(i)));
    threads.emplace_back(thread_id(i), p);
  }
  write_threads(home, threads);
  App app(home);
  // The monitor finds its home through CODEX_HOME in these folders, which leads it to the
  // benchmark's files and not to the user's own.
  platform::FakeKnownFolders folders;
  folders.vars["CODEX_HOME"] = home.string();
  auto watchers = platform::make_system_directory_watchers();
  // The store's and the broadcast's own cost, timed inside the real services.
  auto services = monitors::codex_monitor_services(app.settings, app.store, app.sink);
  struct Cost {
    std::mutex m;
    double apply_ms = 0, broadcast_ms = 0;
    int applies = 0, broadcasts = 0, events = 0;
  };
  // Shared by the wrappers below, each of which holds its own reference, so the totals live as
  // long as the services that add to them.
  auto cost = std::make_shared<Cost>();
  // The capture takes the real function before the assignment replaces it, so the wrapper calls
  // the original and not itself. The lock is taken after the call, so it is not held during the
  // store write.
  services.apply_event = [inner = services.apply_event, cost](const TaskEvent& e) {
    auto t0 = Clock::now();
    auto r = inner(e);
    std::lock_guard lock(cost->m);
    cost->apply_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ++cost->applies;
    ++cost->events;
    return r;
  };
  // A whole pass counts as one write but adds all its events, so the printed writes and events
  // show how many were applied together. With per_event this wrapper is removed again below, and
  // the events go through apply_event one by one.
  services.apply_events = [inner = services.apply_events, cost](const std::vector<TaskEvent>& events) {
    auto t0 = Clock::now();
    auto r = inner(events);
    std::lock_guard lock(cost->m);
    cost->apply_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ++cost->applies;
    cost->events += static_cast<int>(events.size());
    return r;
  };
  // One transaction per event, as before passes were applied together.
  if (per_event) services.apply_events = nullptr;
  services.broadcast_task_list = [inner = services.broadcast_task_list, cost] {
    auto t0 = Clock::now();
    inner();
    std::lock_guard lock(cost->m);
    cost->broadcast_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ++cost->broadcasts;
  };
  // The services are moved in here, so the wrappers have to be in place before this call.
  auto monitor = monitors::start_codex_monitor(folders, *watchers, std::move(services));
  if (!monitor || !*monitor) {
    std::fprintf(stderr, "monitor did not start\n");
    return;
  }
  // Times count up from now, one millisecond per line, so no event is late.
  std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Even n starts a turn and odd n completes it: n = 6 and n = 7 are the start and the end of
  // turn-3. Each line gets a time one millisecond after the last, and the returned text is what
  // wait_for looks for.
  auto append_turn_line = [&](int file, int n) {
    std::string ts = iso(++ms);
    std::string turn = fmt::format("turn-{}", n / 2);
    append(threads[file].second, n % 2 == 0 ? line(ts, "event_msg", {{"type", "task_started"}, {"turn_id", turn}})
                                            : line(ts, "event_msg", {{"type", "task_complete"}, {"turn_id", turn}}));
    return ts;
  };

  std::vector<double> single, burst;
  // Runs on through both loops, 0 to 9 and then 10 to 19, so the bursts carry on with new turns in
  // the same files.
  int n = 0;
  for (int round = 0; round < 10; ++round, ++n) {
    for (int f = 0; f < 100; ++f) {
      std::size_t from = app.sink.count();
      auto t0 = Clock::now();
      std::string ts = append_turn_line(f, n);
      // Waiting here before the next append is what keeps the appends apart; without it this loop
      // would be a burst too.
      auto t1 = app.sink.wait_for(threads[f].first, ts, from);
      if (t1) single.push_back(std::chrono::duration<double, std::milli>(*t1 - t0).count());
    }
  }
  for (int round = 0; round < 10; ++round, ++n) {
    // Read once for the whole burst, since a broadcast during the appends may already answer for
    // several files.
    std::size_t from = app.sink.count();
    std::vector<std::pair<Clock::time_point, std::string>> sent;
    for (int f = 0; f < 100; ++f) {
      auto t0 = Clock::now();
      sent.emplace_back(t0, append_turn_line(f, n));
    }
    // The search begins only after all 100 appends, but this adds nothing to the figures: each
    // sample runs from its own append to the time stored with the broadcast.
    for (int f = 0; f < 100; ++f) {
      auto t1 = app.sink.wait_for(threads[f].first, sent[f].second, from);
      if (t1) burst.push_back(std::chrono::duration<double, std::milli>(*t1 - sent[f].first).count());
    }
  }
  // A wait that timed out leaves no sample, so fewer than 1,000 samples means that some appends
  // were not seen within 10 s.
  std::printf("append -> broadcast, one append at a time over 100 files: %zu samples, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              single.size(), percentile(single, 0.5), percentile(single, 0.99), percentile(single, 1.0));
  std::printf("append -> broadcast, bursts of one append to each of 100 files: %zu samples, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              burst.size(), percentile(burst, 0.5), percentile(burst, 0.99), percentile(burst, 1.0));
  // The max with 1 avoids a division by zero when nothing was written or broadcast.
  std::printf("inside that (%s): a store write %.2f ms and a broadcast %.2f ms on average (%d writes of %d events, "
              "%d broadcasts)\n",
              per_event ? "one transaction per event" : "one transaction per pass",
              cost->apply_ms / std::max(1, cost->applies), cost->broadcast_ms / std::max(1, cost->broadcasts),
              cost->applies, cost->events, cost->broadcasts);
  (*monitor)->stop();
}

// A rollout of about `bytes` in Codex's line mix: turn boundaries, tool calls with long
// outputs, reasoning, messages and token counts.
void write_rollout(const fs::path& p, const std::string& id, std::uint64_t bytes) {
  // The text grows in memory by whole turns and is written once at the end, so the file passes
  // `bytes` by less than one turn. A turn is roughly 100 kB, mostly six outputs of 12,000
  // characters and the reasoning text, so 10 MB takes about a hundred turns.
  std::string out = session_meta(id);
  std::string output(12000, 'o');
  // Breaks the output into lines of 80 characters. In the JSON each break becomes a two-character
  // escape that the reader has to decode.
  for (std::size_t i = 0; i < output.size(); i += 81) output[i] = '\n';
  std::string reasoning(3000, 'r');
  int turn = 0;
  while (out.size() < bytes) {
    std::string t = fmt::format("turn-{}", turn);
    // One second per turn, shared by all its lines: turn 61 is stamped 08:01:01.061.
    std::string ts = fmt::format("2026-12-16T08:{:02}:{:02}.{:03}Z", (turn / 60) % 60, turn % 60, turn % 1000);
    out += line(ts, "event_msg", {{"type", "task_started"}, {"turn_id", t}, {"model_context_window", 272000}});
    out += line(ts, "turn_context", {{"turn_id", t}, {"cwd", "/work/bench"}, {"model", "gpt-5"}, {"summary", reasoning}});
    out += line(ts, "response_item", {{"type", "message"}, {"role", "user"}, {"content", {{{"type", "input_text"}, {"text", "Fix the failing test"}}}}});
    for (int k = 0; k < 6; ++k) {
      out += line(ts, "response_item", {{"type", "reasoning"}, {"summary", {{{"type", "summary_text"}, {"text", reasoning}}}}});
      out += line(ts, "response_item", {{"type", "function_call"}, {"name", "exec_command"}, {"arguments", "{\"cmd\":\"ctest -j3\"}"}, {"call_id", "c"}});
      out += line(ts, "response_item", {{"type", "function_call_output"}, {"call_id", "c"}, {"output", output}});
      out += line(ts, "event_msg", {{"type", "token_count"}, {"info", {{"total_token_usage", {{"total_tokens", 1000 * k}}}}}});
    }
    out += line(ts, "response_item", {{"type", "custom_tool_call"}, {"name", "apply_patch"}, {"input", "*** Begin Patch\n*** End Patch\n"}, {"call_id", "p"}});
    out += line(ts, "response_item", {{"type", "custom_tool_call_output"}, {"call_id", "p"}, {"output", "Success. Updated the following files:\nM src/a.cpp\n"}});
    out += line(ts, "response_item", {{"type", "message"}, {"role", "assistant"}, {"content", {{{"type", "output_text"}, {"text", reasoning}}}}});
    out += line(ts, "event_msg", {{"type", "task_complete"}, {"turn_id", t}, {"last_agent_message", "Fixed."}});
    ++turn;
  }
  // The unnamed stream is destroyed at the end of this statement, which closes the file before the
  // caller asks for its size.
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(out.data(), static_cast<std::streamsize>(out.size()));
}

void bootstrap(const fs::path& root) {
  fs::path home = root / "bootstrap";
  fs::path day = home / "sessions" / "2026" / "12" / "16";
  fs::create_directories(day);
  std::vector<std::pair<std::string, fs::path>> threads;
  std::uint64_t total = 0;
  for (int i = 0; i < 64; ++i) {
    fs::path p = day / ("rollout-2026-12-16T08-00-00-" + thread_id(i) + ".jsonl");
    std::error_code ec;
    // 640 MB take a while to write, so files from an earlier run are reused. One that is missing
    // or shorter than 10 MiB, such as after an interrupted run, is written again. The existence
    // test comes first because file_size throws for a missing file.
    if (!fs::exists(p, ec) || fs::file_size(p) < (10u << 20)) write_rollout(p, thread_id(i), 10u << 20);
    total += fs::file_size(p);
    threads.emplace_back(thread_id(i), p);
  }
  write_threads(home, threads);

  // The reading alone, as the bootstrap reads: each file from its start with a fresh
  // cursor. The first pass may meet files the page cache let go; the best of three is
  // the reader's own speed.
  std::size_t events = 0;
  std::vector<double> passes;
  for (int pass = 0; pass < 3; ++pass) {
    // Set back for each pass, so the printed number counts the events of one reading and not of
    // three.
    events = 0;
    auto r0 = Clock::now();
    for (const auto& [id, path] : threads) {
      monitors::RolloutCursor cursor;
      events += monitors::read_codex_rollout_lines(path, cursor).events.size();
    }
    passes.push_back(std::chrono::duration<double>(Clock::now() - r0).count());
  }
  double read_s = *std::min_element(passes.begin(), passes.end());

  // Created after the reading passes, with an empty store, so the bootstrap has every task still
  // to record.
  App app(home);
  // Built directly and not through start_codex_monitor, so bootstrap() is called on this thread
  // and can be timed by itself, without a directory watcher.
  monitors::CodexMonitor monitor(home, monitors::codex_monitor_services(app.settings, app.store, app.sink));
  auto b0 = Clock::now();
  monitor.bootstrap(std::chrono::system_clock::now());
  double boot_s = std::chrono::duration<double>(Clock::now() - b0).count();
  const double mb = static_cast<double>(total) / (1024 * 1024);
  std::printf("bootstrap input: 64 threads, %.0f MB of rollouts (%zu events of known classes), files in the page cache\n",
              mb, events);
  std::printf("bootstrap reading only: first pass %.3f s (%.0f MB/s), best of three %.3f s (%.0f MB/s)\n", passes[0],
              mb / passes[0], read_s, mb / read_s);
  std::printf("bootstrap whole (state database, reading, 3 applies per thread, broadcasts): %.3f s, %.0f MB/s, %zu broadcasts\n",
              boot_s, mb / boot_s, app.sink.count());
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The folder is kept between runs and only missing files are written. Each holds one turn that was
// started and completed, so no thread has an open turn while the process idles.
void idle(const fs::path& root, int seconds) {
  fs::path home = root / "idle";
  std::vector<std::pair<std::string, fs::path>> threads;
  for (int d = 0; d < 10; ++d) {
    fs::path day = home / "sessions" / "2026" / "12" / fmt::format("{:02}", d + 1);
    fs::create_directories(day);
    for (int i = 0; i < 100; ++i) {
      // Numbers run from 0 to 999 over the ten day folders: day 3, file 7 is thread 307.
      int n = d * 100 + i;
      fs::path p = day / ("rollout-2026-12-16T08-00-00-" + thread_id(n) + ".jsonl");
      if (!fs::exists(p)) {
        append(p, session_meta(thread_id(n)) + line("2026-12-16T08:00:01.000Z", "event_msg", {{"type", "task_started"}, {"turn_id", "t"}}) +
                      line("2026-12-16T08:00:02.000Z", "event_msg", {{"type", "task_complete"}, {"turn_id", "t"}}));
      }
      threads.emplace_back(thread_id(n), p);
    }
  }
  write_threads(home, threads);
  App app(home);
  platform::FakeKnownFolders folders;
  folders.vars["CODEX_HOME"] = home.string();
  auto watchers = platform::make_system_directory_watchers();
  auto monitor = monitors::start_codex_monitor(folders, *watchers, monitors::codex_monitor_services(app.settings, app.store, app.sink));
  if (!monitor || !*monitor) return;
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let the start settle
  // Both clocks are read after the pause, so the initial reading of 1,000 files does not count as
  // idle time.
  double c0 = cpu_seconds();
  auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double cpu = cpu_seconds() - c0;
  double wall = std::chrono::duration<double>(Clock::now() - w0).count();
  std::printf("idle with 1,000 unchanged rollout files watched: %.3f s CPU over %.1f s (%.4f %% of one core)\n", cpu, wall,
              100.0 * cpu / wall);
  (*monitor)->stop();
}

}  // namespace

int main(int argc, char** argv) {
  int idle_seconds = 10;
  // A fixed name, without a process id, so that the next run finds the large bootstrap files
  // again; for the same reason the folder is not removed at the end.
  fs::path root = fs::temp_directory_path() / "quillmoth-codex-monitor-bench";
  // Arguments are read in pairs, so a last flag without a value is ignored. g_untitled has to be
  // set here, before the measurements write their thread tables.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--idle-seconds") idle_seconds = std::stoi(argv[i + 1]);
    else if (a == "--folder") root = argv[i + 1];
    else if (a == "--untitled") g_untitled = std::string(argv[i + 1]) == "1";
  }
  (void)set_local_time_zone("UTC");
  fs::create_directories(root);
  std::printf("Events of a pass applied together (the application's way):\n");
  latency(root, false);
  std::printf("For comparison, one store transaction per event:\n");
  latency(root, true);
  bootstrap(root);
  idle(root, idle_seconds);
  return 0;
}
