// The store side of a first collection alone: every rollout file of a history parsed into
// memory first, then written into a fresh store in groups (UsageFilesWriter, as the
// collector writes them), with the writing thread's wall and processor time, the commits'
// share and longest, and the sizes of the log and the store. The settings the collector
// chose among can be tried one by one.
// Usage: usage_writer_bench CODEX_HOME
//   GROUP_FILES, GROUP_RECORDS: a group's files and records (default 1000 and 20000)
//   CACHE_KB: the page cache while writing (default 16384)
//   CHECKPOINT: thread (default: a passive checkpoint on a thread of its own after each
//     group), after (the same on the writing thread), none
//   ORDER: session (default: the files in the order of the sessions their names end
//     with, as the collector writes them) or path
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "store/sqlite.h"
#include "store/task_store.h"
#include "usage/usage_parse_ahead.h"
#include "usage/usage_records.h"
#include "usage/usage_repair.h"
#include "usage_bench_support.h"

namespace fs = std::filesystem;
using namespace quillmoth;

namespace {

double thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atol(v) : fallback;
}

std::string env_text(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// The session a rollout's name ends with (as the collector orders the files).
std::string session_of(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  if (name.ends_with(".zst")) name.resize(name.size() - 4);
  if (!name.ends_with(".jsonl")) return {};
  name.resize(name.size() - 6);
  return name.size() >= 36 ? name.substr(name.size() - 36) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CODEX_HOME\n", argv[0]);
    return 2;
  }
  std::vector<fs::path> found;
  walk_rollout_files(fs::path(argv[1]) / "sessions", found);
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (const fs::path& p : found) names.push_back(p.native());
  if (env_text("ORDER", "session") == "session") {
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return session_of(a) < session_of(b); });
  }
  std::vector<ParsedUsage> parsed;
  {
    UsageParseAhead ahead(names, std::vector<bool>(names.size(), true), UsageParseAhead::default_threads(),
                          names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto p = ahead.take(i);
      if (!p) {
        std::fprintf(stderr, "%s: %s\n", names[i].c_str(), p.error().text().c_str());
        return 1;
      }
      parsed.push_back(std::move(*p));
    }
  }

  const fs::path root = fs::temp_directory_path() / fmt::format("qm-writer-bench-{}", ::getpid());
  fs::create_directories(root);
  auto store = open_task_store(root / "tasks.sqlite");
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().text().c_str());
    return 1;
  }
  const auto group_files = static_cast<std::size_t>(env_number("GROUP_FILES", kUsageFilesPerCommit));
  const auto group_records = static_cast<std::size_t>(env_number("GROUP_RECORDS", kUsageRecordsPerCommit));
  const long cache_kb = env_number("CACHE_KB", 16384);
  const std::string mode = env_text("CHECKPOINT", "thread");
  sqlite::Db& db = store->db();
  (void)db.exec(fmt::format("PRAGMA cache_size = -{}", cache_kb).c_str());
  (void)db.exec("PRAGMA wal_autocheckpoint = 0");
  (void)db.exec("PRAGMA synchronous = NORMAL");
  auto checkpointer = sqlite::Db::open(db.file_name(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (checkpointer) (void)checkpointer->exec("PRAGMA synchronous = NORMAL");
  auto checkpoint = [&] {
    if (checkpointer) {
      (void)sqlite3_wal_checkpoint_v2(checkpointer->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
  };

  std::mutex mutex;
  std::condition_variable wake;
  std::size_t asked = 0, done = 0;
  bool stopping = false;
  double checkpoint_cpu = 0;
  std::thread checkpoints;
  if (mode == "thread") {
    checkpoints = std::thread([&] {
      std::unique_lock lock(mutex);
      for (;;) {
        wake.wait(lock, [&] { return stopping || asked > done; });
        if (asked == done) break;
        const std::size_t upto = asked;
        lock.unlock();
        checkpoint();
        lock.lock();
        done = upto;
      }
      checkpoint_cpu = thread_cpu();
    });
  }

  std::printf("load %s; %zu files; order %s; groups of %zu files / %zu records, cache %ld KB, checkpoint %s\n",
              bench::load_average().c_str(), parsed.size(), env_text("ORDER", "session").c_str(), group_files,
              group_records, cache_kb, mode.c_str());
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = thread_cpu();
  double commits = 0, longest = 0, after = 0;
  std::size_t next = 0, groups = 0, records = 0;
  while (next < parsed.size()) {
    UsageFilesWriter writer(*store, IgnoredIdCheck::lookup, group_files);
    std::size_t files = 0, in_group = 0;
    while (next < parsed.size() && files < group_files && in_group < group_records) {
      const ParsedUsage& p = parsed[next++];
      writer.add({p.records, p.cursor.superseded, std::nullopt});
      ++files;
      in_group += p.records.size() + p.cursor.superseded.size();
    }
    records += in_group;
    const auto tc = std::chrono::steady_clock::now();
    (void)writer.finish();
    const auto ta = std::chrono::steady_clock::now();
    commits += std::chrono::duration<double>(ta - tc).count();
    longest = std::max(longest, std::chrono::duration<double>(ta - tc).count());
    ++groups;
    if (mode == "after") {
      checkpoint();
    } else if (mode == "thread") {
      std::lock_guard lock(mutex);
      ++asked;
      wake.notify_one();
    }
    after += std::chrono::duration<double>(std::chrono::steady_clock::now() - ta).count();
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = thread_cpu() - c0;
  if (checkpoints.joinable()) {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_one();
    checkpoints.join();
  }
  const double all = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::error_code ec;
  std::printf("%zu records in %zu groups: writing %.2f s wall, %.2f s processor (commits %.2f s, longest %.0f ms; "
              "checkpoints on this thread %.2f s); checkpoint thread %.2f s processor; all done %.2f s; "
              "log %.0f MB, store %.0f MB; load %s\n",
              records, groups, wall, cpu, commits, longest * 1000, after, checkpoint_cpu, all,
              static_cast<double>(fs::file_size(root / "tasks.sqlite-wal", ec)) / 1048576.0,
              static_cast<double>(fs::file_size(root / "tasks.sqlite", ec)) / 1048576.0, bench::load_average().c_str());
  fs::remove_all(root, ec);
  return 0;
}
