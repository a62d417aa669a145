/*
 * Moves provider data between parsed JSON, the plain structs and SQLite rows. Input from outside
 * is read strictly and the first error is returned, while an extension already stored as text is
 * read leniently and falls back to an empty one. The row readers go by column position, so each
 * works only with the column list of its own query. A view leaves with the key masked, a record
 * with the whole key. The functions share no state.
 */
#include "workbench/providers/provider_records.h"

#include <array>

#include "base/util/utf8.h"

namespace quillmoth::workbench::providers {
namespace {

using jsondoc::Value;
using OJson = nlohmann::ordered_json;

// Turns a read result into a status, so that a member can be read and stored in one return. On
// failure `slot` keeps its old value and the error is passed on.
template <class T>
Status put(Result<T> r, T& slot) {
  if (!r) return fail(r.error());
  slot = std::move(*r);
  return {};
}

// Null is not an object and is refused here, though a missing map is fine for the caller. The
// first value that is not text fails the whole map.
Result<std::map<std::string, std::string>> read_text_map(const Value& v) {
  if (!v.is_object()) return fail("invalid type: " + jsondoc::describe(v) + ", expected a map");
  std::map<std::string, std::string> out;
  for (const auto& m : v.members) {
    auto text = jsondoc::read_text(m.value);
    if (!text) return fail(text.error());
    out[m.name] = std::move(*text);
  }
  return out;
}

// Blank text counts as absent: "  " gives nullopt. The trimmed view points into `v`, so it is
// copied before returning.
std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto t = utf8::trim_white_space(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::map<std::string, std::string> trimmed_map(const std::map<std::string, std::string>& in) {
  // Walking the untrimmed keys in order means the one sorting last wins a collision.
  std::map<std::string, std::string> out;
  // For {" A": "1", "A": "2"} the key with the space sorts first, so the result is A = "2".
  for (const auto& [k, v] : in) {
    auto key = utf8::trim_white_space(k);
    auto value = utf8::trim_white_space(v);
    // Skipping comes before the assignment, so a blank value cannot wipe out an earlier entry: {"
    // A": "1", "A": " "} keeps A = "1".
    if (key.empty() || value.empty()) continue;
    out[std::string(key)] = std::string(value);
  }
  return out;
}

// Writes an absent value as null, so the key stays in the object. Overload resolution prefers this
// plain function to the template for optional strings.
OJson optional_json(const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); }
template <class T>
OJson optional_json(const std::optional<T>& v) {
  return v ? OJson(*v) : OJson(nullptr);
}

}  // namespace

// The position in `kKeys` decides where a value goes: 0 to 5 index `texts`, 6 is extraEnv and 7
// httpHeaders. Both lists and the two numbers in the callback must change together;
// "reasoningEffort" at 4 has to meet `&c.reasoning_effort` at 4.
Result<ProviderConfigExt> read_provider_config_ext(const Value& value) {
  static constexpr std::array<std::string_view, 8> kKeys = {"haikuModel",      "sonnetModel", "opusModel",
                                                            "smallFastModel",  "reasoningEffort", "envKey",
                                                            "extraEnv",        "httpHeaders"};
  if (!value.is_object()) return fail("invalid type: " + jsondoc::describe(value) + ", expected struct ProviderConfigExt");
  ProviderConfigExt c;
  std::optional<std::string>* texts[] = {&c.haiku_model, &c.sonnet_model, &c.opus_model,
                                         &c.small_fast_model, &c.reasoning_effort, &c.env_key};
  auto seen = jsondoc::read_record(value, {"struct ProviderConfigExt", kKeys}, [&](std::size_t i, const Value& v) -> Status {
    if (i < 6) return put(jsondoc::read_optional_text(v), *texts[i]);
    return put(read_text_map(v), i == 6 ? c.extra_env : c.http_headers);
  });
  if (!seen) return fail(seen.error());
  return c;
}

// Dispatches on the position in `kKeys`, so reordering the keys means renumbering the cases and
// the required indexes at the end.
Result<ProviderInput> read_provider_input(const Value& value) {
  static constexpr std::array<std::string_view, 12> kKeys = {"id",      "app",    "kind",     "presetId",
                                                             "name",    "baseUrl", "apiKey",  "model",
                                                             "protocol", "authMode", "config", "notes"};
  if (!value.is_object()) return fail("invalid type: " + jsondoc::describe(value) + ", expected struct ProviderInput");
  ProviderInput in;
  auto seen = jsondoc::read_record(value, {"struct ProviderInput", kKeys}, [&](std::size_t i, const Value& v) -> Status {
    switch (i) {
      case 0: return put(jsondoc::read_optional_text(v), in.id);
      case 1: return put(jsondoc::read_text(v), in.app);
      case 2: return put(jsondoc::read_text(v), in.kind);
      case 3: return put(jsondoc::read_optional_text(v), in.preset_id);
      case 4: return put(jsondoc::read_text(v), in.name);
      case 5: return put(jsondoc::read_text(v), in.base_url);
      case 6: return put(jsondoc::read_optional_text(v), in.api_key);
      case 7: return put(jsondoc::read_optional_text(v), in.model);
      case 8: return put(jsondoc::read_optional_text(v), in.protocol);
      case 9: return put(jsondoc::read_optional_text(v), in.auth_mode);
      case 10:
        // Null leaves the extension absent, whereas {} gives one that is present but empty.
        if (v.is_null()) {
          in.config.reset();
          return {};
        } else {
          auto c = read_provider_config_ext(v);
          if (!c) return fail(c.error());
          in.config = std::move(*c);
          return {};
        }
      default: return put(jsondoc::read_optional_text(v), in.notes);
    }
  });
  if (!seen) return fail(seen.error());
  // These are app, kind, name and baseUrl. Only presence is checked, so an empty text passes. The
  // check runs after the members are read, so a wrong type is reported before a missing field.
  for (std::size_t i : {1, 2, 4, 5}) {
    if (!(*seen)[i]) return fail(jsondoc::missing_field(kKeys[i]));
  }
  return in;
}

// The plain `nlohmann::json` in between keeps object keys sorted, so the sender's member order is
// gone before the strict reader sees them.
Result<ProviderInput> read_provider_input_json(const nlohmann::ordered_json& value) {
  return read_provider_input(jsondoc::from_json(nlohmann::json(value)));
}

// One bad member discards the whole extension, not just itself: {"envKey": 5, "opusModel": "x"}
// comes back without the opus model too.
ProviderConfigExt parse_provider_config_json(std::string_view text) {
  auto doc = jsondoc::parse_document(text);
  if (!doc) return {};
  auto c = read_provider_config_ext(*doc);
  if (!c) return {};
  return std::move(*c);
}

OJson provider_config_ext_json(const ProviderConfigExt& c) {
  OJson j = OJson::object();
  const std::pair<const char*, const std::optional<std::string>*> texts[] = {
      {"haikuModel", &c.haiku_model},           {"sonnetModel", &c.sonnet_model}, {"opusModel", &c.opus_model},
      {"smallFastModel", &c.small_fast_model}, {"reasoningEffort", &c.reasoning_effort}, {"envKey", &c.env_key}};
  for (const auto& [key, value] : texts) {
    // Tests presence, not content: an empty text is still written unless the extension was
    // normalized first.
    if (*value) j[key] = **value;
  }
  auto put_map = [&](const char* key, const std::map<std::string, std::string>& m) {
    // An empty map is left out, and the reader takes a missing map as empty, so nothing is lost on
    // the way back.
    if (m.empty()) return;
    OJson o = OJson::object();
    for (const auto& [k, v] : m) o[k] = v;
    j[key] = std::move(o);
  };
  put_map("extraEnv", c.extra_env);
  put_map("httpHeaders", c.http_headers);
  return j;
}

std::string serialize_provider_config_ext(const ProviderConfigExt& c) {
  // -1 asks for one compact line. The replace handler swaps invalid UTF-8 for U+FFFD, where the
  // default would throw.
  return provider_config_ext_json(c).dump(-1, ' ', false, OJson::error_handler_t::replace);
}

// Fills a new extension and leaves the argument alone, so a member not copied here would come back
// empty.
ProviderConfigExt normalize_config_ext(const ProviderConfigExt& c) {
  ProviderConfigExt n;
  n.haiku_model = trimmed(c.haiku_model);
  n.sonnet_model = trimmed(c.sonnet_model);
  n.opus_model = trimmed(c.opus_model);
  n.small_fast_model = trimmed(c.small_fast_model);
  n.reasoning_effort = trimmed(c.reasoning_effort);
  n.env_key = trimmed(c.env_key);
  n.extra_env = trimmed_map(c.extra_env);
  n.http_headers = trimmed_map(c.http_headers);
  return n;
}

// Counts characters, not bytes, so the cut cannot split a multi-byte one. "sk-probe/1234" has 13,
// so 9 are skipped and "1234" follows the dots; "abc" skips none and is shown whole.
std::string mask_api_key(std::string_view key) {
  if (key.empty()) return "";
  std::size_t count = utf8::count_scalars(key);
  std::size_t skip = count > 4 ? count - 4 : 0;
  std::size_t pos = 0;
  // Each call is made for its effect on `pos`, which moves past one character.
  for (std::size_t i = 0; i < skip; ++i) utf8::decode_at(key, pos);
  return "••••••••" + std::string(key.substr(pos));
}

// Positions follow `kProviderViewColumns`. The first column that cannot be read fails the whole
// row.
Result<ProviderView> read_provider_view_row(const sqlite::Statement& s, const std::optional<std::string>& active_id) {
  ProviderView v;
  std::string api_key, config_json;
  std::string* texts[] = {&v.id, &v.app, &v.kind, &v.name, &v.base_url, &api_key, &v.auth_mode, &config_json};
  // Pairs with `texts` entry by entry: the fourth target, the name, reads column 4, because column
  // 3 is the optional preset id.
  const int text_columns[] = {0, 1, 2, 4, 5, 6, 9, 10};
  for (int i = 0; i < 8; ++i) {
    auto t = s.text(text_columns[i]);
    if (!t) return fail(t.error());
    *texts[i] = std::move(*t);
  }
  std::optional<std::string>* optional_texts[] = {&v.preset_id, &v.model, &v.protocol, &v.notes};
  const int optional_columns[] = {3, 7, 8, 11};
  for (int i = 0; i < 4; ++i) {
    auto t = s.optional_text(optional_columns[i]);
    if (!t) return fail(t.error());
    *optional_texts[i] = std::move(*t);
  }
  std::int64_t* integers[] = {&v.sort_order, &v.created_at, &v.updated_at};
  const int integer_columns[] = {12, 16, 17};
  for (int i = 0; i < 3; ++i) {
    auto n = s.integer(integer_columns[i]);
    if (!n) return fail(n.error());
    *integers[i] = *n;
  }
  auto probe_ok = s.optional_integer(13);
  if (!probe_ok) return fail(probe_ok.error());
  auto probe_ms = s.optional_integer(14);
  if (!probe_ms) return fail(probe_ms.error());
  auto probe_at = s.optional_integer(15);
  if (!probe_at) return fail(probe_at.error());
  // NULL leaves the verdict absent, which keeps "not probed yet" apart from a failed probe stored
  // as 0.
  if (*probe_ok) v.last_probe_ok = **probe_ok != 0;
  v.last_probe_ms = *probe_ms;
  v.last_probe_at = *probe_at;
  v.has_api_key = !api_key.empty();
  // The full key lives only in the local variable. With an empty key the masked text stays absent
  // instead of becoming "".
  if (v.has_api_key) v.masked_api_key = mask_api_key(api_key);
  // An unreadable extension does not fail the row, so the provider can still be listed.
  v.config = parse_provider_config_json(config_json);
  // Without an active id no row is active.
  v.active = active_id && *active_id == v.id;
  return v;
}

// Positions follow `kProviderRecordColumns`, which has no preset id, so from the name on they are
// one lower than in the view: the name is 3 and the key 5. Handing it a row of the list query
// would mix up the fields.
Result<ProviderRecord> read_provider_record_row(const sqlite::Statement& s) {
  ProviderRecord r;
  std::string config_json;
  std::string* texts[] = {&r.id, &r.app, &r.kind, &r.name, &r.base_url, &r.api_key, &r.auth_mode, &config_json};
  const int text_columns[] = {0, 1, 2, 3, 4, 5, 8, 9};
  for (int i = 0; i < 8; ++i) {
    auto t = s.text(text_columns[i]);
    if (!t) return fail(t.error());
    *texts[i] = std::move(*t);
  }
  auto model = s.optional_text(6);
  if (!model) return fail(model.error());
  auto protocol = s.optional_text(7);
  if (!protocol) return fail(protocol.error());
  r.model = std::move(*model);
  r.protocol = std::move(*protocol);
  r.config = parse_provider_config_json(config_json);
  return r;
}

// Insertion order is the output order. Absent values are written as null rather than left out, so
// the set of keys is the same for each provider.
OJson provider_view_json(const ProviderView& v) {
  OJson j = OJson::object();
  j["id"] = v.id;
  j["app"] = v.app;
  j["kind"] = v.kind;
  j["presetId"] = optional_json(v.preset_id);
  j["name"] = v.name;
  j["baseUrl"] = v.base_url;
  j["maskedApiKey"] = optional_json(v.masked_api_key);
  j["hasApiKey"] = v.has_api_key;
  j["model"] = optional_json(v.model);
  j["protocol"] = optional_json(v.protocol);
  j["authMode"] = v.auth_mode;
  // An object even when nothing is set: an empty extension gives {}, not null.
  j["config"] = provider_config_ext_json(v.config);
  j["notes"] = optional_json(v.notes);
  j["sortOrder"] = v.sort_order;
  j["active"] = v.active;
  // False means the last stored probe failed, null that none is stored.
  j["lastProbeOk"] = optional_json(v.last_probe_ok);
  j["lastProbeMs"] = optional_json(v.last_probe_ms);
  j["lastProbeAt"] = optional_json(v.last_probe_at);
  j["createdAt"] = v.created_at;
  j["updatedAt"] = v.updated_at;
  return j;
}

}  // namespace quillmoth::workbench::providers
