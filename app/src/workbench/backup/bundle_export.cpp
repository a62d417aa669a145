/*
 * Reads the export options and builds the bundle text. Rows go from the store into a payload, are
 * redacted there if asked, are written as JSON and finally sealed if a usable passphrase was
 * given. Redaction has to come before writing, since sealing takes the finished text.
 */
#include "workbench/backup/bundle_export.h"

#include <array>

#include "base/util/utf8.h"
#include "workbench/backup/bundle_crypto.h"
#include "workbench/backup/bundle_format.h"
#include "workbench/backup/bundle_redaction.h"
#include "workbench/record_reader.h"

namespace quillmoth::workbench::backup {
namespace {

// The callback in read_export_options goes by these positions: 0 is the flag, anything else the
// passphrase.
constexpr std::array<std::string_view, 2> kOptionKeys = {"redactSecrets", "passphrase"};
constexpr std::array<bool, 2> kOptionRequired = {false, false};

}  // namespace

Result<ExportOptions> read_export_options(const OrderedJson& value) {
  // A parsed argument: a name given twice has already been reduced to one value.
  nlohmann::json plain = nlohmann::json::parse(value.dump());
  RecordSource source = RecordSource::from_json(plain);
  ExportOptions o;
  RecordShape shape{"struct ExportOptions", kOptionKeys, kOptionRequired, true};
  auto st = read_record(source, source.root(), shape, [&](std::size_t i, const jsondoc::Value& v) -> ReadStatus {
    if (i == 0) {
      // Null leaves the default, so secrets are then not redacted.
      if (v.is_null()) return {};
      auto b = read_bool(v);
      if (!b) return std::unexpected(b.error());
      o.redact_secrets = *b;
      return {};
    }
    auto s = read_optional_string(v);
    if (!s) return std::unexpected(s.error());
    o.passphrase = std::move(*s);
    return {};
  });
  if (!st) return fail(source.message(st.error()));
  return o;
}

// The first step that fails ends the export with its error, and no partial bundle is returned.
Result<std::string> build_workbench_bundle(sqlite::Db& db, const ExportOptions& options,
                                           const std::function<std::int64_t()>& now_ms) {
  WorkbenchBundlePayload payload;
  auto providers = read_provider_rows(db);
  if (!providers) return fail(providers.error());
  auto mcp = read_mcp_rows(db);
  if (!mcp) return fail(mcp.error());
  auto prompts = read_prompt_rows(db);
  if (!prompts) return fail(prompts.error());
  payload.exported_at = now_ms();
  payload.redacted_secrets = options.redact_secrets;
  payload.providers = std::move(*providers);
  payload.mcp_servers = std::move(*mcp);
  payload.prompts = std::move(*prompts);
  // Changes only the rows copied into the payload; nothing is written back to the store here.
  if (options.redact_secrets) {
    // Keys and bearer tokens live in the env and header maps as often as in the key.
    for (auto& p : payload.providers) {
      p.api_key.clear();
      p.config_json = redact_map_values(p.config_json, kProviderSecretMaps);
    }
    for (auto& m : payload.mcp_servers) m.spec_json = redact_map_values(m.spec_json, kMcpSecretMaps);
  }
  auto text = write_payload_text(payload);
  if (!text) return fail(text.error());
  if (options.passphrase) {
    // A passphrase of white space alone, such as " \t ", trims to nothing and the bundle is
    // returned unsealed, the same as with no passphrase. The view points into options, which
    // outlives the call.
    std::string_view pass = utf8::trim_white_space(*options.passphrase);
    if (!pass.empty()) return encrypt_bundle(*text, pass);
  }
  return text;
}

}  // namespace quillmoth::workbench::backup
