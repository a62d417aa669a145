/*
 * Exercises the monthly priced-usage reply against a real task store and a pricing cache written
 * to disk. Before each test the fixture seeds three usage records and a sample catalogue. The
 * calls under test reach the records through a runner callback and the prices through a pricing
 * state that is given the cache file's path. The tests pin down row order, grouping, costs, the
 * limits on the requested months, and the agreement of the tree reply with its text form.
 */
#include "pricing/priced_usage.h"

#include <gtest/gtest.h>

#include "pricing/pricing_test_support.h"
#include "usage/usage_records.h"
#include "test_env.h"

namespace quillmoth::pricing {
namespace {

class PricedUsage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = open_task_store(quillmoth::testing::test_root() / "tasks.sqlite");
    ASSERT_TRUE(s.has_value());
    store.emplace(std::move(*s));
    // The runner calls back synchronously and reads the store member at that moment, so records a
    // test inserts later are seen too.
    with_store = [this](const std::function<void(TaskStore&)>& fn) {
      fn(*store);
      return true;
    };
    std::filesystem::path db = quillmoth::testing::test_root() / "pricing-cache.sqlite";
    ASSERT_TRUE(store_pricing_cache(db, DiskCache{"https://p.example/api/pricing/v1/catalog", "e",
                                                  unix_now(), testing::sample_catalogue()})
                    .has_value());
    PricingSettings settings{"https://p.example", db, {}, {}};
    pricing.emplace(std::move(settings));
    // One record falls in January and two share a day in March, each with one million input
    // tokens, so a correct grouping gives two rows.
    for (auto [id, date] : {std::pair{"a", "2025-01-05"}, {"b", "2025-03-02"}, {"c", "2025-03-02"}}) {
      UsageRecord r{std::string("codex:s:") + id, TaskSource::codex, std::string("codex:s:") + id, "s", "gpt-x",
                    std::string(date) + "T00:00:00Z", date, 1000000, 0, 0, 0, 1000000, "codex-rollout", "exact"};
      ASSERT_TRUE(insert_usage_record(*store, r).has_value());
    }
  }
  static int64_t unix_now() { return std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch()).count(); }
  using fs_path = std::filesystem::path;
  std::optional<TaskStore> store;
  std::optional<PricingState> pricing;
  StoreRunner with_store;
};

TEST_F(PricedUsage, MonthsSortedDistinctAndPriced) {
  // March is asked for twice and February has no records: a repeated month must not double its
  // tokens, and an empty month adds no row.
  auto r = priced_usage_months(*pricing, with_store, {"2025-03", "2025-01", "2025-03", "2025-02"});
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto& rows = (*r)["rows"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["date"], "2025-01-05");
  EXPECT_EQ(rows[1]["date"], "2025-03-02");
  EXPECT_EQ(rows[1]["totalTokens"], 2000000);
  EXPECT_DOUBLE_EQ(rows[1]["cost"]["usd"].get<double>(), 4.0);  // 2 M input tokens at 2 USD
  // The CNY figure is the USD cost times the catalogue's exchange rate: 4.0 * 7.2 = 28.8.
  EXPECT_DOUBLE_EQ(rows[1]["cost"]["cny"].get<double>(), 28.8);
  EXPECT_EQ((*r)["pricing"]["version"], 3);
  EXPECT_EQ(r->dump().find(R"({"rows":[)"), 0u);
}

TEST_F(PricedUsage, LimitsAndErrors) {
  // The limit counts list entries before duplicates are dropped: twelve copies of one month pass
  // and thirteen fail.
  std::vector<std::string> twelve(12, "2025-01");
  EXPECT_TRUE(priced_usage_months(*pricing, with_store, twelve).has_value());
  twelve.push_back("2025-01");
  EXPECT_EQ(priced_usage_months(*pricing, with_store, twelve).error(), "一次最多读取 12 个月");
  // One bad month fails the whole request even beside a valid one, and month 13 is refused
  // although it has the right shape.
  EXPECT_EQ(priced_usage_months(*pricing, with_store, {"2025-01", "2025-13"}).error(), "月份格式必须是 YYYY-MM");
  auto empty = priced_usage_months(*pricing, with_store, {});
  ASSERT_TRUE(empty.has_value());
  // No months is a valid request, answered with an empty array rather than null.
  EXPECT_EQ((*empty)["rows"].dump(), "[]");
}

// The command sends the reply as written text; it must read as the very value the tree
// gives, members in order, for rows whose records were stored apart and for model names
// that need escaping.
TEST_F(PricedUsage, WrittenTextReadsAsTheSameReply) {
  struct Extra {
    const char* id;
    TaskSource source;
    std::optional<std::string> model;
    const char* date;
    int64_t input;
  };
  const Extra extras[] = {
      {"d", TaskSource::codex, "gpt-a", "2025-03-02", 10},
      {"e", TaskSource::codex, "gpt-x", "2025-03-02", 7},  // joins b and c, stored after d
      {"f", TaskSource::codex, std::nullopt, "2025-03-02", 5},
      {"g", TaskSource::grok_cli, "say \"hi\"\n\t\\ 模型 \x01", "2025-03-01", 3},
      {"h", TaskSource::codex, "gpt-x", "2025-01-31", 2},
  };
  for (const Extra& x : extras) {
    UsageRecord r{std::string("codex:s:") + x.id, x.source, std::string("codex:s:") + x.id, "s", x.model,
                  std::string(x.date) + "T10:00:00Z", x.date, x.input, 0, 1, 0, x.input + 1, "codex-rollout", "exact"};
    ASSERT_TRUE(insert_usage_record(*store, r).has_value());
  }
  const std::vector<std::string> months{"2025-03", "2025-01"};
  auto tree = priced_usage_months(*pricing, with_store, months);
  auto text = priced_usage_months_text(*pricing, with_store, months);
  ASSERT_TRUE(tree.has_value()) << tree.error();
  ASSERT_TRUE(text.has_value()) << text.error();
  // An ordered_json object compares its members in sequence, so text with the right members in
  // another order would fail here.
  EXPECT_EQ(nlohmann::ordered_json::parse(*text), *tree) << *text;

  // Rows by (date, source, model), no model first; the three gpt-x records of 2 March
  // are one row although another was stored between them.
  std::vector<std::string> keys;
  for (const auto& row : (*tree)["rows"])
    keys.push_back(row["date"].get<std::string>() + " " + row["source"].get<std::string>() + " " +
                   (row["model"].is_null() ? "-" : row["model"].get<std::string>().substr(0, 5)));
  EXPECT_EQ(keys, (std::vector<std::string>{"2025-01-05 codex gpt-x", "2025-01-31 codex gpt-x",
                                            "2025-03-01 grok-cli say \"", "2025-03-02 codex -",
                                            "2025-03-02 codex gpt-a", "2025-03-02 codex gpt-x"}));
  // The last row joins b, c and e: 1000000 + 1000000 + 7.
  EXPECT_EQ((*tree)["rows"][5]["inputTokens"], 2000007);

  // The errors are the tree's.
  for (const auto& bad : {std::vector<std::string>(13, "2025-01"), std::vector<std::string>{"2025-13"}})
    EXPECT_EQ(priced_usage_months_text(*pricing, with_store, bad).error(),
              priced_usage_months(*pricing, with_store, bad).error());
}

}  // namespace
}  // namespace quillmoth::pricing
