// Filling the MCP registry from what the agents' files already hold and from a pasted
// JSON snippet; both merge by name (ASCII case folded) and write rows only, never files.
// Also the registry list, which runs the live import while the table is empty.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/util/result.h"
#include "store/sqlite.h"
#include "workbench/mcp/mcp_registry.h"

namespace quillmoth::workbench::mcp {

// A server that was not imported, and why (check_mcp_launch's text, or why its spec does
// not read).
struct SkippedServer {
  std::string name;
  std::string reason;
};

// [{name, reason}] in order.
nlohmann::ordered_json skipped_servers_json(const std::vector<SkippedServer>& servers);

struct McpImportResult {
  std::uint64_t imported = 0;
  std::uint64_t updated = 0;
  std::vector<McpServer> items;  // the whole registry afterwards
  std::vector<SkippedServer> skipped;  // servers an agent could not be given
};

// {imported, updated, items, skipped}.
nlohmann::ordered_json mcp_import_result_json(const McpImportResult& result);

// For each app in kMcpApps order: a server whose name a row holds switches that app on
// for it (counted once as updated, nothing when already on); any other is inserted with
// only that app on, unless check_mcp_launch refuses it (then it is named in `skipped`).
// An app whose file cannot be read or parsed is skipped. Fails with
// SQLite's text; rows written before a failure stay.
Result<McpImportResult> import_app_mcp_servers(sqlite::Db& db, const AgentHome& home, std::int64_t now_ms);

// Imports the servers of a pasted snippet: its "mcpServers" object, or the object itself
// as a map of names; a matching row gets the new transport and spec, others are added
// switched off everywhere; a server check_mcp_launch refuses is named in `skipped`. Fails
// with "请粘贴 MCP 服务器的 JSON 配置。" for blank text, "JSON 格式有误（第 L 行第 C 列）：…"
// for text that is not JSON, and the fixed texts for one that is not an object or holds
// no usable server (naming the refused ones).
Result<McpImportResult> import_mcp_json_snippet(sqlite::Db& db, std::string_view raw_json, std::int64_t now_ms);

// Every row; while the table is empty and the home folder is known, the live import runs
// first and its outcome is dropped.
Result<std::vector<McpServer>> list_mcp_servers(sqlite::Db& db, const std::optional<AgentHome>& home,
                                                std::int64_t now_ms);

}  // namespace quillmoth::workbench::mcp
