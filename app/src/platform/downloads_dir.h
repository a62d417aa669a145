// The user's Downloads folder, where saved pictures go.
#pragma once

#include <filesystem>
#include <optional>

namespace quillmoth::platform {

// The desktop's Downloads folder (XDG user dirs); none when the user has none set.
std::optional<std::filesystem::path> downloads_dir();

}  // namespace quillmoth::platform
