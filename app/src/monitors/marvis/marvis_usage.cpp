/*
 * Turns the new rows of Marvis's usage table into usage records. A pass first asks for the highest
 * id, then walks the rows between the state's watermark and that id: read_row takes a row out of
 * the statement, a filter drops the ones that count nothing, and to_record builds the record. The
 * watermark moves only after the whole walk has succeeded.
 */
#include "monitors/marvis/marvis_usage.h"

#include <algorithm>

#include "base/timestamps.h"
#include "base/util/log.h"
#include "base/util/utf8.h"
#include "monitors/marvis/marvis_rows.h"
#include "usage/usage_time.h"

namespace quillmoth::monitors {
namespace {

// read_row fetches these columns by position, 0 for id to 9 for created_at, so a change of order
// here must be made there too.
constexpr std::string_view kUsageSelect =
    "SELECT id, usage_date, conversation_id, model_id, input_tokens, output_tokens, thinking_tokens, "
    "cached_tokens, total_tokens, created_at FROM llm_token_usage WHERE id > ?1 AND id <= ?2 ORDER BY id ASC";

struct UsageRow {
  std::int64_t id = 0;
  std::string usage_date, conversation_id, model_id;
  std::int64_t input = 0, output = 0, thinking = 0, cached = 0, total = 0;
  std::string created_at;
};

// The first column that cannot be read fails the whole row, so no half-filled UsageRow gets out.
Result<UsageRow> read_row(const sqlite::Statement& st) {
  UsageRow r;
  auto id = st.integer(0);
  if (!id) return std::unexpected(id.error());
  r.id = *id;
  for (auto [index, out] : {std::pair{1, &r.usage_date}, {2, &r.conversation_id}, {3, &r.model_id}, {9, &r.created_at}}) {
    auto v = st.text(index);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  for (auto [index, out] : {std::pair{4, &r.input}, {5, &r.output}, {6, &r.thinking}, {7, &r.cached}, {8, &r.total}}) {
    auto v = st.integer(index);
    if (!v) return std::unexpected(v.error());
    *out = *v;
  }
  return r;
}

// Negative counts become 0, so an input of -5 is stored as 0. The total goes in unchanged because
// the caller passes on only rows whose total is above 0. A blank model id leaves the model unset.
UsageRecord to_record(const UsageRow& r) {
  UsageRecord u;
  u.id = "marvis:" + r.conversation_id + ":" + std::to_string(r.id);
  u.source = TaskSource::marvis;
  u.external_event_id = u.id;
  u.session_id = r.conversation_id;
  if (!utf8::trim_white_space(r.model_id).empty()) u.model = r.model_id;
  u.occurred_at = normalize_timestamp(r.created_at);
  u.local_date = r.usage_date;
  u.input_tokens = std::max<std::int64_t>(0, r.input);
  u.cached_input_tokens = std::max<std::int64_t>(0, r.cached);
  u.output_tokens = std::max<std::int64_t>(0, r.output);
  u.reasoning_tokens = std::max<std::int64_t>(0, r.thinking);
  u.total_tokens = r.total;
  u.collection_method = "marvis-sqlite";
  u.accuracy = "exact";
  return u;
}

}  // namespace

void MarvisSkippedRows::report(std::string_view table, std::string_view row, std::string_view error) {
  // The key is table and row without the error, so a row that later fails for another reason is
  // not logged again.
  if (!seen_.emplace(std::string(table), std::string(row)).second) return;
  log::warn(kMarvisLogTarget, "Marvis row skipped",
            {{"table", std::string(table)}, {"row", std::string(row)}, {"error", std::string(error)}});
}

Result<std::int64_t> query_marvis_usage_watermark(sqlite::Db& db) {
  auto st = db.cached("SELECT COALESCE(MAX(id), 0) FROM llm_token_usage");
  if (!st) return std::unexpected(st.error());
  auto row = (*st)->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::int64_t{0};
  auto v = (*st)->integer(0);
  (*st)->reset();
  return v;
}

Result<std::vector<UsageRecord>> read_marvis_usage_rows(sqlite::Db& db, MarvisMonitorState& state,
                                                        MarvisSkippedRows& skipped) {
  // Fixing the upper end first means a row added during the walk has a higher id and waits for the
  // next pass.
  auto upper = query_marvis_usage_watermark(db);
  if (!upper) return std::unexpected(upper.error());
  std::int64_t from = state.usage_watermark;
  // With a watermark of 50 and a highest id of 30, rows 1 to 30 are read again and the watermark
  // ends at 30.
  if (*upper < from) from = 0;  // the table shrank: read it all again
  auto st = db.prepare(kUsageSelect);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all({from, *upper}); !b) return std::unexpected(b.error());
  std::vector<UsageRecord> records;
  auto walked = for_each_readable_row(*st, "llm_token_usage", skipped, read_row, [&](const auto& row) {
    if (row.total > 0 && is_calendar_date(row.usage_date)) records.push_back(to_record(row));
  });
  // Records gathered before a failed step are dropped, and the unmoved watermark lets the next
  // pass read them again.
  if (!walked) return std::unexpected(walked.error());
  state.usage_watermark = *upper;
  return records;
}

}  // namespace quillmoth::monitors
