// The workbench store "providers.sqlite" in the application folder: its schema, the
// additive column migrations, the migration record and the three official provider rows.
// Every workbench command opens it anew and closes it when the command returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "store/sqlite.h"
#include "base/util/result.h"

namespace quillmoth::workbench {

// "providers.sqlite" directly inside the application folder `app_dir`.
std::filesystem::path workbench_store_path(const std::filesystem::path& app_dir);

// Opens (creating when missing) the store in `app_dir`: creates the folder with its
// parents ("无法创建工作台配置目录：{}" with the system's text), keeps the file readable by
// the user only (it holds provider keys), sets WAL, foreign keys and a 5000 ms busy
// timeout, creates every table and index, adds missing columns, records schema version 2
// and seeds the official rows, all stamped `now_ms`. Any other failure is SQLite's text;
// the connection is then closed.
Result<sqlite::Db> open_workbench_store(const std::filesystem::path& app_dir, std::int64_t now_ms);

// Adds `column` with `declaration` to `table` unless a column of exactly that name is
// there. The texts come from the fixed migration list only. Fails with SQLite's text.
Status add_column_if_missing(sqlite::Db& db, std::string_view table, std::string_view column,
                             std::string_view declaration);

// Inserts each official provider row and its app's state row when missing (an existing
// row is never changed). Fails with SQLite's text at the first failing insert.
Status seed_official_providers(sqlite::Db& db, std::int64_t now_ms);

}  // namespace quillmoth::workbench
