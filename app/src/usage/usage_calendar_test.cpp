/*
 * Checks the month and day reads of the usage store, from parsing a "YYYY-MM" text through
 * tiering, grouping and pricing to the JSON of one row. The store tests each open a store, fill it
 * through store_all with records built by usage, then read it back through the calls under test.
 * Some rewrite a stored column with raw SQL in between, to reach states that the helpers do not
 * write. Pricing goes through TestPricer, whose simple rates let the expected sums be worked out
 * by hand and whose call log shows what reached it.
 */
#include "usage/usage_calendar.h"

#include <gtest/gtest.h>

#include "usage_test_fixture.h"

namespace quillmoth {
namespace {

using namespace quillmoth::usage_test;

// Prices one cent per token of a known model (no model: no price) and marks rows before
// 2024 as priced at a substitute rate; records every call so the arguments can be checked.
class TestPricer : public UsagePricer {
 public:
  // Owns copies of the texts, since the views passed to price_usage_row need not outlive the call.
  struct Call {
    std::string source;
    std::optional<std::string> model;
    std::string occurred_at;
    std::int64_t input, cached, output, total;
  };
  // Mutable because price_usage_row is const and still has to add to the log.
  mutable std::vector<Call> calls;

  UsageCost price_usage_row(std::string_view source, const std::optional<std::string>& model,
                            std::string_view occurred_at, std::int64_t input, std::int64_t cached,
                            std::int64_t output, std::int64_t total) const override {
    calls.push_back({std::string(source), model, std::string(occurred_at), input, cached, output, total});
    // The call is logged before this exit, so a record without a model still counts in calls; it
    // gets an all-default cost.
    if (!model || total <= 0) return {};
    UsageCost c{total * 0.01, total * 0.07, total, 0};
    // Plain text comparison: "2023-12-31T23:00:00.000Z" sorts before "2024", while a time in 2024
    // starts with that prefix, is longer and so sorts after it.
    if (occurred_at < "2024") c.currentReferenceTokens = total;
    return c;
  }
};

// The id also serves as the external event id. Cached, output and reasoning counts are left as
// rollout sets them, which is where the tests' expected values for those come from.
UsageRecord usage(std::string id, std::string date, TaskSource source, std::optional<std::string> model,
                  std::int64_t input, std::int64_t total = 10) {
  UsageRecord r = rollout(id, "s", date + "T08:00:00.000Z", input, total);
  r.external_event_id = id;
  r.source = source;
  r.model = std::move(model);
  return r;
}

// A failed ASSERT leaves only this helper, not the test that called it. The helper has to return
// void for ASSERT_EQ to compile.
void store_all(TaskStore& store, const std::vector<UsageRecord>& records) {
  ASSERT_EQ(write_usage_batch(store, records, {}, std::nullopt), static_cast<std::int64_t>(records.size()));
}

TEST(ParseUsageMonth, GivesTheHalfOpenRangeOrOneOfTwoErrors) {
  struct Case {
    const char* text;
    const char* first;
    const char* next;
    // Null marks a text that must parse; otherwise this is the exact error expected, and first and
    // next stay null.
    const char* error;
  };
  // The end is the first day of the next month, so "2024-12" rolls over to 2025-01-01. "9999-12"
  // is well formed, but its end would need the five-digit year 10000, hence the separate range
  // error. A month of 00 or 13 counts as a format error, and "+024-05" shows that the right length
  // is not enough when a sign stands in for a digit.
  const Case cases[] = {
      {"2024-12", "2024-12-01", "2025-01-01", nullptr},
      {"2024-02", "2024-02-01", "2024-03-01", nullptr},
      {"0001-01", "0001-01-01", "0001-02-01", nullptr},
      {"9999-11", "9999-11-01", "9999-12-01", nullptr},
      {"2024-13", nullptr, nullptr, "月份格式必须是 YYYY-MM"},
      {"2024-00", nullptr, nullptr, "月份格式必须是 YYYY-MM"},
      {"2024", nullptr, nullptr, "月份格式必须是 YYYY-MM"},
      {"2024-05-07", nullptr, nullptr, "月份格式必须是 YYYY-MM"},
      {"2024-5", nullptr, nullptr, "月份格式必须是 YYYY-MM"},
      {"2024-05 ", nullptr, nullptr, "月份格式必须是 YYYY-MM"},
      {"+024-05", nullptr, nullptr, "月份格式必须是 YYYY-MM"},
      {"", nullptr, nullptr, "月份格式必须是 YYYY-MM"},
      {"9999-12", nullptr, nullptr, "月份超出支持范围"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_usage_month(c.text);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->first, c.first);
      EXPECT_EQ(r->next, c.next);
    }
  }
}

TEST(UsageContextTier, BoundariesPerSource) {
  struct Case {
    const char* source;
    std::int64_t input;
    const char* tier;
  };
  // The two limits fall on different sides: codex is still short at exactly 272000, while grok-cli
  // is already long at exactly 200000. Sources without a limit, unknown names included, stay short
  // even at a million.
  const Case cases[] = {
      {"codex", 272000, "short"},     {"codex", 272001, "long"},
      {"grok-cli", 199999, "short"},  {"grok-cli", 200000, "long"},
      {"gemini-cli", 1000000, "short"}, {"nonsense", 1000000, "short"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(usage_context_tier(c.source, c.input), c.tier) << c.source << " " << c.input;
  }
}

TEST(ListUsageDays, GroupsPerDaySourceModelAndTierInOrder) {
  TaskStore store = open_store();
  // Records g and h lie one day outside May on either side and must not show up; i lies on its
  // last day and must.
  store_all(store, {
                       usage("a", "2024-05-01", TaskSource::codex, "gpt-5", 272000),
                       usage("b", "2024-05-01", TaskSource::codex, "gpt-5", 272001),
                       usage("c", "2024-05-01", TaskSource::codex, "gpt-5", 5),
                       usage("d", "2024-05-01", TaskSource::codex, std::nullopt, 1),
                       usage("e", "2024-05-01", TaskSource::codex, "", 1),
                       usage("f", "2024-05-01", TaskSource::grok_cli, "grok-4", 200000),
                       usage("g", "2024-04-30", TaskSource::codex, "gpt-5", 1),
                       usage("h", "2024-06-01", TaskSource::codex, "gpt-5", 1),
                       usage("i", "2024-05-31", TaskSource::gemini_cli, "gemini", 1000000),
                   });
  // Puts a source text in the row that matches no known source; it must read back as
  // TaskSource::unknown instead of failing the whole list.
  ASSERT_TRUE(store.db().run("UPDATE usage_records SET source = 'mystery' WHERE id = 'i'"));

  auto rows = list_usage_days(store, "2024-05");
  ASSERT_TRUE(rows) << rows.error();
  struct Want {
    const char* date;
    TaskSource source;
    std::optional<std::string> model;
    const char* tier;
    std::int64_t input;
  };
  // Within a day and source, a missing model comes first, then the empty one as a group of its
  // own, then names; "long" sorts before "short". The tier is decided per record before summing: a
  // and c are both short and add up to 272000 + 5 = 272005, which would be long if the sum were
  // judged.
  const Want want[] = {
      {"2024-05-01", TaskSource::codex, std::nullopt, "short", 1},
      {"2024-05-01", TaskSource::codex, "", "short", 1},
      {"2024-05-01", TaskSource::codex, "gpt-5", "long", 272001},
      {"2024-05-01", TaskSource::codex, "gpt-5", "short", 272005},
      {"2024-05-01", TaskSource::grok_cli, "grok-4", "long", 200000},
      {"2024-05-31", TaskSource::unknown, "gemini", "short", 1000000},
  };
  ASSERT_EQ(rows->size(), std::size(want));
  for (std::size_t i = 0; i < rows->size(); ++i) {
    SCOPED_TRACE(i);
    const DailyUsageRow& r = (*rows)[i];
    EXPECT_EQ(r.date, want[i].date);
    EXPECT_EQ(r.source, want[i].source);
    EXPECT_EQ(r.model, want[i].model);
    EXPECT_EQ(r.context_tier, want[i].tier);
    EXPECT_EQ(r.input_tokens, want[i].input);
    // This read leaves the cost unset; priced_usage_for_range is the one that fills it.
    EXPECT_FALSE(r.cost);
  }
  EXPECT_EQ((*rows)[3].total_tokens, 20);
  EXPECT_EQ((*rows)[3].cached_input_tokens, 20);
  EXPECT_EQ((*rows)[3].reasoning_tokens, 10);

  // A valid month without records is a success with no rows, not an error.
  auto empty = list_usage_days(store, "2023-01");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(list_usage_days(store, "2024-13").error(), "月份格式必须是 YYYY-MM");

  // One day's totals are its calendar rows summed, whatever their source, model or tier.
  for (const char* day : {"2024-05-01", "2024-05-31", "2024-04-30", "2024-05-02"}) {
    SCOPED_TRACE(day);
    auto month = list_usage_days(store, std::string(day).substr(0, 7));
    ASSERT_TRUE(month);
    UsageDayTotals want;
    for (const DailyUsageRow& r : *month) {
      if (r.date != day) continue;
      want.input_tokens += r.input_tokens;
      want.output_tokens += r.output_tokens;
      want.total_tokens += r.total_tokens;
    }
    auto got = usage_day_totals(store, day);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->input_tokens, want.input_tokens);
    EXPECT_EQ(got->output_tokens, want.output_tokens);
    EXPECT_EQ(got->total_tokens, want.total_tokens);
  }
}

TEST(PricedUsageForRange, SumsCountsAndCostsPerDaySourceAndModel) {
  TaskStore store = open_store();
  store_all(store, {
                       usage("a", "2024-05-01", TaskSource::codex, "gpt-5", 300000, 400),
                       usage("b", "2024-05-01", TaskSource::codex, "gpt-5", 10, 100),
                       usage("c", "2024-05-01", TaskSource::codex, std::nullopt, 10, 50),
                       usage("d", "2024-05-02", TaskSource::antigravity, "gemini", 10, 20),
                       usage("e", "2024-06-01", TaskSource::codex, "gpt-5", 10, 20),
                   });
  // Only the time moves to 2023; b must still count under 2024-05-01, so the day is not worked out
  // from occurred_at when reading. The old time also makes TestPricer report b's tokens at the
  // substitute rate.
  ASSERT_TRUE(store.db().run("UPDATE usage_records SET occurred_at = '2023-12-31T23:00:00.000Z' WHERE id = 'b'"));
  TestPricer pricer;

  auto rows = priced_usage_for_range(store, "2024-05", pricer);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);

