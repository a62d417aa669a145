// Whether an agent's hook file may be written where it is: the cache directory's folder
// rule (base/cache_dir_trust.h) applied to the folder that holds it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/cache_dir_trust.h"

namespace quillmoth::adapters {

// Why the hook file `hook_file` must not be written, or none. Its folder (and every
// folder above it, every link on the way and the folder holding the link) must be the
// user's or root's and not writable by others: a hook file is a command line the agent
// runs as the user, so a folder another user controls would hand them the user's account.
// A folder that is merely missing or unusable is not refused here (the write reports it).
std::optional<std::string> agent_folder_refusal(const std::filesystem::path& hook_file,
                                                const TrustView& view = system_trust_view());

}  // namespace quillmoth::adapters
