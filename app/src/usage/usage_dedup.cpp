#include "usage/usage_dedup.h"

#include <filesystem>
#include <vector>

#include "store/task_store.h"
#include "usage/usage_records.h"
#include "base/util/log.h"

namespace quillmoth {

namespace {

constexpr std::string_view kSessionRolloutRows = R"sql(
SELECT id, occurred_at, input_tokens, cached_input_tokens, output_tokens, reasoning_tokens,
  total_tokens
FROM usage_records
WHERE source = 'codex' AND collection_method = 'codex-rollout' AND session_id IS NOT NULL
)sql";

// The id range bounds the anonymous ids ("codex:unknown:" and more; ';' follows ':'), so
// that SQLite reads them off the id index instead of every row of the history (the '+'
// keeps it from choosing the source index, which holds every Codex row).
constexpr std::string_view kAnyAnonymousRolloutRow = R"sql(
SELECT 1 FROM usage_records
WHERE id >= 'codex:unknown:' AND id < 'codex:unknown;'
  AND +source = 'codex' AND collection_method = 'codex-rollout' AND session_id IS NULL
  AND id = 'codex:unknown:' || occurred_at
LIMIT 1
)sql";

constexpr std::string_view kAnonymousRolloutRows = R"sql(
SELECT id, model, local_date, occurred_at, input_tokens, cached_input_tokens, output_tokens,
  reasoning_tokens, total_tokens
FROM usage_records
WHERE id >= 'codex:unknown:' AND id < 'codex:unknown;'
  AND +source = 'codex' AND collection_method = 'codex-rollout' AND session_id IS NULL
  AND id = 'codex:unknown:' || occurred_at
)sql";

constexpr std::string_view kBackupPath = "SELECT value FROM usage_maintenance WHERE key = ?1";
constexpr std::string_view kRemovedIds = "SELECT id FROM usage_ignored_events WHERE removed = 1";

// Reads the key columns starting at `first` (occurred_at, then the five counts).
Result<UsageMatchKey> read_key(const sqlite::Statement& st, int first) {
  auto at = st.text(first);
  if (!at) return std::unexpected(at.error());
  std::int64_t counts[5];
  for (int i = 0; i < 5; ++i) {
    auto v = st.integer(first + 1 + i);
    if (!v) return std::unexpected(v.error());
    counts[i] = *v;
  }
  return UsageMatchKey{std::move(*at), counts[0], counts[1], counts[2], counts[3], counts[4]};
}

Result<std::optional<std::string>> read_backup_path(sqlite::Db& db) {
  auto st = db.prepare(kBackupPath);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all({kDedupBackupKey}); !b) return std::unexpected(b.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  auto path = st->text(0);
  if (!path) return std::unexpected(path.error());
  return std::optional<std::string>(std::move(*path));
}

// Adds the session rows of the safety copy that an earlier removal deleted from the store.
Status add_removed_rows_from_backup(SessionUsageIndex& index, sqlite::Db& store_db,
                                    const std::string& backup_path) {
  auto ids_stmt = store_db.prepare(kRemovedIds);
  if (!ids_stmt) return std::unexpected(ids_stmt.error());
  auto ids = collect_usage_id_set(*ids_stmt);
  if (!ids) return std::unexpected(ids.error());

  auto backup = sqlite::Db::open(backup_path, SQLITE_OPEN_READONLY);
  if (!backup) return std::unexpected(backup.error());
  if (ids->empty()) return {};
  return list_session_rollout_usage(index, *backup, std::move(*ids));
}

UsageRecord duplicate_record(std::string id, std::optional<std::string> model, const UsageMatchKey& key,
                             std::string local_date) {
  UsageRecord r;
  r.external_event_id = id;
  r.id = std::move(id);
  r.source = TaskSource::codex;
  r.model = std::move(model);
  r.occurred_at = std::get<0>(key);
  r.local_date = std::move(local_date);
  r.input_tokens = std::get<1>(key);
  r.cached_input_tokens = std::get<2>(key);
  r.output_tokens = std::get<3>(key);
  r.reasoning_tokens = std::get<4>(key);
  r.total_tokens = std::get<5>(key);
  r.collection_method = "codex-rollout";
  r.accuracy = "exact";
  return r;
}

}  // namespace

Result<std::set<std::string>> collect_usage_id_set(sqlite::Statement& rows) {
  std::set<std::string> ids;
  while (true) {
    auto row = rows.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto id = rows.text(0);
    if (!id) return std::unexpected(id.error());
    ids.insert(std::move(*id));
  }
  return ids;
}

Status list_session_rollout_usage(SessionUsageIndex& index, sqlite::Db& db,
                                  const std::optional<std::set<std::string>>& only_ids) {
  auto st = db.prepare(kSessionRolloutRows);
  if (!st) return std::unexpected(st.error());
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto id = st->text(0);
    if (!id) return std::unexpected(id.error());
    if (only_ids && !only_ids->contains(*id)) continue;
    auto key = read_key(*st, 1);
    if (!key) return std::unexpected(key.error());
    index[std::move(*key)].insert(std::move(*id));
  }
  return {};
}

Result<std::int64_t> repair_usage_dedup(TaskStore& store) {
  sqlite::Db& db = store.db();
  // The usual case, once repaired: no anonymous row at all, and no need to index every
  // session row of the history to learn it.
  auto any = db.exists(kAnyAnonymousRolloutRow);
  if (!any) return std::unexpected(any.error());
  if (!*any) return std::int64_t{0};

  SessionUsageIndex index;
  if (auto s = list_session_rollout_usage(index, db, std::nullopt); !s) return std::unexpected(s.error());

  auto backup_path = read_backup_path(db);
  if (!backup_path) return std::unexpected(backup_path.error());
  // A safety copy the user deleted (say, to free space) must not block the repair for
  // good: without it, rows whose twin was removed earlier are simply left in place.
  std::error_code exists_error;
  if (*backup_path && !std::filesystem::exists(**backup_path, exists_error) && !exists_error) {
    log::warn("usage_dedup", "usage safety copy missing, repairing without it", {{"path", **backup_path}});
  } else if (*backup_path) {
    if (auto s = add_removed_rows_from_backup(index, db, **backup_path); !s) {
      return std::unexpected(s.error());
    }
  }

  std::vector<UsageRecord> duplicates;
  {
    auto st = db.prepare(kAnonymousRolloutRows);
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto key = read_key(*st, 3);
      if (!key) return std::unexpected(key.error());
      auto twin = index.find(*key);
      // No twin, or two sessions with the same counts at the same instant: not provable.
      if (twin == index.end() || twin->second.size() != 1) continue;
      auto id = st->text(0);
      if (!id) return std::unexpected(id.error());
      auto model = st->optional_text(1);
      if (!model) return std::unexpected(model.error());
      auto local_date = st->text(2);
      if (!local_date) return std::unexpected(local_date.error());
      duplicates.push_back(
          duplicate_record(std::move(*id), std::move(*model), *key, std::move(*local_date)));
    }
  }

  return write_usage_batch(store, {}, duplicates, std::nullopt);
}

}  // namespace quillmoth
