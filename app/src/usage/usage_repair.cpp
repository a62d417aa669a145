#include "usage/usage_repair.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "usage/antigravity/collector.h"
#include "base/paths.h"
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
// Parsed files waiting for the storing thread: as many as one commit takes, so that the
// parse threads read the next group while this one is stored.
constexpr size_t kParseAheadFiles = kUsageFilesPerCommit;
}  // namespace

void walk_rollout_files(const fs::path& folder, std::vector<fs::path>& out) {
  auto entries = list_directory(folder);
  if (!entries) return;
  for (const DirectoryEntry& e : *entries) {
    if (e.is_directory) walk_rollout_files(e.path, out);
    else if (is_rollout_file(e.path)) out.push_back(e.path);
  }
}

Status run_tallyfix_repair(const platform::KnownFolders& folders, std::ostream& out, std::ostream& err) {
  auto settings = load_settings(folders);
  auto dir = apply_cache_dir_setting(folders, settings.app.cache_directory);
  if (!dir) return std::unexpected(dir.error());
  auto store = open_task_store(*dir / "tasks.sqlite");
  if (!store) return std::unexpected(store.error());

  // This connection checkpoints the log into the database file once it holds 64 MB
  // rather than the default 4 MB: a repair writes the same index pages over and over, and
  // each early checkpoint copies and flushes them again. The rest is checkpointed when
  // the store closes at the end (or by the application's next commit).
  (void)store->db().exec("PRAGMA wal_autocheckpoint = 16384");

  std::vector<fs::path> files;
  if (auto home = usage_codex_home_dir(folders)) {
    walk_rollout_files(*home / "sessions", files);
    walk_rollout_files(*home / "archived_sessions", files);
  }
  std::sort(files.begin(), files.end());
  const size_t n = files.size();
  size_t failures = 0;

  // Parsed files wait in a group and are committed together: one flush to disk per
  // group rather than per file. Each file's lines are printed once its group is in.
  struct Parsed {
    size_t index;
    ParsedUsage usage;
    std::optional<UsageCheckpoint> checkpoint;
  };
  std::vector<Parsed> group;
  size_t group_records = 0;
  auto flush = [&] {
    if (group.empty()) return;
    std::vector<UsageFileWrite> writes;
    writes.reserve(group.size());
    for (const Parsed& p : group) writes.push_back({p.usage.records, p.usage.cursor.superseded, p.checkpoint});
    auto results = write_usage_files(*store, writes);
    for (size_t k = 0; k < group.size(); ++k) {
      const size_t i = group[k].index;
      if (!results[k]) {
        ++failures;
        err << fmt::format("usage repair {}/{} failed: {}\n", i + 1, n, results[k].error());
      } else {
        out << fmt::format("usage repair {}/{}: {} changes\n", i + 1, n, *results[k]);
      }
    }
    out.flush();
    err.flush();
    group.clear();
    group_records = 0;
  };

  // Which files need reading, and their fingerprints, asked of the store first; then the
  // files are parsed ahead on other threads while this one stores them in order.
  std::vector<bool> wanted(n, true);
  std::vector<std::optional<std::string>> fingerprints(n);
  for (size_t i = 0; i < n; ++i) {
    fingerprints[i] = usage_file_fingerprint(files[i]);
    if (fingerprints[i]) {
      auto same = checkpoint_matches(*store, usage_path_text(files[i]), *fingerprints[i]);
      wanted[i] = !(same && *same);
    }
  }
  UsageParseAhead parsing(files, wanted, UsageParseAhead::default_threads(), kParseAheadFiles);

  for (size_t i = 0; i < n; ++i) {
    if (!wanted[i]) continue;
    auto parsed = parsing.take(i);
    if (!parsed) {
      ++failures;
      err << fmt::format("usage repair {}/{} failed: {}\n", i + 1, n, parsed.error()) << std::flush;
      continue;
    }
    std::optional<UsageCheckpoint> checkpoint;
    if (fingerprints[i]) checkpoint = UsageCheckpoint{usage_path_text(files[i]), *fingerprints[i]};
    group_records += parsed->records.size() + parsed->cursor.superseded.size();
    group.push_back({i, std::move(*parsed), std::move(checkpoint)});
    if (group.size() >= kUsageFilesPerCommit || group_records >= kUsageRecordsPerCommit) flush();
  }
  flush();
  auto dedup = repair_usage_dedup(*store);
  if (!dedup) return std::unexpected(dedup.error());
  out << fmt::format("legacy anonymous usage repair: {} changes\n", *dedup) << std::flush;
  if (auto ag = repair_antigravity_usage(folders, out); !ag) return ag;
  if (failures > 0) return fail(fmt::format("{} 个日志未完成核对，可安全重试", failures));
  return {};
}

int tallyfix_main(const platform::KnownFolders& folders, int argc, char** argv, std::ostream& out, std::ostream& err) {
  bool antigravity_only = false;
  for (int i = 0; i < argc && !antigravity_only; ++i)
    antigravity_only = std::string_view(argv[i]) == "--antigravity-only";
  Status result = antigravity_only ? repair_antigravity_usage(folders, out) : run_tallyfix_repair(folders, out, err);
  if (result) return 0;
  err << result.error() << "\n" << std::flush;
  return 1;
}

}  // namespace quillmoth
