#include "usage/usage_collector.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "base/notice_queue.h"
#include "seams/presence_gate.h"
#include "base/service_thread.h"
#include "platform/known_folders.h"
#include "base/util/directory_listing.h"
#include "base/util/freeing_thread.h"
#include "base/util/log.h"
#include "seams/codex_home.h"
#include "ipc/event_table.h"
#include "store/sqlite.h"
#include "usage/rollout_folder_memory.h"
#include "usage/usage_parse_ahead.h"
#include "usage/usage_records.h"

namespace quillmoth {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "usage_collector";

std::optional<fs::path> home_from(const platform::KnownFolders& folders, const char* var, const char* dot_folder) {
  if (auto v = folders.env(var)) return fs::path(*v);
  if (auto p = folders.profile()) return *p / dot_folder;
  return std::nullopt;
}

void set_status(const UsageCollectorContext& ctx, TaskSource source, std::string_view state, std::string_view msg) {
  update_usage_status(ctx.status, task_source_text(source), state, msg);
}

// The collector's thread and the parse threads it starts (which take on its priority)
// give way to the application's own threads: a first collection keeps every core busy,
// and the panel's commands and the windows should not queue behind it for a processor.
constexpr int kUsageThreadNice = 5;
void run_usage_thread_in_background() {
  // Linux gives each thread a nice value of its own; a failure leaves it as it was.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kUsageThreadNice);
}

// A full scan that lists this many files gives their list's memory back afterwards.
constexpr std::size_t kUsageTrimAfterListing = 4096;

}  // namespace

std::optional<fs::path> usage_codex_home_dir(const platform::KnownFolders& folders) { return codex_home_dir(folders); }
std::optional<fs::path> grok_home_dir(const platform::KnownFolders& folders) {
  return home_from(folders, "GROK_HOME", ".grok");
}

void collect_recent_rollout_files(const fs::path& folder, std::vector<fs::path>& out,
                                  std::chrono::system_clock::time_point now) {
  std::vector<FoundRollout> found;
  RolloutFolderMemory().walk_in_full(folder, found, now);
  for (FoundRollout& f : found) out.emplace_back(std::move(f.path));
}

bool UsageCollector::ingest_usage_log_file(const fs::path& path) {
  return ingest_usage_log_files({path}).front();
}

namespace {

FileStamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// How often a long ingest says that usage changed.
constexpr std::chrono::seconds kLongIngestAnnounceEvery{2};

// The parse threads of an ingest, at most. Parsing a history takes little more processor
// time than writing it, so three threads keep well ahead of the one that writes; more of
// them only compete with it for the processor and the memory (a 30,000-file collection
// took a tenth longer with seven).
constexpr std::size_t kParseThreads = 3;

// A file that needs reading, with the cursor taken off the shelf for it.
struct UsageCandidate {
  std::size_t index;  // in the caller's list
  TaskSource source;
  FileStamp stamp;    // as the file was before it is read
  std::string path_text;  // compressed files only: their checkpoint's path
  std::optional<std::string> fingerprint;
  bool fresh;         // read from its start on a parse thread
  UsageFileState taken;
};

// A parsed file waiting for its group's commit.
struct PendingUsageFile {
  std::size_t candidate;
  ParsedUsage parsed;
};

// The store connection set up for the many writes of a long ingest (the first after a
// start reads every file) and back as it was afterwards: a larger page cache, each group
// committed without a flush to disk of its own (the log is flushed at the next
// checkpoint: a crash can cost the last groups, whose files are read again after the
// next start as every file is, never the store's consistency), and no checkpoint on the
// collector's thread. A thread of its own ("qm-usage-ckpt", with a connection of its own)
// copies the log into the store after each group while the next one is written: a passive
// checkpoint takes no lock that the store's users need, and its flushes to disk, which
// took longer than the writing itself, no longer hold the collection up. Once the ingest
// ends, the last checkpoint is waited for (outside the store lock), so that the automatic
// checkpoints, on again, find little or nothing left to copy when another user commits.
// The log file grows meanwhile by about the store's own size (each checkpoint runs while
// the next group is written, so the log never starts over): the last checkpoint copies
// all of it and cuts the file to nothing, rather than leaving hundreds of megabytes on
// the disk until some later write lets the log start over.
class LongIngestSetup {
 public:
  static constexpr std::size_t kFromFiles = 64;
  // What the log file is cut back to when it starts over (journal_size_limit; left so).
  static constexpr std::int64_t kLogLimit = 8 << 20;
  // How long the last checkpoint waits for the store's other users before it cuts the log.
  static constexpr int kLastCheckpointWaitMs = 250;

