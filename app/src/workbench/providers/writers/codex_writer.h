// The Codex agent's provider writer: edits "config.toml" in the Codex home in place
// (only the model keys and the workbench's own [model_providers.quillmoth_*] tables), and
// on a switch back to the ChatGPT login clears a leftover API key from "auth.json".
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "workbench/providers/provider_writer.h"
#include "workbench/toml_edit.h"

namespace quillmoth::workbench::providers {

// The folder Codex reads: `codex_home_env` (the value of "CODEX_HOME") when set and not
// empty, else ".codex" in `home`. Codex itself ignores an empty CODEX_HOME.
std::filesystem::path codex_config_dir(const std::filesystem::path& home,
                                       const std::optional<std::string>& codex_home_env);

// "quillmoth_" and the provider id with every "-" turned into "_".
std::string codex_provider_key(std::string_view provider_id);
// Whether a key of model_providers is one the workbench writes (starts with "quillmoth_").
bool is_managed_codex_provider_key(std::string_view key);
// The managed keys of a standard model_providers table that are standard tables
// themselves, in file order; inline entries are not read and stay.
std::vector<std::string> collect_managed_provider_keys(const TomlDocument& doc);

// The edited document text for `provider`: managed provider tables removed; the official
// provider puts back the baseline's three top-level keys, any other sets model_provider,
// model, model_reasoning_effort and its own provider table. Every other byte stays.
// Fails with "当前 Codex 只支持 Responses API；请编辑供应商协议后重试。", "Codex config.toml 无法解析：{}",
// or when model_providers is not a standard table.
Result<std::string> build_codex_config(std::string_view current, const ProviderRecord& provider,
                                       const std::optional<nlohmann::json>& baseline, bool mask_key);

// The first baseline of "codex" from the document before the first write:
// {modelProvider, model, reasoningEffort}, each a text or null.
nlohmann::json codex_first_baseline(std::string_view current);

class CodexWriter final : public ProviderWriter {
 public:
  // `codex_home_env` gives the value of "CODEX_HOME" at the moment of each call.
  explicit CodexWriter(std::function<std::optional<std::string>()> codex_home_env = {});

  Result<std::string> write(sqlite::Db& store, const ProviderRecord& provider, const std::filesystem::path& home,
                            const std::filesystem::path& backups_root) override;
  Result<std::vector<ProviderWritePreview>> preview(const ProviderRecord& provider,
                                                    const std::filesystem::path& home) override;
  // Never fails: unreadable or unparsable files give the official login's snapshot.
  Result<LiveProviderSnapshot> read_live(const std::filesystem::path& home) override;

  std::filesystem::path config_dir(const std::filesystem::path& home) const;

 private:
  // Removes a leftover OPENAI_API_KEY from "auth.json" when a ChatGPT login is there.
  Status update_auth_json(sqlite::Db& store, const std::filesystem::path& dir,
                          const std::filesystem::path& backups_root);

  std::function<std::optional<std::string>()> codex_home_env_;
};

}  // namespace quillmoth::workbench::providers
