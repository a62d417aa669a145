// The watcher's scans where no inotify watch can be had, over a large tree (a Codex
// history): the processor time and wake-ups of the scan thread while the tree stays
// unchanged, then how long a new file and an append to an old one take to be reported.
// The load averages before and after are shown.
// Usage: folder_scan_fallback_bench FOLDER [seconds at rest, default 30]
//   SCAN_LONGEST_MS: the longest pause between full scans (default the watcher's own;
//   750, the interval, gives a full scan every interval as before the pauses grew)
//   (FOLDER is written to: a file "qm-scan-bench.jsonl" is made in its first sub-folder
//   and removed again, and the first file found is appended to and cut back.)
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "usage_bench_support.h"
#include "platform/linux/folder_scan.h"

namespace fs = std::filesystem;
using namespace quillmoth;
using Clock = std::chrono::steady_clock;

namespace {

double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The context switches of every thread of this process but the calling one.
long other_threads_switches() {
  long n = 0;
  const std::string self = std::to_string(::gettid());
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::ifstream f(task.path() / "status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.find("ctxt_switches:") != std::string::npos) n += std::atol(line.c_str() + line.find(':') + 1);
    }
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [seconds]\n", argv[0]);
    return 2;
  }
  const fs::path root = fs::absolute(argv[1]);
  const int rest = argc > 2 ? std::atoi(argv[2]) : 30;
  fs::path old_file, sub;
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      ++files;
      if (old_file.empty()) old_file = e.path();
    } else if (e.is_directory() && sub.empty()) {
      sub = e.path();
    }
  }
  if (old_file.empty()) {
    std::fprintf(stderr, "no file under %s\n", root.c_str());
    return 1;
  }
  if (sub.empty()) sub = root;
  std::printf("load average before: %s\n%zu files under %s\n", bench::load_average().c_str(), files, root.c_str());

  std::mutex m;
  std::condition_variable cv;
  std::string wanted;
  Clock::time_point seen{};
  platform::FolderScanner scanner(
      [&](ChangeNotice n) {
        std::lock_guard lock(m);
        if (!n.error && !n.paths.empty() && n.paths[0].string() == wanted && seen == Clock::time_point{}) {
          seen = Clock::now();
          cv.notify_all();
        }
      },
      std::chrono::milliseconds(750), "qm-watch-bench",
      std::getenv("SCAN_LONGEST_MS") ? std::chrono::milliseconds(std::atoi(std::getenv("SCAN_LONGEST_MS")))
                                     : platform::kFullScanLongestPause);
  const auto t_add = Clock::now();
  if (auto st = scanner.add(root, true); !st) {
    std::fprintf(stderr, "add: %s\n", st.error().text().c_str());
    return 1;
  }
  std::printf("first scan: %.0f ms\n", std::chrono::duration<double, std::milli>(Clock::now() - t_add).count());
  // What the thread costs once its pauses have grown: measured after a first stretch.
  std::this_thread::sleep_for(std::chrono::seconds(std::min(rest, 15)));
  const double c0 = process_cpu_seconds();
  const long w0 = other_threads_switches();
  std::this_thread::sleep_for(std::chrono::seconds(rest));
  const double c1 = process_cpu_seconds();
  const long w1 = other_threads_switches();
  std::printf("at rest (%d s): %.2f %% of a core, %.1f wake-ups/s\n", rest, (c1 - c0) * 100 / rest,
              static_cast<double>(w1 - w0) / rest);

  auto time_change = [&](const char* what, const fs::path& path, const std::function<void()>& change) {
    {
      std::lock_guard lock(m);
      wanted = path.string();
      seen = {};
    }
    const auto t = Clock::now();
    change();
    std::unique_lock lock(m);
    const bool got = cv.wait_for(lock, std::chrono::seconds(60), [&] { return seen != Clock::time_point{}; });
    if (got) std::printf("%s seen after %.2f s\n", what, std::chrono::duration<double>(seen - t).count());
    else std::printf("%s not seen within 60 s\n", what);
  };
  const fs::path fresh = sub / "qm-scan-bench.jsonl";
  time_change("a new file", fresh, [&] { std::ofstream(fresh) << "{}\n"; });
  std::this_thread::sleep_for(std::chrono::seconds(std::min(rest, 15)));  // quiet again
  const auto size = fs::file_size(old_file);
  time_change("an append to an old file", old_file, [&] { std::ofstream(old_file, std::ios::app) << "\n"; });
  fs::resize_file(old_file, size);
  fs::remove(fresh);
  std::printf("load average after: %s\n", bench::load_average().c_str());
  return 0;
}
