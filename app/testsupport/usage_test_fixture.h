// Test helpers shared by the usage store tests: a fresh store file in the test's own
// folder, record builders and one-value queries.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "store/task_store.h"
#include "usage/usage_records.h"
#include "test_env.h"

namespace quillmoth::usage_test {

inline TaskStore open_store(const std::string& folder = "cache") {
  auto store = open_task_store(quillmoth::testing::test_root() / folder / "tasks.sqlite");
  EXPECT_TRUE(store) << store.error();
  return std::move(*store);
}

// A Codex rollout record; anonymous (no session, id "codex:unknown:" + time) when
// `session` is empty.
inline UsageRecord rollout(std::string id, std::string session, std::string at = "2025-03-04T05:06:07.089Z",
                           std::int64_t input = 100, std::int64_t total = 150) {
  UsageRecord r;
  r.id = std::move(id);
  r.source = TaskSource::codex;
  r.external_event_id = r.id;
  if (!session.empty()) r.session_id = std::move(session);
  r.model = "gpt-5";
  r.occurred_at = std::move(at);
  r.local_date = r.occurred_at.substr(0, 10);
  r.input_tokens = input;
  r.cached_input_tokens = 10;
  r.output_tokens = 50;
  r.reasoning_tokens = 5;
  r.total_tokens = total;
  r.collection_method = "codex-rollout";
  r.accuracy = "exact";
  return r;
}

inline UsageRecord anonymous_rollout(std::string at, std::int64_t input = 100, std::int64_t total = 150) {
  return rollout("codex:unknown:" + at, "", at, input, total);
}

// One integer (or -1 for no row / NULL) of a query that takes no parameters.
inline std::int64_t count_of(TaskStore& store, std::string_view sql) {
  auto st = store.db().prepare(sql);
  EXPECT_TRUE(st) << st.error();
  if (!st) return -1;
  auto row = st->step();
  EXPECT_TRUE(row) << row.error();
  if (!row || !*row) return -1;
  auto v = st->optional_integer(0);
  return v && *v ? **v : -1;
}

// One text (or "<none>") of a query whose one parameter is ?1.
inline std::string text_of(TaskStore& store, std::string_view sql, std::string_view arg) {
  auto st = store.db().prepare(sql);
  EXPECT_TRUE(st) << st.error();
  if (!st) return "<error>";
  EXPECT_TRUE(st->bind_all({arg}));
  auto row = st->step();
  if (!row || !*row) return "<none>";
  auto v = st->optional_text(0);
  return v && *v ? **v : "<none>";
}

// The row count and every row of the usage tables in a fixed order (the replays' repair
// time left out): what two ways of filling a store are compared by.
inline std::string usage_digest(TaskStore& store) {
  auto st = store.db().prepare(
      "SELECT count(*) || '#' || COALESCE(group_concat(r, '|'), '') FROM ("
      "SELECT 'r:' || id || ',' || source || ',' || external_event_id || ',' || COALESCE(session_id, '-') || ',' || "
      "COALESCE(model, '-') || ',' || occurred_at || ',' || local_date || ',' || input_tokens || ',' || "
      "cached_input_tokens || ',' || output_tokens || ',' || reasoning_tokens || ',' || total_tokens || ',' || "
      "collection_method || ',' || accuracy AS r FROM usage_records "
      "UNION ALL SELECT 'i:' || id || ',' || total_tokens || ',' || removed FROM usage_ignored_events "
      "UNION ALL SELECT 'c:' || path || ',' || fingerprint FROM usage_scan_checkpoints ORDER BY 1)");
  EXPECT_TRUE(st) << st.error();
  if (!st || !st->step().value_or(false)) return "<error>";
  return st->optional_text(0).value_or(std::nullopt).value_or("");
}

}  // namespace quillmoth::usage_test
