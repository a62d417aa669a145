// The workbench bundle import: opens a plain or sealed bundle and writes its custom
// providers, MCP servers and prompt presets into the store in one transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/util/json_types.h"
#include "base/util/result.h"
#include "store/sqlite.h"
#include "workbench/mcp/mcp_import.h"

namespace quillmoth::workbench::backup {

struct WorkbenchImportResult {
  std::uint64_t providers_imported = 0;
  std::uint64_t mcp_imported = 0;
  std::uint64_t prompts_imported = 0;
  bool was_encrypted = false;
  // The MCP servers of a redacted bundle whose launch line differs from the stored one:
  // their env and header values stay empty (names in bundle order).
  std::vector<std::string> secrets_left_empty;
  // The MCP servers left out: a spec that does not read, or one check_mcp_launch refuses.
  std::vector<mcp::SkippedServer> mcp_skipped;
};

// Reads `raw` ("备份文件不是有效的 JSON：…", "不支持的备份文件格式（仅支持 Quillmoth Workbench
// v1 备份包）。"), opens it with `passphrase` when sealed, reads its payload ("备份包结构无效：…"
// or "解密后的备份内容格式错误：…") and upserts its rows stamped `now_ms` (but for the MCP
// servers it leaves out, named in `mcp_skipped`), all in one
// transaction: a failure leaves the store as it was. Rows that a redacted bundle brings
// with emptied env or header values get them back from the stored row of the same id: a
// provider when its base URL is the stored one, an MCP server only when its transport,
// command, args, cwd and url all are (otherwise they stay empty and the server is named
// in `secrets_left_empty`).
Result<WorkbenchImportResult> import_workbench_bundle(sqlite::Db& db, std::string_view raw,
                                                      const std::optional<std::string>& passphrase,
                                                      std::int64_t now_ms);

// The result's JSON object, members in order ("secretsNotRestored" the names left empty,
// "mcpSkipped" the servers left out).
OrderedJson import_result_json(const WorkbenchImportResult& result);

}  // namespace quillmoth::workbench::backup
