// The workbench bundle's figures, each measured the way a command runs it (the store
// opened anew): a store of 1,000 custom providers, 1,000 MCP servers and 100 prompts
//   export          read and written as the plain bundle text
//   export_sealed   the same sealed with a passphrase (120,000 PBKDF2 iterations)
//   import          the plain bundle read and upserted over the same rows in one transaction
//   import_sealed   the sealed bundle opened, read from text and upserted
// Everything lives in a temporary folder that is removed at the end.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench_support.h"
#include "workbench/backup/bundle_export.h"
#include "workbench/backup/bundle_import.h"
#include "workbench/safe_fs.h"
#include "workbench/workbench_store.h"

namespace {

namespace fs = std::filesystem;
using namespace quillmoth;
using namespace quillmoth::workbench;
using namespace quillmoth::workbench::backup;

using bench::now_ms;
using bench::TempRoot;

// One store for every benchmark of the run.
const fs::path& filled_store() {
  static TempRoot root{"quillmoth-bundle-bench"};
  static fs::path app_dir = [] {
    fs::path dir = root.path / "app";
    auto db = open_workbench_store(dir, now_ms());
    auto tx = sqlite::Transaction::begin(*db);
    for (int i = 0; i < 1000; ++i) {
      std::string n = std::to_string(i);
      (void)db->run_cached(
          "INSERT INTO providers(id, app, kind, name, base_url, api_key, protocol, auth_mode, config_json, "
          "sort_order, created_at, updated_at) VALUES (?1, ?2, 'custom', ?3, 'https://api.example.com/v1', "
          "'sk-0123456789abcdef', 'responses', 'bearer_token', "
          "'{\"reasoningEffort\":\"high\",\"httpHeaders\":{\"x-a\":\"1\"}}', ?4, ?5, ?5)",
          {"p" + n, i % 2 ? "codex" : "claude-code", "Provider " + n, i, now_ms()});
      (void)db->run_cached(
          "INSERT INTO mcp_servers(id, name, transport, spec_json, enabled_apps_json, description, created_at, "
          "updated_at) VALUES (?1, ?2, 'stdio', ?3, '{\"claude-code\":true,\"codex\":true}', 'a server', ?4, ?4)",
          {"m" + n, "server-" + n,
           "{\"command\":\"npx\",\"args\":[\"-y\",\"@example/server-" + n + "\"],\"env\":{\"TOKEN\":\"t-" + n + "\"}}",
           now_ms()});
      if (i < 100) {
        (void)db->run_cached(
            "INSERT INTO prompts(id, app, name, content, description, enabled, created_at, updated_at) "
            "VALUES (?1, 'codex', ?2, ?3, NULL, 0, ?4, ?4)",
            {"q" + n, "prompt " + n, std::string(2000, 'x') + n, now_ms()});
      }
    }
    (void)tx->commit();
    return dir;
  }();
  return app_dir;
}

std::string exported(const ExportOptions& options) {
  auto db = open_workbench_store(filled_store(), now_ms());
  auto text = build_workbench_bundle(*db, options, now_ms);
  return text ? *text : std::string();
}

void run_export(benchmark::State& state, const ExportOptions& options) {
  filled_store();
  std::size_t size = 0;
  for (auto _ : state) {
    std::string text = exported(options);
    if (text.empty()) state.SkipWithError("export failed");
    size = text.size();
  }
  state.counters["bytes"] = static_cast<double>(size);
}

void run_import(benchmark::State& state, const std::string& text, const std::optional<std::string>& pass) {
  for (auto _ : state) {
    auto db = open_workbench_store(filled_store(), now_ms());
    auto r = import_workbench_bundle(*db, text, pass, now_ms());
    if (!r || r->providers_imported != 1000 || r->mcp_imported != 1000 || r->prompts_imported != 100) {
      state.SkipWithError(r ? "wrong counts" : r.error().text().c_str());
    }
  }
}

void BM_Export(benchmark::State& state) { run_export(state, {}); }
void BM_ExportSealed(benchmark::State& state) { run_export(state, {false, "correct horse"}); }
void BM_Import(benchmark::State& state) { run_import(state, exported({}), std::nullopt); }
void BM_ImportSealed(benchmark::State& state) {
  run_import(state, exported({false, "correct horse"}), "correct horse");
}

BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportSealed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImportSealed)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