  explicit LongIngestSetup(const UsageCollectorContext& ctx) : ctx_(ctx) {
    std::string name;
    ctx_.with_store([&](TaskStore& store) {
      sqlite::Db& db = store.db();
      cache_ = pragma(db, "PRAGMA cache_size");
      checkpoint_ = pragma(db, "PRAGMA wal_autocheckpoint");
      synchronous_ = pragma(db, "PRAGMA synchronous");
      name = db.file_name();
    });
    std::optional<sqlite::Db> own;
    if (!name.empty()) {
      if (auto opened = sqlite::Db::open(name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX)) own.emplace(std::move(*opened));
    }
    if (own) {
      (void)own->exec("PRAGMA synchronous = NORMAL");
      try {
        checkpointer_ = std::thread([this, db = std::move(*own)]() mutable {
          name_this_thread("qm-usage-ckpt");
          checkpoints(db);
        });
      } catch (const std::system_error&) {
        checkpointer_ = std::thread();
      }
    }
    ctx_.with_store([&](TaskStore& store) {
      sqlite::Db& db = store.db();
      (void)db.exec("PRAGMA cache_size = -16384");
      (void)db.exec(checkpointer_.joinable() ? "PRAGMA wal_autocheckpoint = 0" : "PRAGMA wal_autocheckpoint = 16384");
      (void)db.exec(fmt::format("PRAGMA journal_size_limit = {}", kLogLimit).c_str());
    });
  }
  ~LongIngestSetup() {
    if (checkpointer_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        stopping_ = true;
      }
      wake_.notify_one();
      checkpointer_.join();  // after the checkpoint of everything committed
    }
    ctx_.with_store([&](TaskStore& store) {
      sqlite::Db& db = store.db();
      if (cache_) (void)db.exec(fmt::format("PRAGMA cache_size = {}", *cache_).c_str());
      if (checkpoint_) (void)db.exec(fmt::format("PRAGMA wal_autocheckpoint = {}", *checkpoint_).c_str());
    });
  }
  LongIngestSetup(const LongIngestSetup&) = delete;
  LongIngestSetup& operator=(const LongIngestSetup&) = delete;

  // After each group's commit: the checkpoint thread copies it into the store.
  void after_group() {
    if (!checkpointer_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      ++committed_;
    }
    wake_.notify_one();
  }

  // For the span of one group's transaction, under the store lock: its commit unflushed.
  void group_begins(TaskStore& store) const { (void)store.db().exec("PRAGMA synchronous = NORMAL"); }
  void group_ends(TaskStore& store) const {
    if (synchronous_) (void)store.db().exec(fmt::format("PRAGMA synchronous = {}", *synchronous_).c_str());
  }

 private:
  static std::optional<std::int64_t> pragma(sqlite::Db& db, const char* sql) {
    auto st = db.prepare(sql);
    if (!st || !st->step().value_or(false)) return std::nullopt;
    auto v = st->integer(0);
    return v ? std::optional(*v) : std::nullopt;
  }

  // The checkpoint thread: one passive checkpoint whenever groups were committed since the
  // last, and a last one once the ingest ends.
  void checkpoints(sqlite::Db& db) {
    std::unique_lock lock(mutex_);
    std::uint64_t done = 0;
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || committed_ > done; });
      const bool last = stopping_;
      done = committed_;
      lock.unlock();
      if (last) {
        // Waits a moment for a reader or writer of the store to finish; if one does not,
        // the log is merely copied, as after every group, and cut back when it restarts.
        (void)sqlite3_busy_timeout(db.handle(), kLastCheckpointWaitMs);
        (void)sqlite3_wal_checkpoint_v2(db.handle(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
      } else if (done > 0) {
        (void)sqlite3_wal_checkpoint_v2(db.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      }
      lock.lock();
      if (last && committed_ == done) return;
    }
  }

  const UsageCollectorContext& ctx_;
  std::optional<std::int64_t> cache_, checkpoint_, synchronous_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t committed_ = 0;  // groups committed so far
  bool stopping_ = false;
  std::thread checkpointer_;
};

