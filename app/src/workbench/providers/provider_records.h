// A model-provider connection in its four shapes: what the front end sends
// (`ProviderInput`), the optional extension stored as JSON (`ProviderConfigExt`), one row
// with its credential (`ProviderRecord`, never sent to the front end) and one row as the
// front end lists it (`ProviderView`, the key masked); plus their strict readers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/util/json_document.h"
#include "base/util/result.h"
#include "store/sqlite.h"

namespace quillmoth::workbench::providers {

struct ProviderConfigExt {
  std::optional<std::string> haiku_model;
  std::optional<std::string> sonnet_model;
  std::optional<std::string> opus_model;
  std::optional<std::string> small_fast_model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> env_key;
  std::map<std::string, std::string> extra_env;
  std::map<std::string, std::string> http_headers;
  bool operator==(const ProviderConfigExt&) const = default;
};

struct ProviderInput {
  std::optional<std::string> id;
  std::string app;
  std::string kind;
  std::optional<std::string> preset_id;
  std::string name;
  std::string base_url;
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::optional<std::string> protocol;
  std::optional<std::string> auth_mode;
  std::optional<ProviderConfigExt> config;
  std::optional<std::string> notes;
};

struct ProviderRecord {
  std::string id;
  std::string app;
  std::string kind;
  std::string name;
  std::string base_url;
  std::string api_key;
  std::optional<std::string> model;
  std::optional<std::string> protocol;
  std::string auth_mode;
  ProviderConfigExt config;
};

struct ProviderView {
  std::string id;
  std::string app;
  std::string kind;
  std::optional<std::string> preset_id;
  std::string name;
  std::string base_url;
  std::optional<std::string> masked_api_key;
  bool has_api_key = false;
  std::optional<std::string> model;
  std::optional<std::string> protocol;
  std::string auth_mode;
  ProviderConfigExt config;
  std::optional<std::string> notes;
  std::int64_t sort_order = 0;
  bool active = false;
  std::optional<bool> last_probe_ok;
  std::optional<std::int64_t> last_probe_ms;
  std::optional<std::int64_t> last_probe_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// Reads the extension from a parsed value: the six texts (null = absent) and the two
// maps of texts (absent = empty; null refused). Undeclared keys are skipped; a key given
// twice, a wrong type or a non-object fails with the JSON reader's text.
Result<ProviderConfigExt> read_provider_config_ext(const jsondoc::Value& value);

// Reads the "input" argument. Required: app, kind, name, baseUrl (texts); the rest may be
// missing or null. Fails with the JSON reader's text ("missing field `baseUrl`").
Result<ProviderInput> read_provider_input(const jsondoc::Value& value);
Result<ProviderInput> read_provider_input_json(const nlohmann::ordered_json& value);

// The extension of a stored text; anything unreadable gives the empty extension.
ProviderConfigExt parse_provider_config_json(std::string_view text);

// The JSON object of the present members in declaration order (maps only when
// non-empty), and its compact text ("{}" for an empty extension).
nlohmann::ordered_json provider_config_ext_json(const ProviderConfigExt& config);
std::string serialize_provider_config_ext(const ProviderConfigExt& config);

// Texts trimmed of Unicode white space and dropped when empty; map entries trimmed, empty
// keys or values dropped, the last-sorting untrimmed key winning a collision.
ProviderConfigExt normalize_config_ext(const ProviderConfigExt& config);

// Eight "•" followed by the last four characters (all of a shorter text); "" for "".
std::string mask_api_key(std::string_view key);

// The eighteen columns of the provider list query, in order.
inline constexpr const char* kProviderViewColumns =
    "id, app, kind, preset_id, name, base_url, api_key, model, protocol, auth_mode, config_json, notes, "
    "sort_order, last_probe_ok, last_probe_ms, last_probe_at, created_at, updated_at";
// The ten columns of a record read by id, in order.
inline constexpr const char* kProviderRecordColumns =
    "id, app, kind, name, base_url, api_key, model, protocol, auth_mode, config_json";

// One row of the list query as a view, `active` when its id is `active_id`. A column of
// another storage type fails with SQLite's text.
Result<ProviderView> read_provider_view_row(const sqlite::Statement& row, const std::optional<std::string>& active_id);

// One row of the record query.
Result<ProviderRecord> read_provider_record_row(const sqlite::Statement& row);

// The view's JSON object: twenty keys in order, absent values as null.
nlohmann::ordered_json provider_view_json(const ProviderView& view);

}  // namespace quillmoth::workbench::providers
