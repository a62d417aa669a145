// Where the tests find the `dotenv` package the Gemini CLI reads its .env file with: the
// one pinned in tests/peers (installed by scripts/setup.sh), run by the `node` on PATH.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace quillmoth::testing {

// The package folder, or an empty path when it is not installed (the caller skips).
inline std::filesystem::path dotenv_peer_module() {
  const auto pinned = std::filesystem::path(QUILLMOTH_APP_SOURCE_DIR) / ".." / ".." / "tests" / "peers" /
                      "node_modules" / "dotenv";
  std::error_code ec;
  if (std::filesystem::is_regular_file(pinned / "package.json", ec)) return pinned;
  return {};
}

}  // namespace quillmoth::testing
