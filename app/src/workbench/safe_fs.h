// The one routine through which the workbench changes an agent's configuration file:
// a one-time first backup beside the file, a rolling snapshot recorded in the store (ten
// kept per file), then the replacement through a flushed temporary file and a rename.
// Also the checks writers run before it: the JSON and TOML parse checks, the guard of the
// hook installer's "hooks" member, and the SHA-256 text hash.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "store/sqlite.h"
#include "base/util/result.h"
#include "base/util/sha256.h"

namespace quillmoth::workbench {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The wall clock in Unix milliseconds.
std::int64_t unix_millis(std::chrono::system_clock::time_point t);

// One rolling snapshot as the front end receives it.
struct ConfigBackup {
  std::string id;
  std::string app;
  std::string scope;
  std::string target_path;
  std::string backup_path;
  std::string reason;
  std::int64_t created_at = 0;
  bool exists = false;
  std::uint64_t size_bytes = 0;
};

// {id, app, scope, targetPath, backupPath, reason, createdAt, exists, sizeBytes}.
nlohmann::ordered_json config_backup_json(const ConfigBackup& backup);

// "workbench-backups" in the application folder.
std::filesystem::path backups_root_of(const std::filesystem::path& app_dir);

struct SafeWriteOptions {
  Clock clock = [] { return std::chrono::system_clock::now(); };
  // Mode of a file that does not exist yet; an existing file keeps its own, except in the
  // scopes that carry keys (see safe_write_config). The default suits files with keys.
  std::filesystem::perms new_file_mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
};

// Replaces `target` with `content`. When the target exists: the first backup
// "<NAME>.quillmoth.bak" is made beside it by ensure_first_backup, a snapshot
// "<UTC %Y%m%d-%H%M%S>-<id8>-<NAME>" is written whole (0600, its folders 0700) to
// backups_root/<app>/<scope>/ and only then, with a store, recorded and pruned to the ten
// newest of that (app, scope, target) whose files exist (rows without a file go). The
// files of the "provider" and "mcp" scopes carry keys and are 0600 after the write. A target
// that is a symbolic link is written through to the file it names. Gives the snapshot
// (none for a new file) or the failure text of the step that failed; earlier copies stay.
Result<std::optional<ConfigBackup>> safe_write_config(sqlite::Db* store, std::string_view app,
                                                      std::string_view scope, const std::filesystem::path& target,
                                                      std::string_view content, std::string_view reason,
                                                      const std::filesystem::path& backups_root,
                                                      const SafeWriteOptions& options = {});

// ASCII letters, digits and "-" stay; every other character becomes one "_".
std::string sanitize_backup_name(std::string_view text);

// The text parsed as one JSON value, or "写入前 JSON 校验失败：{}".
Result<nlohmann::json> check_json_before_write(std::string_view text);

// The text parsed as one TOML document, or "写入前 TOML 校验失败：{}".
Result<toml::table> check_toml_before_write(std::string_view text);

// Passes unless `current` is an object with "hooks" and `next` lacks it or holds a value
// that differs (kinds compared strictly: 1 and 1.0 differ; array order counts, object
// member order does not). Fails with "安全拦截：检测到目标配置中的 hooks 字段将被意外改动，已中止写入。".
Status guard_hooks_unchanged(const nlohmann::json& current, const nlohmann::json& next);

// Whether `path` lies inside `root` once folder links and "." / ".." are resolved (the
// last component itself may be a link). Paths from the store are checked with it before
// they are written or deleted.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace quillmoth::workbench
