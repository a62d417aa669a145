// Secrets that live inside the stored JSON texts of a bundle's rows (a provider's extra
// environment and HTTP headers, an MCP server's env and headers): emptied for a redacted
// export, and put back from the stored row when such a bundle comes home.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace quillmoth::workbench::backup {

// The map members of a provider's "config_json" and of an MCP server's "spec_json" that
// carry secrets.
inline constexpr std::array<std::string_view, 2> kProviderSecretMaps = {"extraEnv", "httpHeaders"};
// "httpHeaders" is the other spelling of "headers" that an MCP spec is read with.
inline constexpr std::array<std::string_view, 3> kMcpSecretMaps = {"env", "headers", "httpHeaders"};

// `text` with every string value of the named object members emptied (keys kept),
// written compactly in its own member order. A text that is not a JSON object, or holds
// no non-empty value there, comes back unchanged.
std::string redact_map_values(const std::string& text, std::span<const std::string_view> maps);

// `incoming` with each empty string value of the named maps replaced by the value of the
// same key in `stored`, when `stored` has a non-empty one there and every member named in
// `same` (the endpoint) is equal in both. Anything else comes back unchanged.
std::string restore_map_values(const std::string& incoming, const std::string& stored,
                               std::span<const std::string_view> maps,
                               std::span<const std::string_view> same);

}  // namespace quillmoth::workbench::backup
