// Each provider app's baseline: the writer's record of the agent's own settings from
// before the workbench first wrote a provider, kept in provider_state.baseline_json as
// compact JSON so that activating the official provider can put them back.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/util/result.h"
#include "store/sqlite.h"

namespace quillmoth::workbench::providers {

// Stores `value` as the app's baseline only when it has none (creating the state row
// when missing). Fails with SQLite's text.
Status save_first_provider_baseline(sqlite::Db& db, std::string_view app, const nlohmann::json& value);

// Stores `value` as the app's baseline, replacing any earlier one.
Status save_provider_baseline(sqlite::Db& db, std::string_view app, const nlohmann::json& value);

// The app's baseline; none without a state row or with NULL; the JSON reader's message
// when the stored text is not JSON.
Result<std::optional<nlohmann::json>> read_provider_baseline(sqlite::Db& db, std::string_view app);

// The app's baseline as a writer needs it: when the app has none yet, `first` (made from
// the user's settings before the first write) is stored first and read back.
Result<std::optional<nlohmann::json>> provider_baseline_or_first(sqlite::Db& db, std::string_view app,
                                                                 const std::function<nlohmann::json()>& first);

}  // namespace quillmoth::workbench::providers
