/*
 * Settles which two folders the agents' files are looked up in: the one-argument constructor
 * derives Codex's folder from the home folder, and a non-empty environment value replaces that
 * default.
 */
#include "workbench/agent_home.h"

namespace quillmoth::workbench {

AgentHome::AgentHome(std::filesystem::path home_dir) : home(std::move(home_dir)), codex_home(home / ".codex") {}

AgentHome::AgentHome(std::filesystem::path home_dir, std::filesystem::path codex_dir)
    : home(std::move(home_dir)), codex_home(std::move(codex_dir)) {}

AgentHome agent_home_of(const std::filesystem::path& home, const platform::KnownFolders& folders) {
  if (auto codex = folders.env("CODEX_HOME"); codex && !codex->empty()) return AgentHome(home, *codex);
  return AgentHome(home);
}

}  // namespace quillmoth::workbench
