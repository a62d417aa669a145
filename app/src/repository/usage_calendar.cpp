/*
 * Turns a "YYYY-MM" month into a half-open range of day texts, reads the usage records inside it
 * as daily rows and writes such rows as JSON. Both readers share the month parser and the count
 * reader. list_usage_days lets SQL group and sum, with the context tier as part of the group,
 * while priced_usage_for_range takes the records one by one, prices each and sums them in a map
 * without splitting by tier. A bad month or a database error ends either call with that error and
 * no partial rows.
 */
#include "repository/usage_calendar.h"

#include <map>
#include <tuple>

#include <fmt/format.h>

#include "repository/sqlite.h"
#include "repository/task_store.h"

namespace quillmoth {

namespace {

constexpr std::string_view kMonthFormatError = "月份格式必须是 YYYY-MM";
constexpr std::string_view kMonthRangeError = "月份超出支持范围";

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The zero padding keeps text order equal to date order: year 2024 and month 3 give "2024-03-01".
std::string first_day(int year, int month) { return fmt::format("{:04d}-{:02d}-01", year, month); }

}  // namespace

// The end of the range is the first day of the following month, so no month length is needed:
// "2024-12" gives "2024-12-01" and "2025-01-01".
Result<UsageMonthRange> parse_usage_month(std::string_view month) {
  // Exactly "YYYY-MM": four-digit years keep the stored "%Y-%m-%d" texts in date order.
  if (month.size() != 7 || month[4] != '-' || !all_digits(month.substr(0, 4)) ||
      !all_digits(month.substr(5, 2))) {
    return fail(std::string(kMonthFormatError));
  }
  // The digit checks above mean std::stoi cannot throw here, and four digits fit an int.
  const int year = std::stoi(std::string(month.substr(0, 4)));
  const int mon = std::stoi(std::string(month.substr(5, 2)));
  if (mon < 1 || mon > 12) return fail(std::string(kMonthFormatError));
  const int next_year = mon == 12 ? year + 1 : year;
  const int next_month = mon == 12 ? 1 : mon + 1;
  // Refuses "9999-12" alone: its end would be "10000-01-01", which sorts before "9999-12-01" as
  // text and would make the range empty.
  if (next_year > 9999) return fail(std::string(kMonthRangeError));
  return UsageMonthRange{first_day(year, mon), first_day(next_year, next_month)};
}

// The two limits differ at the boundary: codex with exactly 272000 input tokens is still "short",
// while grok-cli with exactly 200000 is already "long". Any other source is "short" at every size.
std::string_view usage_context_tier(std::string_view source, std::int64_t input_tokens) {
  if (source == "codex" && input_tokens > 272000) return "long";
  if (source == "grok-cli" && input_tokens >= 200000) return "long";
  return "short";
}

// A missing cost becomes JSON null, so the "cost" key is present in either case.
nlohmann::ordered_json serialize_usage_cost_field(const std::optional<UsageCost>& cost) {
  if (!cost) return nullptr;
  return serialize_usage_cost(*cost);
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
nlohmann::ordered_json serialize_daily_usage(const DailyUsageRow& row) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["date"] = row.date;
  out["source"] = std::string(task_source_text(row.source));
  if (row.model) {
    out["model"] = *row.model;
  } else {
    out["model"] = nullptr;
  }
  out["contextTier"] = row.context_tier;
  out["inputTokens"] = row.input_tokens;
  out["cachedInputTokens"] = row.cached_input_tokens;
  out["outputTokens"] = row.output_tokens;
  out["reasoningTokens"] = row.reasoning_tokens;
  out["totalTokens"] = row.total_tokens;
  out["cost"] = serialize_usage_cost_field(row.cost);
  return out;
}

namespace {

// The tier is decided per record, before summing; it must agree with usage_context_tier.
constexpr std::string_view kCalendarQuery = R"sql(
SELECT local_date, source, model,
  CASE WHEN (source = 'codex' AND input_tokens > 272000)
         OR (source = 'grok-cli' AND input_tokens >= 200000)
       THEN 'long' ELSE 'short' END AS tier,
  SUM(input_tokens), SUM(cached_input_tokens), SUM(output_tokens), SUM(reasoning_tokens),
  SUM(total_tokens)
FROM usage_records
WHERE local_date >= ?1 AND local_date < ?2
GROUP BY local_date, source, model, tier
ORDER BY local_date, source, model, tier
)sql";

// Left ungrouped because pricing needs the time and counts of each record. The counts start at
// column 4, as in kCalendarQuery, so read_counts serves both; the order of rows does not matter,
// since the map sorts the groups.
constexpr std::string_view kMonthRowsQuery = R"sql(
SELECT local_date, source, model, occurred_at, input_tokens, cached_input_tokens,
  output_tokens, reasoning_tokens, total_tokens
FROM usage_records
WHERE local_date >= ?1 AND local_date < ?2
)sql";

