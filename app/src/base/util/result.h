// Errors as values: an operation gives its result or one user-facing text.
// The text is the exact sentence shown to the user (or the library's own message).
#pragma once

#include <expected>
#include <string>

namespace quillmoth {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace quillmoth
