// Whether Codex trusts our hook entries. Codex runs a hook only after the user has
// trusted its exact content; it keeps that trust in its config.toml, keyed by the entry's
// place in hooks.json and holding a hash of what it trusted.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/util/json_types.h"
#include "base/util/result.h"

namespace quillmoth::adapters {

enum class CodexHookTrust {
  trusted,    // every one of our entries is trusted as it is now
  untrusted,  // some entry was never trusted
  modified,   // some entry was trusted, but its content changed since
  disabled,   // some entry is turned off in Codex ("enabled = false"): Codex runs none of it
};

// "trusted", "untrusted", "modified", "disabled".
std::string_view codex_hook_trust_text(CodexHookTrust trust);

// The event as Codex names it in its keys: "UserPromptSubmit" → "user_prompt_submit".
std::string codex_event_name(std::string_view hook_name);

// The "sha256:<hex>" Codex records for one command handler of a hook group: the hash of
// the compact JSON, keys in byte order, of {"event_name", "matcher" (when the group has
// one), "hooks":[{"type","command","timeout","async" (false when absent),
// "statusMessage" (when set)}]}. Fields Codex does not run on this system
// ("commandWindows") are not part of it.
std::string codex_hook_hash(std::string_view hook_name, const SortedJson& group, const SortedJson& handler);

// The key Codex files an entry's trust under: "<hooks file>:<event>:<group>:<handler>".
std::string codex_hook_key(const std::filesystem::path& hooks_file, std::string_view hook_name,
                           std::size_t group_index, std::size_t handler_index);

// What Codex keeps of one entry in config.toml's [hooks.state."<key>"] table.
struct CodexHookState {
  std::string trusted_hash;  // "trusted_hash"; empty when it has none
  bool enabled = true;       // "enabled"; only false turns the entry off
  bool operator==(const CodexHookState&) const = default;
};

// The [hooks.state."<key>"] tables of config.toml, by key. A missing file has none; one
// that cannot be read (no regular file, too large, a folder) fails with "Codex 配置
// config.toml 无法读取：<reason>", and one that is no valid TOML with "Codex 配置
// config.toml 无法解析：<reason>".
Result<std::map<std::string, CodexHookState>> read_codex_hook_states(const std::filesystem::path& config_toml);

// The trust of our own entries in Codex's hooks document `hooks_doc`, read from
// `hooks_file`, against Codex's states of them: disabled when one of them is turned off
// (whatever its trust), else untrusted when one was never trusted, else modified when
// one changed since it was trusted. A document without our entries is untrusted.
CodexHookTrust codex_hook_trust(const std::filesystem::path& hooks_file, const SortedJson& hooks_doc,
                                const std::map<std::string, CodexHookState>& states);

}  // namespace quillmoth::adapters
