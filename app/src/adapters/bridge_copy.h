// The one copy of the bridge program that every hook entry runs: the file in the "bin"
// folder of the application folder, put there from the running build and refreshed.
#pragma once

#include <filesystem>
#include <optional>

#include "base/util/result.h"

namespace quillmoth::platform {
class KnownFolders;
}

namespace quillmoth::adapters {

// Puts the bridge program at installed_bridge_path(folders) and gives that path. Source: the
// bridge in "bin" of `resource_dir` (the folder of the running program, when the shell
// knows it), else find_bridge_executable(folders) unless that is the copy itself. Without a
// source an existing copy is kept; none at all fails with
// "未找到 quillmoth-bridge，请先构建或重新安装 Quillmoth". A copy that already holds the
// source's bytes is left as it is; otherwise a flushed temporary copy is renamed over the
// old one in one step, so the path never goes missing while a hook may start it. The
// temporary files of killed installs in the folder are removed.
Result<std::filesystem::path> install_bridge_copy(const platform::KnownFolders& folders,
                                                  const std::optional<std::filesystem::path>& resource_dir);

// Runs install_bridge_copy when a copy already exists; does nothing otherwise.
Status refresh_installed_bridge(const platform::KnownFolders& folders,
                                const std::optional<std::filesystem::path>& resource_dir);

}  // namespace quillmoth::adapters
