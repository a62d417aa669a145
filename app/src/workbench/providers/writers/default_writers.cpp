/*
 * Builds the registry that maps an agent's app id to the writer for its config files.
 */
#include "workbench/providers/writers/default_writers.h"

#include "workbench/providers/writers/claude_writer.h"
#include "workbench/providers/writers/codex_writer.h"
#include "workbench/providers/writers/gemini_writer.h"

namespace quillmoth::workbench::providers {

std::shared_ptr<ProviderWriters> default_provider_writers(const platform::KnownFolders& folders) {
  auto writers = std::make_shared<ProviderWriters>();
  // The lambda refers to `folders` instead of a saved value, so a changed CODEX_HOME applies from
  // the next call.
  writers->by_app["codex"] =
      std::make_shared<CodexWriter>([&folders] { return folders.env("CODEX_HOME"); });
  writers->by_app["claude-code"] = make_claude_writer();
  writers->by_app["gemini-cli"] = make_gemini_writer();
  return writers;
}

}  // namespace quillmoth::workbench::providers
