// The Claude Code provider writer: edits only the provider variables of the `env` object
// in "~/.claude/settings.json", keeps everything else (hooks, permissions) as it was, and
// restores the user's own variables when the official login is chosen again.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "workbench/providers/provider_writer.h"

namespace quillmoth::workbench::providers {

// Edits `settings` in place for `provider` and gives the extra names it set from
// extraEnv. Fails with "Claude settings.json 的根节点必须是 JSON 对象。" or
// "Claude settings.json 中的 env 必须是对象。".
Result<std::vector<std::string>> build_claude_settings(nlohmann::json& settings, const ProviderRecord& provider,
                                                       const std::optional<nlohmann::json>& baseline, bool mask_key);

// The first baseline from the live document: the eight managed names copied from `env`
// (all null when it already names a custom ANTHROPIC_BASE_URL).
nlohmann::json claude_first_baseline(const nlohmann::json& settings);

// The writer's three operations: the write gives the live hash right after it; the
// preview shows "settings.json" with the key masked; the live read never fails.
Result<std::string> write_claude_provider(sqlite::Db& store, const ProviderRecord& provider,
                                          const std::filesystem::path& home, const std::filesystem::path& backups_root);
Result<std::vector<ProviderWritePreview>> preview_claude_write(const ProviderRecord& provider,
                                                               const std::filesystem::path& home);
LiveProviderSnapshot read_live_claude_provider(const std::filesystem::path& home);

// The writer of "claude-code" made of the three.
std::shared_ptr<ProviderWriter> make_claude_writer();

}  // namespace quillmoth::workbench::providers
