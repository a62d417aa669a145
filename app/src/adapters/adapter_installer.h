// Installing, removing and reporting our hook entries in each agent's hook file, and the
// start-up auto-bind. The hook files and the bridge copy are those of the folders handed
// in. Only our own entries are touched; a file is rewritten only when the edited document
// differs from the one read. Each read-change-write holds the agent's own_hook_file lock.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// What taking our entries out of every agent's hook file did.
struct HookWithdrawal {
  struct Left {
    std::string path;  // the hook file, as the user reads it
    std::string why;
  };
  // The agents whose hook file held entries of ours and was written without them.
  std::vector<TaskSource> removed;
  // The hook files that may still hold entries of ours: unreadable or invalid, with a
  // list of the wrong kind, in a folder agent_folder_refusal refuses, or not written.
  std::vector<Left> left;
};

// Takes our entries out of the hook file of every hook adapter, whatever its switch (the
// settings that hold the switches are not read, nor anything else of the application
// folder): for when the bridge they run may have been put there by someone else. The
// bridge copy and every other entry stay. A file is written (under its own_hook_file
// lock, as uninstall_adapter_hooks writes it) only when it held entries of ours and its
// folder passes agent_folder_refusal; a file that is missing is not made.
HookWithdrawal withdraw_own_hook_entries(const platform::KnownFolders& folders);

// What the user is told of a withdrawal: "已移除各代理中的钩子，修正后重新启动即可恢复。"
// when entries were removed, then "未能移除 <path> 中的钩子：<why>" for each file left;
// empty when no hook file held entries of ours.
std::string hook_withdrawal_note(const HookWithdrawal& withdrawal);

}  // namespace quillmoth::adapters
