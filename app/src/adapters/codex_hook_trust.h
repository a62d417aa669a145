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
};

// "trusted", "untrusted", "modified".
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

// The trusted hashes of config.toml's [hooks.state."<key>"] tables, by key. A missing
// file has none; a file that is no valid TOML fails with "Codex 配置 config.toml 无法解析：<reason>".
Result<std::map<std::string, std::string>> read_codex_trusted_hashes(const std::filesystem::path& config_toml);

// The trust of our own entries in Codex's hooks document `hooks_doc`, read from
// `hooks_file`, against the trusted hashes. A document without our entries is untrusted.
CodexHookTrust codex_hook_trust(const std::filesystem::path& hooks_file, const SortedJson& hooks_doc,
                                const std::map<std::string, std::string>& trusted_hashes);

}  // namespace quillmoth::adapters
