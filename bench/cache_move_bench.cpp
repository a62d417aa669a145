// The move of the task store into a new cache directory (copy_store_file_to_directory, as
// the settings update runs it) beside `cp` + `sync` of the same file, on a store the
// usage-history repair filled from a grown Codex history (cache_move_bench.sh makes them).
// While the move runs, the store is used as the running application uses it: a "panel"
// thread reads the task list through the read connection every 10 ms (as the task-list
// broadcast and list_tasks do) and a "hook" thread applies a task event every 50 ms under
// the store lock; the longest wait of each for its lock is reported, and the longest
// call in all (the wait, the read or the event's commit), with the longest gap between
// two progress reports. After the move the "restart" takes
// over, in the new folder's store, what the hook thread recorded meanwhile
// (bring_over_since_move), and every one of those events is looked for there. Last, one
// move into a folder that already holds the same store (every row a conflict), the
// slower of the two ways.
// Each figure is the median of the rounds. Not a test: run by hand, e.g.
//   build-rel/bench/cache_move_bench /tmp/move_bench/s30000/quillmoth-ai/tasks.sqlite 3
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "base/timestamps.h"
#include "store/task_store.h"
#include "tasks/collector_state.h"
#include "tasks/task_reads.h"
#include "tasks/tasks.h"
#include "usage/store_copy.h"

