// Installing, removing and reporting our hook entries in each agent's hook file, and the
// start-up auto-bind. The hook files and the bridge copy are those of the folders handed
// in. Only our own entries are touched; a file is rewritten only when the edited document
// differs from the one read. Each read-change-write holds the agent's own_hook_file lock.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "base/util/json_types.h"
#include "adapters/adapter_status.h"
#include "adapters/hook_catalogue.h"

namespace quillmoth::adapters {

// Copies the bridge, removes our old entries, adds the top-level default and fresh
// entries for every hook point, writes the file when it changed, then reports the status.
// Read-only monitors report their status and touch nothing; unknown fails with
// "这个适配器暂不支持自动安装". Every failure leaves the hook file as it was.
// `resource_dir` is the running program's folder (see install_bridge_copy).
Result<AdapterStatus> install_adapter_hooks(const platform::KnownFolders& folders,
                                            const std::optional<std::filesystem::path>& resource_dir,
                                            TaskSource adapter);

// Removes our entries (the bridge copy stays) and reports the status.
Result<AdapterStatus> uninstall_adapter_hooks(const platform::KnownFolders& folders, TaskSource adapter);

// The adapter's state; changes nothing. An unreadable or invalid hook file is an error.
Result<AdapterStatus> read_adapter_status(const platform::KnownFolders& folders, TaskSource adapter);

// Strips the adapter's own entries from its hook lists in place. Fails with
// "hooks 字段必须是 JSON 对象" or "hooks.<name> 必须是 JSON 数组" ("hooks.events.<name> …"
// for ZCode) when a list it must clean has the wrong kind.
Status remove_own_hook_entries(SortedJson& document, TaskSource adapter);

// Every hook point of the adapter has one of our entries for its event type.
bool hooks_installed(const SortedJson& document, TaskSource adapter);

// The start-up binding of one adapter: installs its hooks when the agent's own folder is
// there (agent_home_present), and does nothing otherwise, so no agent's folder is made.
Status bind_adapter_at_start(const platform::KnownFolders& folders,
                             const std::optional<std::filesystem::path>& resource_dir, TaskSource adapter);

// The binding of an agent that appeared while the app runs: under the lock of the agent's
// hook file (own_hook_file), asks `enabled` for the adapter's switch and, when it is on
// and the agent's folder is there, installs the hooks. The check and the write hold the
// lock together, so a switch turned off (uninstall_adapter_hooks under the same lock) is
// never undone by a binding that looked before. True when it installed.
Result<bool> bind_adapter_if_enabled(const platform::KnownFolders& folders,
                                     const std::optional<std::filesystem::path>& resource_dir, TaskSource adapter,
                                     const std::function<bool()>& enabled);

// The start-up step: refreshes an existing bridge copy, then installs the hooks of every
// adapter for which `enabled` says yes and whose agent is there, in source order. Failures are logged as
// warnings ("installed bridge refresh failed", "enabled adapter auto-bind failed") and
// the loop goes on.
void auto_bind_enabled_adapters(const platform::KnownFolders& folders,
                                const std::optional<std::filesystem::path>& resource_dir,
                                const std::function<bool(TaskSource)>& enabled);

}  // namespace quillmoth::adapters
