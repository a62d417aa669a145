#include "usage/usage_repair.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "usage/antigravity/collector.h"
#include "base/cache_dir_trust.h"
#include "base/util/private_folder.h"
#include "seams/app_folder.h"
#include "settings/cache_dir_setting.h"
#include "base/service_thread.h"
#include "store/sqlite.h"
#include "store/task_store.h"
#include "usage/usage_dedup.h"
#include "settings/settings_store.h"
#include "usage/usage_collector.h"
#include "usage/usage_log_parser.h"
#include "usage/usage_parse_ahead.h"
#include "base/util/directory_listing.h"

namespace quillmoth {

namespace fs = std::filesystem;

namespace {
// The repair connection's page cache: 16 MB, in slots set aside for pages of a new
// store's size (an older store of smaller pages fills them and takes the rest of its
// cache from the heap, as any connection does).
constexpr size_t kRepairCacheBytes = 16 << 20;
constexpr size_t kRepairPageBytes = kTaskStorePageBytes;
constexpr size_t kRepairCachePages = kRepairCacheBytes / kRepairPageBytes;

// Parsed files waiting for the storing thread: enough that the parse threads keep reading
// while it commits.
constexpr size_t kParseAheadFiles = kUsageFilesPerCommit;

// The files, and their records, of one of the repair's commits. Larger than a
// collector's: each commit writes the pages of the date index it touched to the log again
// (the dates come in no order), so the number of commits sets how much the log takes.
// The group's parsed files are held until its commit (a failed file has the group
// written again without it).
constexpr size_t kRepairFilesPerCommit = 10 * kUsageFilesPerCommit;
constexpr size_t kRepairRecordsPerCommit = 100000;

// The store of the settings' cache directory, set up for one long run of writes.
Result<TaskStore> open_repair_store(const platform::KnownFolders& folders) {
  // The settings and the default store are in the application folder: not read from a
  // folder someone else can change.
  auto refused = settle_app_folder(default_app_data_dir(folders).string(), [](const std::string& path) {
    auto made = make_private_folder(path, false);
    return made ? std::nullopt : std::optional<std::string>(made.error().text());
  });
  if (refused) return fail(refused->why + refused->what_to_do);
  auto settings = load_settings(folders);
  auto dir = apply_cache_dir_setting(folders, settings.app.cache_directory);
  if (!dir) return std::unexpected(dir.error());
  auto store = open_task_store(*dir / "tasks.sqlite");
  if (!store) return std::unexpected(store.error());
  // A repair writes the same index pages over and over: a larger log before each
  // checkpoint and commits flushed only at checkpoints spare most rewrites, and a crash
  // then loses whole groups, whose files are read again, never consistency. The page
  // cache is sized for the index pages the inserts touch, not for the whole store: a page
  // it lets go comes back from the system's file cache, while a page it holds is memory
  // the repair must first allocate and touch. The log's rest is left for the
  // application's next checkpoint (close_repair_store).
  (void)store->db().exec("PRAGMA wal_autocheckpoint = 16384");
  (void)store->db().exec("PRAGMA synchronous = NORMAL");
  (void)store->db().exec(fmt::format("PRAGMA cache_size = -{}", kRepairCacheBytes / 1024).c_str());
  return store;
}

// Closes the repair's own connection once its work is in: the log flushed to disk once
// (the groups were committed without a flush each), then the connection closed without
// copying the log into the database file, which would write and flush every page again.
// Readers find the rows in the log as usual; the application's next checkpoint makes
// the copy. Should the flush fail, the close checkpoints as any other (and flushes).
void close_repair_store(TaskStore store) {
  sqlite::Db& db = store.db();
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || !log ||
      !log->pMethods || log->pMethods->xSync(log, SQLITE_SYNC_NORMAL) != SQLITE_OK) {
    return;
  }
  (void)db.skip_checkpoint_on_close();
}

// Has the system write the store's log out to disk in the background as the groups are
// committed (they are committed without a flush each), so that the one flush as the
// repair ends finds little left to write. Only a hint: should the log not open, or the
// system not start the writing, the final flush does all of it as before.
class LogWriteback {
 public:
  explicit LogWriteback(TaskStore& store) {
    const std::string name = store.db().file_name();
    // Read-only, and the log is never locked through it: SQLite's locks are on the store
    // file and the shared-memory index, which this does not touch.
    if (!name.empty()) fd_ = ::open((name + "-wal").c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~LogWriteback() {
    if (fd_ >= 0) ::close(fd_);
  }
  LogWriteback(const LogWriteback&) = delete;
  LogWriteback& operator=(const LogWriteback&) = delete;

  // Starts writing what the log holds so far, without waiting for it.
  void start() {
    if (fd_ >= 0) (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  }

 private:
  int fd_ = -1;
};

// The rollout files with their fingerprints (usage_file_fingerprint), in path order.
struct RolloutFiles {
  std::vector<std::string> paths;  // as the system spells them
  std::vector<std::optional<std::string>> fingerprints;
};

// Lists the folders of a rollout tree on a few threads ("qm-usage-plan-<n>", the calling
// one among them), each thread taking the next folder waiting and reading the
// fingerprints of the files it finds: a history keeps its files in a folder per day, so
// the start is many small listings and file lookups, each waiting on the file system,
// that need not wait for one another.
class RolloutWalk {
 public:
  explicit RolloutWalk(std::vector<std::string> roots) : waiting_(std::move(roots)) {}

  RolloutFiles run(size_t threads) {
    std::vector<std::vector<Found>> shares(std::max<size_t>(threads, 1));
    {
      std::vector<std::jthread> helpers;
      for (size_t t = 1; t < shares.size(); ++t) {
        try {
          helpers.emplace_back([this, &shares, t] {
            name_this_thread("qm-usage-plan", t);
            work(shares[t]);
            sort_share(shares[t]);
          });
        } catch (const std::system_error&) {
          break;  // fewer helpers: the folders are shared among those there are
        }
      }
      work(shares[0]);
      sort_share(shares[0]);
      // Joined here, before the shares are read.
    }
    // Each share sorted on its own thread; here they are merged.
    size_t total = 0;
    for (const std::vector<Found>& share : shares) total += share.size();
    RolloutFiles files;
    files.paths.reserve(total);
    files.fingerprints.reserve(total);
    std::vector<size_t> next(shares.size(), 0);
    for (size_t n = 0; n < total; ++n) {
      size_t from = shares.size();
      for (size_t s = 0; s < shares.size(); ++s) {
        if (next[s] == shares[s].size()) continue;
        if (from == shares.size() || path_text_less(shares[s][next[s]].path, shares[from][next[from]].path)) from = s;
      }
      Found& f = shares[from][next[from]++];
      files.paths.push_back(std::move(f.path));
      files.fingerprints.push_back(std::move(f.fingerprint));
    }
    return files;
  }

 private:
  struct Found {
    std::string path;
    std::optional<std::string> fingerprint;
  };

  static void sort_share(std::vector<Found>& share) {
    std::sort(share.begin(), share.end(), [](const Found& a, const Found& b) { return path_text_less(a.path, b.path); });
  }

  // Takes folders until none is waiting and none is being listed (a folder being listed
  // may add more).
  void work(std::vector<Found>& out) {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !waiting_.empty() || listing_ == 0; });
      if (waiting_.empty()) return;
      std::string folder = std::move(waiting_.back());
      waiting_.pop_back();
      ++listing_;
      lock.unlock();
      std::vector<std::string> subfolders;
      if (auto entries = list_directory_text(folder)) {
        for (DirectoryEntryText& e : *entries) {
          if (e.is_directory) {
            subfolders.push_back(std::move(e.path));
          } else if (e.is_regular_file && is_rollout_name(e.name())) {
            // The listing's own file type (is_rollout_file would ask the system once per file).
            std::optional<std::string> fingerprint;
            if (e.name().ends_with(".zst")) fingerprint = usage_file_fingerprint(e.path);
            out.push_back({std::move(e.path), std::move(fingerprint)});
          }
        }
      }
      lock.lock();
      --listing_;
      for (std::string& sub : subfolders) waiting_.push_back(std::move(sub));
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> waiting_;
  size_t listing_ = 0;
};

// Every Codex rollout file, live and archived, with its fingerprint, in path order.
RolloutFiles find_rollout_files(const platform::KnownFolders& folders) {
  auto home = usage_codex_home_dir(folders);
  if (!home) return {};
  return RolloutWalk({(*home / "sessions").native(), (*home / "archived_sessions").native()})
      .run(UsageParseAhead::default_threads());
}

// Which files need reading (not the fingerprint the store holds for them) and, for the
// ones that have a fingerprint, the checkpoint to store with their records.
struct RolloutPlan {
  std::vector<bool> wanted;
  std::vector<std::optional<UsageCheckpoint>> checkpoints;
};

RolloutPlan plan_rollouts(TaskStore& store, RolloutFiles& files) {
  const size_t n = files.paths.size();
  RolloutPlan plan{std::vector<bool>(n, true), std::vector<std::optional<UsageCheckpoint>>(n)};
  // All the lookups in one read of the store, so the shared read lock is taken once for
  // the plan rather than once for every file. Should the read not begin, each lookup
  // reads on its own, with the same answers.
  auto read = sqlite::Transaction::begin_read(store.db());
  for (size_t i = 0; i < n; ++i) {
    if (!files.fingerprints[i]) continue;
    std::string path = usage_path_text(fs::path(files.paths[i]));
    auto same = checkpoint_matches(store, path, *files.fingerprints[i]);
    plan.wanted[i] = !(same && *same);
    plan.checkpoints[i] = UsageCheckpoint{std::move(path), std::move(*files.fingerprints[i])};
  }
  if (read) (void)read->commit();
  return plan;
}

// Parsed files written as they come into the open transaction of their group, each group
// with one commit. The files are written in the order of their sessions but reported in
// path order: a file's progress line follows once its group is in and every file before
// it in path order has its line.
class RepairGroups {
 public:
  RepairGroups(TaskStore& store, const std::vector<bool>& wanted, std::ostream& out, std::ostream& err)
      : store_(store), wanted_(wanted), total_(wanted.size()), out_(out), err_(err), writeback_(store),
        outcomes_(total_) {
    group_.reserve(std::min(total_, kRepairFilesPerCommit));
  }

  void add(size_t index, ParsedUsage usage, std::optional<UsageCheckpoint> checkpoint) {
    records_ += usage.records.size() + usage.cursor.superseded.size();
    group_.push_back({index, std::move(usage)});
    const ParsedUsage& kept = group_.back().usage;  // its records stay put as the group grows
    writer_.add({kept.records, kept.cursor.superseded, std::move(checkpoint)});
    if (group_.size() >= kRepairFilesPerCommit || records_ >= kRepairRecordsPerCommit) flush();
  }

  void failed(size_t index, std::string error) {
    ++failures_;
    outcomes_[index] = {Outcome::failed, 0, std::move(error)};
  }

  void flush() {
    if (group_.empty()) return;
    auto results = writer_.finish();
    writeback_.start();
    for (size_t k = 0; k < group_.size(); ++k) {
      Outcome& o = outcomes_[group_[k].index];
      if (results[k]) {
        o = {Outcome::changed, *results[k], {}};
        continue;
      }
      ++failures_;
      // A full disk fails every file alike: the repair stops and says so once.
      if (results[k].error().kind() == ErrorKind::no_space) {
        disk_full_ = true;
        o = {Outcome::unsaid, 0, {}};
      } else {
        o = {Outcome::failed, 0, results[k].error().text()};
      }
    }
    group_.clear();
    records_ = 0;
    print_ready();
  }

  // The lines still held back, once no more files come: those not tried have none.
  void print_rest() {
    flush();
    for (Outcome& o : outcomes_) {
      if (o.state == Outcome::pending) o.state = Outcome::unsaid;
    }
    print_ready();
  }

  size_t failures() const { return failures_; }
  bool disk_full() const { return disk_full_; }

 private:
  struct Parsed {
    size_t index;
    ParsedUsage usage;
  };
  struct Outcome {
    enum State { pending, changed, failed, unsaid } state = pending;
    std::int64_t changes = 0;
    std::string error;
  };

  // The lines of the files whose turn in path order has come.
  void print_ready() {
    bool any = false;
    for (; printed_ < total_; ++printed_) {
      const Outcome& o = outcomes_[printed_];
      if (!wanted_[printed_] || o.state == Outcome::unsaid) continue;
      if (o.state == Outcome::pending) break;
      any = true;
      if (o.state == Outcome::changed) out_ << fmt::format("usage repair {}/{}: {} changes\n", printed_ + 1, total_, o.changes);
      else err_ << fmt::format("usage repair {}/{} failed: {}\n", printed_ + 1, total_, o.error);
    }
    if (!any) return;
    out_.flush();
    err_.flush();
  }

  TaskStore& store_;
  const std::vector<bool>& wanted_;
  const size_t total_;
  std::ostream& out_;
  std::ostream& err_;
  LogWriteback writeback_;
  // The repair's records are checked against the ignored ids by the writer, which reads
  // the ids a file's records carry once (none while the list is empty), rather than by
  // the trigger, which queries the list for every row inserted: the same rows either way.
  UsageFilesWriter writer_{store_, IgnoredIdCheck::lookup, std::min(total_, kRepairFilesPerCommit)};
  std::vector<Parsed> group_;
  std::vector<Outcome> outcomes_;  // by the file's place in path order
  size_t printed_ = 0;             // the files before this one in path order have their lines out
  size_t records_ = 0;
  size_t failures_ = 0;
  bool disk_full_ = false;
};

// What the rollout pass left undone.
struct RolloutRepairEnd {
  size_t failures = 0;     // files not repaired
  bool disk_full = false;  // it stopped at a full disk
};

// The files to read, in the order of the sessions their names end with; the files of one
// session (and those without one) in path order. Their records then reach the store's
// indexes on ids in the ids' order, each group's into one stretch of them, instead of
// all over the indexes, which costs most of a long repair's writing once the indexes
// outgrow the page cache. Files of different sessions share no record id, so the store
// ends up with the rows a repair in path order leaves.
std::vector<size_t> repair_write_order(const RolloutFiles& found, const std::vector<bool>& wanted) {
  std::vector<size_t> order;
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (wanted[i]) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return rollout_session_of_path(found.paths[a]) < rollout_session_of_path(found.paths[b]);
  });
  return order;
}

// Reads every rollout file that changed since its checkpoint again from its start (parsed
// ahead on other threads, stored on this one in the order of their sessions, reported in
// path order). A full disk ends it: the files not yet stored count as failed.
RolloutRepairEnd repair_codex_rollouts(RolloutFiles found, TaskStore& store, std::ostream& out, std::ostream& err) {
  RolloutPlan plan = plan_rollouts(store, found);
  const std::vector<size_t> order = repair_write_order(found, plan.wanted);
  RepairGroups groups(store, plan.wanted, out, err);
  // The paths go to the parse threads rather than a copy of them.
  std::vector<std::string> names;
  names.reserve(order.size());
  for (size_t i : order) names.push_back(std::move(found.paths[i]));
  UsageParseAhead parsing(std::move(names), std::vector<bool>(order.size(), true), UsageParseAhead::default_threads(),
                          kParseAheadFiles);
  size_t untried = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    if (groups.disk_full()) {
      untried = order.size() - k;
      break;
    }
    const size_t i = order[k];
    auto parsed = parsing.take(k);
    if (!parsed) groups.failed(i, parsed.error().text());
    else groups.add(i, std::move(*parsed), std::move(plan.checkpoints[i]));
  }
  groups.print_rest();
  return {groups.failures() + untried, groups.disk_full()};
}