namespace fs = std::filesystem;
using namespace quillmoth;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::int64_t count(TaskStore& s, const char* sql) {
  auto st = s.db().prepare(sql);
  if (!st || !*st->step()) return -1;
  return st->integer(0).value_or(-1);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Round {
  double cp_sync = 0;
  double move = 0;
  double panel_wait_ms = 0;
  double hook_wait_ms = 0;
  double panel_call_ms = 0;
  double hook_call_ms = 0;
  double report_gap_ms = 0;
  int hook_events = 0;
  int found_after_restart = 0;
  double bring_over = 0;
};

Round one_round(const fs::path& original, const fs::path& root, int round) {
  Round r;
  // A copy of its own for the running store, so the hook events of a round do not add up.
  const fs::path live_dir = root / fmt::format("live-{}", round);
  fs::create_directories(live_dir);
  fs::copy_file(original, live_dir / "tasks.sqlite");

  const fs::path cp_dir = root / fmt::format("cp-{}", round);
  fs::create_directories(cp_dir);
  auto t = Clock::now();
  const std::string cmd = fmt::format("cp '{}' '{}' && sync", (live_dir / "tasks.sqlite").string(), (cp_dir / "tasks.sqlite").string());
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cp failed\n");
  r.cp_sync = seconds_since(t);
  fs::remove_all(cp_dir);

  auto opened = open_task_store(live_dir / "tasks.sqlite");
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().text().c_str());
    std::exit(1);
  }
  const std::string source_file = opened->db().file_name();
  CollectorState state(std::move(*opened));

  std::atomic<bool> running{true};
  std::atomic<std::int64_t> panel_worst{0}, hook_worst{0}, panel_call{0}, hook_call{0};
  std::atomic<int> events{0};
  std::thread panel([&] {
    while (running) {
      const auto asked = Clock::now();
      Clock::time_point in;
      state.with_reader([&](TaskStore& s) {
        in = Clock::now();
        (void)load_recent_tasks(s);
      });
      panel_worst = std::max<std::int64_t>(panel_worst, (in - asked).count());
      panel_call = std::max<std::int64_t>(panel_call, (Clock::now() - asked).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::thread hook([&] {
    while (running) {
      TaskEvent e;
      const int n = events.fetch_add(1);
      e.event_id = fmt::format("bench-move-{}-{}", round, n);
      e.task_id = fmt::format("bench-task-{}", n % 7);
      e.occurred_at = now_rfc3339_ms();
      e.kind = TaskEventKind::progress;
      e.source = TaskSource::codex;
      e.title = "bench";
      const auto asked = Clock::now();
      Clock::time_point in;
      state.with_store([&](TaskStore& s) {
        in = Clock::now();
        (void)apply_task_event(s, e);
      });
      hook_worst = std::max<std::int64_t>(hook_worst, (in - asked).count());
      hook_call = std::max<std::int64_t>(hook_call, (Clock::now() - asked).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  const fs::path move_dir = root / fmt::format("moved-{}", round);
  Clock::time_point last_report = Clock::now();
  Clock::duration worst_gap{};
  t = Clock::now();
  last_report = t;
  Status moved = copy_store_file_to_directory(source_file, move_dir / "tasks.sqlite", [&](const StoreCopyProgress&) {
    worst_gap = std::max(worst_gap, Clock::now() - last_report);
    last_report = Clock::now();
  });
  r.move = seconds_since(t);
  worst_gap = std::max(worst_gap, Clock::now() - last_report);
  // A little after the move too: these are the events of "between the move and the restart".
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  running = false;
  panel.join();
  hook.join();
  if (!moved) {
    std::fprintf(stderr, "move: %s\n", moved.error().text().c_str());
    std::exit(1);
  }
  r.panel_wait_ms = std::chrono::duration<double, std::milli>(Clock::duration(panel_worst.load())).count();
  r.hook_wait_ms = std::chrono::duration<double, std::milli>(Clock::duration(hook_worst.load())).count();
  r.panel_call_ms = ms(Clock::duration(panel_call.load()));
  r.hook_call_ms = ms(Clock::duration(hook_call.load()));
  r.report_gap_ms = ms(worst_gap);
  r.hook_events = events.load();

  auto restarted = open_task_store(move_dir / "tasks.sqlite");
  if (!restarted) std::exit(1);
  t = Clock::now();
  auto brought = bring_over_since_move(*restarted);
  r.bring_over = seconds_since(t);
  if (!brought) std::fprintf(stderr, "bring over: %s\n", brought.error().text().c_str());
  auto st = restarted->db().prepare("SELECT COUNT(*) FROM events WHERE event_id LIKE ?1");
  if (st && st->bind_all({fmt::format("bench-move-{}-%", round)}) && *st->step()) {
    r.found_after_restart = static_cast<int>(st->integer(0).value_or(0));
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: cache_move_bench STORE_FILE [rounds]\n");
    return 2;
  }
  const fs::path original = fs::absolute(argv[1]);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  {
    auto s = open_task_store(original);
    if (!s) {
      std::fprintf(stderr, "open %s: %s\n", original.c_str(), s.error().text().c_str());
      return 1;
    }
    // The rounds copy the file alone: what the filling left in the log is folded into it first.
    if (auto st = s->db().exec("PRAGMA wal_checkpoint(TRUNCATE)"); !st) {
      std::fprintf(stderr, "checkpoint %s: %s\n", original.c_str(), st.error().text().c_str());
      return 1;
    }
    std::printf("store %s: %lld usage rows, %lld tasks, %lld events, %.1f MB\n", original.c_str(),
                static_cast<long long>(count(*s, "SELECT COUNT(*) FROM usage_records")),
                static_cast<long long>(count(*s, "SELECT COUNT(*) FROM tasks")),
                static_cast<long long>(count(*s, "SELECT COUNT(*) FROM events")),
                static_cast<double>(fs::file_size(original)) / 1048576.0);
  }
  // Beside the store, on the same file system as a cache folder would be.
  bench::TempRoot root("qm-cache-move");
  std::vector<double> cp, move, panel, hook, panel_calls, hook_calls, gap, bring;
  for (int i = 0; i < rounds; ++i) {
    Round r = one_round(original, root.path, i);
    std::printf("round %d (load %s): cp+sync %.2f s, move %.2f s (%.1fx), lock waits at most: panel %.1f ms, hook %.1f ms; "
                "longest call: panel %.1f ms, hook %.1f ms; reports %.1f ms apart at most; %d hook events, %d found "
                "after the restart (taken over in %.3f s)\n",
                i + 1, load_average().c_str(), r.cp_sync, r.move, r.move / r.cp_sync, r.panel_wait_ms, r.hook_wait_ms,
                r.panel_call_ms, r.hook_call_ms, r.report_gap_ms, r.hook_events, r.found_after_restart, r.bring_over);
    cp.push_back(r.cp_sync);
    move.push_back(r.move);
    panel.push_back(r.panel_wait_ms);
    hook.push_back(r.hook_wait_ms);
    panel_calls.push_back(r.panel_call_ms);
    hook_calls.push_back(r.hook_call_ms);
    gap.push_back(r.report_gap_ms);
    bring.push_back(r.bring_over);
    std::error_code ec;
    for (const char* d : {"live", "moved"}) fs::remove_all(root.path / fmt::format("{}-{}", d, i), ec);
  }
  std::printf("median of %d: cp+sync %.2f s, move %.2f s (%.1fx cp+sync), lock wait: panel %.1f ms, hook %.1f ms; "
              "longest call: panel %.1f ms, hook %.1f ms; report gap %.1f ms, take-over at the restart %.3f s\n",
              rounds, median(cp), median(move), median(move) / median(cp), median(panel), median(hook),
              median(panel_calls), median(hook_calls), median(gap), median(bring));

  // Into a folder that already holds the store: every row meets itself.
  const fs::path again = root.path / "again";
  fs::create_directories(again);
  fs::copy_file(original, again / "tasks.sqlite");
  auto t = Clock::now();
  Status merged = copy_store_file_to_directory(original, again / "tasks.sqlite");
  std::printf("into a folder that holds the same store already: %.2f s%s\n", seconds_since(t),
              merged ? "" : (" failed: " + merged.error().text()).c_str());
  return 0;
}