  // No model: no price, and it sorts before the same day and source with a model.
  const DailyUsageRow& none = (*rows)[0];
  EXPECT_EQ(none.model, std::nullopt);
  // The cost is present but all default, unlike the unset cost that list_usage_days gives.
  EXPECT_EQ(none.cost, UsageCost{});

  // The long and the short record become one row with tier "short" and the summed cost.
  const DailyUsageRow& gpt = (*rows)[1];
  EXPECT_EQ(gpt.model, "gpt-5");
  EXPECT_EQ(gpt.context_tier, "short");
  EXPECT_EQ(gpt.input_tokens, 300010);
  EXPECT_EQ(gpt.total_tokens, 500);
  ASSERT_TRUE(gpt.cost);
  // Records a and b are priced one by one and added: 400 + 100 tokens give 4.00 + 1.00 usd and 28
  // + 7 cny. Only b's 100 tokens are reference tokens.
  EXPECT_DOUBLE_EQ(gpt.cost->usd, 5.0);
  EXPECT_DOUBLE_EQ(gpt.cost->cny, 35.0);
  EXPECT_EQ(gpt.cost->pricedTokens, 500);
  EXPECT_EQ(gpt.cost->currentReferenceTokens, 100);

  EXPECT_EQ((*rows)[2].date, "2024-05-02");
  EXPECT_EQ((*rows)[2].source, TaskSource::antigravity);

