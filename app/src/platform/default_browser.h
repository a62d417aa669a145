// The desktop's default program for "https" links, as a full executable path.
#pragma once

#include <optional>
#include <string>

namespace quillmoth::platform {

// The executable registered for "https" links, when the desktop names one and it can be
// found; none otherwise.
std::optional<std::string> default_https_browser();

}  // namespace quillmoth::platform