// The files of one ingest: each first reads its checkpoint (compressed files) and is
// parsed (ahead, on parse threads, when it is read from its start), then written into
// the open transaction of its group under the store lock; a group is committed when it is
// full, or as soon as another user waits for the store, who then gets in first.
class UsageIngest {
 public:
  // `known`: empty, or per path the stamp a look at it just found (none: not looked at).
  UsageIngest(const UsageCollectorContext& ctx, std::mutex& mutex, UsageFileShelf& files,
              const std::vector<std::string>& paths, const std::vector<std::optional<FileStamp>>& known)
      : ctx_(ctx), mutex_(mutex), files_(files), paths_(paths), known_(known), ok_(paths.size(), true) {}

  std::vector<bool> run() {
    plan();
    drop_unchanged_archives();
    order_by_session();
    std::optional<UsageParseAhead> ahead;
    start_parse_ahead(ahead);
    std::optional<LongIngestSetup> setup;
    if (candidates_.size() >= LongIngestSetup::kFromFiles && ctx_.with_store) setup.emplace(ctx_);
    // The writing is what a long ingest waits on: its stored groups are freed beside it.
    std::optional<FreeingThread<std::vector<PendingUsageFile>>> freeing;
    if (setup) freeing.emplace("qm-usage-free");
    freeing_ = freeing ? &*freeing : nullptr;
    std::size_t next = 0;
    while (next < candidates_.size()) {
      if (stopping()) {
        for (; next < candidates_.size(); ++next) give_back(candidates_[next], std::nullopt, true);
        break;
      }
      if (!write_group(next, ahead ? &*ahead : nullptr, setup ? &*setup : nullptr)) {
        for (; next < candidates_.size(); ++next) give_back(candidates_[next], "store not registered", true);
        break;
      }
      if (setup) setup->after_group();
      let_waiters_in();
    }
    announce();
    freeing_ = nullptr;
    parsed_ahead_ = ahead.has_value();
    return std::move(ok_);
  }

  // Whether the files were parsed ahead on threads (a long ingest, whose passing memory
  // is worth giving back once the caller's lists are gone too).
  bool parsed_ahead() const { return parsed_ahead_; }