  // Only the month's rows are priced, with input, cached, output and total passed through.
  ASSERT_EQ(pricer.calls.size(), 4u);
  for (const auto& call : pricer.calls) {
    // The rewritten time belongs to b alone, so it picks out that call.
    if (call.occurred_at != "2023-12-31T23:00:00.000Z") continue;
    EXPECT_EQ(call.source, "codex");
    EXPECT_EQ(call.input, 10);
    EXPECT_EQ(call.cached, 10);
    EXPECT_EQ(call.output, 50);
    EXPECT_EQ(call.total, 100);
  }
  EXPECT_EQ(priced_usage_for_range(store, "2024", pricer).error(), "月份格式必须是 YYYY-MM");
}

// The month reads map the store file for their own run only: the connection's setting is
// what it was before, whatever that was, and the rows are the same with the map.
TEST(PricedUsageForRange, LeavesTheConnectionsMemoryMapAsItWas) {
  TaskStore store = open_store();
  store_all(store, {usage("a", "2024-05-01", TaskSource::codex, "gpt-5", 10, 100)});
  // Gives -1 when the setting cannot be read. The statement ends with the lambda, so it is not
  // left open during the reads being tested.
  auto mmap_size = [&] {
    auto st = store.db().prepare("PRAGMA mmap_size");
    EXPECT_TRUE(st && st->step().value_or(false));
    return st ? st->integer(0).value_or(-1) : -1;
  };
  TestPricer pricer;
  // Covers a connection with mapping off and one with a small map of its own.
  for (const char* setting : {"0", "65536"}) {
    ASSERT_TRUE(store.db().exec((std::string("PRAGMA mmap_size = ") + setting).c_str()));
    // Read back instead of taken from the text, since SQLite may cap the requested size at its own
    // limit.
    const std::int64_t before = mmap_size();
    auto priced = priced_usage_for_range(store, "2024-05", pricer);
    ASSERT_TRUE(priced) << priced.error();
    EXPECT_EQ(priced->size(), 1u);
    EXPECT_EQ(mmap_size(), before) << setting;
    auto days = list_usage_days(store, "2024-05");
    ASSERT_TRUE(days) << days.error();
    EXPECT_EQ(days->size(), 1u);
    EXPECT_EQ(mmap_size(), before) << setting;
  }
}

