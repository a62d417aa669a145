#include "usage/usage_collector.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <system_error>
#include <thread>
#include <variant>

#include "base/notice_queue.h"
#include "seams/presence_gate.h"
#include "base/service_thread.h"
#include "platform/known_folders.h"
#include "base/util/directory_listing.h"
#include "base/util/log.h"
#include "seams/codex_home.h"
#include "ipc/event_table.h"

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

// Component-wise path order, duplicates removed, ".zst" files behind the others.
void order_scan_list(std::vector<fs::path>& paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::stable_partition(paths.begin(), paths.end(), [](const fs::path& p) { return p.extension() != ".zst"; });
}

}  // namespace

std::optional<fs::path> usage_codex_home_dir(const platform::KnownFolders& folders) { return codex_home_dir(folders); }
std::optional<fs::path> grok_home_dir(const platform::KnownFolders& folders) {
  return home_from(folders, "GROK_HOME", ".grok");
}

void collect_recent_rollout_files(const fs::path& folder, std::vector<fs::path>& out,
                                  std::chrono::system_clock::time_point now) {
  auto entries = list_directory(folder);
  if (!entries) return;
  const auto limit = std::chrono::seconds(5356800);
  for (const DirectoryEntry& e : *entries) {
    const fs::path& p = e.path;
    if (e.is_directory) {
      collect_recent_rollout_files(p, out, now);
      continue;
    }
    if (!is_rollout_file_name(p)) continue;
    // One look at the file (followed through a link) for both its kind and its age.
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto sys = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (sys > now || now - sys <= limit) out.push_back(p);
  }
}

bool UsageCollector::ingest_usage_log_file(const fs::path& path) {
  return ingest_usage_log_files({path}).front();
}

namespace {

// The parse cursors of the files read so far, under their lock: a file's cursor is taken
// out while the file is read and put back with what was committed.
struct CursorShelf {
  std::mutex& mutex;
  std::map<fs::path, UsageCursor>& cursors;

  // The cursor of `path`, taken off the shelf (a fresh one when none); none, the cursor
  // left in place, when `plain_size` is the length the cursor has already read to.
  std::optional<UsageCursor> take_unless_read_to(const fs::path& path, std::optional<std::uint64_t> plain_size) {
    std::lock_guard lock(mutex);
    UsageCursor taken;
    auto it = cursors.find(path);
    if (it != cursors.end()) {
      if (plain_size && *plain_size == it->second.offset) return std::nullopt;
      taken = std::move(it->second);
      cursors.erase(it);
    }
    return taken;
  }
  void put_back(const fs::path& path, UsageCursor c) {
    std::lock_guard lock(mutex);
    cursors[path] = std::move(c);
  }
};

// A parsed file waiting for its group's commit, with the cursor it was read from.
struct PendingUsageFile {
  std::size_t index;
  TaskSource source;
  UsageCursor taken;
  ParsedUsage parsed;
  std::optional<UsageCheckpoint> checkpoint;
};

// Parsed files gathered into one transaction (write_usage_files) of at most
// kUsageFilesPerCommit files or kUsageRecordsPerCommit records; each file keeps its old
// cursor unless its own records landed.
class UsageWriteGroup {
 public:
  UsageWriteGroup(const UsageCollectorContext& ctx, CursorShelf shelf, const std::vector<fs::path>& paths,
                  std::vector<bool>& ok)
      : ctx_(ctx), shelf_(shelf), paths_(paths), ok_(ok) {}

  void add(PendingUsageFile file) {
    records_ += file.parsed.records.size() + file.parsed.cursor.superseded.size();
    files_.push_back(std::move(file));
    if (files_.size() >= kUsageFilesPerCommit || records_ >= kUsageRecordsPerCommit) flush();
  }

  void flush() {
    if (files_.empty()) return;
    std::vector<UsageFileWrite> writes;
    writes.reserve(files_.size());
    for (const PendingUsageFile& p : files_) writes.push_back({p.parsed.records, p.parsed.cursor.superseded, p.checkpoint});
    std::vector<Result<std::int64_t>> results;
    const bool registered =
        ctx_.with_store && ctx_.with_store([&](TaskStore& store) { results = write_usage_files(store, writes); });
    bool changed = false;
    for (std::size_t k = 0; k < files_.size(); ++k) {
      PendingUsageFile& p = files_[k];
      const fs::path& path = paths_[p.index];
      if (!registered || !results[k]) {
        log::warn(kTarget, "usage batch write deferred",
                  {{"error", registered ? results[k].error() : std::string("store not registered")}});
        shelf_.put_back(path, std::move(p.taken));
        set_status(ctx_, p.source, "error", "用量写入失败，将自动重试");
        ok_[p.index] = false;
        continue;
      }
      p.parsed.cursor.superseded.clear();
      shelf_.put_back(path, std::move(p.parsed.cursor));
      changed = changed || *results[k] > 0;
    }
    // Once per group that changed the store: the front end reads its usage again.
    if (changed && ctx_.events) ctx_.events->emit(events::kUsageUpdated, nullptr);
    files_.clear();
    records_ = 0;
  }

