#include "workbench/config_backups.h"

#include <algorithm>

#include "base/util/atomic_file.h"
#include "base/util/utf8.h"

namespace quillmoth::workbench {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPreviewBytes = 65536;
constexpr std::string_view kTruncated = "…\n[已截断，完整文件请打开路径查看]";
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
  auto bounded = static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, 200));
  bool by_app = app && !utf8::trim_white_space(*app).empty();
  auto stmt = db.prepare(std::string(kColumns) + (by_app ? " WHERE app = ?1 ORDER BY created_at DESC LIMIT ?2"
                                                         : " ORDER BY created_at DESC LIMIT ?1"));
  if (!stmt) return fail(stmt.error());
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
  if (!bytes) return fail("无法读取备份文件（可能已被手动删除）：" + bytes.error());
  std::string text = lossy_utf8(*bytes);
  if (text.size() <= kPreviewBytes) return text;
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
  if (!path_within(entry->backup_path, backups_root) || !home || !path_within(entry->target_path, *home)) {
    return fail(std::string(kBackupPathRefused));
  }
  auto bytes = read_whole_file(entry->backup_path);
  if (!bytes) return fail("备份文件不存在或无法读取：" + bytes.error());
  std::string reason = "回滚前自动快照（恢复自 " + entry->id.substr(0, 8) + "）";
  auto written = safe_write_config(&db, entry->app, entry->scope, entry->target_path, *bytes, reason, backups_root,
                                   options);
  if (!written) return fail(written.error());
  return *entry;
}

}  // namespace quillmoth::workbench
