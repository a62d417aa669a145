// The full usage repair beside ccusage on one existing Codex history, in one run: each
// round runs the tallyfix program into a fresh store, then ccusage's native build
// (`codex daily --json --offline`) and, when given, its command as a user runs it (the
// node launcher), each a process of its own with its wall time, processor time and peak
// memory; then the collector's re-scan of the repaired store with nothing changed, and
// what the store holds beside the output tokens ccusage counted. The rounds alternate so
// that a busy machine weighs on both alike; the load averages before and after are shown.
// Usage: usage_repair_peer_bench CODEX_HOME [rounds]   (default 3 rounds)
//   QUILLMOTH_TALLYFIX: the tallyfix program (default: app/tallyfix of this build)
//   QUILLMOTH_CCUSAGE: ccusage's native program (default: the copy pinned in tests/peers)
//   QUILLMOTH_CCUSAGE_COMMAND: ccusage's command (node launcher); left out when not set
//   QUILLMOTH_TALLYFIX_BASELINE: another tallyfix (say, of an earlier commit) timed beside
// A history to run it on: grow one from real sessions, e.g.
//   grow_codex_history.py SRC_SESSIONS CODEX_HOME/sessions 30000
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "usage_bench_support.h"
#include "base/timestamps.h"
#include "store/sqlite.h"
#include "store/task_store.h"
#include "usage/usage_collector.h"

namespace fs = std::filesystem;
using namespace quillmoth;

namespace {

struct Run {
  double wall = 0, cpu = 0, peak_mb = 0;
  bool ok = false;
};

// Runs `argv` with `env` added to this process's environment, its output to `out`
// (or thrown away), and gives its figures from wait4.
Run run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const fs::path* out = nullptr) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  for (const std::string& e : env) {
    const std::string key = e.substr(0, e.find('=') + 1);
    std::erase_if(environment, [&](const std::string& x) { return x.starts_with(key); });
    environment.push_back(e);
  }
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out ? out->c_str() : "/dev/null",
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  Run r;
  pid_t pid = -1;
  const auto t0 = std::chrono::steady_clock::now();
  const int started = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return r;
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid) return r;
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  r.peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Series {
  std::string name;
  std::vector<std::string> argv;
  std::vector<Run> runs;
};

