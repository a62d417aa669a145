// The price of some token usage, and the narrow pricing interface the usage store needs:
// the store hands each usage row to a pricer and adds up what comes back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillmoth {

// The price of some usage. A row that cannot be priced costs all four members 0.
// pricedTokens: the tokens that were priced (the row's total when it was priced).
// currentReferenceTokens: the priced tokens for which no rate in force at the row's time
// was found, so a substitute (current) rate was used.
struct UsageCost {
  double usd = 0.0;
  double cny = 0.0;
  std::int64_t pricedTokens = 0;
  std::int64_t currentReferenceTokens = 0;

  // Adds another cost member by member.
  UsageCost& operator+=(const UsageCost& other) {
    usd += other.usd;
    cny += other.cny;
    pricedTokens += other.pricedTokens;
    currentReferenceTokens += other.currentReferenceTokens;
    return *this;
  }
  friend bool operator==(const UsageCost&, const UsageCost&) = default;
};

// The JSON object {"usd","cny","pricedTokens","currentReferenceTokens"}, in this order.
inline nlohmann::ordered_json serialize_usage_cost(const UsageCost& cost) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["usd"] = cost.usd;
  out["cny"] = cost.cny;
  out["pricedTokens"] = cost.pricedTokens;
  out["currentReferenceTokens"] = cost.currentReferenceTokens;
  return out;
}

// What the usage store asks of the pricing code. The pricing index (built from the
// current price catalogue) implements it; the store only passes it through and calls it.
// Implementations read their own state only, never fail and never throw, and must be
// safe to call many times in a row from the thread that holds the store.
class UsagePricer {
 public:
  virtual ~UsagePricer() = default;

  // Prices one usage row. `source` is the row's stored source text, `model` its model
  // (none when the row has no model), `occurred_at` its stored time text, and the four
  // counts its input (cached included), cached input, output and total tokens; reasoning
  // tokens are not passed. A row that cannot be priced gives UsageCost{} (all zero); a
  // priced row gives pricedTokens = total.
  virtual UsageCost price_usage_row(std::string_view source, const std::optional<std::string>& model,
                                    std::string_view occurred_at, std::int64_t input_tokens,
                                    std::int64_t cached_input_tokens, std::int64_t output_tokens,
                                    std::int64_t total_tokens) const = 0;
};

// Convenience form of the same call, matching the free-function spelling the pricing code
// uses: price_usage_row(index, source, model, occurred_at, in, cached, out, total).
inline UsageCost price_usage_row(const UsagePricer& index, std::string_view source,
                                 const std::optional<std::string>& model, std::string_view occurred_at,
                                 std::int64_t input_tokens, std::int64_t cached_input_tokens,
                                 std::int64_t output_tokens, std::int64_t total_tokens) {
  return index.price_usage_row(source, model, occurred_at, input_tokens, cached_input_tokens,
                               output_tokens, total_tokens);
}

}  // namespace quillmoth
