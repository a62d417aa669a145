// Marvis's token use: the rows of its table llm_token_usage that are new since the last
// pass, as usage records of source "marvis", exact to the token.
#pragma once

#include <vector>

#include "monitors/marvis/marvis_state.h"
#include "store/sqlite.h"

namespace quillmoth::monitors {

// "SELECT COALESCE(MAX(id), 0) FROM llm_token_usage".
Result<std::int64_t> query_marvis_usage_watermark(sqlite::Db& db);

// The records of the rows with an id above the state's usage watermark and at most the
// current highest id, in id order; the watermark then moves to that highest id (back to
// 0 first, and so the whole table, when the table shrank below it). A row whose total is
// 0 or below, or whose usage date is not a "%Y-%m-%d" day, is skipped without a word; a
// row with a NULL or a value of another kind in one of the ten columns read is skipped
// and reported to `skipped`. A failing statement gives SQLite's message and leaves the
// watermark as it was.
Result<std::vector<UsageRecord>> read_marvis_usage_rows(sqlite::Db& db, MarvisMonitorState& state,
                                                        MarvisSkippedRows& skipped);

}  // namespace quillmoth::monitors
