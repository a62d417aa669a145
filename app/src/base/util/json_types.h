// The two JSON value types, each by its own name: OrderedJson keeps an object's members
// in the order they were written, SortedJson keeps them sorted by key.
#pragma once

#include <nlohmann/json.hpp>

namespace quillmoth {

// Members in insertion order: command replies, event payloads, settings and every text
// written for the front end.
using OrderedJson = nlohmann::ordered_json;

// Members sorted by key: the agents' hook files and the documents read only for lookups.
using SortedJson = nlohmann::json;

}  // namespace quillmoth
