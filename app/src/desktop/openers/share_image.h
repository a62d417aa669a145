// Saving the usage share picture the front end drew: checks the PNG and its proposed
// name, then writes it under a free name in the Downloads folder (else the app folder).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/util/result.h"

namespace quillmoth::openers {

inline constexpr std::size_t kMaxShareImageBytes = 12'582'912;

// The refusal text for bytes and name, or none when both are acceptable; the accepted
// name (trimmed) is written to `name_out`.
std::optional<std::string> check_share_image(const std::vector<std::uint8_t>& bytes, std::string_view file_name,
                                             std::string* name_out);

// Saves into `downloads` when given, else `fallback`; never overwrites an existing file.
// Gives the full path, or the user-facing error text.
Result<std::string> save_usage_share_image(const std::vector<std::uint8_t>& bytes, std::string_view file_name,
                                           const std::optional<std::filesystem::path>& downloads,
                                           const std::filesystem::path& fallback);

}  // namespace quillmoth::openers
