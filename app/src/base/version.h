// The application's version, set once by the build (the project version in CMake), for
// the application record, the description and the package information.
#pragma once

#include <string_view>

namespace quillmoth {

inline constexpr std::string_view kAppVersion = QUILLMOTH_VERSION;

}  // namespace quillmoth
