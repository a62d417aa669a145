// The three kinds of row a workbench bundle carries (custom providers, MCP servers,
// prompt presets): their strict readers, their JSON objects, how they are read from the
// workbench store and how they are written back into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/util/result.h"
#include "store/sqlite.h"
#include "workbench/record_reader.h"

namespace quillmoth::workbench::backup {

struct ExportProviderRow {
  std::string id;
  std::string app;
  std::string kind;
  std::optional<std::string> preset_id;
  std::string name;
  std::string base_url;
  std::string api_key;
  std::optional<std::string> model;
  std::optional<std::string> protocol;
  std::string auth_mode;
  std::string config_json;
  std::optional<std::string> notes;
  std::int64_t sort_order = 0;
  bool operator==(const ExportProviderRow&) const = default;
};

struct ExportMcpRow {
  std::string id;
  std::string name;
  std::string transport;
  std::string spec_json;
  std::string enabled_apps_json;
  std::optional<std::string> description;
  bool operator==(const ExportMcpRow&) const = default;
};

struct ExportPromptRow {
  std::string id;
  std::string app;
  std::string name;
  std::string content;
  std::optional<std::string> description;
  bool operator==(const ExportPromptRow&) const = default;
};

// Readers of one row: an object by exact member names or an array by position, with the
// JSON reader's texts ("missing field `baseUrl`", "invalid type: null, expected a
// string", "invalid length 12, expected struct ExportProviderRow with 13 elements").
ReadResult<ExportProviderRow> read_provider_row(const RecordSource& source, const jsondoc::Value& value);
ReadResult<ExportMcpRow> read_mcp_row(const RecordSource& source, const jsondoc::Value& value);
ReadResult<ExportPromptRow> read_prompt_row(const RecordSource& source, const jsondoc::Value& value);

// Each row's object with every member in declaration order, absent texts as null.
nlohmann::ordered_json provider_row_json(const ExportProviderRow& row);
nlohmann::ordered_json mcp_row_json(const ExportMcpRow& row);
nlohmann::ordered_json prompt_row_json(const ExportPromptRow& row);

// The store's rows as a bundle carries them: custom providers by app and position, MCP
// servers by name, prompts by app and name (byte order). A column of another storage
// type fails with SQLite's text.
Result<std::vector<ExportProviderRow>> read_provider_rows(sqlite::Db& db);
Result<std::vector<ExportMcpRow>> read_mcp_rows(sqlite::Db& db);
Result<std::vector<ExportPromptRow>> read_prompt_rows(sqlite::Db& db);

// Upserts by id, stamped `now_ms`; each gives whether the row was written. A provider of
// kind "official" and any row over a stored official provider are not; a stored key is
// kept only when the bundle's key is empty and the endpoint is the stored one. An MCP
// server keeps its stored enabled apps; a prompt keeps its app and enabled flag and is
// new as disabled. Fails with SQLite's text.
Result<bool> upsert_provider_row(sqlite::Db& db, const ExportProviderRow& row, std::int64_t now_ms);
Result<bool> upsert_mcp_row(sqlite::Db& db, const ExportMcpRow& row, std::int64_t now_ms);
Result<bool> upsert_prompt_row(sqlite::Db& db, const ExportPromptRow& row, std::int64_t now_ms);

}  // namespace quillmoth::workbench::backup
