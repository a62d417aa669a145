#include "workbench/safe_fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "base/timestamps.h"
#include "base/util/atomic_file.h"
#include "base/util/first_backup.h"
#include "base/util/private_write.h"
#include "base/util/regular_file_read.h"
#include "base/util/utf8.h"
#include "base/util/uuid.h"

namespace quillmoth::workbench {
namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

std::string name_of(const fs::path& target) {
  std::string name = target.filename().string();
  if (name.empty() || !utf8::is_valid(name)) return "config";
  return name;
}

bool found(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Deletes the snapshots of one file beyond the ten newest whose files are there, row then
// file (a row must never outlive its file). Rows whose file is gone (a kill between the
// two steps, a hand deletion) go too and do not count. Only files inside the backups root
// are deleted; a row naming anything else just goes.
Status prune(sqlite::Db& db, std::string_view app, std::string_view scope, std::string_view target,
             const fs::path& backups_root) {
  auto stmt = db.prepare(
      "SELECT id, backup_path FROM config_backups WHERE app = ?1 AND scope = ?2 AND target_path = ?3 "
      "ORDER BY created_at DESC, rowid DESC");
  if (!stmt) return fail(stmt.error());
  if (auto st = stmt->bind_all({app, scope, target}); !st) return st;
  std::vector<std::pair<std::string, std::string>> doomed;
  for (int kept = 0;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto id = stmt->text(0);
    auto path = stmt->text(1);
    if (!id) return fail(id.error());
    if (!path) return fail(path.error());
    if (kept < 10 && found(*path)) {
      ++kept;
      continue;
    }
    doomed.emplace_back(std::move(*id), std::move(*path));
  }
  for (const auto& [id, path] : doomed) {
    if (!db.run("DELETE FROM config_backups WHERE id = ?1", {id})) continue;
    if (path_within(path, backups_root)) {
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
  return {};
}

constexpr fs::perms kPrivateFile = fs::perms::owner_read | fs::perms::owner_write;

// The scopes whose files carry keys ("provider": endpoints and keys; "mcp": servers' env
// and headers). Their files, and a restore of their snapshots, end up 0600.
bool scope_holds_secrets(std::string_view scope) { return scope == "provider" || scope == "mcp"; }

// Creates `folder` and the folders between it and `root` (root included) as 0700, and
// puts those that already exist and are ours back to 0700: snapshots hold keys.
Status make_private_folders(const fs::path& root, const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::from_errno(ec, {}, ErrnoWords::numbered));
  fs::path rel = folder.lexically_relative(root);
  fs::path at = root;
  auto tighten = [](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
      ::chmod(p.c_str(), st.st_mode & 0700);
    }
  };
  tighten(at);
  if (!rel.empty() && *rel.begin() != "..") {
    for (const auto& part : rel) {
      if (part == ".") continue;
      at /= part;
      tighten(at);
    }
  }
  return {};
}

bool same_json(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case nlohmann::json::value_t::array:
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_json(a[i], b[i])) return false;
      }
      return true;
    case nlohmann::json::value_t::object:
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !same_json(*it, *other)) return false;
      }
      return true;
    default:
      return a == b;
  }
}

}  // namespace

std::int64_t unix_millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

OJson config_backup_json(const ConfigBackup& b) {
  OJson j = OJson::object();
  j["id"] = b.id;
  j["app"] = b.app;
  j["scope"] = b.scope;
  j["targetPath"] = b.target_path;
  j["backupPath"] = b.backup_path;
  j["reason"] = b.reason;
  j["createdAt"] = b.created_at;
  j["exists"] = b.exists;
  j["sizeBytes"] = b.size_bytes;
  return j;
}

fs::path backups_root_of(const fs::path& app_dir) { return app_dir / "workbench-backups"; }

std::string sanitize_backup_name(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      out.push_back(static_cast<char>(c));
      ++pos;
    } else {
      utf8::decode_at(text, pos);
      out.push_back('_');
    }
  }
  return out;
}

bool path_within(const fs::path& path, const fs::path& root) {
  if (path.empty() || root.empty() || !path.is_absolute() || !root.is_absolute()) return false;
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(path.parent_path(), ec);
  if (ec) return false;
  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return false;
  fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return false;
  fs::path full = folder / name;
  auto b = base.begin();
  auto f = full.begin();
  for (; b != base.end(); ++b, ++f) {
    if (b->empty()) continue;  // the trailing "" of a root ending in "/"
    if (f == full.end() || *f != *b) return false;
  }
  return f != full.end();
}

