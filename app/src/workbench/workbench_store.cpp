/*
 * Opens the workbench's SQLite file and brings it to the current schema at each opening, whether
 * the file is new, older or already current. The opening makes the folder, settles the file mode
 * and connects; `prepare` then runs the schema script, the column additions, the version record
 * and the seeds. These steps can be repeated on a finished store without altering its rows. Their
 * order matters, because the seed inserts name columns that the first table definitions lack and
 * the additions supply.
 */
#include "workbench/workbench_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

namespace quillmoth::workbench {
namespace fs = std::filesystem;

namespace {

// IF NOT EXISTS leaves a table that is already there in its old shape, so a column written into
// these definitions would not reach existing files; it belongs in `kAddedColumns`. Foreign keys,
// the busy timeout and the synchronous level belong to the connection and must be set at every
// opening, while WAL mode stays with the file.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;
PRAGMA busy_timeout = 5000;
PRAGMA synchronous = NORMAL;
CREATE TABLE IF NOT EXISTS schema_migrations (
  version INTEGER PRIMARY KEY,
  applied_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS providers (
  id TEXT PRIMARY KEY,
  app TEXT NOT NULL,
  kind TEXT NOT NULL,
  preset_id TEXT,
  name TEXT NOT NULL,
  base_url TEXT NOT NULL DEFAULT '',
  api_key TEXT NOT NULL DEFAULT '',
  model TEXT,
  protocol TEXT,
  notes TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS providers_app_idx ON providers(app, updated_at DESC);
CREATE TABLE IF NOT EXISTS provider_state (
  app TEXT PRIMARY KEY,
  active_id TEXT,
  baseline_json TEXT
);
CREATE TABLE IF NOT EXISTS mcp_servers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  transport TEXT NOT NULL,
  spec_json TEXT NOT NULL,
  enabled_apps_json TEXT NOT NULL DEFAULT '{}',
  description TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS prompts (
  id TEXT PRIMARY KEY,
  app TEXT NOT NULL,
  name TEXT NOT NULL,
  content TEXT NOT NULL,
  description TEXT,
  enabled INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS prompts_app_idx ON prompts(app, updated_at DESC);
CREATE TABLE IF NOT EXISTS prompt_state (
  app TEXT PRIMARY KEY,
  active_id TEXT,
  baseline_content TEXT,
  live_hash TEXT,
  imported_live INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS skills_registry (
  id TEXT PRIMARY KEY,
  slug TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  repo_path TEXT NOT NULL,
  source_type TEXT NOT NULL DEFAULT 'local',
  source_url TEXT,
  sync_mode TEXT NOT NULL DEFAULT 'link',
  enabled_apps_json TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS config_backups (
  id TEXT PRIMARY KEY,
  app TEXT NOT NULL,
  scope TEXT NOT NULL,
  target_path TEXT NOT NULL,
  backup_path TEXT NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS config_backups_lookup_idx ON config_backups(app, scope, created_at DESC);
)sql";

struct AddedColumn {
  std::string_view table, column, declaration;
};

// Columns that a new file gains as well, right after its tables are created. SQLite accepts an
// added NOT NULL column only with a non-null default, so each such entry has one, and existing
// rows then read as that default.
constexpr std::array<AddedColumn, 11> kAddedColumns = {{
    {"providers", "sort_order", "INTEGER NOT NULL DEFAULT 0"},
    {"providers", "auth_mode", "TEXT NOT NULL DEFAULT 'default'"},
    {"providers", "config_json", "TEXT NOT NULL DEFAULT '{}'"},
    {"providers", "official_snapshot_json", "TEXT"},
    {"providers", "last_probe_ok", "INTEGER"},
    {"providers", "last_probe_ms", "INTEGER"},
    {"providers", "last_probe_at", "INTEGER"},
    {"provider_state", "live_hash", "TEXT"},
    {"provider_state", "proxy_takeover", "INTEGER NOT NULL DEFAULT 0"},
    {"provider_state", "imported_live", "INTEGER NOT NULL DEFAULT 0"},
    {"provider_state", "pending_switch_json", "TEXT"},
}};

struct OfficialRow {
  std::string_view id, app, name, notes;
};

// The ids are primary keys and decide whether a row counts as present. Changing one would add a
// second official row to existing stores instead of renaming the first.
constexpr std::array<OfficialRow, 3> kOfficialRows = {{
    {"codex-official", "codex", "ChatGPT 官方登录", "保留 Codex 自己管理的 ChatGPT OAuth 登录与凭据"},
    {"claude-official", "claude-code", "Claude 官方登录", "恢复 Claude Code 官方登录配置，不覆盖权限与 hooks"},
    {"gemini-official", "gemini-cli", "当前 Gemini 登录", "恢复 Gemini CLI 官方登录与原始 auth.selectedType"},
}};

// The file holds provider keys in the form the agents need them, so nobody but the user
// may read it: created 0600 before SQLite opens it (its -wal and -shm files take the same
// mode), and put back to 0600 when something widened it.
Status keep_private(const fs::path& path) {
  // The mode given here counts only when the call creates the file; an existing file keeps its
  // own, which is why it is checked below.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::from_errno(errno));
  struct stat st {};
  // Clears the group and other bits and keeps the owner's: 0644 becomes 0600. A file that is
  // already private is not touched.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
  ::close(fd);
  return {};
}

Status prepare(sqlite::Db& db, std::int64_t now_ms) {
  if (auto st = db.exec(kSchema); !st) return st;
  for (const auto& c : kAddedColumns) {
    // Two first openings at once may both find a column missing; the slower addition
    // fails, and a second look then finds the column there.
    if (auto st = add_column_if_missing(db, c.table, c.column, c.declaration); !st) {
      // When the second look fails too, the first error is the one reported.
      if (auto again = add_column_if_missing(db, c.table, c.column, c.declaration); !again) return st;
    }
  }
  // The version is the primary key, so a later opening leaves the recorded time of the first one
  // in place.
  if (auto r = db.run("INSERT OR IGNORE INTO schema_migrations(version, applied_at) VALUES (2, ?1)", {now_ms}); !r) {
    return fail(r.error());
  }
  return seed_official_providers(db, now_ms);
}

}  // namespace

fs::path workbench_store_path(const fs::path& app_dir) { return app_dir / "providers.sqlite"; }

Status add_column_if_missing(sqlite::Db& db, std::string_view table, std::string_view column,
                             std::string_view declaration) {
  auto info = db.prepare("PRAGMA table_info(" + std::string(table) + ")");
  if (!info) return fail(info.error());
  for (;;) {
    auto row = info->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    // Field 1 of a `table_info` row is the column's name; field 0 is its position.
    auto name = info->text(1);
    if (!name) return fail(name.error());
    if (*name == column) return {};
  }
  std::string sql = "ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " +
                    std::string(declaration);
  return db.exec(sql.c_str());
}

Status seed_official_providers(sqlite::Db& db, std::int64_t now_ms) {
  for (const auto& row : kOfficialRows) {
    // `?5` is used twice, so a fresh row has equal creation and update times.
    auto inserted = db.run(
        "INSERT OR IGNORE INTO providers(id, app, kind, preset_id, name, base_url, api_key, model, protocol, notes, "
        "created_at, updated_at, sort_order, auth_mode, config_json) "
        "VALUES (?1, ?2, 'official', NULL, ?3, '', '', NULL, NULL, ?4, ?5, ?5, 0, 'official_oauth', '{}')",
        {row.id, row.app, row.name, row.notes, now_ms});
    if (!inserted) return fail(inserted.error());
    // Independent of the insert above: a deleted official row comes back while the app's state row
    // keeps the connection the user chose.
    auto state = db.run("INSERT OR IGNORE INTO provider_state(app, active_id) VALUES (?1, ?2)", {row.app, row.id});
    if (!state) return fail(state.error());
  }
  return {};
}

Result<sqlite::Db> open_workbench_store(const fs::path& app_dir, std::int64_t now_ms) {
  std::error_code ec;
  fs::create_directories(app_dir, ec);
  // A folder that already exists is no error for `create_directories`.
  if (ec) return fail(Error::from_errno(ec, "无法创建工作台配置目录："));
  fs::path path = workbench_store_path(app_dir);
  if (auto st = keep_private(path); !st) return fail(st.error().with_context("unable to open database file: "));
  // NOMUTEX drops SQLite's own locking of the connection, so one connection must not be used by
  // two threads at the same time.
  auto db = sqlite::Db::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!db) return fail(db.error());
  // Every command opens and closes the store; a checkpoint at each close would sync the
  // file every time. The log is checkpointed as it grows instead.
  (void)db->skip_checkpoint_on_close();
  if (auto st = prepare(*db, now_ms); !st) return fail(st.error());
  // `*db` is not a plain local name, so without the move the connection would have to be copied
  // into the result.
  return std::move(*db);
}

}  // namespace quillmoth::workbench
