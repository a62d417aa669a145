// What is live in an agent's files against what the workbench last recorded: the drift
// check, and the three ways the live configuration comes into the store (the silent
// first-time import, an import on request, the back-fill into the active provider).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "workbench/providers/provider_records.h"
#include "workbench/providers/provider_writer.h"

namespace quillmoth::workbench::providers {

struct ProviderDrift {
  std::string app;
  bool drifted = false;
  std::string summary;
  std::optional<std::string> live_base_url;  // none when the live files name none
  std::optional<std::string> live_model;
  std::optional<std::string> stale_auth_warning;
  bool can_import = false;
};

// {app, drifted, summary, liveBaseUrl, liveModel, staleAuthWarning, canImport}.
nlohmann::ordered_json provider_drift_json(const ProviderDrift& drift);

// A snapshot worth a provider row: a custom endpoint with a base URL.
bool is_importable(const LiveProviderSnapshot& snapshot);

// The app's live files through its writer. Another app, or one whose writer this build
// lacks, fails with "工具 {} 还没有配置读取适配器。".
Result<LiveProviderSnapshot> read_live_provider(const ProviderWriters& writers, std::string_view app,
                                                const std::filesystem::path& home);

// The recorded live hash (none when never recorded) and whether the first-time import ran;
// (none, false) without a state row.
Result<std::pair<std::optional<std::string>, bool>> read_provider_live_hash(sqlite::Db& db, std::string_view app);

// The app's providers that are not official.
Result<std::int64_t> count_custom_providers(sqlite::Db& db, std::string_view app);

// Once per app: when the app has only its official row and the live files name a custom
// endpoint, stores it as "{name}（本机导入）" and makes it active with the live hash;
// otherwise records the live hash where none was. Other apps pass at once.
Status bootstrap_live_provider(sqlite::Db& db, const ProviderWriters& writers, std::string_view app,
                               const std::filesystem::path& home, std::int64_t now_ms);

// Copies a live configuration that drifted from the recorded hash into the active custom
// provider (a live key or model that is missing keeps the stored one). Leaves
// provider_state alone; with no active provider, an official one or an official live
// login it changes nothing.
Status update_provider_from_live(sqlite::Db& db, const ProviderWriters& writers, std::string_view app,
                                 const std::filesystem::path& home, std::int64_t now_ms);

// Stores the live configuration as a new custom provider (named `name` trimmed, else
// "{live name}（本机导入）"), listed last, and makes it the active one. Writes no agent file.
Result<ProviderView> import_live_provider_row(sqlite::Db& db, const ProviderWriters& writers, std::string_view app,
                                              const std::optional<std::string>& name,
                                              const std::filesystem::path& home, std::int64_t now_ms);

// The drift record of `app` after its first-time import; "这个 AI 工具不支持供应商检测。" for
// an app other than the three.
Result<ProviderDrift> check_provider_drift(sqlite::Db& db, std::string_view app, const WriteContext& context);

// The import on request ("这个 AI 工具不支持本机供应商导入。" for other apps).
Result<ProviderView> import_live_provider(sqlite::Db& db, std::string_view app, const std::optional<std::string>& name,
                                          const WriteContext& context);

// Takes the live configuration into the active provider and records the live hash, so the
// app no longer shows drift; an official active provider becomes an import instead.
Result<ProviderView> backfill_live_provider(sqlite::Db& db, std::string_view app, const WriteContext& context);

// A copy of `writers` whose bootstrap and back-fill steps run the operations above over
// its own readers, timed by `clock`; steps already installed are kept. An app whose writer
// is not installed is passed over by both steps.
std::shared_ptr<const ProviderWriters> with_live_steps(std::shared_ptr<const ProviderWriters> writers, Clock clock);

}  // namespace quillmoth::workbench::providers
