// The maker's service host built into this program: the root of the account, speech and
// price services when nothing else is configured. Set once, by the build.
#pragma once

#include <string_view>

#ifndef QUILLMOTH_SERVICE_ROOT
#define QUILLMOTH_SERVICE_ROOT "https://quillmoth.invalid"
#endif

namespace quillmoth::net {

// An https root with no path (the build's QUILLMOTH_SERVICE_ROOT setting).
inline constexpr std::string_view kServiceRoot = QUILLMOTH_SERVICE_ROOT;

}  // namespace quillmoth::net
