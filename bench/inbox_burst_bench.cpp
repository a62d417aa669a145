// The inbox under load, from the event files to the task list the page gets (the sink
// every window's "tasks-updated" goes through), with the real folder watch and a store on
// the disk of the temporary folder:
//   burst    10 agents write 1,000 hook events in 1 s as the bridge does (a temporary
//            file, then the rename), into a store that holds 10,000 tasks. Gives when the
//            last event reaches the page, each event's time from its rename to the first
//            task list that shows it (median, p99, max), how many lists went out, and the
//            CPU of the inbox's two threads and of the process less the writers.
//   backlog  10,000 event files wait at start. Gives the time until the inbox is empty,
//            the time a front-end read of the task list took meanwhile (one every 10 ms:
//            its wait for the store lock and its read; median, p99, max), and the memory.
// Usage: inbox_burst_bench [burst|backlog] [events or files]   (both modes by default)
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "seams/app_folder.h"
#include "base/timestamps.h"
#include "base/util/log.h"
#include "platform/directory_watcher.h"
#include "platform/known_folders.h"
#include "settings/settings_store.h"
#include "store/task_store.h"
#include "tasks/inbox_drain.h"
#include "tasks/task_reads.h"
#include "tasks/tasks.h"

namespace {

namespace fs = std::filesystem;
using namespace quillmoth;
using Clock = std::chrono::steady_clock;

long long unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Spread {
  double median, p99, max;
};
Spread spread(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back()};
}