// The closing line of a repair that met a full disk; `files` the rollout files left
// undone when it met it there.
std::string disk_full_text(std::optional<size_t> files) {
  if (files) return fmt::format("磁盘已满，{} 个日志未完成核对；腾出磁盘空间后可安全重试", *files);
  return "磁盘已满，用量修复未完成；腾出磁盘空间后可安全重试";
}

// A full disk met outside the rollouts' pass, said as such, in Chinese (the store's own
// text is "database or disk is full"); any other outcome as it is.
Status said_as_full_disk(Status st) {
  if (!st && st.error().kind() == ErrorKind::no_space) return fail(st.error(), disk_full_text(std::nullopt));
  return st;
}

}  // namespace

void prepare_process_for_repair() {
  (void)::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Both refused (and harmless) once SQLite has started in this process.
  (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  int header = 0;
  if (sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) != SQLITE_OK) return;
  // Pages of the store's size (a store of larger pages has its cache allocated as
  // before), as many as the repair's cache holds. Reserved only: memory is used as the
  // cache fills, and stays with the process, which ends with the repair.
  const size_t slot = kRepairPageBytes + static_cast<size_t>(header);
  const size_t bytes = slot * kRepairCachePages;
  void* region = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) return;
  (void)::madvise(region, bytes, MADV_HUGEPAGE);
  if (sqlite3_config(SQLITE_CONFIG_PAGECACHE, region, static_cast<int>(slot), static_cast<int>(kRepairCachePages)) !=
      SQLITE_OK) {
    ::munmap(region, bytes);
  }
}

