// Usage-history repair against reading alone: generates a Codex history of 3,000 rollout
// files (about 118 MB; a third of them compressed archives, every file with one replayed
// report; sessions 20 minutes apart over six weeks, every record at a time of its own),
// then times a parse-only scan of every file beside the full repair of
// run_tallyfix_repair on a fresh store (records stored, replays recorded, checkpoints
// written), each the median of three rounds, the parse-only scan again on the repair's
// parse threads, a repair with everything stored, the collector's scan of the same
// history with nothing changed, and ccusage's daily Codex report over the same Codex home (the pinned copy in tests/peers, or $QUILLMOTH_CCUSAGE;
// left out when neither is there), with the output tokens its report counted beside the
// ones stored.
// Usage: usage_repair_bench [token reports per file] [folder]
//   (default: 8 reports, one per model call of about 4 KB of conversation; a temp folder,
//   removed afterwards)
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "usage_bench_support.h"
#include "store/task_store.h"
#include "base/timestamps.h"
#include "usage/usage_collector.h"
#include "usage/usage_log_parser.h"
#include "usage/usage_parse_ahead.h"
#include "usage/usage_records.h"
#include "usage/usage_repair.h"
#include "platform/known_folders.h"

namespace fs = std::filesystem;
using namespace quillmoth;

namespace {

constexpr int kFiles = 3000;
constexpr std::size_t kFileBytes = 41500;  // per rollout file
constexpr std::size_t kTokenLineBytes = 330;

// Sessions start 20 minutes apart from 2025-05-01 00:00 UTC (3,000 of them over about six
// weeks), each model call a minute after the one before: every record has a time of its
// own, as in a real history, so that a report that drops repeated records drops none.
constexpr std::time_t kFirstSession = 1746057600;
constexpr std::time_t kSessionSpacing = 20 * 60;

std::string utc_text(std::time_t at, const char* format) {
  std::tm tm{};
  gmtime_r(&at, &tm);
  char text[64];
  std::strftime(text, sizeof text, format, &tm);
  return text;
}

std::string token_line(std::time_t at, int millis, long input, long total) {
  char ts[80];
  std::snprintf(ts, sizeof ts, "%s.%03dZ", utc_text(at, "%Y-%m-%dT%H:%M:%S").c_str(), millis);
  return std::string("{\"timestamp\":\"") + ts +
         "\",\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"info\":{\"last_token_usage\":"
         "{\"input_tokens\":" + std::to_string(input) + ",\"cached_input_tokens\":800,\"output_tokens\":90,"
         "\"reasoning_output_tokens\":30,\"total_tokens\":" + std::to_string(input + 90) +
         "},\"total_token_usage\":{\"input_tokens\":" + std::to_string(total - 90) +
         ",\"total_tokens\":" + std::to_string(total) + "}}}}\n";
}

// One session's rollout: meta, model, conversation lines and token reports, the last
// report repeated at a later time with the same running total (a replay).
std::string rollout_text(int file, int reports) {
  const std::size_t token_bytes = kTokenLineBytes * static_cast<std::size_t>(reports + 1);
  std::string filler((kFileBytes - std::min(kFileBytes - 1000, token_bytes + 200)) / static_cast<std::size_t>(reports) - 100,
                     'x');
  for (std::size_t i = 0; i < filler.size(); i += 11) filler[i] = ' ';
  const std::time_t start = kFirstSession + kSessionSpacing * file;
  const std::string started = utc_text(start, "%Y-%m-%dT%H:%M:%S");
  const long input = 1200 + 10 * (file % 7);  // sessions differ a little in size
  std::string out;
  out += "{\"timestamp\":\"" + started + ".000Z\",\"type\":\"session_meta\",\"payload\":{\"id\":\"s" +
         std::to_string(file) + "\",\"cwd\":\"/home/dev/project\"}}\n";
  out += "{\"timestamp\":\"" + started +
         ".100Z\",\"type\":\"turn_context\",\"payload\":{\"model\":\"gpt-5-codex\"}}\n";
  long total = 0;
  for (int n = 0; n < reports; ++n) {
    out += "{\"timestamp\":\"" + utc_text(start + 60 * n + 1, "%Y-%m-%dT%H:%M:%S") +
           ".000Z\",\"type\":\"response_item\",\"payload\":{\"type\":\"message\","
           "\"content\":\"" + filler + "\"}}\n";
    total += input + 90;
    out += token_line(start + 60 * n + 5, n, input, total);
  }
  out += token_line(start + 60 * reports + 9, 999, input, total);  // same running total: replayed
  return out;
}

bool write_file(const fs::path& path, const std::string& bytes, bool compress) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!compress) return static_cast<bool>(f << bytes);
  std::string packed(ZSTD_compressBound(bytes.size()), '\0');
  std::size_t n = ZSTD_compress(packed.data(), packed.size(), bytes.data(), bytes.size(), 3);
  if (ZSTD_isError(n)) return false;
  packed.resize(n);
  return static_cast<bool>(f << packed);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double rusage_seconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// This process's processor time (user and system), which a busy machine disturbs less