// Reads five integer columns starting at `first` into the row's sums.
Status read_counts(const sqlite::Statement& st, int first, std::int64_t (&out)[5]) {
  // The slots follow the select lists of both queries: input, cached input, output, reasoning,
  // total. Reordering either list means changing the callers' indexes too.
  for (int i = 0; i < 5; ++i) {
    auto v = st.integer(first + i);
    if (!v) return std::unexpected(v.error());
    out[i] = *v;
  }
  return {};
}

}  // namespace

// SQL has already summed and sorted, so each result row becomes one DailyUsageRow. One day, source
// and model can give two rows, a "long" and a "short" one. No cost is set here.
Result<std::vector<DailyUsageRow>> list_usage_days(TaskStore& store, std::string_view month) {
  auto range = parse_usage_month(month);
  if (!range) return std::unexpected(range.error());
  auto st = store.db().prepare(kCalendarQuery);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all({range->first, range->next}); !b) return std::unexpected(b.error());

  std::vector<DailyUsageRow> rows;
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    DailyUsageRow row;
    auto date = st->text(0);
    if (!date) return std::unexpected(date.error());
    auto source = st->text(1);
    if (!source) return std::unexpected(source.error());
    auto model = st->optional_text(2);
    if (!model) return std::unexpected(model.error());
    auto tier = st->text(3);
    if (!tier) return std::unexpected(tier.error());
    std::int64_t sums[5];
    if (auto c = read_counts(*st, 4, sums); !c) return std::unexpected(c.error());
    row.date = std::move(*date);
    row.source = task_source_or_unknown(*source);
    row.model = std::move(*model);
    row.context_tier = std::move(*tier);
    row.input_tokens = sums[0];
    row.cached_input_tokens = sums[1];
    row.output_tokens = sums[2];
    row.reasoning_tokens = sums[3];
    row.total_tokens = sums[4];
    rows.push_back(std::move(row));
  }
  return rows;
}

// Gives one row per day, source and model, with the cost summed from individually priced records.
Result<std::vector<DailyUsageRow>> priced_usage_for_range(TaskStore& store, std::string_view month,
                                                          const UsagePricer& index) {
  auto range = parse_usage_month(month);
  if (!range) return std::unexpected(range.error());
  auto st = store.db().prepare(kMonthRowsQuery);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all({range->first, range->next}); !b) return std::unexpected(b.error());

  // std::optional orders none first and std::string compares bytes as unsigned.
  using GroupKey = std::tuple<std::string, std::string, std::optional<std::string>>;
  std::map<GroupKey, DailyUsageRow> groups;
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto date = st->text(0);
    if (!date) return std::unexpected(date.error());
    auto source = st->text(1);
    if (!source) return std::unexpected(source.error());
    auto model = st->optional_text(2);
    if (!model) return std::unexpected(model.error());
    auto occurred_at = st->text(3);
    if (!occurred_at) return std::unexpected(occurred_at.error());
    std::int64_t c[5];
    if (auto r = read_counts(*st, 4, c); !r) return std::unexpected(r.error());

    // Priced before summing, because the price may depend on the record's own time and size, which
    // a daily sum loses. Reasoning tokens, c[3], are not handed over separately.
    const UsageCost cost = index.price_usage_row(*source, *model, *occurred_at, c[0], c[1], c[2], c[4]);

    // Keyed by the stored source text rather than the converted value, so different texts stay in
    // separate rows even if they convert to the same source.
    GroupKey key{*date, *source, *model};
    auto it = groups.find(key);
    if (it == groups.end()) {
      DailyUsageRow row;
      row.date = *date;
      row.source = task_source_or_unknown(*source);
      row.model = *model;
      // A fixed text: records of either tier are summed into this one row.
      row.context_tier = "short";
      // The optional must hold a value before the addition below dereferences it.
      row.cost = UsageCost{};
      it = groups.emplace(std::move(key), std::move(row)).first;
    }
    DailyUsageRow& row = it->second;
    row.input_tokens += c[0];
    row.cached_input_tokens += c[1];
    row.output_tokens += c[2];
    row.reasoning_tokens += c[3];
    row.total_tokens += c[4];
    *row.cost += cost;
  }

  std::vector<DailyUsageRow> rows;
  rows.reserve(groups.size());
  // Walking the map yields the rows by date, source and model; the rows are moved out, as the map
  // is dropped afterwards.
  for (auto& [key, row] : groups) rows.push_back(std::move(row));
  return rows;
}

}  // namespace quillmoth
