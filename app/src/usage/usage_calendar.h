// The read side of the usage history: the month text the front end sends, the calendar of
// one month (token sums per day, source, model and context tier) and its priced form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/task_source.h"
#include "usage/usage_cost.h"
#include "base/util/result.h"

namespace quillmoth {

class TaskStore;
class JsonWriter;

// One row of the calendar or of the priced usage.
struct DailyUsageRow {
  std::string date;  // the local_date of the records summed, "%Y-%m-%d"
  TaskSource source = TaskSource::unknown;
  std::optional<std::string> model;
  std::string context_tier;  // "long" or "short"; always "short" in priced rows
  std::int64_t input_tokens = 0;
  std::int64_t cached_input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t reasoning_tokens = 0;
  std::int64_t total_tokens = 0;
  std::optional<UsageCost> cost;  // none in calendar rows

  friend bool operator==(const DailyUsageRow&, const DailyUsageRow&) = default;
};

// The half-open day range of one month: [first, next) as "%Y-%m-%d" texts.
struct UsageMonthRange {
  std::string first;
  std::string next;
};

// Reads a month text "YYYY-MM" (four-digit year, two-digit month 01..12, nothing else).
// Fails with "月份格式必须是 YYYY-MM" for any other text and with "月份超出支持范围" when
// the following month cannot be written as a four-digit-year date (9999-12): stored dates
// are compared as text, which holds only for four-digit years.
Result<UsageMonthRange> parse_usage_month(std::string_view month);

// The context tier of one record: "long" for codex above 272000 input tokens and for
// grok-cli from 200000 input tokens on, "short" otherwise. `source` is the stored text.
std::string_view usage_context_tier(std::string_view source, std::int64_t input_tokens);

// The calendar of one month: sums of the five counts per (local_date, source text, model,
// tier), ordered by those four ascending (no model first, "long" before "short"). A NULL
// and an empty model are different groups; a source word outside the vocabulary reads as
// unknown. No cost. Fails with a month error or SQLite's message.
Result<std::vector<DailyUsageRow>> list_usage_days(TaskStore& store, std::string_view month);

// The input, output and total tokens of every record dated `date` ("%Y-%m-%d"), summed;
// all 0 for a day without records. Fails with SQLite's message.
struct UsageDayTotals {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t total_tokens = 0;
};
Result<UsageDayTotals> usage_day_totals(TaskStore& store, std::string_view date);

// The priced usage of one month: every record of the month is priced with `index` and the
// rows are summed per (local_date, source text, model), ordered by that key (no model
// first, texts byte by byte), tier always "short", cost the sum of the rows' prices.
// Fails with a month error or SQLite's message; writes nothing.
Result<std::vector<DailyUsageRow>> priced_usage_for_range(TaskStore& store, std::string_view month,
                                                          const UsagePricer& index);

// The "cost" member: null, or the cost object.
nlohmann::ordered_json serialize_usage_cost_field(const std::optional<UsageCost>& cost);

// The JSON object of one row, members "date", "source", "model", "contextTier",
// "inputTokens", "cachedInputTokens", "outputTokens", "reasoningTokens", "totalTokens",
// "cost" in this order, every member present (absent model and cost as null).
nlohmann::ordered_json serialize_daily_usage(const DailyUsageRow& row);

// The same object written straight into `out`, for replies of many rows.
void write_daily_usage(JsonWriter& out, const DailyUsageRow& row);

}  // namespace quillmoth
