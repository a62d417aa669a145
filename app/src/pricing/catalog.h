// The price catalogue: its records, the strict reader of the service's reply and of the
// cached copy, the compact writer, and the validation that decides whether it may be used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/util/result.h"

namespace quillmoth::pricing {

struct Tier {
  int64_t min_input_tokens = 0;
  double input = 0;
  std::optional<double> cached_input;
  double output = 0;
  bool operator==(const Tier&) const = default;
};

struct Rate {
  std::optional<std::string> effective_from;
  std::vector<Tier> tiers;
  bool operator==(const Rate&) const = default;
};

struct Alias {
  std::string source;
  std::string model;
  bool operator==(const Alias&) const = default;
};

struct Model {
  std::string id;
  std::string provider;
  std::string display_name;
  std::string source_url;
  std::vector<Alias> aliases;
  std::vector<Rate> rates;
  bool operator==(const Model&) const = default;
};

struct Catalog {
  uint32_t schema_version = 0;
  int64_t refresh_after_seconds = 0;
  double usd_cny = 0;
  std::string fx_as_of;
  std::vector<Model> models;
  bool operator==(const Catalog&) const = default;
};

struct Published {
  uint64_t version = 0;
  std::string updated_at;
  Catalog catalog;
  // Field-by-field equality; floats compare numerically.
  bool operator==(const Published&) const = default;
};

struct DiskCache {
  std::string origin;
  std::string etag;
  int64_t checked_at = 0;
  Published published;
  bool operator==(const DiskCache&) const = default;
};

// Strict readers: one JSON object and only white space after it; every record refuses
// unknown keys, repeated keys, missing required keys, null outside `effectiveFrom` and
// `cachedInput`, and numbers of the wrong form or width. The error text is internal.
Result<Published> read_published_catalog(std::string_view body);
Result<DiskCache> read_pricing_disk_cache(std::string_view body);

// Compact writers: keys in declaration order, none written as null, shortest floats.
std::string write_published(const Published& published);
std::string write_disk_cache(const DiskCache& cache);

// Checks a catalogue rule by rule and gives the first failing rule's user message.
Status validate_pricing_catalog(const Published& published);

// Non-empty, no Unicode white space at either end, at most `max_chars` scalar values,
// no C0 or C1 control character. The text must be valid UTF-8.
bool is_valid_catalog_text(std::string_view text, size_t max_chars);

}  // namespace quillmoth::pricing
