// Pricing of stored usage rows: the per-request alias index over a catalogue copy and the
// rules that choose the alias, the rate in force and the tier for one row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pricing/catalog.h"
#include "usage/usage_cost.h"

namespace quillmoth::pricing {

struct AliasKey {
  std::string_view source;
  std::string_view model;
  bool operator==(const AliasKey&) const = default;
};

struct AliasKeyHash {
  size_t operator()(const AliasKey& k) const noexcept;
};

// The alias map of one catalogue. It points into the catalogue it was built from, which
// must outlive it unchanged (a PricingSnapshot's copy).
class PricingIndex : public UsagePricer {
 public:
  PricingIndex() = default;
  PricingIndex(const PricingIndex&) = delete;
  PricingIndex& operator=(const PricingIndex&) = delete;
  PricingIndex(PricingIndex&&) = default;

  // Without a catalogue the index prices nothing. `reference_time_ms` is the time the
  // index stands for (the caller's now).
  static PricingIndex build(const Published* catalog, int64_t reference_time_ms);

  UsageCost price_usage_row(std::string_view source, const std::optional<std::string>& model,
                            std::string_view occurred_at, int64_t input_tokens,
                            int64_t cached_input_tokens, int64_t output_tokens,
                            int64_t total_tokens) const override;

  int64_t reference_time_ms() const { return reference_time_ms_; }

 private:
  std::unordered_map<AliasKey, const Model*, AliasKeyHash> aliases_;
  const Published* catalog_ = nullptr;
  int64_t reference_time_ms_ = 0;
};

// The index of a catalogue (or of none) at the current time.
PricingIndex build_pricing_index(const std::optional<Published>& catalog);

// The rate in force at `instant_ms`: the rate with the greatest start not later than it
// (the later one in the list on a tie); rates without a start or whose start does not
// parse are passed over. None when no rate has started by then.
const Rate* rate_in_force_at(const std::vector<Rate>& rates, int64_t instant_ms);

}  // namespace quillmoth::pricing
