// Codex desktop monitor figures:
//   1. the log reader's first listing and first poll over 20 log files of 2 MiB each
//      (8 MiB of tails read), then a poll with nothing new;
//   2. the process's CPU time while the live tracker (250 ms passes) and the catalogue
//      monitor (3 s passes) run with no desktop logs and no catalogue present.
// Usage: codex_work_bench [--idle-seconds N]  (default 60 s)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "monitors/codex_work/codex_work_live.h"
#include "monitors/codex_work/codex_work_monitor.h"
#include "monitors/codex_work/codex_work_sessions.h"

namespace fs = std::filesystem;
using namespace quillmoth;
using namespace quillmoth::monitors;
using Clock = std::chrono::steady_clock;

namespace {

// User plus system time of the whole process, all threads together, so the difference between two
// calls includes work done on the monitors' own threads.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  int idle_seconds = 60;
  // Stopping at i + 1 < argc keeps argv[i + 1] a real argument; a flag given last, with no value,
  // leaves the 60 s default.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--idle-seconds") == 0) idle_seconds = std::atoi(argv[i + 1]);
  }
  // The process id keeps two runs at the same time out of each other's folder.
  const fs::path root = fs::temp_directory_path() / ("codex-work-bench-" + std::to_string(::getpid()));
  const fs::path logs = root / "Codex" / "Logs";
  const auto now = std::chrono::system_clock::now();
  const fs::path day = logs / codex_work_day_folders(now).front();
  fs::create_directories(day);
  std::string line = "2020-01-01T00:00:00.000Z info [renderer] " + std::string(980, 'x') + "\n";
  // Whole lines only, so the size overshoots a little: a line is 1022 bytes, 2052 of them make
  // 2097144, still under 2 MiB, and one more ends the body at 2098166.
  std::string body;
  while (body.size() < 2 * 1024 * 1024) body += line;
  for (int i = 0; i < 20; ++i) {
    // The temporary stream closes at the end of the statement, so each file is fully written
    // before the reader lists it.
    std::ofstream(day / ("codex-desktop-main-" + std::to_string(1000 + i) + "-t0-1.log"), std::ios::binary) << body;
  }

  CodexWorkLogReader reader = open_codex_work_log_reader({logs});
  WorkStreamStates streams;
  std::size_t records = 0;
  auto t0 = Clock::now();
  list_codex_work_log_files(reader);
  const double listing_ms = ms_since(t0);
  std::uint64_t tail_bytes = 0;
  // Summed between the two timed spans: after the listing, whose cursors it reads, and before the
  // poll consumes the tails.
  for (const auto& c : reader.cursors) tail_bytes += c.backlog_end - c.offset;
  t0 = Clock::now();
  poll_codex_work_logs(reader, streams, {}, [&](const WorkActivityRecord&, const std::string&, bool) { ++records; });
  const double poll_ms = ms_since(t0);
  t0 = Clock::now();
  // Same reader and streams as before and no file written in between, so this times a poll that
  // has nothing to read.
  poll_codex_work_logs(reader, streams, {}, [&](const WorkActivityRecord&, const std::string&, bool) { ++records; });
  const double idle_poll_ms = ms_since(t0);
  std::printf("log reader, 20 files of 2 MiB: first listing %.2f ms, first poll %.2f ms (%.1f MiB of tails), "
              "poll with nothing new %.3f ms\n",
              listing_ms, poll_ms, tail_bytes / 1048576.0, idle_poll_ms);

  // Idle CPU: no logs, no catalogue, no state database.
  fs::remove_all(root);
  // Only the root comes back; the log, Packages and sqlite folders handed to the monitors below do
  // not exist.
  fs::create_directories(root);
  CodexWorkServices services;
  services.read_switch = [] { return CodexWorkSwitch{true, 7}; };
  // Neither callback is run, so no store is needed; the answer is a present result holding false,
  // not an empty optional.
  services.settings_then_store = [](const std::function<bool(const CodexWorkSwitch&)>&,
                                    const std::function<Result<bool>(TaskStore&)>&) -> std::optional<Result<bool>> {
    return Result<bool>(false);
  };
  services.with_store = [](const std::function<Result<bool>(TaskStore&)>&) -> Result<bool> { return false; };
  CodexWorkLive live(root / ".codex-global-state.sqlite", {logs, root / "Packages"}, services);
  CodexWorkCatalogMonitor catalog(root / "sqlite" / "codex.db", services);
  // Taken before the starts, and read again after the stops, so both figures include starting and
  // stopping the monitors.
  const double cpu0 = cpu_seconds();
  const auto w0 = Clock::now();
  (void)live.start();
  (void)catalog.start();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  live.stop();
  catalog.stop();
  const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
  const double cpu = cpu_seconds() - cpu0;
  // For example, 0.06 s of CPU over 60 s prints as 0.100 %.
  std::printf("idle desktop monitors over %.0f s: %.3f s CPU = %.3f %% of one core\n", wall, cpu, 100.0 * cpu / wall);
  fs::remove_all(root);
  return 0;
}
