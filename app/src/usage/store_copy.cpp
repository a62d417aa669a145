#include "usage/store_copy.h"

#include "tasks/task_reads.h"
#include "store/task_store.h"
#include "tasks/tasks.h"

namespace quillmoth {

namespace {

constexpr std::string_view kUsageColumns =
    "id, source, external_event_id, session_id, model, occurred_at, local_date, input_tokens, "
    "cached_input_tokens, output_tokens, reasoning_tokens, total_tokens, collection_method, "
    "accuracy";

constexpr std::string_view kCopyEvent =
    "INSERT OR IGNORE INTO events (event_id, task_id, event_type, occurred_at, generation_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kCopyIgnored =
    "INSERT OR IGNORE INTO usage_ignored_events (id, total_tokens, removed, repaired_at) "
    "VALUES (?1, ?2, ?3, ?4)";

// Runs `select_sql` on the source and hands each row to `copy_row`; stops at the first error.
template <class F>
Status for_each_row(sqlite::Db& db, std::string_view select_sql, F&& copy_row) {
  auto st = db.prepare(select_sql);
  if (!st) return std::unexpected(st.error());
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    if (auto s = copy_row(*st); !s) return s;
  }
}

// Runs a cached insert on the target; only whether it failed matters here.
Status run_on_target(sqlite::Db& db, std::string_view sql, std::initializer_list<sqlite::Param> params) {
  if (auto r = db.run_cached(sql, params); !r) return std::unexpected(r.error());
  return {};
}

Status copy_tasks(sqlite::Db& from, TaskStore& to) {
  const std::string sql =
      "SELECT " + std::string(kTaskColumns) + " FROM tasks ORDER BY updated_at ASC, id ASC";
  return for_each_row(from, sql, [&](const sqlite::Statement& row) -> Status {
    auto task = map_task_row(row);
    if (!task) return std::unexpected(task.error());
    return upsert_task(to, *task);
  });
}

Status copy_events(sqlite::Db& from, TaskStore& to) {
  return for_each_row(
      from,
      "SELECT event_id, task_id, event_type, occurred_at, generation_id FROM events "
      "ORDER BY occurred_at ASC, event_id ASC",
      [&](const sqlite::Statement& row) -> Status {
        auto event_id = row.text(0);
        if (!event_id) return std::unexpected(event_id.error());
        auto task_id = row.text(1);
        if (!task_id) return std::unexpected(task_id.error());
        auto type = row.text(2);
        if (!type) return std::unexpected(type.error());
        auto at = row.text(3);
        if (!at) return std::unexpected(at.error());
        auto generation = row.optional_text(4);
        if (!generation) return std::unexpected(generation.error());
        return run_on_target(to.db(), kCopyEvent, {*event_id, *task_id, *type, *at, *generation});
      });
}

// Without these rows a rescan in the new folder would count removed Codex replays again.
Status copy_ignored_usage(sqlite::Db& from, TaskStore& to) {
  return for_each_row(
      from, "SELECT id, total_tokens, removed, repaired_at FROM usage_ignored_events ORDER BY id ASC",
      [&](const sqlite::Statement& row) -> Status {
        auto id = row.text(0);
        if (!id) return std::unexpected(id.error());
        auto total = row.integer(1);
        if (!total) return std::unexpected(total.error());
        auto removed = row.integer(2);
        if (!removed) return std::unexpected(removed.error());
        auto at = row.text(3);
        if (!at) return std::unexpected(at.error());
        return run_on_target(to.db(), kCopyIgnored, {*id, *total, *removed, *at});
      });
}

Status copy_usage(sqlite::Db& from, TaskStore& to) {
  const std::string sql = "SELECT " + std::string(kUsageColumns) +
                          " FROM usage_records ORDER BY occurred_at ASC, id ASC";
  return for_each_row(from, sql, [&](const sqlite::Statement& row) -> Status {
    auto record = map_store_copy_row(row);
    if (!record) return std::unexpected(record.error());
    auto inserted = insert_usage_record(to, *record);
    if (!inserted) return std::unexpected(inserted.error());
    return {};
  });
}

}  // namespace

Result<UsageRecord> map_store_copy_row(const sqlite::Statement& row) {
  UsageRecord r;
  auto id = row.text(0);
  if (!id) return std::unexpected(id.error());
  r.id = std::move(*id);
  auto source = row.text(1);
  if (!source) return std::unexpected(source.error());
  r.source = task_source_or_unknown(*source);
  auto external = row.text(2);
  if (!external) return std::unexpected(external.error());
  r.external_event_id = std::move(*external);
  auto session = row.optional_text(3);
  if (!session) return std::unexpected(session.error());
  r.session_id = std::move(*session);
  auto model = row.optional_text(4);
  if (!model) return std::unexpected(model.error());
  r.model = std::move(*model);
  auto at = row.text(5);
  if (!at) return std::unexpected(at.error());
  r.occurred_at = std::move(*at);
  auto date = row.text(6);
  if (!date) return std::unexpected(date.error());
  r.local_date = std::move(*date);
  std::int64_t* counts[] = {&r.input_tokens, &r.cached_input_tokens, &r.output_tokens,
                            &r.reasoning_tokens, &r.total_tokens};
  for (int i = 0; i < 5; ++i) {
    auto v = row.integer(7 + i);
    if (!v) return std::unexpected(v.error());
    *counts[i] = *v;
  }
  auto method = row.text(12);
  if (!method) return std::unexpected(method.error());
  r.collection_method = std::move(*method);
  auto accuracy = row.text(13);
  if (!accuracy) return std::unexpected(accuracy.error());
  r.accuracy = std::move(*accuracy);
  return r;
}

Status copy_store_to_directory(TaskStore& source, const std::filesystem::path& target) {
  auto to = open_task_store(target);
  if (!to) return std::unexpected(to.error());
  sqlite::Db& from = source.db();
  if (auto s = copy_tasks(from, *to); !s) return s;
  if (auto s = copy_events(from, *to); !s) return s;
  // Before the usage rows, so the target's replay trigger already knows every removed id.
  if (auto s = copy_ignored_usage(from, *to); !s) return s;
  if (auto s = copy_usage(from, *to); !s) return s;
  return {};
}

}  // namespace quillmoth
