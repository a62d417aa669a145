/*
 * Prices one usage row in USD and CNY. Building an index maps each alias to a pointer into the
 * catalogue; pricing looks up the alias, picks a rate by time and then a tier by input size. A row
 * that fails any of these steps gets a default cost instead of an error.
 */
#include "pricing/pricing_index.h"

#include <functional>

#include "usage/usage_time.h"

namespace quillmoth::pricing {

size_t AliasKeyHash::operator()(const AliasKey& k) const noexcept {
  size_t a = std::hash<std::string_view>{}(k.source);
  size_t b = std::hash<std::string_view>{}(k.model);
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

PricingIndex PricingIndex::build(const Published* catalog, int64_t reference_time_ms) {
  PricingIndex index;
  index.reference_time_ms_ = reference_time_ms;
  index.catalog_ = catalog;
  if (catalog) {
    for (const Model& m : catalog->catalog.models) {
      // An alias listed twice goes to the model listed last.
      for (const Alias& a : m.aliases) index.aliases_[AliasKey{a.source, a.model}] = &m;
    }
  }
  return index;
}

PricingIndex build_pricing_index(const std::optional<Published>& catalog) {
  return PricingIndex::build(catalog ? &*catalog : nullptr, unix_now_millis());
}

const Rate* rate_in_force_at(const std::vector<Rate>& rates, int64_t instant_ms) {
  const Rate* chosen = nullptr;
  int64_t chosen_at = 0;
  for (const Rate& r : rates) {
    if (!r.effective_from) continue;
    auto at = rfc3339_unix_ms(*r.effective_from);
    if (!at || *at > instant_ms) continue;
    // Later rates replace the current choice on an equal or greater start.
    if (!chosen || *at >= chosen_at) {
      chosen = &r;
      chosen_at = *at;
    }
  }
  return chosen;
}

UsageCost PricingIndex::price_usage_row(std::string_view source,
                                        const std::optional<std::string>& model,
                                        std::string_view occurred_at, int64_t input,
                                        int64_t cached, int64_t output, int64_t total) const {
  if (!catalog_ || aliases_.empty() || !model) return {};
  auto it = aliases_.find(AliasKey{source, *model});
  // The row's own source wins over the wildcard.
  if (it == aliases_.end()) it = aliases_.find(AliasKey{"*", *model});
  if (it == aliases_.end()) return {};
  // Cached tokens are part of the input, so they cannot exceed it.
  if (total <= 0 || input < cached || input < 0 || cached < 0 || output < 0) return {};
  auto t_row = rfc3339_unix_ms(occurred_at);
  if (!t_row) return {};

  const Model& m = *it->second;
  bool fallback = false;
  // A row dated after the reference time gets the rate of the reference time.
  const Rate* rate = rate_in_force_at(m.rates, std::min(reference_time_ms_, *t_row));
  if (!rate) {
    // No dated rate had started by then: the first undated rate is used, else the one in force at
    // the reference time, and the row's tokens are marked accordingly.
    fallback = true;
    for (const Rate& r : m.rates) {
      if (!r.effective_from) {
        rate = &r;
        break;
      }
    }
    if (!rate) rate = rate_in_force_at(m.rates, reference_time_ms_);
    if (!rate) return {};
  }

  const Tier* tier = nullptr;
  // Walking backwards picks the last listed tier that the input reaches: with minimums 0 and 200,
  // an input of 250 takes the second.
  for (auto t = rate->tiers.rbegin(); t != rate->tiers.rend(); ++t) {
    if (t->min_input_tokens <= input) {
      tier = &*t;
      break;
    }
  }
  if (!tier) return {};
  // A missing cached price leaves the row unpriced rather than counting those tokens as free.
  if (cached > 0 && !tier->cached_input) return {};
  double cached_price = tier->cached_input.value_or(0.0);

  double uncached = static_cast<double>(input - cached) * tier->input;
  double inputs = static_cast<double>(cached) * cached_price + uncached;
  double sum = static_cast<double>(output) * tier->output + inputs;
  UsageCost cost;
  // Prices are per million tokens.
  cost.usd = sum / 1000000.0;
  cost.cny = cost.usd * catalog_->catalog.usd_cny;
  cost.pricedTokens = total;
  cost.currentReferenceTokens = fallback ? total : 0;
  return cost;
}

}  // namespace quillmoth::pricing
