/*
 * Empties the values inside named object members of a JSON text, and fills emptied ones again from
 * a stored text. Both directions parse into ordered JSON, so members keep their order, and both
 * return the input text itself when no value changed. The import relies on that: it compares the
 * returned text with the one it passed in to learn whether anything was restored.
 */
#include "workbench/backup/bundle_redaction.h"

#include <nlohmann/json.hpp>

namespace quillmoth::workbench::backup {
namespace {

using Json = nlohmann::ordered_json;

// The parsed object, or a discarded value for anything else.
Json parse_object(const std::string& text) {
  Json v = Json::parse(text, nullptr, false);
  if (!v.is_object()) return Json(Json::value_t::discarded);
  return v;
}

}  // namespace

std::string redact_map_values(const std::string& text, std::span<const std::string_view> maps) {
  Json v = parse_object(text);
  if (v.is_discarded()) return text;
  bool changed = false;
  for (std::string_view name : maps) {
    auto it = v.find(std::string(name));
    if (it == v.end() || !it->is_object()) continue;
    for (auto& [key, value] : it->items()) {
      // Values that are not strings are emptied as well: {"A":7,"B":""} becomes {"A":"","B":""},
      // and only A counts as a change.
      if (value.is_string() && value.get_ref<const std::string&>().empty()) continue;
      value = "";
      changed = true;
    }
  }
  if (!changed) return text;
  try {
    return v.dump();
  } catch (const nlohmann::json::exception&) {
    return text;
  }
}

std::string restore_map_values(const std::string& incoming, const std::string& stored,
                               std::span<const std::string_view> maps,
                               std::span<const std::string_view> same) {
  Json in = parse_object(incoming);
  Json old = parse_object(stored);
  if (in.is_discarded() || old.is_discarded()) return incoming;
  for (std::string_view name : same) {
    std::string key(name);
    bool a = in.contains(key), b = old.contains(key);
    // Absent on both sides counts as equal; present on one side only does not.
    if (a != b || (a && in[key] != old[key])) return incoming;
  }
  bool changed = false;
  for (std::string_view name : maps) {
    std::string map(name);
    auto it = in.find(map);
    auto was = old.find(map);
    if (it == in.end() || was == old.end() || !it->is_object() || !was->is_object()) continue;
    for (auto& [key, value] : it->items()) {
      // Only an empty string is filled, so a value the bundle does bring wins over the stored one.
      // Keys found only in the stored map are not added.
      if (!value.is_string() || !value.get_ref<const std::string&>().empty()) continue;
      auto prior = was->find(key);
      if (prior == was->end() || !prior->is_string() || prior->get_ref<const std::string&>().empty()) continue;
      value = *prior;
      changed = true;
    }
  }
  if (!changed) return incoming;
  try {
    return in.dump();
  } catch (const nlohmann::json::exception&) {
    return incoming;
  }
}

}  // namespace quillmoth::workbench::backup