 private:
  // Which files need reading: not the ones as they were when last read, nor a plain log
  // still as long as what was read of it (a read would start at its end).
  void plan() {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      const std::string& path = paths_[i];
      // A scan has just looked at the files it found (a regular file each): not again.
      struct stat st{};
      std::optional<FileStamp> stamp = i < known_.size() ? known_[i] : std::nullopt;
      bool regular = stamp.has_value();
      if (!stamp && ::stat(path.c_str(), &st) == 0) {
        regular = S_ISREG(st.st_mode);
        stamp = stamp_of(st);
      }
      auto source = is_rollout_name(file_name_of(path)) ? (regular ? std::optional(TaskSource::codex) : std::nullopt)
                                                        : usage_log_source(fs::path(path));
      if (!source) continue;
      if (!ctx_.with_store) {
        ok_[i] = false;
        continue;
      }
      const FileStamp now = stamp.value_or(FileStamp{});
      const auto kept = files_.glance(path);
      if (kept && kept->read_at == now) continue;
      const bool compressed = path.ends_with(".zst");
      if (kept && !compressed && regular && kept->offset == now.size) {
        files_.restamp(path, now);
        continue;
      }
      // A file kept bare is read from its start, as a new one is.
      UsageCandidate c{i, *source, now, std::string(), std::nullopt, !kept || kept->bare, {}};
      if (compressed) {
        c.path_text = usage_path_text(fs::path(path));
        c.fingerprint = usage_file_fingerprint(fs::path(path));
      }
      // A compressed file is always read from its start: it goes to the parse threads too.
      c.fresh = *source == TaskSource::codex && (c.fresh || compressed);
      if (kept) c.taken = std::move(*files_.take(path));
      candidates_.push_back(std::move(c));
    }
  }

  static std::string_view file_name_of(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
  }

  // Compressed files whose checkpoint says they are as they were when stored: asked for
  // in one read of the store per stretch, which ends as soon as another user waits.
  void drop_unchanged_archives() {
    std::vector<std::size_t> asking;
    for (std::size_t k = 0; k < candidates_.size(); ++k) {
      if (candidates_[k].fingerprint) asking.push_back(k);
    }
    std::vector<bool> unchanged(candidates_.size(), false);
    for (std::size_t a = 0; a < asking.size();) {
      const bool registered = ctx_.with_store([&](TaskStore& store) {
        auto read = sqlite::Transaction::begin_read(store.db());
        do {
          UsageCandidate& c = candidates_[asking[a]];
          auto same = checkpoint_matches(store, c.path_text, *c.fingerprint);
          unchanged[asking[a]] = same && *same;
        } while (++a < asking.size() && !store_wanted());
        if (read) (void)read->commit();
      });
      if (!registered) {
        for (std::size_t k : asking) ok_[candidates_[k].index] = false;
        return;
      }
      let_waiters_in();
    }
    std::vector<UsageCandidate> left;
    left.reserve(candidates_.size());
    for (std::size_t k = 0; k < candidates_.size(); ++k) {
      if (unchanged[k]) {
        candidates_[k].taken.read_at = candidates_[k].stamp;
        give_back(candidates_[k]);
      } else {
        left.push_back(std::move(candidates_[k]));
      }
    }
    candidates_ = std::move(left);
  }

  // The files in the order of the sessions their names end with (compressed files still
  // behind the others), rather than by path: a rollout's record ids start with its session,
  // so the records then reach the store's two indexes on ids in their order, each group's
  // into one stretch of them, instead of all over both. That halves the writing, and a
  // commit has little to write. Files of one session keep their order; files of different
  // sessions have no record id in common (the ids are the session's), so the store holds
  // the same rows whichever of two such files is written first.
  void order_by_session() {
    std::vector<std::pair<std::string_view, std::size_t>> keys;
    keys.reserve(candidates_.size());
    for (std::size_t k = 0; k < candidates_.size(); ++k) {
      keys.emplace_back(rollout_session_of_path(paths_[candidates_[k].index]), k);
    }
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
      const bool za = is_compressed(a.second);
      const bool zb = is_compressed(b.second);
      if (za != zb) return !za;
      return a.first < b.first;
    });
    std::vector<UsageCandidate> ordered;
    ordered.reserve(candidates_.size());
    for (const auto& key : keys) ordered.push_back(std::move(candidates_[key.second]));
    candidates_ = std::move(ordered);
  }

  bool is_compressed(std::size_t k) const { return paths_[candidates_[k].index].ends_with(".zst"); }

  void start_parse_ahead(std::optional<UsageParseAhead>& ahead) {
    std::vector<std::string> names;
    std::vector<bool> wanted;
    names.reserve(candidates_.size());
    std::size_t fresh = 0;
    for (const UsageCandidate& c : candidates_) {
      names.push_back(paths_[c.index]);
      wanted.push_back(c.fresh);
      fresh += c.fresh;
    }
    // A file or two are read here rather than on threads started for them.
    if (fresh < 2) {
      for (UsageCandidate& c : candidates_) c.fresh = false;
      return;
    }
    ahead.emplace(std::move(names), std::move(wanted), std::min(UsageParseAhead::default_threads(), kParseThreads),
                  kUsageFilesPerCommit);
  }

  Result<ParsedUsage> parse(std::size_t k, UsageParseAhead* ahead) {
    UsageCandidate& c = candidates_[k];
    if (c.fresh) return ahead->take(k);
    return parse_usage_log_lines(fs::path(paths_[c.index]), c.source, c.taken.bare ? UsageCursor{} : c.taken.cursor);
  }

  // One group: parsed and written under the store lock, file after file, until it is
  // full, the files run out or another user waits. False when no store is registered.
  bool write_group(std::size_t& next, UsageParseAhead* ahead, const LongIngestSetup* setup) {
    std::vector<PendingUsageFile> group;
    std::vector<std::pair<std::size_t, Error>> unread;
    std::vector<Result<std::int64_t>> results;
    group.reserve(std::min(candidates_.size() - next, kUsageFilesPerCommit));
    // The store lock is not held against another user while waiting for a parse thread:
    // the first file is waited for before the lock is taken, the others in short steps
    // that end the group as soon as someone waits.
    auto parsed_yet = [&](std::size_t k) { return !ahead || !candidates_[k].fresh || ahead->ready(k); };
    auto wait_parsed = [&](std::size_t k) {
      while (!parsed_yet(k)) {
        if (store_wanted()) return false;
        (void)ahead->wait_ready(k, std::chrono::microseconds(500));
      }
      return true;
    };
    std::optional<std::pair<std::size_t, Result<ParsedUsage>>> waited;
    if (!parsed_yet(next)) {
      waited.emplace(next, parse(next, ahead));
      ++next;
    }
    const bool registered = ctx_.with_store([&](TaskStore& store) {
      if (setup) setup->group_begins(store);
      UsageFilesWriter writer(store, IgnoredIdCheck::lookup, group.capacity());
      std::size_t records = 0;
      auto add = [&](std::size_t k, Result<ParsedUsage> parsed) {
        if (!parsed) {
          unread.emplace_back(k, std::move(parsed.error()));
          return;
        }
        group.push_back({k, std::move(*parsed)});
        const ParsedUsage& kept = group.back().parsed;  // its records stay put as the group grows
        writer.add({kept.records, kept.cursor.superseded, checkpoint_of(candidates_[k])});
        records += kept.records.size() + kept.cursor.superseded.size();
      };
      if (waited) add(waited->first, std::move(waited->second));
      while (next < candidates_.size()) {
        if (!wait_parsed(next)) break;
        const std::size_t k = next++;
        add(k, parse(k, ahead));
        if (group.size() >= kUsageFilesPerCommit || records >= kUsageRecordsPerCommit || store_wanted() || stopping()) {
          break;
        }
      }
      results = writer.finish();
      if (setup) setup->group_ends(store);
    });
    if (!registered && waited) give_back(candidates_[waited->first], "store not registered", true);
    if (!registered) return false;
    // Outside the store lock: the cursors and the status have locks of their own.
    for (auto& [k, error] : unread) {
      UsageCandidate& c = candidates_[k];
      log::debug(kTarget, "usage read deferred", {{"error", error}, {"path", usage_path_text(fs::path(paths_[c.index]))}});
      set_status(ctx_, c.source, "error", "日志读取失败，将自动重试");
      give_back(c, std::nullopt, true);
    }
    bool stored_any = false;
    for (std::size_t g = 0; g < group.size(); ++g) {
      UsageCandidate& c = candidates_[group[g].candidate];
      if (!results[g]) {
        give_back(c, results[g].error(), true);
        continue;
      }
      UsageCursor& cursor = group[g].parsed.cursor;
      cursor.superseded.clear();
      cursor.superseded.shrink_to_fit();
      // The files of a long ingest (a history's, most never written again) are kept bare.
      c.taken = {std::move(cursor), c.stamp, setup != nullptr && c.source == TaskSource::codex};
      give_back(c);
      if (*results[g] > 0) ++changed_files_;
      stored_any = stored_any || *results[g] > 0;
    }
    // Now and then during a long ingest, so that the usage shown grows with it, though not
    // so often that the views reading it again keep the store busy.
    if (changed_files_ > 0 && std::chrono::steady_clock::now() - announced_ >= kLongIngestAnnounceEvery) announce();
    // A group that stored nothing (a start reading again a history the store holds) is
    // freed here: there is no writing for its freeing to make way for, and freed on another
    // thread its blocks leave this thread's and the parse threads' allocations to the
    // allocator's slow path.
    if (freeing_ && stored_any) freeing_->hand_over(std::move(group));
    return true;
  }

  static std::optional<UsageCheckpoint> checkpoint_of(const UsageCandidate& c) {
    if (!c.fingerprint) return std::nullopt;
    return UsageCheckpoint{c.path_text, *c.fingerprint};
  }

  // Puts the file's state back on the shelf: the new one, or on a failure the one taken
  // (so the next attempt starts from the same place), with a write failure's warning.
  void give_back(UsageCandidate& c, std::optional<std::string> write_error = std::nullopt, bool failed = false) {
    if (write_error) {
      log::warn(kTarget, "usage batch write deferred", {{"error", *write_error}});
      set_status(ctx_, c.source, "error", "用量写入失败，将自动重试");
    }
    if (failed) ok_[c.index] = false;
    std::lock_guard lock(mutex_);
    files_.put(paths_[c.index], c.taken);
  }

  bool store_wanted() const { return ctx_.store_wanted && ctx_.store_wanted(); }
  bool stopping() const { return ctx_.stopping && ctx_.stopping(); }

  // The front end reads its usage again.
  void announce() {
    if (changed_files_ > 0 && ctx_.events) ctx_.events->emit(events::kUsageUpdated, nullptr);
    changed_files_ = 0;
    announced_ = std::chrono::steady_clock::now();
  }

  // After a group let go of the store for another user: out of the way until that user
  // has the lock (bounded, should users keep coming), so that it goes to the one
  // waiting rather than straight back to this thread.
  void let_waiters_in() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    for (int turn = 0; store_wanted() && std::chrono::steady_clock::now() < until; ++turn) {
      if (turn < 64) std::this_thread::yield();
      else std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  const UsageCollectorContext& ctx_;
  std::mutex& mutex_;
  std::size_t changed_files_ = 0;  // files that changed the store since the last announcement
  std::chrono::steady_clock::time_point announced_ = std::chrono::steady_clock::now();
  bool parsed_ahead_ = false;
  FreeingThread<std::vector<PendingUsageFile>>* freeing_ = nullptr;  // during a long ingest
  UsageFileShelf& files_;
  const std::vector<std::string>& paths_;
  const std::vector<std::optional<FileStamp>>& known_;
  std::vector<bool> ok_;
  std::vector<UsageCandidate> candidates_;
};

}  // namespace

