// Codex history scan: generates 1,000 rollout files of about 1 GB in total (mostly long
// conversation lines, a few token counts), then times a cold full read of every file,
// a second pass with nothing changed, and reports the peak resident memory.
// Usage: usage_scan_bench [folder] [total MB]  (default: a temp folder, 1024 MB)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/timestamps.h"
#include "usage/usage_log_parser.h"

namespace fs = std::filesystem;
using namespace quillmoth;

// Files generated under the root stay after the run and are reused by the next one; the cursors
// live in memory only, so each run's first pass starts without any.
int main(int argc, char** argv) {
  fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "quillmoth-usage-bench";
  const uint64_t total_mb = argc > 2 ? std::stoull(argv[2]) : 1024;
  const int files = 1000;
  // Integer division: the default 1024 MB gives 1,073,741 bytes per file.
  const uint64_t per_file = total_mb * 1024 * 1024 / files;
  (void)set_local_time_zone("UTC");

  fs::create_directories(root / "sessions");
  std::string filler(16000, 'x');
  for (size_t i = 0; i < filler.size(); i += 97) filler[i] = ' ';
  // The text ends with the words token_count and turn_context although the line's type is
  // response_item, so a bare search for those words also hits lines that carry no usage.
  const std::string conversation =
      R"({"timestamp":"2025-06-01T00:00:00.000Z","type":"response_item","payload":{"type":"message","content":")" + filler +
      " token_count turn_context\"}}\n";
  uint64_t bytes = 0;
  for (int f = 0; f < files; ++f) {
    fs::path p = root / "sessions" / ("rollout-2025-06-01T00-00-00-" + std::to_string(100000 + f) + ".jsonl");
    uint64_t size = fs::exists(p) ? fs::file_size(p) : 0;
    // A file already large enough is kept and counted at its real size, which may exceed per_file
    // after a run with a larger total; a shorter one is rewritten from its start.
    if (size >= per_file) {
      bytes += size;
      continue;
    }
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << R"({"timestamp":"2025-06-01T00:00:00Z","type":"turn_context","payload":{"model":"gpt-5"}})" "\n";
    uint64_t written = 0;
    // The size is checked before each conversation line, so a file ends a little over per_file. By
    // default that takes 67 lines of about 16 KB, with token reports at n = 0, 20, 40 and 60.
    for (int n = 0; written < per_file; ++n) {
      out << conversation;
      written += conversation.size();
      if (n % 20 == 0) {
        // The offsets of 10 keep minutes and seconds at two digits: n = 40 gives 00:10:12.40 and a
        // running total of 42000.
        std::string line = "{\"timestamp\":\"2025-06-01T00:" + std::to_string(10 + n / 2000) + ":" +
                           std::to_string(10 + (n / 20) % 50) + "." + std::to_string(n) +
                           "Z\",\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"info\":{\"last_token_usage\":{\"input_tokens\":1000,\"cached_input_tokens\":10,\"output_tokens\":50,\"reasoning_output_tokens\":5,\"total_tokens\":1050},\"total_token_usage\":{\"total_tokens\":" +
                           std::to_string(n * 1050) + "}}}}\n";
        out << line;
        written += line.size();
      }
    }
    bytes += written;
  }

  std::vector<fs::path> paths;
  for (auto& e : fs::recursive_directory_iterator(root / "sessions"))
    if (is_rollout_file(e.path())) paths.push_back(e.path());
  // Directory iteration has no specified order; sorting gives both passes the same one.
  std::sort(paths.begin(), paths.end());

  // Drop the page cache when allowed, so the first pass really reads from disk.
  if (std::FILE* f = std::fopen("/proc/sys/vm/drop_caches", "w")) {
    std::fputs("3", f);
    std::fclose(f);
  }
  std::map<fs::path, UsageCursor> cursors;
  uint64_t records = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& p : paths) {
    // On this pass cursors[p] inserts a default cursor, so the file is read from its beginning.
    auto r = parse_usage_log_lines(p, TaskSource::codex, cursors[p]);
    if (!r) {
      std::fprintf(stderr, "%s: %s\n", p.c_str(), r.error().text().c_str());
      return 1;
    }
    records += r->records.size();
    // The second pass resumes from this cursor; without it every file would be read in full again.
    cursors[p] = std::move(r->cursor);
  }
  auto t1 = std::chrono::steady_clock::now();
  uint64_t again = 0;
  for (const auto& p : paths) {
    auto r = parse_usage_log_lines(p, TaskSource::codex, cursors[p]);
    // A failed parse adds nothing here and keeps the old cursor, whereas in the first pass it ends
    // the run.
    again += r ? r->records.size() : 0;
    if (r) cursors[p] = std::move(r->cursor);
  }
  auto t2 = std::chrono::steady_clock::now();
  double cold_s = std::chrono::duration<double>(t1 - t0).count();
  double warm_ms = std::chrono::duration<double, std::milli>(t2 - t1).count();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("files: %zu, bytes: %.1f MB, records: %llu\n", paths.size(), bytes / 1048576.0,
              static_cast<unsigned long long>(records));
  std::printf("cold full scan: %.2f s, %.1f MB/s\n", cold_s, bytes / 1048576.0 / cold_s);
  std::printf("unchanged re-scan: %.1f ms (%llu new records)\n", warm_ms, static_cast<unsigned long long>(again));
  // Linux gives ru_maxrss in kilobytes, and the peak covers the whole process, generation
  // included.
  std::printf("peak memory: %.1f MB\n", ru.ru_maxrss / 1024.0);
  return 0;
}