// than the wall time.
double cpu_seconds() { return rusage_seconds(RUSAGE_SELF); }
double thread_cpu_seconds() { return rusage_seconds(RUSAGE_THREAD); }

// The ccusage program to compare with: $QUILLMOTH_CCUSAGE, else the copy pinned with the
// other peers; none when it is not installed.
std::optional<fs::path> ccusage_program() {
  if (const char* p = std::getenv("QUILLMOTH_CCUSAGE"); p && *p) return fs::path(p);
  fs::path pinned = fs::path(QM_SOURCE_DIR) / "tests/peers/node_modules/@ccusage/ccusage-linux-x64/bin/ccusage";
  if (::access(pinned.c_str(), X_OK) == 0) return pinned;
  return std::nullopt;
}

// Runs `ccusage codex daily --offline` (the report without the price download), its
// output thrown away; false when it cannot start or ends in failure. The history is
// found through this process's HOME and CODEX_HOME.
// With `json_to`, the report is asked for as JSON and written to that file.
bool run_ccusage(const fs::path& program, const fs::path* json_to = nullptr) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, json_to ? json_to->c_str() : "/dev/null",
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string p = program.string();
  char codex[] = "codex", daily[] = "daily", offline[] = "--offline", json[] = "--json";
  char* argv[] = {p.data(), codex, daily, offline, json_to ? json : nullptr, nullptr};
  pid_t pid = -1;
  const int started = posix_spawn(&pid, p.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int reports = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  const bool own_root = argc <= 2;
  fs::path root = own_root ? fs::path() : fs::path(argv[2]);
  if (own_root) {
    std::string pattern = (fs::temp_directory_path() / "quillmoth-repair-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    root = pattern;
  }
  // A sandboxed home: the repair finds the rollouts through CODEX_HOME and keeps its
  // store in the application folder under XDG_CONFIG_HOME.
  const fs::path codex = root / "codex";
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("CODEX_HOME", codex.c_str(), 1);
  (void)set_local_time_zone("UTC");

  std::uint64_t bytes = 0;
  for (int f = 0; f < kFiles; ++f) {
    const bool archived = f % 3 == 2;
    const std::time_t start = kFirstSession + kSessionSpacing * f;
    const fs::path dir = codex / (archived ? std::string("archived_sessions") : utc_text(start, "sessions/%Y/%m/%d"));
    fs::create_directories(dir);
    char name[128];
    std::snprintf(name, sizeof name, "rollout-%s-0198%04d-0000-7000-8000-%012d.jsonl%s",
                  utc_text(start, "%Y-%m-%dT%H-%M-%S").c_str(), f % 10000, f, archived ? ".zst" : "");
    const std::string text = rollout_text(f, reports);
    if (!write_file(dir / name, text, archived)) {
      std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
      return 1;
    }
    bytes += text.size();
  }

  // Every figure under the allocator setting the repair runs with.
  prepare_process_for_repair();
  const std::string load_before = bench::load_average();
  std::vector<fs::path> paths;
  walk_rollout_files(codex / "sessions", paths);
  walk_rollout_files(codex / "archived_sessions", paths);
  std::sort(paths.begin(), paths.end());

  // Each measurement three times, its median kept: a busy machine shifts single runs.
  struct Timing {
    double wall, cpu;
  };
  auto median = [](std::vector<Timing> v) {
    std::sort(v.begin(), v.end(), [](const Timing& a, const Timing& b) { return a.wall < b.wall; });
    return v[v.size() / 2];
  };
  constexpr int kRounds = 3;

  // Parse-only: every file read from its start, nothing stored.
  std::uint64_t records = 0, replays = 0;
  std::vector<Timing> parse_runs;
  for (int round = 0; round < kRounds; ++round) {
    records = replays = 0;
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& p : paths) {
      auto r = parse_usage_log_lines(p, TaskSource::codex, UsageCursor{});
      if (!r) {
        std::fprintf(stderr, "%s: %s\n", p.c_str(), r.error().text().c_str());
        return 1;
      }
      records += r->records.size();
      replays += r->cursor.superseded.size();
    }
    parse_runs.push_back({seconds_since(t0), cpu_seconds() - c0});
  }

  // The same on the repair's parse threads, the files taken in order as the repair takes
  // them: what reading alone costs when it is spread over the processors as well.
  const std::size_t parse_threads = UsageParseAhead::default_threads();
  std::vector<Timing> parallel_runs;
  for (int round = 0; round < kRounds; ++round) {
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string> texts(paths.begin(), paths.end());
    UsageParseAhead parsing(std::move(texts), std::vector<bool>(paths.size(), true), parse_threads, paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (!parsing.take(i)) {
        std::fprintf(stderr, "%s: parse failed\n", paths[i].c_str());
        return 1;
      }
    }
    parallel_runs.push_back({seconds_since(t0), cpu_seconds() - c0});
  }

  // Storing alone: the parsed files written to a fresh store in the repair's groups, as
  // its storing thread writes them, the processor time that of this thread.
  std::vector<ParsedUsage> parsed_files;
  parsed_files.reserve(paths.size());
  for (const auto& p : paths) {
    auto r = parse_usage_log_lines(p, TaskSource::codex, UsageCursor{});
    if (!r) return 1;
    parsed_files.push_back(std::move(*r));
  }
  std::vector<Timing> storing_runs;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path db = root / fmt::format("storing-{}.sqlite", round);
    auto store = open_task_store(db);
    if (!store) {
      std::fprintf(stderr, "store: %s\n", store.error().text().c_str());
      return 1;
    }
    (void)store->db().exec("PRAGMA wal_autocheckpoint = 16384");
    (void)store->db().exec("PRAGMA synchronous = NORMAL");
    (void)store->db().exec("PRAGMA cache_size = -16384");
    const double c0 = thread_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<UsageFileWrite> group;
    std::size_t group_records = 0;
    for (std::size_t i = 0; i <= parsed_files.size(); ++i) {
      if (i == parsed_files.size() || group.size() >= kUsageFilesPerCommit || group_records >= kUsageRecordsPerCommit) {
        for (const auto& r : write_usage_files(*store, group, IgnoredIdCheck::lookup)) {
          if (!r) {
            std::fprintf(stderr, "storing: %s\n", r.error().text().c_str());
            return 1;
          }
        }
        group.clear();
        group_records = 0;
      }
      if (i == parsed_files.size()) break;
      const ParsedUsage& f = parsed_files[i];
      group.push_back({f.records, f.cursor.superseded, std::nullopt});
      group_records += f.records.size() + f.cursor.superseded.size();
    }
    storing_runs.push_back({seconds_since(t0), thread_cpu_seconds() - c0});
  }
  parsed_files.clear();

  // The full repair, each round on a fresh store; then once more on the last one.
  const fs::path app_folder = root / "config" / "quillmoth-ai";
  const auto folders = platform::make_system_known_folders();
  auto timed_repair = [&](Timing& t) {
    std::ostringstream out, err;
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    Status done = run_tallyfix_repair(*folders, out, err);
    t = {seconds_since(t0), cpu_seconds() - c0};
    if (!done) std::fprintf(stderr, "repair failed: %s\n%s", done.error().text().c_str(), err.str().c_str());
    return static_cast<bool>(done);
  };
  std::vector<Timing> repair_runs;
  for (int round = 0; round < kRounds; ++round) {
    std::error_code ec;
    fs::remove_all(app_folder, ec);
    Timing t{};
    if (!timed_repair(t)) return 1;
    repair_runs.push_back(t);
  }
  Timing again{};
  if (!timed_repair(again)) return 1;
  const Timing parse = median(parse_runs), repair = median(repair_runs);
  const double parse_s = parse.wall, parse_cpu = parse.cpu, repair_s = repair.wall, repair_cpu = repair.cpu;
  const double again_s = again.wall, again_cpu = again.cpu;

  // The collector's periodic scan over the stored history, with nothing changed.
  std::vector<Timing> rescan_runs;
  if (!bench::measure_unchanged_rescans(app_folder / "tasks.sqlite", codex, kRounds,
                                        [&](const std::function<void()>& scan) {
                                          const double c0 = cpu_seconds();
                                          const auto t0 = std::chrono::steady_clock::now();
                                          scan();
                                          rescan_runs.push_back({seconds_since(t0), cpu_seconds() - c0});
                                        }))
    return 1;
  const Timing rescan = median(rescan_runs);

  // ccusage's daily report over the same Codex home, its processor time that of its
  // processes.
  std::optional<Timing> ccusage;
  const auto ccusage_path = ccusage_program();
  if (ccusage_path) {
    std::vector<Timing> runs;
    for (int round = 0; round < kRounds; ++round) {
      const double c0 = rusage_seconds(RUSAGE_CHILDREN);
      const auto t0 = std::chrono::steady_clock::now();
      if (!run_ccusage(*ccusage_path)) {
        std::fprintf(stderr, "ccusage (%s) failed: its comparison is left out\n", ccusage_path->c_str());
        runs.clear();
        break;
      }
      runs.push_back({seconds_since(t0), rusage_seconds(RUSAGE_CHILDREN) - c0});
    }
    if (!runs.empty()) ccusage = median(runs);
  }

  // What ccusage's report counted, beside what the repair stored: the two read the same
  // history only where these agree.
  std::int64_t ccusage_output = -1;
  if (ccusage) {
    const fs::path report = root / "ccusage-report.json";
    std::ifstream in;
    if (run_ccusage(*ccusage_path, &report)) in.open(report);
    const auto parsed = nlohmann::json::parse(in, nullptr, false);
    if (!parsed.is_discarded()) {
      ccusage_output = parsed.value("/totals/outputTokens"_json_pointer, std::int64_t{-1});
    }
  }

  std::int64_t stored = -1, checkpoints = -1, stored_output = -1;
  if (auto store = open_task_store(app_folder / "tasks.sqlite")) {
    auto st = store->db().prepare(
        "SELECT (SELECT count(*) FROM usage_records), (SELECT count(*) FROM usage_scan_checkpoints), "
        "(SELECT total(output_tokens) FROM usage_records)");
    if (st && st->step().value_or(false)) {
      stored = st->integer(0).value_or(-1);
      checkpoints = st->integer(1).value_or(-1);
      stored_output = static_cast<std::int64_t>(sqlite3_column_double(st->handle(), 2));
    }
  }

  std::printf("load average before: %s, after: %s (%u processors)\n", load_before.c_str(), bench::load_average().c_str(),
              std::thread::hardware_concurrency());
  std::printf("files: %zu (%d compressed), history: %.1f MB, records: %llu, replays: %llu\n", paths.size(),
              kFiles / 3, bytes / 1048576.0, static_cast<unsigned long long>(records),
              static_cast<unsigned long long>(replays));
  std::printf("                            wall time               processor time\n");
  std::printf("parse-only scan:            %7.3f s                %7.3f s\n", parse_s, parse_cpu);
  const Timing parallel = median(parallel_runs);
  std::printf("parse-only on %zu threads:    %7.3f s                %7.3f s\n", parse_threads, parallel.wall,
              parallel.cpu);
  const Timing storing = median(storing_runs);
  std::printf("storing alone, one thread:  %7.3f s                %7.3f s\n", storing.wall, storing.cpu);
  std::printf("full repair, fresh store:   %7.3f s (%.2f x)       %7.3f s (%.2f x)\n", repair_s, repair_s / parse_s,
              repair_cpu, repair_cpu / parse_cpu);
  std::printf("repair again, all stored:   %7.3f s (%.2f x)       %7.3f s (%.2f x)\n", again_s, again_s / parse_s,
              again_cpu, again_cpu / parse_cpu);
  std::printf("unchanged re-scan:          %7.3f s                %7.3f s\n", rescan.wall, rescan.cpu);
  if (ccusage) {
    std::printf("ccusage codex daily:        %7.3f s (%.2f x repair) %7.3f s (%.2f x repair)\n", ccusage->wall,
                ccusage->wall / repair_s, ccusage->cpu, ccusage->cpu / repair_cpu);
  } else {
    std::printf("ccusage codex daily:        not installed (npm ci in tests/peers, or QUILLMOTH_CCUSAGE)\n");
  }
  std::printf("ratios (wall): repair / parse-only %.2f (target at most 1.5), ", repair_s / parse_s);
  if (ccusage) std::printf("ccusage / repair %.2f (target at least 2), ", ccusage->wall / repair_s);
  std::printf("re-scan %.0f ms (target under 100)\n", rescan.wall * 1000);
  std::printf("stored records: %lld, checkpoints: %lld, output tokens: %lld (ccusage's report: %lld)\n",
              static_cast<long long>(stored), static_cast<long long>(checkpoints),
              static_cast<long long>(stored_output), static_cast<long long>(ccusage_output));
  if (own_root) {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  return 0;
}
