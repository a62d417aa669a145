// The validation of a price catalogue and the text rule it uses.
#include <cmath>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/util/url.h"
#include "pricing/catalog.h"
#include "usage/usage_time.h"

namespace quillmoth::pricing {
namespace {

constexpr const char* kCatalogRule = "价格目录版本、汇率或更新间隔无效";
constexpr const char* kModelRule = "价格目录中的模型定义无效";
constexpr const char* kAliasRule = "价格目录中的模型别名冲突或无效";
constexpr const char* kEffectiveRule = "价格生效时间无效";
constexpr const char* kRateRule = "价格时段或基础阶梯无效";
constexpr const char* kTierRule = "价格阶梯或单价无效";

// Decodes one UTF-8 scalar at `i` (input already known to be valid UTF-8).
char32_t next_scalar(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // The lead byte gives the number of continuation bytes, and the shifted mask keeps its payload
  // bits: 0x0F for a three-byte form. E4 BB B7 starts as 4, becomes 0x13B and ends as 0x4EF7.
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  char32_t v = c & (0x3F >> extra);
  ++i;
  // The bound on `i` keeps a sequence cut short from reading past the end.
  for (int k = 0; k < extra && i < s.size(); ++k, ++i)
    v = (v << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return v;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Both ends are allowed, so a free model may have price 0. NaN and infinity fail the first test.
bool valid_price(double p) { return std::isfinite(p) && p >= 0 && p <= 1000000; }

bool valid_https_source(const std::string& text) {
  auto url = url::parse(text);
  return url && url->scheme == "https" && url->host && !url->host->empty() &&
         url->username.empty() && url->password.empty();
}

}  // namespace

bool is_valid_catalog_text(std::string_view text, size_t max_chars) {
  if (text.empty()) return false;
  size_t count = 0;
  char32_t first = 0, last = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t c = next_scalar(text, i);
    if (count == 0) first = c;
    last = c;
    ++count;
    // The test is on decoded scalars, since a raw byte such as 0x85 may be part of an ordinary
    // character. Controls are refused anywhere, white space only at the ends.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  if (is_white_space(first) || is_white_space(last)) return false;
  return count <= max_chars;
}

// Rules run in a fixed order, model by model, and the first failure returns, so that order decides
// which message a catalogue with several faults gives. Ids and aliases are checked across the
// whole catalogue, rate starts within one model.
Status validate_pricing_catalog(const Published& p) {
  const Catalog& c = p.catalog;
  // The upper version limit is 2^53 - 1, up to which a double holds each integer exactly.
  if (p.version < 1 || p.version > 9007199254740991ULL || !parse_rfc3339(p.updated_at) ||
      c.schema_version != 1 || c.refresh_after_seconds < 300 || c.refresh_after_seconds > 86400 ||
      !std::isfinite(c.usd_cny) || c.usd_cny <= 0 || c.usd_cny > 100 ||
      !is_calendar_date(c.fx_as_of) || c.models.size() > 1000)
    return fail(kCatalogRule);

  std::unordered_set<std::string> ids;
  std::unordered_map<std::string, std::set<std::string>> alias_sources;
  for (const Model& m : c.models) {
    if (!is_valid_catalog_text(m.id, 160) || !ids.insert(m.id).second ||
        !is_valid_catalog_text(m.provider, 80) || !is_valid_catalog_text(m.display_name, 160) ||
        !is_valid_catalog_text(m.source_url, 1000) || !valid_https_source(m.source_url) ||
        m.aliases.empty() || m.aliases.size() > 50 || m.rates.empty() || m.rates.size() > 24)
      return fail(kModelRule);

    for (const Alias& a : m.aliases) {
      // Keyed by alias name across all models: codex and cursor may both claim gpt-x, but each
      // only once.
      std::set<std::string>& seen = alias_sources[a.model];
      static const std::set<std::string> kSources = {"*", "codex", "cursor", "marvis",
                                                     "grok-cli", "antigravity"};
      if (!kSources.contains(a.source) || !is_valid_catalog_text(a.model, 160)) return fail(kAliasRule);
      // "*" must be the sole claim on a name. This line refuses a source arriving after "*", and
      // the next refuses "*" arriving after another source, so the order of models does not
      // matter.
      if (!seen.empty() && (seen.contains(a.source) || seen.contains("*"))) return fail(kAliasRule);
      if (a.source == "*" && !seen.empty()) return fail(kAliasRule);
      seen.insert(a.source);
    }

    // The instants of this model's rates; none stands for the rate without a start.
    std::set<std::optional<int64_t>> instants;
    for (const Rate& r : m.rates) {
      std::optional<int64_t> instant;
      if (r.effective_from) {
        instant = rfc3339_unix_ms(*r.effective_from);
        if (!instant) return fail(kEffectiveRule);
      }
      // An empty optional is a set member too, so a second rate without a start is refused like a
      // repeated instant. Having no such rate at all is allowed.
      if (!instants.insert(instant).second) return fail(kRateRule);
      if (r.tiers.empty() || r.tiers.size() > 8) return fail(kRateRule);
      if (r.tiers.front().min_input_tokens != 0) return fail(kRateRule);
      for (size_t i = 0; i < r.tiers.size(); ++i) {
        const Tier& t = r.tiers[i];
        // With the first minimum fixed at 0, strictly rising minimums leave each non-negative
        // token count exactly one tier.
        if (i > 0 && t.min_input_tokens <= r.tiers[i - 1].min_input_tokens) return fail(kTierRule);
        if (t.min_input_tokens > 1000000000 || !valid_price(t.input) || !valid_price(t.output) ||
            (t.cached_input && !valid_price(*t.cached_input)))
          return fail(kTierRule);
      }
    }
  }
  return {};
}

}  // namespace quillmoth::pricing
