#include "workbench/backup/bundle_import.h"

#include <array>

#include "base/util/json_document.h"
#include "workbench/backup/bundle_crypto.h"
#include "workbench/backup/bundle_format.h"
#include "workbench/backup/bundle_redaction.h"

namespace quillmoth::workbench::backup {
namespace {

constexpr std::array<std::string_view, 2> kMcpEndpoint = {"command", "url"};
constexpr const char* kUnsupported = "不支持的备份文件格式（仅支持 Quillmoth Workbench v1 备份包）。";

// Puts back the env and header values a redacted export emptied, from the stored row of
// the same id, as long as the bundle keeps that row's endpoint.
Status restore_secrets(sqlite::Db& db, WorkbenchBundlePayload& p) {
  for (auto& row : p.providers) {
    auto q = db.cached("SELECT base_url, config_json FROM providers WHERE id = ?1 AND kind != 'official'");
    if (!q) return fail(q.error());
    sqlite::Statement& s = **q;
    if (auto st = s.bind(1, row.id); !st) return st;
    auto found = s.step();
    if (!found) return fail(found.error());
    if (*found) {
      auto url = s.text(0);
      auto config = s.text(1);
      if (url && config && *url == row.base_url) {
        row.config_json = restore_map_values(row.config_json, *config, kProviderSecretMaps, {});
      }
    }
    s.reset();
  }
  for (auto& row : p.mcp_servers) {
    auto q = db.cached("SELECT spec_json FROM mcp_servers WHERE id = ?1");
    if (!q) return fail(q.error());
    sqlite::Statement& s = **q;
    if (auto st = s.bind(1, row.id); !st) return st;
    auto found = s.step();
    if (!found) return fail(found.error());
    if (*found) {
      if (auto spec = s.text(0)) row.spec_json = restore_map_values(row.spec_json, *spec, kMcpSecretMaps, kMcpEndpoint);
    }
    s.reset();
  }
  return {};
}

Result<WorkbenchImportResult> write_rows(sqlite::Db& db, WorkbenchBundlePayload& p, std::int64_t now_ms) {
  WorkbenchImportResult r;
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  if (p.redacted_secrets) {
    if (auto st = restore_secrets(db, p); !st) return fail(st.error());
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
  if (auto checked = jsondoc::parse_document(raw); !checked) return fail("备份文件不是有效的 JSON：" + checked.error());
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
    if (!source) return fail("解密后的备份内容格式错误：" + source.error());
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
                     {"wasEncrypted", r.was_encrypted}};
}

}  // namespace quillmoth::workbench::backup
