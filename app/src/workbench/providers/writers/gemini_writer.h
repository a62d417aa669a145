// The Gemini CLI provider writer: the provider's variables in "~/.gemini/.env" (every
// other line kept) and the login word security.auth.selectedType in
// "~/.gemini/settings.json", restoring the user's own on a switch back to the official login.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "workbench/env_edit.h"
#include "workbench/providers/provider_writer.h"

namespace quillmoth::workbench::providers {

// The public Gemini API, named as the live endpoint when only a key is set.
inline constexpr std::string_view kGeminiPublicEndpoint = "https://generativelanguage.googleapis.com";

struct GeminiEnvUpdate {
  EnvUpdate update;
  std::vector<std::string> extra_names;  // in name order
};

// The variables a write sets or removes for `provider`.
GeminiEnvUpdate build_gemini_env(const ProviderRecord& provider, const std::optional<nlohmann::json>& baseline,
                                 bool mask_key);

// Sets (a word) or removes (none) security.auth.selectedType. Fails with
// "Gemini settings.json 的根节点必须是 JSON 对象。", "… 中的 security 必须是对象。" or
// "… 中的 security.auth 必须是对象。".
Status set_gemini_selected_auth_type(nlohmann::json& settings, const std::optional<std::string>& word);

// security.auth.selectedType trimmed, none when missing, not a text or blank.
std::optional<std::string> read_gemini_selected_auth_type(const nlohmann::json& settings);

// The writer's three operations: the write gives the live hash right after it; the
// preview shows ".env" then "settings.json" with the key masked; the live read never fails.
Result<std::string> write_gemini_provider(sqlite::Db& store, const ProviderRecord& provider,
                                          const std::filesystem::path& home, const std::filesystem::path& backups_root);
Result<std::vector<ProviderWritePreview>> preview_gemini_write(const ProviderRecord& provider,
                                                               const std::filesystem::path& home);
LiveProviderSnapshot read_live_gemini_provider(const std::filesystem::path& home);

// The writer of "gemini-cli" made of the three.
std::shared_ptr<ProviderWriter> make_gemini_writer();

}  // namespace quillmoth::workbench::providers
