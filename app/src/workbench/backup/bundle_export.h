// The workbench bundle export: the store's custom providers, MCP servers and prompt
// presets as one bundle text, optionally with its secrets emptied, optionally sealed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/util/json_types.h"
#include "base/util/result.h"
#include "store/sqlite.h"

namespace quillmoth::workbench::backup {

struct ExportOptions {
  bool redact_secrets = false;
  std::optional<std::string> passphrase;
};

// Reads the "options" argument: an object with "redactSecrets" (boolean or null) and
// "passphrase" (text or null), other members skipped, or an array of the two values.
// Fails with the JSON reader's text.
Result<ExportOptions> read_export_options(const OrderedJson& value);

// Builds the bundle from the open store: the three reads, then "exportedAt" from `now_ms`,
// then the payload text; sealed with the passphrase trimmed of white space unless that
// is empty. Redaction empties every provider key and the values of the provider's extra
// environment and HTTP headers and of each MCP server's env and headers. Fails with
// SQLite's, the JSON writer's or the sealing's text.
Result<std::string> build_workbench_bundle(sqlite::Db& db, const ExportOptions& options,
                                           const std::function<std::int64_t()>& now_ms);

}  // namespace quillmoth::workbench::backup