UsageCollector::UsageCollector(UsageCollectorContext context)
    : ctx_(std::move(context)), folders_(std::make_unique<RolloutFolderMemory>()) {}
UsageCollector::~UsageCollector() = default;

std::vector<bool> UsageCollector::ingest_usage_log_files(const std::vector<fs::path>& paths) {
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  for (const fs::path& p : paths) texts.push_back(p.native());
  return ingest(texts, {});
}

std::vector<bool> UsageCollector::ingest(const std::vector<std::string>& paths,
                                         const std::vector<std::optional<FileStamp>>& known) {
  UsageIngest ingest(ctx_, cursors_mutex_, files_, paths, known);
  std::vector<bool> ok = ingest.run();
  trim_due_ = trim_due_ || ingest.parsed_ahead();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!ok[i]) retry_.insert(paths[i]);
    else if (!retry_.empty()) retry_.erase(paths[i]);
  }
  return ok;
}

namespace {

// Path order (component by component), duplicates removed, ".zst" files behind the others.
void order_scan_list(std::vector<std::string>& paths, std::vector<std::optional<FileStamp>>& stamps) {
  std::vector<std::size_t> order(paths.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (paths[a] == paths[b]) return a < b;
    return path_text_less(paths[a], paths[b]);
  });
  std::vector<std::string> plain_paths, zst_paths;
  std::vector<std::optional<FileStamp>> plain_stamps, zst_stamps;
  plain_paths.reserve(paths.size());
  plain_stamps.reserve(paths.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t i = order[k];
    if (k > 0 && paths[i] == paths[order[k - 1]]) continue;  // the first of equal paths stays
    const bool zst = paths[i].ends_with(".zst");
    (zst ? zst_paths : plain_paths).push_back(std::move(paths[i]));
    (zst ? zst_stamps : plain_stamps).push_back(stamps[i]);
  }
  for (std::size_t k = 0; k < zst_paths.size(); ++k) {
    plain_paths.push_back(std::move(zst_paths[k]));
    plain_stamps.push_back(zst_stamps[k]);
  }
  paths = std::move(plain_paths);
  stamps = std::move(plain_stamps);
}