Result<std::optional<ConfigBackup>> safe_write_config(sqlite::Db* store, std::string_view app, std::string_view scope,
                                                      const fs::path& target, std::string_view content,
                                                      std::string_view reason, const fs::path& backups_root,
                                                      const SafeWriteOptions& options) {
  fs::path parent = target.parent_path();
  if (parent.empty() || target.filename().empty()) return fail("目标配置路径无效。");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(Error::from_errno(ec, "无法创建配置目录：", ErrnoWords::numbered));
  const std::string name = name_of(target);

  std::optional<ConfigBackup> snapshot;
  std::error_code stat_ec;
  bool exists = fs::exists(fs::status(target, stat_ec));
  if (exists) {
    // Whole or not at all: a kill during a plain copy left an empty first backup that
    // was never made again, and empty snapshots that a restore would write back.
    if (auto made = ensure_first_backup(target, parent / (name + ".quillmoth.bak")); !made) {
      return fail(made.error().with_context("无法创建首次备份："));
    }
    auto now = options.clock();
    std::string id = new_uuid_v4();
    fs::path folder = backups_root / sanitize_backup_name(app) / sanitize_backup_name(scope);
    if (auto st = make_private_folders(backups_root, folder); !st) return fail(st.error().with_context("无法创建快照备份目录："));
    fs::path copy = folder / (compact_utc_stamp(now) + "-" + id.substr(0, 8) + "-" + name);
    auto current = read_regular_file(target);
    if (!current) return fail(read_failure(current.error(), "无法写入滚动快照备份："));
    AtomicWriteOptions snapshot_options;
    snapshot_options.create_parents = false;
    if (auto st = write_private_file_atomically(copy, *current, snapshot_options); !st) {
      return fail(st.error().with_context("无法写入滚动快照备份："));
    }
    std::uintmax_t size = current->size();
    ConfigBackup b{id, std::string(app), std::string(scope), target.string(), copy.string(), std::string(reason),
                   unix_millis(now), true, static_cast<std::uint64_t>(size)};
    if (store) {
      // The row and the pruning share one commit (a savepoint works inside a caller's
      // transaction too); each commit of its own would wait for the disk.
      if (auto st = store->exec("SAVEPOINT config_backup"); !st) return fail(st.error());
      auto inserted = store->run(
          "INSERT INTO config_backups(id, app, scope, target_path, backup_path, reason, created_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
          {b.id, b.app, b.scope, b.target_path, b.backup_path, b.reason, b.created_at});
      if (!inserted) {
        (void)store->exec("ROLLBACK TO config_backup; RELEASE config_backup");
        return fail(inserted.error());
      }
      Status pruned = prune(*store, b.app, b.scope, b.target_path, backups_root);
      // The new row stays even when the pruning could not read the older ones.
      if (auto st = store->exec("RELEASE config_backup"); !st) return fail(st.error());
      if (!pruned) return fail(pruned.error());
    }
    snapshot = std::move(b);
  }

  AtomicWriteOptions write_options;
  write_options.new_file_mode = options.new_file_mode;
  write_options.create_parents = true;
  // The temporary file lies beside the file actually replaced (a link's target), so the
  // rename never crosses file systems.
  auto written = scope_holds_secrets(scope) ? write_file_atomically_with_mode(target, content, write_options, kPrivateFile)
                                            : write_file_atomically_staged(target, content, write_options);
  if (!written) {
    const auto& e = written.error();
    std::string_view context;
    switch (e.stage) {
      case AtomicWriteStage::prepare: context = "准备替换配置失败："; break;
      case AtomicWriteStage::temp_file: context = "无法写入临时配置："; break;
      case AtomicWriteStage::replace: context = e.target_existed ? "无法替换配置文件：" : "无法写入配置文件："; break;
    }
    return fail(e.error_number ? Error::from_errno(e.error_number, context, ErrnoWords::numbered)
                               : e.error.with_context(context));
  }
  return snapshot;
}

Result<nlohmann::json> check_json_before_write(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("写入前 JSON 校验失败：") + e.what());
  }
}

Result<toml::table> check_toml_before_write(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream why;
    why << e.description() << " at line " << e.source().begin.line << " column " << e.source().begin.column;
    return fail("写入前 TOML 校验失败：" + why.str());
  }
}

Status guard_hooks_unchanged(const nlohmann::json& current, const nlohmann::json& next) {
  if (!current.is_object() || !current.contains("hooks")) return {};
  if (next.is_object() && next.contains("hooks") && same_json(current["hooks"], next["hooks"])) return {};
  return fail("安全拦截：检测到目标配置中的 hooks 字段将被意外改动，已中止写入。");
}


}  // namespace quillmoth::workbench
