// The reading side of the config backups: one entry by id, the newest entries of an app
// or of all apps, a text preview of a snapshot, and the restore of a snapshot through the
// safe-write routine (which snapshots the current file first, so a restore can be undone).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workbench/safe_fs.h"

namespace quillmoth::workbench {

// Rows a list gives when the front end names no limit.
inline constexpr std::uint64_t kDefaultBackupListLimit = 40;

// The entry of `id`, its `exists` and `sizeBytes` read from the disk now; "找不到指定的配置备份记录。"
// when no row has the id, else SQLite's text.
Result<ConfigBackup> find_config_backup(sqlite::Db& db, std::string_view id);

// The newest entries first; `limit` bounded to 1..200; an absent or blank app lists all.
Result<std::vector<ConfigBackup>> list_config_backup_rows(sqlite::Db& db, const std::optional<std::string>& app,
                                                          std::uint64_t limit);

// The snapshot's text (invalid UTF-8 shown as U+FFFD), cut at a character boundary at
// 65,536 bytes with the truncation marker. "无法读取备份文件（可能已被手动删除）：{}" when the
// file cannot be read.
Result<std::string> read_config_backup_preview(sqlite::Db& db, std::string_view id);

// Writes the snapshot's bytes back over its target through safe_write_config and gives
// the restored entry as it was found. A row whose snapshot lies outside `backups_root`,
// or whose target lies outside `home`, is refused, so a tampered store cannot make the
// restore read or write elsewhere. "备份文件不存在或无法读取：{}" when the snapshot is gone.
Result<ConfigBackup> restore_config_backup_file(sqlite::Db& db, std::string_view id,
                                                const std::filesystem::path& backups_root,
                                                const std::optional<std::filesystem::path>& home,
                                                const SafeWriteOptions& options = {});

// Removes from each "<app>/<scope>" folder of `backups_root` the snapshot files no row of
// `db` names (a kill between a snapshot's rename and its row leaves one, and pruning
// works on rows), and the leftover temporary files of killed snapshot writes. Only
// regular files with a snapshot's name, older than kStaleTempAge, go: a write in
// progress renames before its row is in. Gives how many went, or SQLite's text.
Result<int> prune_unrecorded_snapshots(sqlite::Db& db, const std::filesystem::path& backups_root,
                                       std::chrono::system_clock::time_point now);

// The refusal of a row whose paths lie outside the home folder or the backups root.
inline constexpr std::string_view kBackupPathRefused = "备份记录中的路径不在用户主目录或备份目录内，已拒绝恢复。";

}  // namespace quillmoth::workbench