bool is_grok_log_path(std::string_view path) {
  return path.ends_with("/logs/unified.jsonl") || path == "logs/unified.jsonl";
}

}  // namespace

void UsageCollector::scan_usage_logs() {
  const auto now = std::chrono::system_clock::now();
  bool codex_found = false;
  std::vector<FoundRollout> found;
  if (watches_live_ && !notices_lost_ && scanned_in_full_ && ctx_.codex_home) {
    for (const char* root : {"sessions", "archived_sessions"}) {
      codex_found = folders_->walk_changed(*ctx_.codex_home / root, found, now) || codex_found;
    }
  }
  // Without a recent file to go by, the full scan says whether there is none.
  const bool in_full = !codex_found;
  if (in_full) {
    // Of the files the walk looks at, it passes on only the ones changed since its last
    // look (every recent one at the first): the others are as the shelf has them.
    if (ctx_.codex_home) {
      codex_found = folders_->walk_in_full(*ctx_.codex_home / "sessions", found, now);
      codex_found = folders_->walk_in_full(*ctx_.codex_home / "archived_sessions", found, now) || codex_found;
    }
    // The list of a large history is worth giving back once it is gone (the first scan
    // lists every file).
    trim_due_ = trim_due_ || found.size() >= kUsageTrimAfterListing;
    scanned_in_full_ = true;
    notices_lost_ = false;
  }
  std::vector<std::string> paths;
  std::vector<std::optional<FileStamp>> stamps;
  paths.reserve(found.size() + retry_.size() + 1);
  stamps.reserve(found.size() + retry_.size() + 1);
  for (FoundRollout& f : found) {
    paths.push_back(std::move(f.path));
    stamps.emplace_back(f.stamp);
  }
  std::vector<FoundRollout>().swap(found);
  for (const std::string& r : retry_) {
    paths.push_back(r);
    stamps.emplace_back();
  }
  if (ctx_.grok_home) {
    fs::path log = *ctx_.grok_home / "logs" / "unified.jsonl";
    std::error_code ec;
    if (fs::is_regular_file(log, ec)) {
      paths.push_back(log.native());
      stamps.emplace_back();
    }
  }
  order_scan_list(paths, stamps);
  // By name: usage_log_source would look at every rollout file once more.
  const bool grok_found = std::any_of(paths.begin(), paths.end(), [](const std::string& p) { return is_grok_log_path(p); });
  if (!codex_found) set_status(ctx_, TaskSource::codex, "missing", "未找到本地 Codex 用量日志");
  if (!grok_found) set_status(ctx_, TaskSource::grok_cli, "missing", "未找到 Grok CLI 用量日志");

  bool codex_failed = false, grok_failed = false;
  const std::vector<bool> ingested = ingest(paths, stamps);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (ingested[i]) continue;
    auto s = usage_log_source(fs::path(paths[i]));
    (s && *s != TaskSource::codex ? grok_failed : codex_failed) = true;
  }
  const std::pair<TaskSource, std::pair<bool, bool>> outcome[] = {
      {TaskSource::codex, {codex_failed, codex_found}}, {TaskSource::grok_cli, {grok_failed, grok_found}}};
  for (const auto& [source, flags] : outcome) {
    if (flags.first) set_status(ctx_, source, "error", "部分用量日志读取或写入失败，将自动重试");
    else if (flags.second) set_status(ctx_, source, "watching", "本地日志采集正常，15 秒定时补查");
  }
  std::vector<std::string>().swap(paths);
  std::vector<std::optional<FileStamp>>().swap(stamps);
  give_back_passing_memory();
}