 private:
  const UsageCollectorContext& ctx_;
  CursorShelf shelf_;
  const std::vector<fs::path>& paths_;
  std::vector<bool>& ok_;
  std::vector<PendingUsageFile> files_;
  std::size_t records_ = 0;
};

// Whether the store's checkpoint says the file is as it was when last read; none when
// the application has no store registered.
std::optional<bool> unchanged_since_checkpoint(const UsageCollectorContext& ctx, const std::string& path_text,
                                               const std::string& fingerprint) {
  bool unchanged = false;
  bool registered = ctx.with_store([&](TaskStore& store) {
    auto m = checkpoint_matches(store, path_text, fingerprint);
    unchanged = m && *m;
  });
  if (!registered) return std::nullopt;
  return unchanged;
}

}  // namespace

std::vector<bool> UsageCollector::ingest_usage_log_files(const std::vector<fs::path>& paths) {
  std::vector<bool> ok(paths.size(), true);
  CursorShelf shelf{cursors_mutex_, cursors_};
  UsageWriteGroup group(ctx_, shelf, paths, ok);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const fs::path& path = paths[i];
    // One look at the file serves both the kind test of a rollout and the size test below.
    struct stat st{};
    const bool regular = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    auto source = is_rollout_file_name(path) ? (regular ? std::optional(TaskSource::codex) : std::nullopt)
                                             : usage_log_source(path);
    if (!source) continue;
    if (!ctx_.with_store) {
      ok[i] = false;
      continue;
    }
    const std::string path_text = usage_path_text(path);
    auto fingerprint = usage_file_fingerprint(path);
    if (fingerprint) {
      auto unchanged = unchanged_since_checkpoint(ctx_, path_text, *fingerprint);
      if (!unchanged) {
        ok[i] = false;
        continue;
      }
      if (*unchanged) continue;
    }

    // A plain log still as long as what was read of it has nothing new: a read would
    // start at its end and find nothing (one look at its size instead of opening it).
    const bool plain = path.extension() != ".zst" && regular;
    auto cursor = shelf.take_unless_read_to(path, plain ? std::optional<std::uint64_t>(st.st_size) : std::nullopt);
    if (!cursor) continue;
    UsageCursor taken = std::move(*cursor);
    auto parsed = parse_usage_log_lines(path, *source, taken);
    if (!parsed) {
      log::debug(kTarget, "usage read deferred", {{"error", parsed.error()}, {"path", path_text}});
      shelf.put_back(path, std::move(taken));
      set_status(ctx_, *source, "error", "日志读取失败，将自动重试");
      ok[i] = false;
      continue;
    }
    std::optional<UsageCheckpoint> checkpoint;
    if (fingerprint) checkpoint = UsageCheckpoint{path_text, *fingerprint};
    group.add({i, *source, std::move(taken), std::move(parsed.value()), std::move(checkpoint)});
  }
  group.flush();
  return ok;
}

void UsageCollector::scan_usage_logs() {
  std::vector<fs::path> paths;
  if (ctx_.codex_home) {
    collect_recent_rollout_files(*ctx_.codex_home / "sessions", paths);
    collect_recent_rollout_files(*ctx_.codex_home / "archived_sessions", paths);
  }
  const bool codex_found = !paths.empty();
  if (ctx_.grok_home) {
    fs::path log = *ctx_.grok_home / "logs" / "unified.jsonl";
    std::error_code ec;
    if (fs::is_regular_file(log, ec)) paths.push_back(log);
  }
  order_scan_list(paths);
  const bool grok_found = std::any_of(paths.begin(), paths.end(), [](const fs::path& p) {
    return usage_log_source(p) == TaskSource::grok_cli;
  });
  if (!codex_found) set_status(ctx_, TaskSource::codex, "missing", "未找到本地 Codex 用量日志");
  if (!grok_found) set_status(ctx_, TaskSource::grok_cli, "missing", "未找到 Grok CLI 用量日志");

  bool codex_failed = false, grok_failed = false;
  const std::vector<bool> ingested = ingest_usage_log_files(paths);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (ingested[i]) continue;
    auto s = usage_log_source(paths[i]);
    (s && *s != TaskSource::codex ? grok_failed : codex_failed) = true;
  }
  const std::pair<TaskSource, std::pair<bool, bool>> outcome[] = {
      {TaskSource::codex, {codex_failed, codex_found}}, {TaskSource::grok_cli, {grok_failed, grok_found}}};
  for (const auto& [source, flags] : outcome) {
    if (flags.first) set_status(ctx_, source, "error", "部分用量日志读取或写入失败，将自动重试");
    else if (flags.second) set_status(ctx_, source, "watching", "本地日志采集正常，15 秒定时补查");
  }
}

void UsageCollector::on_notice(const platform::ChangeNotice& notice) {
  if (notice.error) {
    log::warn(kTarget, "usage watcher error; periodic scan remains active", {{"error", *notice.error}});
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
  if (!logs.empty()) ingest_usage_log_files(logs);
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
  running->collector = std::make_unique<UsageCollector>(std::move(context));
  // A scan at once and whenever the interval has passed since the last while a log folder
  // exists; notices between. Without one a scan finds nothing: only a notice wakes it.
  Running* r = running.get();
  auto scan = [r] {
    r->collector->scan_usage_logs();
    r->last_scan = std::chrono::steady_clock::now();
  };
  NoticeHandlers handlers;
  handlers.first = scan;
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
  // No notice arrives once the watcher is gone; the thread then ends its wait or scan.
  running_->watcher.reset();
  running_->thread.stop();
  running_.reset();
}

}  // namespace quillmoth
