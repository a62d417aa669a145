// The workbench bundle import: opens a plain or sealed bundle and writes its custom
// providers, MCP servers and prompt presets into the store in one transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/util/json_types.h"
#include "base/util/result.h"
#include "store/sqlite.h"

namespace quillmoth::workbench::backup {

struct WorkbenchImportResult {
  std::uint64_t providers_imported = 0;
  std::uint64_t mcp_imported = 0;
  std::uint64_t prompts_imported = 0;
  bool was_encrypted = false;
};

// Reads `raw` ("备份文件不是有效的 JSON：…", "不支持的备份文件格式（仅支持 Quillmoth Workbench
// v1 备份包）。"), opens it with `passphrase` when sealed, reads its payload ("备份包结构无效：…"
// or "解密后的备份内容格式错误：…") and upserts its rows stamped `now_ms`, all in one
// transaction: a failure leaves the store as it was. Rows that a redacted bundle brings
// with emptied env or header values get them back from the stored row of the same id and
// endpoint.
Result<WorkbenchImportResult> import_workbench_bundle(sqlite::Db& db, std::string_view raw,
                                                      const std::optional<std::string>& passphrase,
                                                      std::int64_t now_ms);

// The result's JSON object, members in order.
OrderedJson import_result_json(const WorkbenchImportResult& result);

}  // namespace quillmoth::workbench::backup
