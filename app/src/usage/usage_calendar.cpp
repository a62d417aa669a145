#include "usage/usage_calendar.h"


#include <fmt/format.h>

#include "base/util/json_writer.h"
#include "store/sqlite.h"
#include "store/task_store.h"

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

std::string first_day(int year, int month) { return fmt::format("{:04d}-{:02d}-01", year, month); }

}  // namespace

Result<UsageMonthRange> parse_usage_month(std::string_view month) {
  // Exactly "YYYY-MM": four-digit years keep the stored "%Y-%m-%d" texts in date order.
  if (month.size() != 7 || month[4] != '-' || !all_digits(month.substr(0, 4)) ||
      !all_digits(month.substr(5, 2))) {
    return fail(std::string(kMonthFormatError));
  }
  const int year = std::stoi(std::string(month.substr(0, 4)));
  const int mon = std::stoi(std::string(month.substr(5, 2)));
  if (mon < 1 || mon > 12) return fail(std::string(kMonthFormatError));
  const int next_year = mon == 12 ? year + 1 : year;
  const int next_month = mon == 12 ? 1 : mon + 1;
  if (next_year > 9999) return fail(std::string(kMonthRangeError));
  return UsageMonthRange{first_day(year, mon), first_day(next_year, next_month)};
}

std::string_view usage_context_tier(std::string_view source, std::int64_t input_tokens) {
  if (source == "codex" && input_tokens > 272000) return "long";
  if (source == "grok-cli" && input_tokens >= 200000) return "long";
  return "short";
}

nlohmann::ordered_json serialize_usage_cost_field(const std::optional<UsageCost>& cost) {
  if (!cost) return nullptr;
  return serialize_usage_cost(*cost);
}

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

void write_daily_usage(JsonWriter& out, const DailyUsageRow& row) {
  out.raw(R"({"date":)");
  out.text(row.date);
  out.raw(R"(,"source":)");
  out.text(task_source_text(row.source));
  out.raw(R"(,"model":)");
  if (row.model) out.text(*row.model);
  else out.null();
  out.raw(R"(,"contextTier":)");
  out.text(row.context_tier);
  out.raw(R"(,"inputTokens":)");
  out.integer(row.input_tokens);
  out.raw(R"(,"cachedInputTokens":)");
  out.integer(row.cached_input_tokens);
  out.raw(R"(,"outputTokens":)");
  out.integer(row.output_tokens);
  out.raw(R"(,"reasoningTokens":)");
  out.integer(row.reasoning_tokens);
  out.raw(R"(,"totalTokens":)");
  out.integer(row.total_tokens);
  out.raw(R"(,"cost":)");
  if (!row.cost) {
    out.raw("null}");
    return;
  }
  out.raw(R"({"usd":)");
  out.number(row.cost->usd);
  out.raw(R"(,"cny":)");
  out.number(row.cost->cny);
  out.raw(R"(,"pricedTokens":)");
  out.integer(row.cost->pricedTokens);
  out.raw(R"(,"currentReferenceTokens":)");
  out.integer(row.cost->currentReferenceTokens);
  out.raw("}}");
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

constexpr std::string_view kMonthRowsQuery = R"sql(
SELECT local_date, source, model, occurred_at, input_tokens, cached_input_tokens,
  output_tokens, reasoning_tokens, total_tokens
FROM usage_records
WHERE local_date >= ?1 AND local_date < ?2
ORDER BY local_date, source, model, rowid
)sql";

// One result row of either query: date, source, model, a fourth text (the tier or the
// time of use) and the five token counts in record column order.
struct CalendarColumns {
  std::string date;
  std::string source;
  std::optional<std::string> model;
  std::string fourth;
  std::int64_t counts[5];
};

Result<CalendarColumns> read_columns(const sqlite::Statement& st) {
  CalendarColumns out;
  auto date = st.text(0);
  if (!date) return std::unexpected(date.error());
  auto source = st.text(1);
  if (!source) return std::unexpected(source.error());
  auto model = st.optional_text(2);
  if (!model) return std::unexpected(model.error());
  auto fourth = st.text(3);
  if (!fourth) return std::unexpected(fourth.error());
  for (int i = 0; i < 5; ++i) {
    auto v = st.integer(4 + i);
    if (!v) return std::unexpected(v.error());
    out.counts[i] = *v;
  }
  out.date = std::move(*date);
  out.source = std::move(*source);
  out.model = std::move(*model);
  out.fourth = std::move(*fourth);
  return out;
}

void add_counts(DailyUsageRow& row, const std::int64_t (&c)[5]) {
  row.input_tokens += c[0];
  row.cached_input_tokens += c[1];
  row.output_tokens += c[2];
  row.reasoning_tokens += c[3];
  row.total_tokens += c[4];
}

// A TEXT column of the current row without a copy, refusing another storage class as
// Statement::text does; the view lasts until the next step.
Result<std::string_view> text_view(const sqlite::Statement& st, int i) {
  if (st.column_type(i) != SQLITE_TEXT) {
    auto refused = st.text(i);  // the statement's own error text
    return fail(refused ? Error("not a text") : refused.error());
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.handle(), i));
  if (!p) return std::string_view();
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st.handle(), i)));
}

