// The scans of the log folders and the change notices, and what the collector keeps
// between them (which files failed, whether the next scan is a full one).
#include "usage/usage_collector.h"

#include <malloc.h>

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>

#include "base/util/directory_listing.h"
#include "base/util/log.h"
#include "seams/codex_home.h"
#include "usage/rollout_folder_memory.h"
#include "usage/usage_ingest.h"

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
  UsageIngestOutcome outcome = run_usage_ingest(ctx_, cursors_mutex_, files_, paths, known);
  trim_due_ = trim_due_ || outcome.parsed_ahead;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!outcome.ok[i]) retry_.insert(paths[i]);
    else if (!retry_.empty()) retry_.erase(paths[i]);
  }
  return std::move(outcome.ok);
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

}  // namespace quillmoth