void UsageCollector::give_back_passing_memory() {
  if (!trim_due_) return;
  trim_due_ = false;
  // What a long ingest allocated and freed (the parse threads' results, the larger page
  // cache, the lists of files) goes back to the system rather than stay with the process
  // for as long as it runs; the state it keeps is on the shelf, in a pool of its own.
  (void)::malloc_trim(0);
}

void UsageCollector::on_notice(const platform::ChangeNotice& notice) {
  if (notice.error) {
    log::warn(kTarget, "usage watcher error; periodic scan remains active", {{"error", *notice.error}});
    notices_lost_ = true;
    return;
  }
  using platform::ChangeKind;
  // Writes finished by a close or a rename into place count as changes too.
  switch (notice.kind) {
    case ChangeKind::any: case ChangeKind::create: case ChangeKind::modify:
    case ChangeKind::close_write: case ChangeKind::rename_to:
      break;
    default:
      return;
  }
  std::vector<fs::path> logs;
  for (const fs::path& p : notice.paths) {
    bool grok_log = p.filename() == "unified.jsonl" && p.parent_path().filename() == "logs";
    if (is_rollout_file(p) || grok_log) logs.push_back(p);
  }
  if (logs.empty()) return;
  (void)ingest_usage_log_files(logs);
  logs.clear();
  logs.shrink_to_fit();
  give_back_passing_memory();
}

std::vector<fs::path> usage_log_folders(const UsageCollectorContext& context) {
  std::vector<fs::path> folders;
  if (context.codex_home) {
    folders.push_back(*context.codex_home / "sessions");
    folders.push_back(*context.codex_home / "archived_sessions");
  }
  if (context.grok_home) folders.push_back(*context.grok_home / "logs");
  return folders;
}