// Reads the store file through a memory map while alive. A month's records are found
// through the calendar index and read from the table by rowid, page by page all over
// the file; through the 2 MB page cache each of those reads is a system call and a
// copy, several times over for the same page. The map takes no memory of its own (its
// pages are the system's file cache) and is given up when the read ends, so that the
// connection's other work keeps SQLite's error codes for a failing disk (a mapped page
// that cannot be read stops the program instead).
class MappedStoreReads {
 public:
  explicit MappedStoreReads(sqlite::Db& db) : db_(db) {
    auto st = db_.prepare("PRAGMA mmap_size");
    if (!st || !st->step().value_or(false)) return;
    previous_ = st->integer(0).value_or(-1);
    if (previous_ < kMapBytes) {
      mapped_ = static_cast<bool>(db_.exec(fmt::format("PRAGMA mmap_size = {}", kMapBytes).c_str()));
    }
  }
  ~MappedStoreReads() {
    if (mapped_) (void)db_.exec(fmt::format("PRAGMA mmap_size = {}", previous_).c_str());
  }
  MappedStoreReads(const MappedStoreReads&) = delete;
  MappedStoreReads& operator=(const MappedStoreReads&) = delete;

 private:
  static constexpr std::int64_t kMapBytes = 1073741824;  // past 1 GB, pages are read as before
  sqlite::Db& db_;
  std::int64_t previous_ = -1;
  bool mapped_ = false;
};

// The query prepared with the month's range bound; fails on a malformed month.
Result<sqlite::Statement> month_statement(TaskStore& store, std::string_view query, std::string_view month) {
  auto range = parse_usage_month(month);
  if (!range) return std::unexpected(range.error());
  auto st = store.db().prepare(query);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all({range->first, range->next}); !b) return std::unexpected(b.error());
  return st;
}

}  // namespace

Result<std::vector<DailyUsageRow>> list_usage_days(TaskStore& store, std::string_view month) {
  MappedStoreReads mapped(store.db());
  auto st = month_statement(store, kCalendarQuery, month);
  if (!st) return std::unexpected(st.error());

  std::vector<DailyUsageRow> rows;
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto cols = read_columns(*st);
    if (!cols) return std::unexpected(cols.error());
    DailyUsageRow row;
    row.date = std::move(cols->date);
    row.source = task_source_or_unknown(cols->source);
    row.model = std::move(cols->model);
    row.context_tier = std::move(cols->fourth);
    add_counts(row, cols->counts);
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<UsageDayTotals> usage_day_totals(TaskStore& store, std::string_view date) {
  // The day's entries of the index on (local_date, source) and their rows only.
  auto st = store.db().cached(
      "SELECT COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0), COALESCE(SUM(total_tokens), 0) "
      "FROM usage_records WHERE local_date = ?1");
  if (!st) return std::unexpected(st.error());
  if (auto b = (*st)->bind_all({date}); !b) return std::unexpected(b.error());
  auto row = (*st)->step();
  UsageDayTotals totals;
  if (row && *row) {
    auto in = (*st)->integer(0), out = (*st)->integer(1), total = (*st)->integer(2);
    if (in && out && total) totals = {*in, *out, *total};
    else row = std::unexpected(!in ? in.error() : !out ? out.error() : total.error());
  }
  (*st)->reset();
  if (!row) return std::unexpected(row.error());
  return totals;
}

Result<std::vector<DailyUsageRow>> priced_usage_for_range(TaskStore& store, std::string_view month,
                                                          const UsagePricer& index) {
  MappedStoreReads mapped(store.db());
  auto st = month_statement(store, kMonthRowsQuery, month);
  if (!st) return std::unexpected(st.error());

  // The query gives the records ordered by the group key (SQLite puts NULL first and
  // compares texts byte by byte, as std::optional and std::string do) and by rowid within
  // a group, so a group's records come together and each row is made once, with no copy
  // of a record's texts. The source is grouped by its stored text: two texts that both
  // read as unknown stay two rows.
  std::vector<DailyUsageRow> rows;
  std::string group_source;
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto date = text_view(*st, 0);
    if (!date) return std::unexpected(date.error());
    auto source = text_view(*st, 1);
    if (!source) return std::unexpected(source.error());
    std::optional<std::string_view> model;
    if (st->column_type(2) != SQLITE_NULL) {
      auto m = text_view(*st, 2);
      if (!m) return std::unexpected(m.error());
      model = *m;
    }
    auto occurred_at = text_view(*st, 3);
    if (!occurred_at) return std::unexpected(occurred_at.error());
    std::int64_t c[5];
    for (int i = 0; i < 5; ++i) {
      auto v = st->integer(4 + i);
      if (!v) return std::unexpected(v.error());
      c[i] = *v;
    }

    const bool same_group = !rows.empty() && rows.back().date == *date && group_source == *source &&
                            rows.back().model.has_value() == model.has_value() &&
                            (!model || *rows.back().model == *model);
    if (!same_group) {
      DailyUsageRow row;
      row.date = std::string(*date);
      row.source = task_source_or_unknown(*source);
      if (model) row.model = std::string(*model);
      row.context_tier = "short";
      row.cost = UsageCost{};
      rows.push_back(std::move(row));
      group_source.assign(*source);
    }
    DailyUsageRow& row = rows.back();
    *row.cost += index.price_usage_row(*source, row.model, *occurred_at, c[0], c[1], c[2], c[4]);
    add_counts(row, c);
  }
  return rows;
}

}  // namespace quillmoth
