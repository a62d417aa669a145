// The TOML editor on a config.toml of about 2,000 lines (root keys, user and managed
// provider tables, MCP servers with sub-tables, projects, comments and a multi-line
// string), as a provider switch runs it:
//   parse     the text read and checked by toml++ and scanned into statements
//   switch    parse, one managed table replaced and the root key set (each edit re-checks
//             the whole text), then the check before writing (toml++ over the result)
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "workbench/toml_edit.h"

namespace {

using namespace quillmoth::workbench;

std::string big_config() {
  std::string t = "# my Codex settings\nmodel = \"gpt-5\"\nmodel_provider = \"quillmoth_0\"\n"
                  "notes = \"\"\"\nkept by hand\n[not a table]\n\"\"\"\n\n";
  int lines = 5;
  for (int i = 0; lines < 2000; ++i) {
    t += fmt::format("# provider {}\n[model_providers.{}_{}]\nname = \"P {}\"\nbase_url = \"https://p{}.example/v1\"\n"
                     "wire_api = \"responses\"\n\n",
                     i, i % 3 == 0 ? "quillmoth" : "user", i, i, i);
    t += fmt::format("[mcp_servers.s{}]\ncommand = \"npx\"\nargs = [\"-y\", \"server-{}\"]  # pinned\n\n"
                     "[mcp_servers.s{}.env]\nTOKEN = \"t{}\"\n\n",
                     i, i, i, i);
    t += fmt::format("[projects.\"/home/me/src/p{}\"]\ntrust_level = \"trusted\"\n\n", i);
    lines += 20;
  }
  return t;
}

void BM_Parse(benchmark::State& state) {
  std::string text = big_config();
  for (auto _ : state) {
    auto doc = TomlDocument::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_Switch(benchmark::State& state) {
  std::string text = big_config();
  std::vector<std::string> path{"model_providers", "quillmoth_30"};
  TomlItem table = TomlItem::table({{"name", TomlItem::text("New")},
                                    {"base_url", TomlItem::text("https://new.example/v1")},
                                    {"wire_api", TomlItem::text("responses")},
                                    {"requires_openai_auth", TomlItem::flag(false)},
                                    {"experimental_bearer_token", TomlItem::text("sk-x")}});
  for (auto _ : state) {
    auto doc = TomlDocument::parse(text);
    if (!doc || !doc->put_table(path, table) || !doc->set_root_value("model_provider", TomlItem::text("quillmoth_30"))) {
      state.SkipWithError("edit failed");
      break;
    }
    auto check = toml::parse(doc->text());
    benchmark::DoNotOptimize(check);
  }
}
BENCHMARK(BM_Switch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
