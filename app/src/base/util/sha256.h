// SHA-256 digests as text, for the content hashes the app compares with those of its
// peers (provider configs, Codex's hook trust).
#pragma once

#include <string>
#include <string_view>

namespace quillmoth {

// SHA-256 of the text's bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view text);

}  // namespace quillmoth
