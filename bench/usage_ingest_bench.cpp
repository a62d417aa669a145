// Usage ingest throughput on a store that already holds 1,000,000 usage records: one
// log file's batch through write_usage_batch (one transaction), and single inserts that
// commit one by one (the Marvis monitor's way). Reports records per second.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "store/task_store.h"
#include "usage/usage_records.h"

namespace {

namespace fs = std::filesystem;
using namespace quillmoth;

// Also the first record number the measured inserts use, so their ids start right after the stored
// ones.
constexpr std::int64_t kStoredRecords = 1'000'000;

fs::path g_folder;
std::optional<TaskStore> g_store;
// Next unused record number, shared by the benchmarks that insert. It only goes up, since the
// library may call a benchmark function several times while it settles the iteration count, and a
// reused number would repeat an id already stored.
std::int64_t g_next_id = 0;

// Everything follows from `n`, so the same number gives the same id again, which the rescan
// benchmark relies on. For n = 1234 the id is codex:session-2:1234, the time
// 2025-03-03T20:34:00.000Z, the input 2234 tokens and the total 2434.
UsageRecord make_record(std::int64_t n) {
  UsageRecord r;
  r.id = fmt::format("codex:session-{}:{}", n / 500, n);
  r.source = TaskSource::codex;
  r.external_event_id = r.id;
  r.session_id = fmt::format("session-{}", n / 500);
  r.model = "gpt-5";
  const int day = static_cast<int>(n % 28) + 1;
  r.occurred_at = fmt::format("2025-03-{:02d}T{:02d}:{:02d}:00.000Z", day, (n / 60) % 24, n % 60);
  r.local_date = r.occurred_at.substr(0, 10);
  r.input_tokens = 1000 + n % 5000;
  r.cached_input_tokens = 500;
  r.output_tokens = 200;
  r.reasoning_tokens = 50;
  // Cached and reasoning tokens are left out of the sum.
  r.total_tokens = r.input_tokens + r.output_tokens;
  r.collection_method = "codex-rollout";
  r.accuracy = "exact";
  return r;
}

// Fills the store once, in a single transaction with one prepared statement.
TaskStore& big_store() {
  // Later calls get the same store, including the rows that earlier benchmarks added.
  if (g_store) return *g_store;
  std::string pattern = (fs::temp_directory_path() / "quillmoth-usage-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` names the new folder afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  g_folder = pattern;
  auto store = open_task_store(g_folder / "tasks.sqlite");
  if (!store) {
    fmt::print(stderr, "open failed: {}\n", store.error());
    std::abort();
  }
  sqlite::Db& db = store->db();
  auto tx = sqlite::Transaction::begin(db);
  // ?1 fills both id and external_event_id, so ten bound values and four literals or repeats cover
  // the fourteen columns.
  auto st = db.prepare(
      "INSERT INTO usage_records (id, source, external_event_id, session_id, model, occurred_at, "
      "local_date, input_tokens, cached_input_tokens, output_tokens, reasoning_tokens, total_tokens, "
      "collection_method, accuracy) VALUES (?1, 'codex', ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
      "'codex-rollout', 'exact')");
  if (!tx || !st) std::abort();
  for (std::int64_t n = 0; n < kStoredRecords; ++n) {
    const UsageRecord r = make_record(n);
    if (!st->bind_all({r.id, r.session_id, r.model, r.occurred_at, r.local_date, r.input_tokens,
                       r.cached_input_tokens, r.output_tokens, r.reasoning_tokens, r.total_tokens})) {
      std::abort();
    }
    if (!st->step()) std::abort();
  }
  if (!tx->commit()) std::abort();
  g_next_id = kStoredRecords;
  g_store.emplace(std::move(*store));
  return *g_store;
}

// One log file: `range(0)` new records plus its checkpoint, in one transaction.
void BM_WriteUsageBatch(benchmark::State& state) {
  TaskStore& store = big_store();
  const auto batch_size = state.range(0);
  for (auto _ : state) {
    // Building the records stays out of the measured time.
    state.PauseTiming();
    std::vector<UsageRecord> batch;
    batch.reserve(static_cast<std::size_t>(batch_size));
    for (std::int64_t i = 0; i < batch_size; ++i) batch.push_back(make_record(g_next_id++));
    // The counter has already moved past the batch, so each iteration names a different file: a
    // batch of 1000 starting at 1,000,000 gives rollout-1001000.jsonl.
    const UsageCheckpoint checkpoint{fmt::format("/logs/rollout-{}.jsonl", g_next_id), "fp"};
    state.ResumeTiming();
    auto written = write_usage_batch(store, batch, {}, checkpoint);
    if (!written || *written != batch_size) state.SkipWithError("batch failed");
  }
  state.SetItemsProcessed(state.iterations() * batch_size);
  state.counters["records_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * batch_size), benchmark::Counter::kIsRate);
}
// Wall time, because a commit can wait on the disk and processor time would miss that; the rate
// counter is divided by the same clock.
BENCHMARK(BM_WriteUsageBatch)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A rescan of a file already stored: every record meets its own id and changes nothing.
void BM_RescanStoredBatch(benchmark::State& state) {
  TaskStore& store = big_store();
  std::vector<UsageRecord> batch;
  // The highest number is 999 * 997 = 996,003, below kStoredRecords, so every record is already
  // stored, and the step spreads them over the whole table.
  for (std::int64_t i = 0; i < 1000; ++i) batch.push_back(make_record(i * 997));
  for (auto _ : state) {
    auto written = write_usage_batch(store, batch, {}, std::nullopt);
    if (!written || *written != 0) state.SkipWithError("rescan changed rows");
  }
  state.counters["records_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * 1000), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RescanStoredBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

// Single inserts, each committing by itself.
void BM_InsertUsageRecord(benchmark::State& state) {
  TaskStore& store = big_store();
  for (auto _ : state) {
    state.PauseTiming();
    const UsageRecord r = make_record(g_next_id++);
    state.ResumeTiming();
    auto inserted = insert_usage_record(store, r);
    if (!inserted || !*inserted) state.SkipWithError("insert failed");
  }
  state.counters["records_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InsertUsageRecord)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The store closes before its folder is deleted.
  g_store.reset();
  // The folder name stays empty when no benchmark that needs the store was run, for instance under
  // a filter.
  if (!g_folder.empty()) {
    std::error_code ec;
    fs::remove_all(g_folder, ec);
  }
  return 0;
}
