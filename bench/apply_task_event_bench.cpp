// Events per second through apply_task_event on a store that already holds 10,000
// tasks: each event is one transaction on a real file in WAL mode.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>

#include "store/task_store.h"
#include "tasks/tasks.h"

namespace {

namespace fs = std::filesystem;
using namespace quillmoth;

constexpr int kTasks = 10000;

// The time is n seconds into the day: n = 3661 gives 01:01:01, and it wraps after 86,400.
TaskEvent event(int task, int n, TaskEventKind kind) {
  TaskEvent e;
  e.event_id = fmt::format("bench-{}-{}", task, n);
  e.task_id = fmt::format("task-{:05d}", task);
  e.occurred_at = fmt::format("2025-01-01T{:02d}:{:02d}:{:02d}.000Z", (n / 3600) % 24, (n / 60) % 60, n % 60);
  e.kind = kind;
  e.source = TaskSource::zcode;
  e.title = "benchmark task";
  e.summary = "working on it";
  return e;
}

void BM_ApplyTaskEvent(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "quillmoth-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  auto opened = open_task_store(dir / "tasks.sqlite");
  if (!opened) {
    state.SkipWithError(opened.error().text().c_str());
    return;
  }
  // Held in an optional so that reset() can close the store before its folder is removed.
  std::optional<TaskStore> store(std::move(*opened));
  {
    // One transaction around the whole filling spares a commit for each of the 10,000 tasks.
    auto tx = sqlite::Transaction::begin(store->db());
    for (int t = 0; t < kTasks; ++t) (void)apply_event_to_task(*store, event(t, 0, TaskEventKind::started));
    (void)tx->commit();
  }
  const TaskEventKind kinds[] = {TaskEventKind::progress, TaskEventKind::waiting, TaskEventKind::started,
                                 TaskEventKind::completed};
  // Starts at 1 because the filling used 0, which keeps event ids unique.
  int n = 1;
  for (auto _ : state) {
    const int task = n % kTasks;
    // As 10,000 is a multiple of 4, a task meets the same kind each time: n = 1 and n = 10,001
    // both send "waiting" to task 1.
    auto r = apply_task_event(*store, event(task, n, kinds[n % 4]));
    if (!r) state.SkipWithError(r.error().text().c_str());
    ++n;
  }
  // With UseRealTime the rate is per second of wall time, so waits for the disk count.
  state.counters["events_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  store.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_ApplyTaskEvent)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
