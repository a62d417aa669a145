// What the application knows about each agent's hook mechanism: which sources are hook
// adapters, where their hook files live, the hook points and entry forms, and how our own
// entries are recognised, added and stripped again. Plain functions without state.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/util/json_types.h"
#include "base/task_source.h"
#include "base/util/result.h"

namespace quillmoth::platform {
class KnownFolders;
}

namespace quillmoth::adapters {

// Hook documents keep object members in byte order of their keys (std::map).
inline constexpr std::string_view kHookDescriptionText = "Lifecycle hooks used by Quillmoth task notifications";
inline constexpr std::string_view kGeminiEntryName = "Quillmoth lifecycle";
inline constexpr std::string_view kAntigravityHookSet = "quillmoth";
inline constexpr std::string_view kNoHomeText = "无法定位用户目录";
inline constexpr std::string_view kNoAppDataText = "无法定位用户数据目录";
inline constexpr std::string_view kUnsupportedAdapterText = "这个适配器暂不支持自动安装";

// codex, cursor, grok-cli, gemini-cli, zcode and antigravity run the bridge from a hook.
bool is_hook_adapter(TaskSource source);
// workbuddy, marvis and dsh-desktop are only watched by a monitor.
bool is_read_only_monitor(TaskSource source);

struct HookRow {
  std::string_view hook_name;
  std::string_view event_type;
};
// The hook points of an adapter with the bridge event type each reports, in install
// order; empty for read-only monitors and unknown.
std::span<const HookRow> adapter_hook_table(TaskSource source);

// The folder Codex reads hooks.json and config.toml from: the Codex home of the monitors
// (codex_home_dir), except that an empty CODEX_HOME, which Codex ignores, gives ".codex"
// in the home folder. Fails with "无法定位用户目录" without either, and with
// "CODEX_HOME 必须是绝对路径：<value>" for a relative value (only Codex's working folder
// would tell where that is). A CODEX_HOME that exists comes with its links resolved, as
// Codex takes it.
Result<std::filesystem::path> codex_hooks_home(const platform::KnownFolders& folders);

// The adapter's hook file: Codex's in codex_hooks_home, the others' under the user's home
// folder (the profile of `folders`). Fails with codex_hooks_home's texts, with
// "无法定位用户目录" without a home folder, "这个适配器暂不支持自动安装" for a source
// without a hook file.
Result<std::filesystem::path> adapter_config_path(const platform::KnownFolders& folders, TaskSource source);

// Whether the agent has made its own folder (codex_hooks_home for Codex; in the home
// folder ".cursor", ".grok", ".gemini", ".zcode"; Antigravity: "config" or "antigravity"
// inside ".gemini").
// The start-up binding writes hooks only for agents that are there, so that it never
// makes an agent's folder itself (a made folder reads as an installed agent elsewhere).
bool agent_home_present(const platform::KnownFolders& folders, TaskSource source);

// How the agent's hook runner reads a command line. Linux and macOS agents hand it to a
// POSIX shell; Windows agents to their own command processor.
enum class HookShell { posix, windows };
#ifdef _WIN32
inline constexpr HookShell kHostHookShell = HookShell::windows;
#else
inline constexpr HookShell kHostHookShell = HookShell::posix;
#endif

// A path as UTF-8 text; bytes that are no UTF-8 become U+FFFD.
std::string path_display_text(const std::filesystem::path& path);

// The quoted bridge path, " emit --source <agent>" and, when given, " --event <type>".
// posix: the path in single quotes, each ' written as '\'' , so no character of the path
// (space, quote, $, backtick, backslash) is interpreted by the shell.
// windows: the path in double quotes with each " written as \".
std::string hook_command_line(const std::filesystem::path& bridge, TaskSource source,
                              std::optional<std::string_view> event_type,
                              HookShell shell = kHostHookShell);

// {"type":"command","command":…,"timeout":5}, plus "commandWindows" (the same line) and,
// except for the completion ("task.completed", Codex's Stop), "async":true with the
// Codex extras.
SortedJson build_hook_entry(const std::filesystem::path& bridge, TaskSource source, std::string_view event_type,
                            bool codex_extras);
// {"type":"command","name":"Quillmoth lifecycle","command":…(gemini-cli),"timeout":5000}
SortedJson build_gemini_hook_entry(const std::filesystem::path& bridge, std::string_view event_type);
// ZCode: {"type":"process","command":<plain path>,"args":["emit","--source","zcode","--event",t],"timeoutMs":5000}
SortedJson build_process_hook_entry(const std::filesystem::path& bridge, std::string_view event_type);
// {"hooks":[entry]}
SortedJson build_hook_group(SortedJson entry);
// Antigravity's "quillmoth" member: enabled, PreInvocation, PostToolUse (matcher "*"), Stop.
SortedJson build_antigravity_hook_set(const std::filesystem::path& bridge);

// "command", then "commandWindows" (strings only), then every string item of "args",
// joined with one space; a non-object gives "".
std::string hook_command_text(const SortedJson& entry);
// The command text holds "quillmoth-bridge" and "--source <agent>" (case-sensitive).
bool is_own_hook_entry(const SortedJson& entry, TaskSource source);
// Own, and when a type is given the command text also holds "--event <type>".
bool own_entry_has_event(const SortedJson& entry, TaskSource source, std::optional<std::string_view> event_type);

// The object-valued top-level members whose "enabled" is not false, in key order.
std::vector<const SortedJson*> enabled_hook_sets(const SortedJson& document);
// Some hook set holds under `hook_name` an array with a direct item that is an own
// Antigravity entry for the event type (items inside groups are not searched).
bool hook_sets_have_event(const std::vector<const SortedJson*>& sets, std::string_view hook_name,
                          std::string_view event_type);

// The top-level "hooks" object, created empty when absent. Fails with
// "hooks 配置顶层必须是 JSON 对象" or "hooks 字段必须是 JSON 对象".
Result<SortedJson*> require_hooks_object(SortedJson& document);
// Append a group holding the entry / the entry itself to hooks[hook_name] (created as
// an empty array when absent). Fails with "hooks.<name> 必须是 JSON 数组" when the member
// is no array, leaving it as it was.
Status append_hook_group(SortedJson& hooks, std::string_view hook_name, SortedJson entry);
Status append_hook_entry(SortedJson& hooks, std::string_view hook_name, SortedJson entry);

// Removes the adapter's own entries from a flat list, keeping the order of the rest.
void strip_own_entries(SortedJson& list, TaskSource source);
// Removes own entries that are list items, and own entries inside each item's "hooks"
// array; an item whose non-empty "hooks" array becomes empty is removed too.
void strip_own_groups(SortedJson& list, TaskSource source);

}  // namespace quillmoth::adapters
