#include "usage/usage_ingest.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <thread>
#include <utility>

#include "base/util/freeing_thread.h"
#include "base/util/log.h"
#include "ipc/event_table.h"
#include "store/sqlite.h"
#include "usage/usage_ingest_setup.h"
#include "usage/usage_parse_ahead.h"
#include "usage/usage_records.h"

namespace quillmoth {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "usage_collector";

void set_status(const UsageCollectorContext& ctx, TaskSource source, std::string_view state, std::string_view msg) {
  update_usage_status(ctx.status, task_source_text(source), state, msg);
}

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
        give_back(c, results[g].error().text(), true);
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

UsageIngestOutcome run_usage_ingest(const UsageCollectorContext& ctx, std::mutex& cursors_mutex, UsageFileShelf& files,
                                    const std::vector<std::string>& paths,
                                    const std::vector<std::optional<FileStamp>>& known) {
  UsageIngest ingest(ctx, cursors_mutex, files, paths, known);
  UsageIngestOutcome outcome;
  outcome.ok = ingest.run();
  outcome.parsed_ahead = ingest.parsed_ahead();
  return outcome;
}

}  // namespace quillmoth
