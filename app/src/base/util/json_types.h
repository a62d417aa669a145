// The two JSON value types, each by its own name: OrderedJson keeps an object's members
// in the order they were written, SortedJson keeps them sorted by key.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace quillmoth {

// Members in insertion order: command replies, event payloads, settings and every text
// written for the front end.
using OrderedJson = nlohmann::ordered_json;

// Members sorted by key: the agents' hook files and the documents read only for lookups.
using SortedJson = nlohmann::json;

// An optional value as itself, or JSON null when it is absent.
template <class T>
OrderedJson json_or_null(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

}  // namespace quillmoth
