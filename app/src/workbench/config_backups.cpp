/*
 * Lists, previews and restores recorded config snapshots, and deletes old snapshot files that no
 * record names. Records live in the config_backups table and contents in files below a backups
 * folder, so read_row joins a record with the present state of its file. Preview and restore look
 * the record up through find_config_backup and then read the file; restore writes it back through
 * safe_write_config. Pruning goes the other way, from the folders to the table.
 */
#include "workbench/config_backups.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/util/atomic_file.h"
#include "base/util/private_write.h"
#include "base/util/utf8.h"

namespace quillmoth::workbench {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPreviewBytes = 65536;
constexpr std::string_view kTruncated = "…\n[已截断，完整文件请打开路径查看]";
// read_row takes these columns by number, 0 to 6, so their order must match its list of fields.
constexpr const char* kColumns = "SELECT id, app, scope, target_path, backup_path, reason, created_at FROM config_backups";

Result<ConfigBackup> read_row(const sqlite::Statement& s) {
  ConfigBackup b;
  std::string* texts[] = {&b.id, &b.app, &b.scope, &b.target_path, &b.backup_path, &b.reason};
  for (int i = 0; i < 6; ++i) {
    auto t = s.text(i);
    if (!t) return fail(t.error());
    *texts[i] = std::move(*t);
  }
  auto at = s.integer(6);
  if (!at) return fail(at.error());
  b.created_at = *at;
  // The file may be gone while its record remains. Any error in getting the size counts as not
  // existing, with size 0, and does not fail the row.
  std::error_code ec;
  auto size = fs::file_size(b.backup_path, ec);
  b.exists = !ec;
  b.size_bytes = ec ? 0 : static_cast<std::uint64_t>(size);
  return b;
}

std::string lossy_utf8(std::string_view bytes) {
  if (utf8::is_valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) utf8::append(out, utf8::decode_at(bytes, pos));
  return out;
}

}  // namespace

Result<ConfigBackup> find_config_backup(sqlite::Db& db, std::string_view id) {
  auto stmt = db.prepare(std::string(kColumns) + " WHERE id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto st = stmt->bind_all({id}); !st) return fail(st.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("找不到指定的配置备份记录。");
  return read_row(*stmt);
}

Result<std::vector<ConfigBackup>> list_config_backup_rows(sqlite::Db& db, const std::optional<std::string>& app,
                                                          std::uint64_t limit) {
  // A limit of 0 becomes 1 and 500 becomes 200. Clamping before the cast keeps a huge unsigned
  // value from turning negative.
  auto bounded = static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, 200));
  bool by_app = app && !utf8::trim_white_space(*app).empty();
  auto stmt = db.prepare(std::string(kColumns) + (by_app ? " WHERE app = ?1 ORDER BY created_at DESC LIMIT ?2"
                                                         : " ORDER BY created_at DESC LIMIT ?1"));
  if (!stmt) return fail(stmt.error());
  // The limit is ?2 with the app filter and ?1 without it, so the bound values must follow the
  // same choice as the SQL.
  Status bound = by_app ? stmt->bind_all({*app, bounded}) : stmt->bind_all({bounded});
  if (!bound) return fail(bound.error());
  std::vector<ConfigBackup> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto b = read_row(*stmt);
    if (!b) return fail(b.error());
    out.push_back(std::move(*b));
  }
  return out;
}

Result<std::string> read_config_backup_preview(sqlite::Db& db, std::string_view id) {
  auto entry = find_config_backup(db, id);
  if (!entry) return fail(entry.error());
  auto bytes = read_whole_file(entry->backup_path);
  if (!bytes) return fail(bytes.error().with_context("无法读取备份文件（可能已被手动删除）："));
  std::string text = lossy_utf8(*bytes);
  if (text.size() <= kPreviewBytes) return text;
  // Steps back over UTF-8 continuation bytes so that no character is split. If a three-byte
  // character starts at 65534, bytes 65536 and 65535 are continuations, the cut moves to 65534 and
  // the whole character is dropped. text[cut] is in range because the text is longer than the
  // limit.
  std::size_t cut = kPreviewBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += kTruncated;
  return text;
}