void print_series(const Series& s) {
  std::vector<double> wall, cpu, peak;
  for (const Run& r : s.runs) {
    wall.push_back(r.wall);
    cpu.push_back(r.cpu);
    peak.push_back(r.peak_mb);
  }
  std::string each;
  for (double w : wall) each += (each.empty() ? "" : ", ") + std::to_string(w).substr(0, 5);
  std::printf("%-22s median %6.2f s (runs: %s), processor %6.2f s, peak memory %6.1f MB\n", s.name.c_str(),
              median(wall), each.c_str(), median(cpu), *std::max_element(peak.begin(), peak.end()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CODEX_HOME [rounds]\n", argv[0]);
    return 2;
  }
  const fs::path codex = fs::absolute(argv[1]);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const char* tallyfix_env = std::getenv("QUILLMOTH_TALLYFIX");
  const fs::path tallyfix = tallyfix_env && *tallyfix_env
                                ? fs::path(tallyfix_env)
                                : fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "app" / "tallyfix";
  const char* native_env = std::getenv("QUILLMOTH_CCUSAGE");
  const fs::path native = native_env && *native_env
                              ? fs::path(native_env)
                              : fs::path(QM_SOURCE_DIR) / "tests/peers/node_modules/@ccusage/ccusage-linux-x64/bin/ccusage";
  const char* command = std::getenv("QUILLMOTH_CCUSAGE_COMMAND");
  if (::access(tallyfix.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "no tallyfix program at %s (QUILLMOTH_TALLYFIX)\n", tallyfix.c_str());
    return 2;
  }
  if (::access(native.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "no ccusage native program at %s (QUILLMOTH_CCUSAGE)\n", native.c_str());
    return 2;
  }

  std::string pattern = (fs::temp_directory_path() / "quillmoth-peer-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  const fs::path config = root / "config";
  const std::vector<std::string> env = {"HOME=" + root.string(), "XDG_CONFIG_HOME=" + config.string(),
                                        "CODEX_HOME=" + codex.string()};

  std::vector<Series> series = {{"tallyfix full repair", {tallyfix.string()}, {}},
                                {"ccusage native", {native.string(), "codex", "daily", "--json", "--offline"}, {}}};
  if (command && *command) series.push_back({"ccusage command", {command, "codex", "daily", "--json", "--offline"}, {}});
  if (const char* baseline = std::getenv("QUILLMOTH_TALLYFIX_BASELINE"); baseline && *baseline) {
    series.push_back({"tallyfix baseline", {baseline}, {}});
  }

  const std::string load_before = bench::load_average();
  for (int round = 0; round < rounds; ++round) {
    for (Series& s : series) {
      std::error_code ec;
      fs::remove_all(config, ec);  // a fresh store for every repair
      Run r = run_program(s.argv, env);
      if (!r.ok) {
        std::fprintf(stderr, "%s failed\n", s.name.c_str());
        return 1;
      }
      s.runs.push_back(r);
    }
  }
  const std::string load_after = bench::load_average();

  // The last round's store stays for the repair once more: ccusage left it untouched.
  std::error_code ec;
  fs::remove_all(config, ec);
  if (!run_program(series[0].argv, env).ok) return 1;
  const fs::path store_path = config / "quillmoth-ai" / "tasks.sqlite";
  const fs::path report = root / "ccusage.json";
  (void)run_program(series[1].argv, env, &report);

  // The collector's periodic scan of the repaired history, with nothing changed.
  (void)set_local_time_zone("UTC");
  std::vector<double> rescans;
  if (!bench::measure_unchanged_rescans(store_path, codex, 3, [&](const std::function<void()>& scan) {
        const auto t0 = std::chrono::steady_clock::now();
        scan();
        rescans.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }))
    return 1;

  std::int64_t records = -1, output = -1, ccusage_output = -1;
  if (auto store = open_task_store(store_path)) {
    auto st = store->db().prepare("SELECT count(*), total(output_tokens) FROM usage_records");
    if (st && st->step().value_or(false)) {
      records = st->integer(0).value_or(-1);
      output = static_cast<std::int64_t>(sqlite3_column_double(st->handle(), 1));
    }
  }
  {
    std::ifstream in(report);
    const auto parsed = nlohmann::json::parse(in, nullptr, false);
    if (!parsed.is_discarded()) ccusage_output = parsed.value("/totals/outputTokens"_json_pointer, std::int64_t{-1});
  }
  std::size_t files = 0;
  std::uintmax_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(codex, ec)) {
    if (e.is_regular_file(ec) && e.path().filename().string().starts_with("rollout-")) {
      ++files;
      bytes += e.file_size(ec);
    }
  }

  std::printf("history: %s, %zu rollout files, %.0f MB; %d rounds\n", codex.c_str(), files, bytes / 1048576.0,
              rounds);
  std::printf("load average before: %s, after: %s (%u processors)\n", load_before.c_str(), load_after.c_str(),
              std::thread::hardware_concurrency());
  for (const Series& s : series) print_series(s);
  const double ours = median([&] {
    std::vector<double> v;
    for (const Run& r : series[0].runs) v.push_back(r.wall);
    return v;
  }());
  for (std::size_t i = 1; i < series.size(); ++i) {
    if (series[i].name == "tallyfix baseline") {
      std::vector<double> v;
      for (const Run& r : series[i].runs) v.push_back(r.wall);
      std::printf("ours vs tallyfix baseline: %.2fx (above 1: ours is faster)\n", median(v) / ours);
      continue;
    }
    std::vector<double> v;
    for (const Run& r : series[i].runs) v.push_back(r.wall);
    std::printf("ours vs %s: %.2fx (above 1: ours is faster)\n", series[i].name.c_str(), median(v) / ours);
  }
  std::printf("unchanged re-scan: %.1f ms (median of 3)\n", median(rescans));
  std::printf("stored records: %lld, output tokens: %lld (ccusage's report: %lld)\n", static_cast<long long>(records),
              static_cast<long long>(output), static_cast<long long>(ccusage_output));
  fs::remove_all(root, ec);
  return 0;
}