// The task lists sent, with the time each went out.
class TimedSink final : public EventSink {
 public:
  struct Sent {
    Clock::time_point at;
    nlohmann::ordered_json tasks;
  };
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    if (name != "tasks-updated") return;
    const auto at = Clock::now();
    std::lock_guard lock(mutex_);
    sent_.push_back({at, payload});
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Whether the newest list meets `test` (none sent: no).
  template <class F>
  bool last_meets(F&& test) const {
    std::lock_guard lock(mutex_);
    return !sent_.empty() && test(sent_.back().tasks);
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return sent_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
};

// CPU seconds of this process's threads with one of `names` (user and system).
double thread_cpu_seconds(const std::vector<std::string>& names) {
  double total = 0;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (std::find(names.begin(), names.end(), comm) == names.end()) continue;
    std::string stat;
    std::getline(std::ifstream(task.path() / "stat"), stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::vector<std::string> fields;
    std::size_t at = close + 2;
    while (at < stat.size()) {
      auto end = stat.find(' ', at);
      if (end == std::string::npos) end = stat.size();
      fields.push_back(stat.substr(at, end - at));
      at = end + 1;
    }
    // After the name: state is field 3 of stat(5), utime 14 and stime 15.
    if (fields.size() > 12) total += (std::stod(fields[11]) + std::stod(fields[12])) / tick;
  }
  return total;
}

double cpu_seconds(int who) {
  rusage r{};
  ::getrusage(who, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double status_mb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stod(line.substr(std::string_view(key).size())) / 1024.0;
  }
  return 0;
}

// A profile of its own: HOME and the configuration folder in a fresh folder that is
// removed at the end.
struct Profile {
  fs::path root;
  std::shared_ptr<const platform::KnownFolders> folders;
  fs::path cache_dir, inbox;
  Profile() {
    std::string pattern = (fs::temp_directory_path() / "quillmoth-inbox-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    folders = platform::make_system_known_folders();
    cache_dir = default_app_data_dir(*folders);
    inbox = cache_dir / "inbox";
    (void)ensure_app_directories(*folders, cache_dir);
  }
  ~Profile() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

std::shared_ptr<CollectorState> open_store(const Profile& p, int tasks) {
  auto store = open_task_store(p.cache_dir / "tasks.sqlite");
  if (!store) {
    std::fprintf(stderr, "cannot open the store: %s\n", store.error().text().c_str());
    std::exit(1);
  }
  auto tx = sqlite::Transaction::begin(store->db());
  const auto now = std::chrono::system_clock::now();
  for (int t = 0; t < tasks; ++t) {
    TaskEvent e;
    e.event_id = fmt::format("old-{}", t);
    e.task_id = fmt::format("old-task-{:05d}", t);
    e.occurred_at = format_rfc3339_ms(now - std::chrono::hours(1) - std::chrono::seconds(tasks - t));
    e.kind = TaskEventKind::completed;
    e.source = TaskSource::codex;
    e.title = "an earlier task";
    e.summary = "done";
    (void)apply_event_to_task(*store, e);
  }
  (void)tx->commit();
  return std::make_shared<CollectorState>(std::move(*store));
}

// Writes `text` as the bridge does: a temporary name, then the final one.
void write_event_file(const fs::path& inbox, const std::string& name, const std::string& text) {
  const fs::path temp = inbox / (name + ".tmp");
  {
    std::ofstream out(temp, std::ios::binary);
    out << text;
  }
  fs::rename(temp, inbox / name);
}

int burst(int events) {
  constexpr int kAgents = 10;
  const int per_agent = std::max(1, events / kAgents);
  Profile profile;
  SettingsState settings(*profile.folders);
  TimedSink sink;
  auto store = open_store(profile, 10000);
  InboxWatcher watcher(InboxContext{*profile.folders, profile.cache_dir, settings, store, sink});
  auto watchers = platform::make_system_directory_watchers();
  if (auto st = start_inbox_watcher(watcher, *watchers); !st) {
    std::fprintf(stderr, "cannot watch the inbox: %s\n", st.error().text().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the start's drain (of nothing) is over
  const std::vector<std::string> inbox_threads = {std::string(kInboxThreadName), std::string(kInboxWatchThreadName)};
  const double inbox_cpu0 = thread_cpu_seconds(inbox_threads);
  const double process_cpu0 = cpu_seconds(RUSAGE_SELF);

  // Agent a writes its event n at n * (1 s / per_agent), the agents a millisecond apart.
  std::vector<std::vector<Clock::time_point>> written(kAgents, std::vector<Clock::time_point>(per_agent));
  std::vector<double> writer_cpu(kAgents);
  const auto t0 = Clock::now() + std::chrono::milliseconds(20);
  const auto step = std::chrono::microseconds(1'000'000 / per_agent);
  std::vector<std::thread> writers;
  for (int a = 0; a < kAgents; ++a) {
    writers.emplace_back([&, a] {
      for (int n = 0; n < per_agent; ++n) {
        std::this_thread::sleep_until(t0 + n * step + std::chrono::milliseconds(a));
        const std::string text = fmt::format(
            R"({{"eventId":"burst-{0}-{1}","taskId":"agent-{0}","occurredAt":"{2}","type":"{3}","source":"codex",)"
            R"("title":"Agent {0}","summary":"step {1}"}})",
            a, n, now_rfc3339_ms(), n == 0 ? "task.started" : "task.progress");
        write_event_file(profile.inbox, fmt::format("{}-{}-{:04}.json", unix_ms(), a, n), text);
        written[a][n] = Clock::now();
      }
      writer_cpu[a] = cpu_seconds(RUSAGE_THREAD);
    });
  }
  for (auto& w : writers) w.join();
  Clock::time_point last_written{};
  for (const auto& w : written) last_written = std::max(last_written, w.back());

  // Every event has reached the page once each agent's task shows its last step.
  const std::string last_summary = fmt::format("step {}", per_agent - 1);
  auto all_shown = [&] {
    return sink.last_meets([&](const nlohmann::ordered_json& tasks) {
      int shown = 0;
      for (const auto& t : tasks) {
        if (t.value("summary", "") == last_summary) ++shown;
      }
      return shown == kAgents;
    });
  };
  const auto deadline = Clock::now() + std::chrono::minutes(3);
  while (!all_shown() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool complete = all_shown();
  const double inbox_cpu = thread_cpu_seconds(inbox_threads) - inbox_cpu0;
  double writers_total = 0;
  for (double c : writer_cpu) writers_total += c;
  const double process_cpu = cpu_seconds(RUSAGE_SELF) - process_cpu0 - writers_total;
  watcher.stop();

  // The first list that shows an agent at step n or later is when its event n arrived.
  const auto sent = sink.sent();
  std::vector<int> seen(kAgents, -1);
  std::vector<double> latency;
  Clock::time_point last_arrival{};
  for (const auto& s : sent) {
    for (const auto& t : s.tasks) {
      const std::string id = t.value("id", "");
      if (!id.starts_with("agent-")) continue;
      const int a = std::stoi(id.substr(6));
      const std::string summary = t.value("summary", "");
      if (!summary.starts_with("step ")) continue;
      const int n = std::stoi(summary.substr(5));
      for (int k = seen[a] + 1; k <= n && k < per_agent; ++k) {
        latency.push_back(ms(s.at - written[a][k]));
        last_arrival = std::max(last_arrival, s.at);
      }
      seen[a] = std::max(seen[a], n);
    }
  }
  const Spread l = spread(latency);
  std::printf("Burst: %d agents, %d events in 1 s, store of 10,000 tasks%s\n", kAgents, kAgents * per_agent,
              complete ? "" : "  (NOT ALL EVENTS ARRIVED)");
  std::printf("  first write to last on the page:  %8.1f ms\n", ms(last_arrival - t0));
  std::printf("  last write to last on the page:   %8.1f ms\n", ms(last_arrival - last_written));
  std::printf("  per event, rename to the page:    median %7.1f ms   p99 %7.1f ms   max %7.1f ms   (%zu events)\n", l.median,
              l.p99, l.max, latency.size());
  std::printf("  task lists sent:                  %8zu\n", sent.size());
  std::printf("  CPU, inbox thread and its watch:  %8.3f s\n", inbox_cpu);
  std::printf("  CPU, process less the writers:    %8.3f s\n", process_cpu);
  return complete ? 0 : 1;
}

int backlog(int files) {
  Profile profile;
  SettingsState settings(*profile.folders);
  TimedSink sink;
  auto store = open_store(profile, 0);
  // The files the bridge writes for completed Codex turns, one task each, a second apart.
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < files; ++i) {
    const std::string at = format_rfc3339_ms(now - std::chrono::seconds(files - i));
    nlohmann::ordered_json event = {{"eventId", fmt::format("hook:codex:s-{}:Stop:task.completed:{}", i, at)},
                                    {"hook_event_name", "Stop"},
                                    {"session_id", fmt::format("s-{}", i)},
                                    {"cwd", fmt::format("/home/user/project-{}", i % 40)},
                                    {"source", "codex"},
                                    {"type", "task.completed"},
                                    {"schemaVersion", 1},
                                    {"title", fmt::format("Backlog turn {}", i)},
                                    {"timestamp", at},
                                    {"occurredAt", at}};
    const long long ms_name = 1700000000000LL + i;
    std::ofstream(profile.inbox / fmt::format("{}-f-{}-{}.json", ms_name, ms_name, 1000 + i)) << event.dump(2);
  }
  const double rss_before = status_mb("VmRSS:");

  std::atomic<bool> done{false};
  std::vector<double> reads;
  std::thread front_end([&] {
    while (!done.load()) {
      const auto began = Clock::now();
      (void)store->with_store([](TaskStore& s) { return load_recent_tasks(s); });
      reads.push_back(ms(Clock::now() - began));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const auto t0 = Clock::now();
  InboxWatcher watcher(InboxContext{*profile.folders, profile.cache_dir, settings, store, sink});
  auto watchers = platform::make_system_directory_watchers();
  if (auto st = start_inbox_watcher(watcher, *watchers); !st) {
    std::fprintf(stderr, "cannot watch the inbox: %s\n", st.error().text().c_str());
    done = true;
    front_end.join();
    return 1;
  }
  const auto started = Clock::now();
  const auto deadline = t0 + std::chrono::minutes(10);
  auto empty = [&] { return fs::directory_iterator(profile.inbox) == fs::directory_iterator(); };
  while (!empty() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto drained = Clock::now();
  const bool complete = empty();
  const double rss_after = status_mb("VmRSS:");
  done = true;
  front_end.join();
  watcher.stop();
  const auto stored = store->with_store([](TaskStore& s) {
    auto st = s.db().prepare("SELECT COUNT(*) FROM events");
    (void)st->step();
    return *st->integer(0);
  });

  const Spread r = spread(reads);
  std::printf("Backlog: %d waiting files at start%s\n", files, complete ? "" : "  (THE INBOX NEVER EMPTIED)");
  std::printf("  start returned after:             %8.1f ms\n", ms(started - t0));
  std::printf("  start to inbox empty:             %8.2f s   (%lld events stored)\n", ms(drained - t0) / 1000.0,
              static_cast<long long>(stored));
  std::printf("  task-list read meanwhile:         median %7.2f ms   p99 %7.2f ms   max %7.2f ms   (%zu reads)\n", r.median,
              r.p99, r.max, reads.size());
  std::printf("  task lists sent:                  %8zu\n", sink.count());
  std::printf("  RSS before / after / peak:        %.1f / %.1f / %.1f MB\n", rss_before, rss_after, status_mb("VmHWM:"));
  return complete ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  log::set_min_level(log::Level::warn);
  const std::string mode = argc > 1 ? argv[1] : "";
  const int count = argc > 2 ? std::atoi(argv[2]) : 0;
  int rc = 0;
  if (mode.empty() || mode == "burst") rc |= burst(count > 0 ? count : 1000);
  if (mode.empty() || mode == "backlog") rc |= backlog(count > 0 ? count : 10000);
  if (mode != "" && mode != "burst" && mode != "backlog") {
    std::fprintf(stderr, "usage: %s [burst|backlog] [events or files]\n", argv[0]);
    return 2;
  }
  return rc;
}