void walk_rollout_files(const fs::path& folder, std::vector<fs::path>& out) {
  auto entries = list_directory(folder);
  if (!entries) return;
  for (const DirectoryEntry& e : *entries) {
    if (e.is_directory) walk_rollout_files(e.path, out);
    // The listing's own file type (is_rollout_file would ask the system once per file).
    else if (e.is_regular_file && is_rollout_file_name(e.path)) out.push_back(e.path);
  }
}

namespace {

// The whole repair; `say_full_disk`: a full disk met anywhere is said in Chinese, not only
// the one met in the rollouts' pass.
Status run_repair(const platform::KnownFolders& folders, std::ostream& out, std::ostream& err, bool say_full_disk) {
  auto told = [say_full_disk](Status st) { return say_full_disk ? said_as_full_disk(std::move(st)) : st; };
  prepare_process_for_repair();
  // The store opens (a new one gets its schema, with a flush to disk) on a thread of its
  // own while this one finds the rollout files. Nothing is written or shown before both
  // are done, so a store that fails to open still ends the repair before any line.
  std::optional<Result<TaskStore>> store;
  RolloutFiles rollouts;
  {
    std::jthread opening;
    try {
      opening = std::jthread([&] {
        name_this_thread("qm-repair-open");
        store.emplace(open_repair_store(folders));
      });
    } catch (const std::system_error&) {
      store.emplace(open_repair_store(folders));
    }
    RolloutFiles found = find_rollout_files(folders);
    if (opening.joinable()) opening.join();
    if (!*store) return told(fail(store->error()));
    rollouts = std::move(found);
  }
  const RolloutRepairEnd rollouts_end = repair_codex_rollouts(std::move(rollouts), **store, out, err);
  const size_t failures = rollouts_end.failures;
  if (rollouts_end.disk_full) {
    // The passes after it would only meet the same full disk.
    close_repair_store(std::move(**store));
    return fail(Error(disk_full_text(failures), ErrorKind::no_space));
  }
  auto dedup = repair_usage_dedup(**store);
  if (!dedup) return told(fail(dedup.error()));
  out << fmt::format("legacy anonymous usage repair: {} changes\n", *dedup) << std::flush;
  if (auto ag = repair_antigravity_usage(folders, out); !ag) return told(std::move(ag));
  close_repair_store(std::move(**store));
  if (failures > 0) return fail(fmt::format("{} 个日志未完成核对，可安全重试", failures));
  return {};
}

}  // namespace

Status run_tallyfix_repair(const platform::KnownFolders& folders, std::ostream& out, std::ostream& err) {
  return run_repair(folders, out, err, false);
}

int tallyfix_main(const platform::KnownFolders& folders, int argc, char** argv, std::ostream& out, std::ostream& err) {
  bool antigravity_only = false;
  for (int i = 0; i < argc && !antigravity_only; ++i)
    antigravity_only = std::string_view(argv[i]) == "--antigravity-only";
  // However far the repair came, a full disk is said as such, once and in Chinese.
  Status result = antigravity_only ? said_as_full_disk(repair_antigravity_usage(folders, out))
                                   : run_repair(folders, out, err, true);
  if (result) return 0;
  err << result.error().text() << "\n" << std::flush;
  return 1;
}

}  // namespace quillmoth