Result<ConfigBackup> restore_config_backup_file(sqlite::Db& db, std::string_view id, const fs::path& backups_root,
                                                const std::optional<fs::path>& home,
                                                const SafeWriteOptions& options) {
  auto entry = find_config_backup(db, id);
  if (!entry) return fail(entry.error());
  // Both paths come from the record, so they are checked before any content is read or written.
  // Without a known home folder the restore is refused.
  if (!path_within(entry->backup_path, backups_root) || !home || !path_within(entry->target_path, *home)) {
    return fail(std::string(kBackupPathRefused));
  }
  // The whole backup is in memory before the write starts, so an unreadable backup leaves the
  // target as it was.
  auto bytes = read_whole_file(entry->backup_path);
  if (!bytes) return fail(bytes.error().with_context("备份文件不存在或无法读取："));
  std::string reason = "回滚前自动快照（恢复自 " + entry->id.substr(0, 8) + "）";
  auto written = safe_write_config(&db, entry->app, entry->scope, entry->target_path, *bytes, reason, backups_root,
                                   options);
  if (!written) return fail(written.error());
  // This is the record restored from, not one for the snapshot named in reason.
  return *entry;
}

namespace {

// "<%Y%m%d-%H%M%S>-<8 of the id>-<name>", as safe_write_config names a snapshot.
bool is_snapshot_name(std::string_view name) {
  if (name.size() < 26) return false;
  // Digits fill 0 to 7 and 9 to 14, digits or lowercase a to f fill 16 to 23, and dashes stand at
  // 8, 15 and 24. The length check above asks for at least one more character as the name.
  for (std::size_t i = 0; i < 25; ++i) {
    const char c = name[i];
    const bool digit = c >= '0' && c <= '9';
    if (i == 8 || i == 15 || i == 24) {
      if (c != '-') return false;
    } else if (!digit && !(i > 15 && c >= 'a' && c <= 'f')) {
      return false;
    }
  }
  return true;
}

std::vector<fs::path> snapshot_folders(const fs::path& backups_root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator apps(backups_root, ec), end; !ec && apps != end; apps.increment(ec)) {
    if (!apps->is_directory(ec) || apps->is_symlink(ec)) continue;
    // Has its own error code so that an unreadable app folder does not end the outer loop.
    // Symbolic links are skipped at both levels, which keeps pruning from following them
    // elsewhere.
    std::error_code inner;
    for (fs::directory_iterator scopes(apps->path(), inner); !inner && scopes != end; scopes.increment(inner)) {
      if (scopes->is_directory(inner) && !scopes->is_symlink(inner)) out.push_back(scopes->path());
    }
  }
  return out;
}

}  // namespace

Result<int> prune_unrecorded_snapshots(sqlite::Db& db, const fs::path& backups_root,
                                       std::chrono::system_clock::time_point now) {
  auto stmt = db.prepare("SELECT backup_path FROM config_backups");
  if (!stmt) return fail(stmt.error());
  // Filled completely before anything is deleted; a read failure returns early, since a partial
  // set would make recorded files look unrecorded.
  std::set<std::string> named;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto path = stmt->text(0);
    if (!path) return fail(path.error());
    named.insert(std::move(*path));
  }
  const auto cutoff = now - kStaleTempAge;
  int removed = 0;
  for (const fs::path& folder : snapshot_folders(backups_root)) {
    removed += remove_stale_temp_files(folder, now);
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& file = it->path();
      // The match is on the exact path text, so backups_root must be spelled as it was when the
      // paths were recorded.
      if (!is_snapshot_name(file.filename().string()) || named.contains(file.string())) continue;
      struct stat st {};
      // lstat looks at the entry itself, so a symbolic link is left alone even if it points to a
      // regular file.
      if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const auto changed = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (changed >= cutoff) continue;
      std::error_code gone;
      // A file that cannot be removed is not counted and does not stop the pass.
      if (fs::remove(file, gone)) ++removed;
    }
  }
  return removed;
}

}  // namespace quillmoth::workbench
