// The de-duplication repair of the usage history: anonymous Codex rollout rows that are
// also stored under their session are removed through the replay path of the batch write.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "store/sqlite.h"
#include "base/util/result.h"

namespace quillmoth {

class TaskStore;

// What makes two rollout rows the same count: occurred_at as exact text, then the input,
// cached input, output, reasoning and total tokens.
using UsageMatchKey =
    std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>;

// Match key -> the distinct ids of Codex rollout rows with a session that carry it.
using SessionUsageIndex = std::map<UsageMatchKey, std::set<std::string>>;

// Adds the Codex rollout rows with a session of the database on `db` to `index`; when
// `only_ids` is given, only rows whose id is in it. Fails with SQLite's message.
Status list_session_rollout_usage(SessionUsageIndex& index, sqlite::Db& db,
                                  const std::optional<std::set<std::string>>& only_ids);

// Gathers the text values of a one-column query into a set; the first failing row ends it
// with that row's error.
Result<std::set<std::string>> collect_usage_id_set(sqlite::Statement& rows);

// Removes every anonymous Codex rollout row (no session, id "codex:unknown:" + its
// occurred_at) whose match key is carried by exactly one session row, in the store or,
// among the session rows an earlier removal deleted, in the recorded safety copy (opened
// read-only). The removal goes through write_usage_batch, so the first one makes the
// safety copy and every removed id stays recorded against a later rescan. Gives the number
// of rows removed; a recorded safety copy that cannot be opened or read fails with
// SQLite's message and removes nothing.
Result<std::int64_t> repair_usage_dedup(TaskStore& store);

}  // namespace quillmoth
