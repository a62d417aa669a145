// An agent's JSON configuration file as a generic value: parsed with every number kept
// as written where nlohmann cannot hold it, and written back sorted and indented.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/util/result.h"

namespace quillmoth::workbench {

// Parses an agent's file. Objects keep their members in byte order of their names (a
// name given twice keeps its later value). An integer beyond the 64-bit ranges is kept as
// its text (see agent_json_number_text) so it is written back with its digits unchanged.
// Fails with the JSON reader's message (a number beyond the range of a double included).
Result<nlohmann::json> parse_agent_json(std::string_view text);

// The text of `value` indented by two spaces per level, "name": value, "[]" and "{}"
// for empty containers, non-ASCII as UTF-8; numbers kept as text written as that text.
// No final line break.
std::string dump_agent_json(const nlohmann::json& value);

// The digits of a number that parse_agent_json kept as text; empty for any other value.
std::string agent_json_number_text(const nlohmann::json& value);

}  // namespace quillmoth::workbench
