/*
 * Checks a JSON value against a textual form by recursive descent and returns the first reason it
 * does not fit, or an empty string. form_misfit splits alternatives, part_misfit handles one of
 * them, and a shape's name leads through shape_misfit to its fields or to another form. Reasons
 * gain the record and key names on the way back up.
 */
#include "reply_check/reply_shape_check.h"

namespace quillmoth::reply_check {
namespace {

std::string record_misfit(const OrderedJson& value, const ReplyShape& shape, std::set<std::string>* fitted) {
  if (!value.is_object()) return std::string(shape.name) + " is not an object";
  // The written keys must be the described ones in their order, with only the "?" keys
  // allowed to be left out.
  auto next = shape.fields.begin();
  for (const auto& [key, item] : value.items()) {
    // With fields "a", "b?", "c", the keys a, c fit because "b?" is skipped; c, a stops at once,
    // as "a" may not be skipped.
    while (next != shape.fields.end() && next->key != key && next->key != key + "?") {
      if (!next->key.ends_with("?")) return std::string(shape.name) + ": \"" + key + "\" where \"" + std::string(next->key) + "\" belongs";
      ++next;
    }
    if (next == shape.fields.end()) return std::string(shape.name) + ": undescribed or misplaced key \"" + key + "\"";
    // A "?" key may be absent, but when present its value must still fit the form, so null needs
    // its own alternative.
    if (auto why = form_misfit(item, next->form, fitted); !why.empty())
      return std::string(shape.name) + "." + key + ": " + why;
    ++next;
  }
  for (; next != shape.fields.end(); ++next) {
    if (!next->key.ends_with("?")) return std::string(shape.name) + ": \"" + std::string(next->key) + "\" is missing";
  }
  return {};
}

std::string part_misfit(const OrderedJson& value, std::string_view part, std::set<std::string>* fitted) {
  // Suffixes are peeled from the right, so "X{}[]" is a list of objects holding X. An empty list
  // fits without its element form being looked at, and adds nothing to fitted.
  if (part.ends_with("[]")) {
    if (!value.is_array()) return "not a list";
    for (const auto& item : value)
      if (auto why = part_misfit(item, part.substr(0, part.size() - 2), fitted); !why.empty()) return why;
    return {};
  }
  if (part.ends_with("{}")) {
    if (!value.is_object()) return "not an object";
    for (const auto& [key, item] : value.items())
      if (auto why = part_misfit(item, part.substr(0, part.size() - 2), fitted); !why.empty()) return key + ": " + why;
    return {};
  }
  if (part.size() >= 2 && part.front() == '\'' && part.back() == '\'') {
    std::string_view word = part.substr(1, part.size() - 2);
    return value.is_string() && value.get<std::string>() == word ? "" : "not '" + std::string(word) + "'";
  }
  if (part == "null") return value.is_null() ? "" : "not null";
  if (part == "text") return value.is_string() ? "" : "not a text";
  if (part == "number") return value.is_number() ? "" : "not a number";
  if (part == "bool") return value.is_boolean() ? "" : "not a bool";
  if (const ReplyShape* shape = find_reply_shape(part)) return shape_misfit(value, *shape, fitted);
  return "undescribed form " + std::string(part);
}

}  // namespace

std::string form_misfit(const OrderedJson& value, std::string_view form, std::set<std::string>* fitted) {
  std::string first;
  // For "text | null" the separator is at 4, so "text" is tried, then "null" from 4 + 3 = 7. If
  // both fail, the reason for the first is returned.
  for (size_t from = 0;;) {
    size_t at = form.find(" | ", from);
    auto why = part_misfit(value, form.substr(from, at == std::string_view::npos ? at : at - from), fitted);
    if (why.empty()) return {};
    if (first.empty()) first = why;
    if (at == std::string_view::npos) return first;
    from = at + 3;
  }
}

std::string shape_misfit(const OrderedJson& value, const ReplyShape& shape, std::set<std::string>* fitted) {
  auto why = shape.form.empty() ? record_misfit(value, shape, fitted) : form_misfit(value, shape.form, fitted);
  // Inner shapes are inserted before outer ones, and they stay in fitted even if the outer one
  // then fails.
  if (why.empty() && fitted) fitted->insert(std::string(shape.name));
  return why;
}

}  // namespace quillmoth::reply_check
