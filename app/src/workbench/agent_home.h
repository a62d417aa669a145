// Where the agents keep their files: the user's home folder, and the folder Codex reads
// its config.toml and AGENTS.md from, which "CODEX_HOME" moves; and what one command
// that changes those files works with.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/known_folders.h"
#include "workbench/safe_fs.h"

namespace quillmoth::workbench {

struct AgentHome {
  // Codex in ".codex" of the home folder. Not explicit: most callers hold just the home.
  AgentHome(std::filesystem::path home_dir);
  AgentHome(std::filesystem::path home_dir, std::filesystem::path codex_dir);

  std::filesystem::path home;
  std::filesystem::path codex_home;
};

// The running user's places under `home`: Codex's folder is "CODEX_HOME" when set and not
// empty (Codex ignores an empty one), else ".codex" in `home`.
AgentHome agent_home_of(const std::filesystem::path& home, const platform::KnownFolders& folders);

// One command's places and its one reading of the clock.
struct WorkbenchScope {
  AgentHome where;
  std::filesystem::path backups_root;  // "workbench-backups" in the application folder
  std::int64_t now_ms = 0;
  SafeWriteOptions write;
};

}  // namespace quillmoth::workbench
