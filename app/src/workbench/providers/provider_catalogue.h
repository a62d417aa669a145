// The provider catalogue: reading one provider, an app's active id and its list in
// display order, and the operations behind the list, save, delete, copy, reorder and
// reveal commands. Each takes the calling command's own store connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workbench/providers/provider_records.h"
#include "workbench/providers/provider_writer.h"

namespace quillmoth::workbench::providers {

// The longest display name a provider may have, in characters.
inline constexpr std::size_t kMaxProviderNameChars = 128;

// The row of `id` (used exactly as passed); "供应商不存在或已被删除。" when none has it.
Result<ProviderRecord> load_provider(sqlite::Db& db, std::string_view id);

// The app's active provider id; none without a state row or with NULL.
Result<std::optional<std::string>> read_active_provider_id(sqlite::Db& db, std::string_view app);

// The app's providers: the official row, then by sort_order, ties by updated_at newest
// first. Apps other than the three fail with "这个 AI 工具还没有可靠的配置写入适配器。".
Result<std::vector<ProviderView>> list_provider_rows(sqlite::Db& db, std::string_view app);

// The first view whose id equals `id` byte for byte.
const ProviderView* find_provider_by_id(const std::vector<ProviderView>& rows, std::string_view id);

// The app's list after its first-time live import ("无法定位用户主目录。" is the caller's).
Result<std::vector<ProviderView>> list_providers(sqlite::Db& db, std::string_view app, const WriteContext& context);

// The three apps' lists one after another; the first failure ends it.
Result<std::vector<ProviderView>> list_all_providers(sqlite::Db& db, const WriteContext& context);

// Normalises, validates and stores one provider (a new one when `id` is absent or blank)
// and gives its view. A refusal writes nothing. Saving the active provider rewrites the
// agent's files afterwards and records the new live hash.
Result<ProviderView> save_provider(sqlite::Db& db, const ProviderInput& input, const WriteContext& context);

// Removes a provider that is neither official nor active.
Status delete_provider(sqlite::Db& db, std::string_view id);

// Copies a provider that is not official as "{} 副本", listed last and not active.
Result<ProviderView> duplicate_provider(sqlite::Db& db, std::string_view id, std::int64_t now_ms);

// Gives the listed providers of `app` positions 1, 2, ... in the order given (official
// rows, other apps' rows and unknown ids are passed over) and returns the new list.
Result<std::vector<ProviderView>> reorder_providers(sqlite::Db& db, std::string_view app,
                                                    const std::vector<std::string>& ordered_ids);

// The stored key of a provider that has one and is not official.
Result<std::string> reveal_provider_key(sqlite::Db& db, std::string_view id);

// The sort order a new provider of `app` takes: one past the largest (1 when none).
std::int64_t next_sort_order(sqlite::Db& db, std::string_view app);

// The listed view of provider `id` of `app`, or `missing` when the list no longer has it.
Result<ProviderView> provider_view_of(sqlite::Db& db, std::string_view app, std::string_view id, const char* missing);

}  // namespace quillmoth::workbench::providers
