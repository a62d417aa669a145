#include "workbench/backup/bundle_import.h"

#include <array>
#include <vector>

#include "base/util/json_document.h"
#include "workbench/backup/bundle_crypto.h"
#include "workbench/backup/bundle_format.h"
#include "workbench/backup/bundle_redaction.h"
#include "workbench/mcp/mcp_codecs.h"

namespace quillmoth::workbench::backup {
namespace {

// What an MCP server starts or reaches besides its transport: a stored secret goes back
// only to the very launch line it was stored for.
constexpr std::array<std::string_view, 4> kMcpLaunchLine = {"command", "args", "cwd", "url"};
constexpr const char* kUnsupported = "不支持的备份文件格式（仅支持 Quillmoth Workbench v1 备份包）。";

// The text columns of the stored row that the cached query `sql` finds for `id`; empty
// when there is no such row or a column is not text.
Result<std::vector<std::string>> stored_texts(sqlite::Db& db, std::string_view sql, const std::string& id,
                                              int columns) {
  auto q = db.cached(sql);
  if (!q) return fail(q.error());
  sqlite::Statement& s = **q;
  if (auto st = s.bind(1, id); !st) return fail(st.error());
  auto found = s.step();
  std::vector<std::string> out;
  for (int c = 0; found && *found && c < columns; ++c) {
    auto t = s.text(c);
    if (!t) {
      out.clear();
      break;
    }
    out.push_back(std::move(*t));
  }
  s.reset();
  if (!found) return fail(found.error());
  return out;
}

// Puts back the env and header values a redacted export emptied, from the stored row of
// the same id: for a provider as long as the bundle keeps its base URL, for an MCP server
// as long as it keeps its whole launch line (transport, command, args, cwd, url). An MCP
// server that changed it keeps its values empty and is named in `left_empty`.
Status restore_secrets(sqlite::Db& db, WorkbenchBundlePayload& p, std::vector<std::string>& left_empty) {
  for (auto& row : p.providers) {
    auto stored = stored_texts(db, "SELECT base_url, config_json FROM providers WHERE id = ?1 AND kind != 'official'",
                               row.id, 2);
    if (!stored) return fail(stored.error());
    if (!stored->empty() && (*stored)[0] == row.base_url) {
      row.config_json = restore_map_values(row.config_json, (*stored)[1], kProviderSecretMaps, {});
    }
  }
  for (auto& row : p.mcp_servers) {
    auto stored = stored_texts(db, "SELECT transport, spec_json FROM mcp_servers WHERE id = ?1", row.id, 2);
    if (!stored) return fail(stored.error());
    if (stored->empty()) continue;
    const std::string& spec = (*stored)[1];
    // Whether any emptied value has a stored one to come back from at all.
    if (restore_map_values(row.spec_json, spec, kMcpSecretMaps, {}) == row.spec_json) continue;
    std::string restored = (*stored)[0] == row.transport
                               ? restore_map_values(row.spec_json, spec, kMcpSecretMaps, kMcpLaunchLine)
                               : row.spec_json;
    if (restored == row.spec_json) left_empty.push_back(row.name);
    row.spec_json = std::move(restored);
  }
  return {};
}

// Takes out the MCP servers whose spec does not read or that an agent could not be given
// (no command, an endpoint other than http(s), an unknown transport): stored, they would
// later be written into the agents' files as an entry that starts nothing.
void drop_unusable_servers(WorkbenchBundlePayload& p, std::vector<mcp::SkippedServer>& skipped) {
  std::erase_if(p.mcp_servers, [&](const ExportMcpRow& row) {
    auto spec = mcp::parse_mcp_server_spec(row.spec_json);
    if (!spec) {
      skipped.push_back({row.name, "配置无法解析：" + spec.error().text()});
      return true;
    }
    if (auto ok = mcp::check_mcp_launch(row.transport, *spec); !ok) {
      skipped.push_back({row.name, ok.error().text()});
      return true;
    }
    return false;
  });
}

Result<WorkbenchImportResult> write_rows(sqlite::Db& db, WorkbenchBundlePayload& p, std::int64_t now_ms) {
  WorkbenchImportResult r;
  drop_unusable_servers(p, r.mcp_skipped);
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  if (p.redacted_secrets) {
    if (auto st = restore_secrets(db, p, r.secrets_left_empty); !st) return fail(st.error());
  }
  for (const auto& row : p.providers) {
    auto written = upsert_provider_row(db, row, now_ms);
    if (!written) return fail(written.error());
    if (*written) ++r.providers_imported;
  }
  for (const auto& row : p.mcp_servers) {
    auto written = upsert_mcp_row(db, row, now_ms);
    if (!written) return fail(written.error());
    if (*written) ++r.mcp_imported;
  }
  for (const auto& row : p.prompts) {
    auto written = upsert_prompt_row(db, row, now_ms);
    if (!written) return fail(written.error());
    if (*written) ++r.prompts_imported;
  }
  if (auto st = tx->commit(); !st) return fail(st.error());
  return r;
}

}  // namespace

Result<WorkbenchImportResult> import_workbench_bundle(sqlite::Db& db, std::string_view raw,
                                                      const std::optional<std::string>& passphrase,
                                                      std::int64_t now_ms) {
  if (auto checked = jsondoc::parse_document(raw); !checked) return fail(checked.error().with_context("备份文件不是有效的 JSON："));
  nlohmann::json document = nlohmann::json::parse(raw, nullptr, false);
  if (document.is_discarded()) return fail("备份文件不是有效的 JSON：" + std::string("invalid JSON"));
  auto format = document.is_object() ? document.find("format") : document.end();
  if (!document.is_object() || format == document.end() || !format->is_string()) return fail(kUnsupported);
  const auto& word = format->get_ref<const std::string&>();

  WorkbenchBundlePayload payload;
  bool encrypted = false;
  if (word == kEncryptedFormat) {
    auto plain = open_envelope(document, passphrase.value_or(""));
    if (!plain) return fail(plain.error());
    auto source = RecordSource::from_text(*plain);
    if (!source) return fail(source.error().with_context("解密后的备份内容格式错误："));
    auto read = read_payload(*source, source->root());
    if (!read) return fail("解密后的备份内容格式错误：" + source->message(read.error()));
    payload = std::move(*read);
    encrypted = true;
  } else if (word == kPlainFormat) {
    RecordSource source = RecordSource::from_json(document);
    auto read = read_payload(source, source.root());
    if (!read) return fail("备份包结构无效：" + source.message(read.error()));
    payload = std::move(*read);
  } else {
    return fail(kUnsupported);
  }
  auto written = write_rows(db, payload, now_ms);
  if (!written) return fail(written.error());
  written->was_encrypted = encrypted;
  return written;
}

OrderedJson import_result_json(const WorkbenchImportResult& r) {
  return OrderedJson{{"providersImported", r.providers_imported},
                     {"mcpImported", r.mcp_imported},
                     {"promptsImported", r.prompts_imported},
                     {"wasEncrypted", r.was_encrypted},
                     {"secretsNotRestored", r.secrets_left_empty},
                     {"mcpSkipped", mcp::skipped_servers_json(r.mcp_skipped)}};
}

}  // namespace quillmoth::workbench::backup
