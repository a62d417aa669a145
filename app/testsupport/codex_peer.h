// Where the tests find the Codex CLI they run as a peer: the program named by
// QUILLMOTH_CODEX_BIN, else the one pinned in tests/peers (installed by scripts/setup.sh).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace quillmoth::testing {

// The Codex CLI to run, or an empty path when none is installed (the caller skips).
inline std::filesystem::path codex_peer_program() {
  if (const char* bin = std::getenv("QUILLMOTH_CODEX_BIN"); bin && *bin) return bin;
  const auto pinned = std::filesystem::path(QUILLMOTH_APP_SOURCE_DIR) / ".." / ".." / "tests" / "peers" /
                      "node_modules" / ".bin" / "codex";
  if (::access(pinned.c_str(), X_OK) == 0) return pinned;
  return {};
}

}  // namespace quillmoth::testing
