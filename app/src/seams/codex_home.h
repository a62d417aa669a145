// Where Codex keeps its files (sessions, hooks.json, config.toml): one resolution that the
// monitors, the usage collector and the hook adapter share.
#pragma once

#include <filesystem>
#include <optional>

namespace quillmoth {
namespace platform {
class KnownFolders;
}

// "CODEX_HOME" when set (used unchanged, even empty), else ".codex" in the profile
// folder; none when neither is known. Whether the folder exists is not checked.
std::optional<std::filesystem::path> codex_home_dir(const platform::KnownFolders& folders);

}  // namespace quillmoth
