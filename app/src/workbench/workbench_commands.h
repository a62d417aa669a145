// The workbench's front-end commands of this subsystem: the managed apps, the provider
// catalogue and activation, and the config backups. Each command opens the workbench
// store itself and closes it when it returns.
#pragma once

#include <filesystem>
#include <memory>

#include "ipc/command_table.h"
#include "ipc/event_sink.h"
#include "platform/known_folders.h"
#include "workbench/providers/provider_writer.h"
#include "workbench/safe_fs.h"

namespace quillmoth::workbench {

// What the commands are built on; all of it outlives the registered commands.
struct WorkbenchPorts {
  const platform::KnownFolders& folders;  // the user's home folder
  std::filesystem::path app_dir;          // the application folder ("providers.sqlite", backups)
  EventSink& events;                      // "providers-changed"
  Clock clock = [] { return std::chrono::system_clock::now(); };
  // The agents' config writers; none installed means activation records the switch only.
  std::shared_ptr<const providers::ProviderWriters> writers = std::make_shared<providers::ProviderWriters>();
};

// Registers list_tool_capabilities, the seven provider commands, activate_provider, the drift
// check with its import and back-fill, the write preview, the provider probe and
// the three config backup commands.
void register_workbench_commands(CommandRegistry& registry, WorkbenchPorts ports);

}  // namespace quillmoth::workbench
