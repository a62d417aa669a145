/*
 * Converts a bundle payload to JSON text and reads one back from a parsed document. Both
 * directions leave single rows to the row functions of each kind and handle only the outer object
 * and its three lists. The member names must match between the writer and the key table, or an
 * exported bundle could not be read again.
 */
#include "workbench/backup/bundle_format.h"

#include <array>

namespace quillmoth::workbench::backup {
namespace {

using jsondoc::Value;
using Json = nlohmann::ordered_json;

// The order fixes the case numbers in read_payload: 0 to 2 are the single values, 3 to 5 the
// lists.
constexpr std::array<std::string_view, 6> kPayloadKeys = {"format",    "exportedAt", "redactedSecrets",
                                                          "providers", "mcpServers", "prompts"};
constexpr std::array<bool, 6> kPayloadRequired = {true, true, true, true, true, true};

// Appends to out, so the caller empties it first. Space is reserved only for an array; any other
// value goes on to read_list as it is.
template <class T, class F>
ReadStatus read_rows(const RecordSource& source, const Value& v, std::vector<T>& out, F read_row) {
  if (v.is_array()) out.reserve(v.items.size());
  return read_list(v, [&](const Value& element) -> ReadStatus {
    auto row = read_row(source, element);
    if (!row) return std::unexpected(row.error());
    out.push_back(std::move(*row));
    return {};
  });
}

}  // namespace

Result<std::string> write_payload_text(const WorkbenchBundlePayload& p) {
  Json providers = Json::array(), mcp = Json::array(), prompts = Json::array();
  for (const auto& r : p.providers) providers.push_back(provider_row_json(r));
  for (const auto& r : p.mcp_servers) mcp.push_back(mcp_row_json(r));
  for (const auto& r : p.prompts) prompts.push_back(prompt_row_json(r));
  // A list whose elements are all pairs starting with a string becomes an object, and the ordered
  // type keeps the members in this order.
  Json doc = {{"format", p.format},
              {"exportedAt", p.exported_at},
              {"redactedSecrets", p.redacted_secrets},
              {"providers", std::move(providers)},
              {"mcpServers", std::move(mcp)},
              {"prompts", std::move(prompts)}};
  // Writing throws when a string is not valid UTF-8, for example in a stored row; that becomes an
  // ordinary failure here.
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

ReadResult<WorkbenchBundlePayload> read_payload(const RecordSource& source, const Value& value) {
  WorkbenchBundlePayload p;
  RecordShape shape{"struct WorkbenchBundlePayload", kPayloadKeys, kPayloadRequired, true};
  auto st = read_record(source, value, shape, [&](std::size_t i, const Value& v) -> ReadStatus {
    switch (i) {
      case 0: {
        auto s = read_string(v);
        if (!s) return std::unexpected(s.error());
        p.format = std::move(*s);
        return {};
      }
      case 1: {
        auto n = read_i64(v);
        if (!n) return std::unexpected(n.error());
        p.exported_at = *n;
        return {};
      }
      case 2: {
        auto b = read_bool(v);
        if (!b) return std::unexpected(b.error());
        p.redacted_secrets = *b;
        return {};
      }
      // Clearing first means that a list delivered a second time replaces the earlier rows and
      // does not add to them.
      case 3: p.providers.clear(); return read_rows(source, v, p.providers, read_provider_row);
      case 4: p.mcp_servers.clear(); return read_rows(source, v, p.mcp_servers, read_mcp_row);
      default: p.prompts.clear(); return read_rows(source, v, p.prompts, read_prompt_row);
    }
  });
  // Members read before the error are dropped with p, so a caller gets a whole payload or none.
  if (!st) return std::unexpected(st.error());
  return p;
}

}  // namespace quillmoth::workbench::backup