TEST(SerializeDailyUsage, WritesEveryMemberInOrder) {
  DailyUsageRow row;
  row.date = "2024-05-01";
  row.source = TaskSource::grok_cli;
  row.context_tier = "long";
  row.input_tokens = 1;
  row.cached_input_tokens = 2;
  row.output_tokens = 3;
  row.reasoning_tokens = 4;
  row.total_tokens = 5;
  // Comparing the dumped text pins the key order as well as the values, and the distinct counts 1
  // to 5 would expose two swapped fields. A missing model or cost is written as null, not left
  // out.
  EXPECT_EQ(serialize_daily_usage(row).dump(),
            R"({"date":"2024-05-01","source":"grok-cli","model":null,"contextTier":"long",)"
            R"("inputTokens":1,"cachedInputTokens":2,"outputTokens":3,"reasoningTokens":4,)"
            R"("totalTokens":5,"cost":null})");

  row.model = "grok-4";
  row.cost = UsageCost{0.5, 3.5, 5, 0};
  EXPECT_EQ(serialize_daily_usage(row).dump(),
            R"({"date":"2024-05-01","source":"grok-cli","model":"grok-4","contextTier":"long",)"
            R"("inputTokens":1,"cachedInputTokens":2,"outputTokens":3,"reasoningTokens":4,)"
            R"("totalTokens":5,"cost":{"usd":0.5,"cny":3.5,"pricedTokens":5,"currentReferenceTokens":0}})");
}

}  // namespace
}  // namespace quillmoth
