/*
 * Resolves the Codex folder in order of preference, environment before profile, and answers none
 * when both are unknown.
 */
#include "seams/codex_home.h"

#include "platform/known_folders.h"

namespace quillmoth {

std::optional<std::filesystem::path> codex_home_dir(const platform::KnownFolders& folders) {
  if (auto value = folders.env("CODEX_HOME")) return std::filesystem::path(*value);
  if (auto profile = folders.profile()) return *profile / ".codex";
  return std::nullopt;
}

}  // namespace quillmoth
