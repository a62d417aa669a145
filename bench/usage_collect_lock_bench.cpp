// The application's first collection of an existing Codex history, with the store lock
// shared as in the application: while the collector reads and stores every rollout file,
// two other threads ask for the task list every 20 ms, one as list_tasks does (through the
// read connection, with_reader) and one through the store lock as every read once did
// (with_store), and time each call from asking to its answer. Then today's usage of the busiest day
// (widget_today_usage's store read) and unchanged scans without watches (as every scan is
// while they are not live), their time and the processor time they took. The load
// averages before and after are shown.
// Usage: usage_collect_lock_bench CODEX_HOME   (a history grown with grow_codex_history.py)
//   ASK_EVERY_MS: the pause between two task-list calls (default 20; 0: none asked)
//   MALLOC_STATS=1: the allocator's figures after the first collection, on standard error
//   RESCANS: how many unchanged scans are timed (default 5)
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

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include "usage_bench_support.h"
#include "store/task_store.h"
#include "tasks/collector_state.h"
#include "tasks/task_reads.h"
#include "usage/usage_calendar.h"
#include "usage/usage_collector.h"

namespace fs = std::filesystem;
using namespace quillmoth;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The processor time of the whole process so far (the collector's helper threads too), in ms.
double process_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// This process's resident memory, in MB.
double resident_mb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  }
  return 0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CODEX_HOME\n", argv[0]);
    return 2;
  }
  const fs::path root = fs::temp_directory_path() / fmt::format("qm-collect-lock-{}", ::getpid());
  fs::create_directories(root);
  auto opened = open_task_store(root / "tasks.sqlite");
  if (!opened) {
    std::fprintf(stderr, "store: %s\n", opened.error().text().c_str());
    return 1;
  }
  std::printf("load average before: %s\n", bench::load_average().c_str());
  CollectorState state(std::move(*opened));
  UsageCollectorContext ctx;
  ctx.with_store = [&](const std::function<void(TaskStore&)>& fn) {
    state.with_store([&](TaskStore& s) { fn(s); });
    return true;
  };
  ctx.store_wanted = [&] { return state.store_wanted(); };
  ctx.codex_home = fs::absolute(argv[1]);
  UsageCollector collector(ctx);

  // The same calls with nothing else using the store: what the machine's load alone costs.
  std::vector<double> idle;
  for (int i = 0; i < 50; ++i) {
    const auto t = Clock::now();
    (void)state.with_store([](TaskStore& s) { return load_recent_tasks(s); });
    idle.push_back(ms_since(t));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::atomic<bool> done{false};
  std::vector<double> waits, locked_waits;
  // ASK_EVERY_MS=0: no asking during the collection (the collection's own time).
  const char* every_env = std::getenv("ASK_EVERY_MS");
  const int every = every_env ? std::atoi(every_env) : 20;
  std::thread asker([&] {
    while (every > 0 && !done.load()) {
      const auto t = Clock::now();
      (void)state.with_reader([](TaskStore& s) { return load_recent_tasks(s); });
      waits.push_back(ms_since(t));
      std::this_thread::sleep_for(std::chrono::milliseconds(every));
    }
  });
  std::thread locked_asker([&] {
    while (every > 0 && !done.load()) {
      const auto t = Clock::now();
      (void)state.with_store([](TaskStore& s) { return load_recent_tasks(s); });
      locked_waits.push_back(ms_since(t));
      std::this_thread::sleep_for(std::chrono::milliseconds(every));
    }
  });
  const double resident_before = resident_mb();
  const auto t0 = Clock::now();
  collector.scan_usage_logs();
  const double first = ms_since(t0);
  const double resident = resident_mb();
  if (std::getenv("MALLOC_STATS")) malloc_stats();
  done = true;
  asker.join();
  locked_asker.join();

  std::int64_t records = 0;
  std::string busiest;
  state.with_store([&](TaskStore& s) {
    auto st = s.db().prepare("SELECT count(*) FROM usage_records");
    if (st && st->step().value_or(false)) records = st->integer(0).value_or(-1);
    auto day = s.db().prepare(
        "SELECT local_date FROM usage_records GROUP BY local_date ORDER BY count(*) DESC LIMIT 1");
    if (day && day->step().value_or(false)) busiest = day->text(0).value_or("");
  });
  std::vector<double> today;
  std::int64_t day_rows = 0;
  for (int i = 0; i < 20; ++i) {
    const auto t = Clock::now();
    state.with_store([&](TaskStore& s) { (void)usage_day_totals(s, busiest); });
    today.push_back(ms_since(t));
  }
  state.with_store([&](TaskStore& s) {
    auto st = s.db().prepare("SELECT count(*) FROM usage_records WHERE local_date = ?1");
    if (st && st->bind_all({busiest}) && st->step().value_or(false)) day_rows = st->integer(0).value_or(-1);
  });
  std::vector<double> rescans, rescan_cpu;
  const int rounds = std::getenv("RESCANS") ? std::max(1, std::atoi(std::getenv("RESCANS"))) : 5;
  for (int i = 0; i < rounds; ++i) {
    const auto t = Clock::now();
    const double cpu = process_cpu_ms();
    collector.scan_usage_logs();
    rescans.push_back(ms_since(t));
    rescan_cpu.push_back(process_cpu_ms() - cpu);
  }

  std::printf("first collection: %.0f ms, %lld records; resident after it %.1f MB (before %.1f MB)\n", first,
              static_cast<long long>(records), resident, resident_before);
  for (const auto& [how, times] : {std::pair{"read connection", &waits}, std::pair{"store lock", &locked_waits}}) {
    std::printf("task list during it (%s): %zu calls, p50 %.2f ms, p99 %.2f ms, max %.2f ms, over 50 ms: %zd\n", how,
                times->size(), percentile(*times, 0.5), percentile(*times, 0.99), percentile(*times, 1.0),
                std::count_if(times->begin(), times->end(), [](double w) { return w > 50; }));
  }
  std::printf("task list, store idle: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", percentile(idle, 0.5),
              percentile(idle, 0.99), percentile(idle, 1.0));
  std::printf("today's usage of %s (%lld records): p50 %.2f ms, max %.2f ms\n", busiest.c_str(),
              static_cast<long long>(day_rows), percentile(today, 0.5), percentile(today, 1.0));
  std::printf("unchanged full scan (no watches), %d rounds: p50 %.1f ms, processor p50 %.1f ms, min %.1f ms\n", rounds,
              percentile(rescans, 0.5), percentile(rescan_cpu, 0.5), percentile(rescan_cpu, 0.0));
  std::printf("load average after: %s\n", bench::load_average().c_str());
  fs::remove_all(root);
  return 0;
}
