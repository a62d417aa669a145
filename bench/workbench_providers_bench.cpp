// The workbench's two figures, each measured the way a command runs it (the store opened
// anew, as every workbench command does):
//   list      a store with 1,000 providers of one app listed in display order
//   activate  one provider activated: the store opened, the rows checked and recorded, and
//             a writer that replaces two agent files of a few KiB through the safe-write
//             routine (first backup, rolling snapshot with its row and pruning, flushed
//             temporary file, rename) and hashes what it wrote.
// Everything lives in a temporary folder that is removed at the end.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ipc/event_sink.h"
#include "recording_event_sink.h"
#include "bench_support.h"
#include "workbench/providers/provider_activation.h"
#include "workbench/providers/provider_catalogue.h"
#include "workbench/workbench_store.h"

namespace {

namespace fs = std::filesystem;
using namespace quillmoth;
using namespace quillmoth::workbench;
using namespace quillmoth::workbench::providers;

using bench::now_ms;
using bench::TempRoot;

// Writes two files the size of a real Codex configuration and login, as a writer does.
class TwoFileWriter final : public ProviderWriter {
 public:
  Result<std::string> write(sqlite::Db& store, const ProviderRecord& p, const fs::path& home,
                            const fs::path& backups_root) override {
    std::string config(3000, '#');
    config += "\nmodel_provider = \"quillmoth_" + p.id + "\"\nbase_url = \"" + p.base_url + "\"\n";
    auto a = safe_write_config(&store, "codex", "provider", home / ".codex" / "config.toml", config,
                               "切换 Codex 供应商为「" + p.name + "」", backups_root);
    if (!a) return fail(a.error());
    auto b = safe_write_config(&store, "codex", "provider", home / ".codex" / "auth.json",
                               R"({"OPENAI_API_KEY":null})", "r", backups_root);
    if (!b) return fail(b.error());
    return sha256_hex(config);
  }
  Result<std::vector<ProviderWritePreview>> preview(const ProviderRecord&, const fs::path&) override { return {}; }
  Result<LiveProviderSnapshot> read_live(const fs::path&) override { return LiveProviderSnapshot{}; }
};

void fill(const fs::path& app_dir, int count) {
  auto db = open_workbench_store(app_dir, now_ms());
  auto tx = sqlite::Transaction::begin(*db);
  for (int i = 0; i < count; ++i) {
    (void)db->run_cached(
        "INSERT INTO providers(id, app, kind, name, base_url, api_key, protocol, auth_mode, config_json, sort_order, "
        "created_at, updated_at) VALUES (?1, 'codex', 'custom', ?2, 'https://api.example.com/v1', 'sk-0123456789', "
        "'responses', 'bearer_token', '{\"reasoningEffort\":\"high\",\"httpHeaders\":{\"x-a\":\"1\"}}', ?3, ?4, ?4)",
        {"p" + std::to_string(i), "Provider " + std::to_string(i), i + 1, now_ms()});
  }
  (void)tx->commit();
}

void BM_ListThousandProviders(benchmark::State& state) {
  TempRoot root{"quillmoth-wb-bench"};
  fs::path app_dir = root.path / "app";
  fill(app_dir, 1000);
  for (auto _ : state) {
    auto db = open_workbench_store(app_dir, now_ms());
    auto rows = list_provider_rows(*db, "codex");
    if (!rows || rows->size() != 1001) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ListThousandProviders)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ActivateProvider(benchmark::State& state) {
  TempRoot root{"quillmoth-wb-bench"};
  fs::path app_dir = root.path / "app";
  fs::path home = root.path / "home";
  fill(app_dir, 20);
  ProviderWriters writers;
  writers.by_app["codex"] = std::make_shared<TwoFileWriter>();
  WriteContext context{home, backups_root_of(app_dir), writers, [] { return std::chrono::system_clock::now(); }};
  RecordingEventSink events;
  int turn = 0;
  for (auto _ : state) {
    auto db = open_workbench_store(app_dir, now_ms());
    auto v = activate_provider(*db, "p" + std::to_string(turn++ % 20), context, events);
    if (!v) state.SkipWithError(v.error().text().c_str());
    events.clear();
  }
}
BENCHMARK(BM_ActivateProvider)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
