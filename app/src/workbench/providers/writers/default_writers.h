// The provider writers this build installs: Codex, Claude Code and Gemini CLI, by app id.
#pragma once

#include <memory>

#include "platform/known_folders.h"
#include "workbench/providers/provider_writer.h"

namespace quillmoth::workbench::providers {

// The three writers. The Codex writer reads "CODEX_HOME" from `folders` at each call, as
// the Codex monitors do; `folders` must outlive the result. The live steps stay empty.
std::shared_ptr<ProviderWriters> default_provider_writers(const platform::KnownFolders& folders);

}  // namespace quillmoth::workbench::providers
