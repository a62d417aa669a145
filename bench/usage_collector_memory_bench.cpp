// The collector's memory after its first collection of a history: the allocator's view
// (mallinfo2: bytes in use, bytes held free, arenas) and the resident size, after the
// first scan and after a second one with nothing changed, against the same process
// before it read anything. The rest of the app (the web view, the panel) is not here.
// Usage: usage_collector_memory_bench CODEX_HOME [malloc_info.xml]
// Set GLIBC_TUNABLES (say glibc.malloc.arena_max=1) to compare allocator settings.
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "store/task_store.h"
#include "usage/usage_collector.h"
#include "usage_bench_support.h"

namespace fs = std::filesystem;
using namespace quillmoth;

namespace {

double resident_mb() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

int count_arenas() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return -1;
  (void)malloc_info(0, out);
  std::fclose(out);
  int arenas = 0;
  for (const char* p = text; (p = std::strstr(p, "<heap nr=")) != nullptr; ++p) ++arenas;
  std::free(text);
  return arenas;
}

void report(const char* when) {
  const struct mallinfo2 m = mallinfo2();
  std::printf("%-28s rss %7.1f MB  in use %7.1f MB  free in arenas %7.1f MB  mmapped %6.1f MB  arenas %d\n", when,
              resident_mb(), static_cast<double>(m.uordblks) / 1048576.0, static_cast<double>(m.fordblks) / 1048576.0,
              static_cast<double>(m.hblkhd) / 1048576.0, count_arenas());
}

// The largest resident mappings, to tell the heap from the rest.
void report_mappings() {
  std::ifstream f("/proc/self/smaps");
  std::string line, name;
  std::vector<std::pair<long, std::string>> rss;
  while (std::getline(f, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
      name = line;
    } else if (line.starts_with("Rss:")) {
      rss.emplace_back(std::stol(line.substr(4)), name);
    }
  }
  std::sort(rss.rbegin(), rss.rend());
  for (std::size_t i = 0; i < rss.size() && i < 6; ++i) std::printf("  %7ld kB  %s\n", rss[i].first, rss[i].second.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CODEX_HOME [malloc_info.xml]\n", argv[0]);
    return 2;
  }
  std::string pattern = (fs::temp_directory_path() / "quillmoth-memory-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path folder = pattern;
  std::printf("load %s\n", bench::load_average().c_str());
  {
    auto store = open_task_store(folder / "tasks.sqlite");
    if (!store) {
      std::fprintf(stderr, "store: %s\n", store.error().text().c_str());
      return 1;
    }
    report("store open, nothing read");
    UsageCollectorContext ctx;
    ctx.with_store = [&](const std::function<void(TaskStore&)>& fn) {
      fn(*store);
      return true;
    };
    ctx.codex_home = fs::path(argv[1]);
    UsageCollector collector(std::move(ctx));
    collector.scan_usage_logs();
    report("after the first scan");
    collector.scan_usage_logs();
    report("after a second scan");
    (void)malloc_trim(0);
    report("after malloc_trim");
    if (argc > 2) {
      FILE* out = std::fopen(argv[2], "w");
      if (out != nullptr) {
        (void)malloc_info(0, out);
        std::fclose(out);
      }
    }
  }
  report("collector and store gone");
  report_mappings();
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
