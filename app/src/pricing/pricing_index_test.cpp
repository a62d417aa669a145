/*
 * Checks how a usage row is priced against a small catalogue built in memory. The helpers fill in
 * fields that do not affect the result, so a case spells out just the aliases, rates and tiers it
 * is about. Each test builds an index from a catalogue and a reference time, then prices rows
 * given as client, model, time, input, cached, output and total tokens. A row that cannot be
 * priced is expected to equal a default UsageCost, not to raise an error.
 */
#include "pricing/pricing_index.h"

#include <gtest/gtest.h>

#include "usage/usage_time.h"

namespace quillmoth::pricing {
namespace {

Tier tier(int64_t min, double in, std::optional<double> cached, double out) {
  return Tier{min, in, cached, out};
}

Model model(std::string id, std::vector<Alias> aliases, std::vector<Rate> rates) {
  // The id fills two fields, so it is copied, while the two vectors are moved.
  return Model{id, "p", id, "https://example.com", std::move(aliases), std::move(rates)};
}

Published catalogue(std::vector<Model> models) {
  Published p;
  p.version = 1;
  p.updated_at = "2025-05-01T00:00:00Z";
  // The 7.2 is the yuan rate behind the cny figure in the worked example.
  p.catalog = Catalog{1, 3600, 7.2, "2025-05-01", std::move(models)};
  return p;
}

// The parse result is dereferenced unchecked, so pass well-formed RFC 3339 text only.
int64_t ms(const char* t) { return *rfc3339_unix_ms(t); }

TEST(UsagePricing, AliasLookupExactThenStar) {
  Published p = catalogue({
      model("m", {{"cursor", "m"}}, {{std::nullopt, {tier(0, 1, 1, 1)}}}),
      model("n", {{"*", "n"}}, {{std::nullopt, {tier(0, 2, 2, 2)}}}),
  });
  auto index = PricingIndex::build(&p, ms("2025-05-20T00:00:00Z"));
  const char* at = "2025-05-01T00:00:00Z";
  EXPECT_DOUBLE_EQ(index.price_usage_row("cursor", "m", at, 1000000, 0, 0, 1000000).usd, 1.0);
  EXPECT_DOUBLE_EQ(index.price_usage_row("codex", "n", at, 1000000, 0, 0, 1000000).usd, 2.0);
  // Names match by exact case, so "M" finds nothing.
  EXPECT_EQ(index.price_usage_row("codex", "M", at, 1000000, 0, 0, 1000000), UsageCost{});
  // "m" is listed for "cursor" alone, and the star alias of "n" covers the name "n", not other
  // models.
  EXPECT_EQ(index.price_usage_row("codex", "m", at, 1000000, 0, 0, 1000000), UsageCost{});
}

TEST(UsagePricing, UnpricedRowsCostNothing) {
  Published p = catalogue({model("m", {{"*", "m"}}, {{std::nullopt, {tier(0, 1, std::nullopt, 1)}}})});
  auto index = PricingIndex::build(&p, ms("2025-05-20T00:00:00Z"));
  const char* at = "2025-05-01T00:00:00Z";
  struct Row { const char* name; std::optional<std::string> model; const char* at; int64_t in, cached, out, total; };
  const Row rows[] = {
      {"no model", std::nullopt, at, 10, 0, 10, 20},
      {"total 0", "m", at, 10, 0, 10, 0},
      {"cached above input", "m", at, 10, 11, 10, 20},
      {"negative output", "m", at, 10, 0, -1, 20},
      {"bad time", "m", "yesterday", 10, 0, 10, 20},
      {"cached without cached price", "m", at, 10, 1, 10, 20},
  };
  for (const Row& r : rows)
    EXPECT_EQ(index.price_usage_row("codex", r.model, r.at, r.in, r.cached, r.out, r.total), UsageCost{}) << r.name;
  // The control row: the same model without a cached price is still priced when no cached tokens
  // are used.
  EXPECT_GT(index.price_usage_row("codex", "m", at, 10, 0, 10, 20).usd, 0.0);

  Published empty = catalogue({});
  EXPECT_EQ(PricingIndex::build(&empty, 0).price_usage_row("codex", "m", at, 10, 0, 10, 20), UsageCost{});
  EXPECT_EQ(PricingIndex::build(nullptr, 0).price_usage_row("codex", "m", at, 10, 0, 10, 20), UsageCost{});
}

TEST(UsagePricing, RateInForceAndFallbacks) {
  Rate march{"2025-03-01T00:00:00Z", {tier(0, 1, 0, 0)}};
  Rate may{"2025-05-01T00:00:00Z", {tier(0, 2, 0, 0)}};
  Rate open{std::nullopt, {tier(0, 3, 0, 0)}};
  const int64_t ref = ms("2025-05-20T00:00:00Z");
  // A million input tokens at a zero output price make usd equal the input price, so the amount
  // tells which rate was picked.
  auto price = [&](std::vector<Rate> rates, const char* at) {
    Published p = catalogue({model("m", {{"*", "m"}}, std::move(rates))});
    return PricingIndex::build(&p, ref).price_usage_row("codex", "m", at, 1000000, 0, 0, 1000000);
  };
  UsageCost april = price({march, may}, "2025-04-15T00:00:00Z");
  EXPECT_DOUBLE_EQ(april.usd, 1.0);
  EXPECT_EQ(april.currentReferenceTokens, 0);
  UsageCost feb_open = price({march, may, open}, "2025-02-15T00:00:00Z");
  EXPECT_DOUBLE_EQ(feb_open.usd, 3.0);
  EXPECT_EQ(feb_open.currentReferenceTokens, 1000000);
  // With no rate started and none open, the one in force at the reference time (May) applies, and
  // all the tokens count as reference-priced.
  UsageCost feb = price({march, may}, "2025-02-15T00:00:00Z");
  EXPECT_DOUBLE_EQ(feb.usd, 2.0);
  EXPECT_EQ(feb.currentReferenceTokens, 1000000);
  // After the reference time: the rate in force at the reference time, not a later one.
  Rate june{"2025-06-01T00:00:00Z", {tier(0, 9, 0, 0)}};
  EXPECT_DOUBLE_EQ(price({march, may, june}, "2025-07-01T00:00:00Z").usd, 2.0);
  // A row at a rate's exact start takes that rate.
  EXPECT_DOUBLE_EQ(price({march, may}, "2025-05-01T08:00:00+08:00").usd, 2.0);
  EXPECT_DOUBLE_EQ(price({march, may}, "2025-04-30T23:59:59.999Z").usd, 1.0);
}

TEST(UsagePricing, TierAndWorkedExample) {
  Rate r{std::nullopt, {tier(0, 1, 0, 1), tier(200000, 2, 0, 4)}};
  Published p = catalogue({model("m", {{"*", "m"}}, {r})});
  auto index = PricingIndex::build(&p, ms("2025-05-20T00:00:00Z"));
  const char* at = "2025-05-01T00:00:00Z";
  // Input alone picks the tier: the total is 1 here, yet 199999 stays in the lower tier and 200000
  // enters the upper one, which then prices all input and output.
  EXPECT_DOUBLE_EQ(index.price_usage_row("codex", "m", at, 199999, 0, 1000000, 1).usd, (199999 + 1000000) / 1e6);
  EXPECT_DOUBLE_EQ(index.price_usage_row("codex", "m", at, 200000, 0, 1000000, 1).usd, (400000 + 4000000) / 1e6);

  Published w = catalogue({model("m", {{"codex", "m"}}, {{std::nullopt, {tier(0, 2, 0.5, 8)}}})});
  UsageCost c = PricingIndex::build(&w, ms("2025-05-20T00:00:00Z"))
                    .price_usage_row("codex", "m", at, 1000000, 400000, 10000, 1010000);
  // Cached tokens are part of input: 600000 × 2 + 400000 × 0.5 + 10000 × 8 = 1480000, divided by a
  // million gives 1.48, and times 7.2 gives 10.656.
  EXPECT_DOUBLE_EQ(c.usd, 1.48);
  EXPECT_DOUBLE_EQ(c.cny, 10.656);
  EXPECT_EQ(c.pricedTokens, 1010000);
  EXPECT_EQ(c.currentReferenceTokens, 1010000);  // the only rate has no start: a fallback
}

}  // namespace
}  // namespace quillmoth::pricing