struct UsageCollectorService::Running {
  std::shared_ptr<NoticeQueue> queue = std::make_shared<NoticeQueue>();
  std::unique_ptr<platform::DirectoryWatcher> watcher;
  std::unique_ptr<UsageCollector> collector;
  std::chrono::steady_clock::time_point last_scan{};
  std::vector<fs::path> wanted;        // the log folders
  std::set<fs::path> watched;          // log folders under their recursive watch
  std::set<fs::path> lookouts;         // folders above missing log folders, watched flat
  bool present = false;                // a log folder exists
  bool blind = false;                  // a watch failed: the timed scans stay on
  std::atomic<bool> stopping{false};   // stop() was called: an ingest under way ends early
  ServiceThread thread;

  // Watches every log folder that exists now, and for each missing one the nearest
  // existing folder above it, so that its creation is noticed. True when a log folder
  // came under its watch.
  bool refresh_watches() {
    bool grew = false;
    present = false;
    // A folder removed took its watch along; should it come back it is watched anew.
    auto gone = [](const fs::path& p) {
      std::error_code ec;
      return !fs::is_directory(p, ec);
    };
    std::erase_if(watched, gone);
    std::erase_if(lookouts, gone);
    for (const fs::path& folder : wanted) {
      // Again after each new lookout: the folder may have appeared before its watch did.
      while (true) {
        std::error_code ec;
        if (fs::is_directory(folder, ec)) {
          present = true;
          if (watched.insert(folder).second) {
            if (auto s = watcher->watch(folder, true); !s) {
              blind = true;
              log::warn(kTarget, "usage watcher unavailable; periodic scan remains active", {{"error", s.error()}});
            }
            grew = true;
          }
          break;
        }
        fs::path above = nearest_existing_folder(folder);
        if (above.empty()) {
          blind = true;
          break;
        }
        if (!lookouts.insert(above).second) break;
        if (auto s = watcher->watch(above, false); !s) {
          blind = true;
          log::warn(kTarget, "usage watcher unavailable; periodic scan remains active", {{"error", s.error()}});
          break;
        }
      }
    }
    return grew;
  }
};

UsageCollectorService::UsageCollectorService() = default;
UsageCollectorService::~UsageCollectorService() { stop(); }

Status UsageCollectorService::start(UsageCollectorContext context, platform::DirectoryWatcherFactory& watchers) {
  if (running_) return fail("the usage collector is already running");
  auto running = std::make_unique<Running>();
  auto created = watchers.create(NoticeQueue::feeder(running->queue), std::chrono::milliseconds(750), kUsageWatchThreadName);
  if (!created) return std::unexpected(created.error());
  running->watcher = std::move(*created);
  running->wanted = usage_log_folders(context);
  running->refresh_watches();
  const std::chrono::milliseconds interval = context.scan_interval;
  context.stopping = [r = running.get()] { return r->stopping.load(std::memory_order_relaxed); };
  running->collector = std::make_unique<UsageCollector>(std::move(context));
  // A scan at once and whenever the interval has passed since the last while a log folder
  // exists; notices between. Without one a scan finds nothing: only a notice wakes it.
  Running* r = running.get();
  auto scan = [r] {
    r->collector->set_watches_live(!r->blind);
    r->collector->scan_usage_logs();
    r->last_scan = std::chrono::steady_clock::now();
  };
  NoticeHandlers handlers;
  handlers.first = [scan] {
    run_usage_thread_in_background();
    scan();
  };
  handlers.deadline = [r, interval]() -> std::optional<NoticeHandlers::TimePoint> {
    if (!r->present && !r->blind) return std::nullopt;
    return r->last_scan + interval;
  };
  handlers.on_notice = [r](const platform::ChangeNotice& notice) { r->collector->on_notice(notice); };
  handlers.after = [r, scan, interval] {
    const bool grew = r->refresh_watches();
    const bool timed = r->present || r->blind;
    if (grew || (timed && std::chrono::steady_clock::now() - r->last_scan >= interval)) scan();
  };
  if (auto st = running->thread.start_notices(kUsageThreadName, running->queue, std::move(handlers)); !st) return st;
  running_ = std::move(running);
  return {};
}

void UsageCollectorService::stop() {
  if (!running_) return;
  // No notice arrives once the watcher is gone; the thread then ends its wait, or its
  // scan with the group it is writing.
  running_->stopping = true;
  running_->watcher.reset();
  running_->thread.stop();
  running_.reset();
}

}  // namespace quillmoth
