// The plain workbench bundle: the payload document with its three row lists, its text
// form (two-space indented, members in fixed order, no final line break) and its reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/util/result.h"
#include "workbench/backup/bundle_rows.h"
#include "workbench/record_reader.h"

namespace quillmoth::workbench::backup {

inline constexpr std::string_view kPlainFormat = "quillmoth-workbench-v1";

struct WorkbenchBundlePayload {
  std::string format{kPlainFormat};
  std::int64_t exported_at = 0;
  bool redacted_secrets = false;
  std::vector<ExportProviderRow> providers;
  std::vector<ExportMcpRow> mcp_servers;
  std::vector<ExportPromptRow> prompts;
};

// The payload's text form. Fails with the JSON writer's text (a stored text that is not
// UTF-8).
Result<std::string> write_payload_text(const WorkbenchBundlePayload& payload);

// Reads a payload (all six members required, none null; an array of the six values in
// order too). The first faulty member or row ends reading with the reader's text.
ReadResult<WorkbenchBundlePayload> read_payload(const RecordSource& source, const jsondoc::Value& value);

}  // namespace quillmoth::workbench::backup
