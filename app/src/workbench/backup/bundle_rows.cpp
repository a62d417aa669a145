/*
 * Moves bundle rows between three forms: a JSON record, a plain struct and a row of the
 * workbench's SQLite tables. On the way in, a read_*_row function turns a record into a struct
 * through read_record, and an upsert_*_row function writes that struct under its id. On the way
 * out, collect runs a SELECT whose rows become structs, and a *_row_json function turns them into
 * JSON objects. There is no shared state; what ties the parts together is order, since key tables,
 * switch cases and column numbers all refer to fields by position.
 */
#include "workbench/backup/bundle_rows.h"

#include <array>

namespace quillmoth::workbench::backup {
namespace {

using jsondoc::Value;
using Json = nlohmann::ordered_json;

// A key's position here is the index its value arrives with in read_provider_row, and its place
// when a row is given as an array. Moving or inserting a key means changing kProviderRequired and
// that switch in step, and it changes which arrays can be read.
constexpr std::array<std::string_view, 13> kProviderKeys = {
    "id",    "app",      "kind",     "presetId", "name",       "baseUrl", "apiKey",
    "model", "protocol", "authMode", "configJson", "notes",    "sortOrder"};
// Runs parallel to kProviderKeys: index 3 is false, so an object may leave out presetId, while
// index 5 is true and a missing baseUrl is an error. The false entries (3, 7, 8 and 11) are
// exactly the optional fields of ExportProviderRow, which stay nullopt when the member is absent.
constexpr std::array<bool, 13> kProviderRequired = {true,  true,  true, false, true, true, true,
                                                    false, false, true, true,  false, true};
// Bound to the switch in read_mcp_row in the same way; the last key, description at index 5, falls
// to its default branch.
constexpr std::array<std::string_view, 6> kMcpKeys = {"id", "name", "transport", "specJson", "enabledAppsJson",
                                                      "description"};
constexpr std::array<bool, 6> kMcpRequired = {true, true, true, true, true, false};
constexpr std::array<std::string_view, 5> kPromptKeys = {"id", "app", "name", "content", "description"};
constexpr std::array<bool, 5> kPromptRequired = {true, true, true, true, false};

// The overload is picked by the field's type, so a plain string field refuses null with an error.
// The target is assigned only after the read has succeeded.
ReadStatus put(std::string& out, const Value& v) {
  auto s = read_string(v);
  if (!s) return std::unexpected(s.error());
  out = std::move(*s);
  return {};
}

// Accepts null as nullopt, which stays distinct from an empty string.
ReadStatus put(std::optional<std::string>& out, const Value& v) {
  auto s = read_optional_string(v);
  if (!s) return std::unexpected(s.error());
  out = std::move(*s);
  return {};
}

// An absent text becomes an explicit null and an empty one stays an empty string, so the reader
// gets the same optional back.
Json optional_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Runs a query and hands each row to `row`.
template <class T, class F>
Result<std::vector<T>> collect(sqlite::Db& db, std::string_view sql, F row) {
  // A failure in preparing, stepping or converting drops the rows gathered so far, so the caller
  // gets the full list or an error. A query without rows gives an empty vector.
  auto q = db.prepare(sql);
  if (!q) return fail(q.error());
  std::vector<T> out;
  for (;;) {
    auto more = q->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto r = row(*q);
    if (!r) return fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace

// read_record checks the value against the shape and hands the lambda a key's index with its
// value; the lambda fills r through put. On failure the half-filled r is discarded and only the
// error is returned.
ReadResult<ExportProviderRow> read_provider_row(const RecordSource& source, const Value& value) {
  ExportProviderRow r;
  RecordShape shape{"struct ExportProviderRow", kProviderKeys, kProviderRequired, true};
  auto st = read_record(source, value, shape, [&](std::size_t i, const Value& v) -> ReadStatus {
    switch (i) {
      case 0: return put(r.id, v);
      case 1: return put(r.app, v);
      case 2: return put(r.kind, v);
      case 3: return put(r.preset_id, v);
      case 4: return put(r.name, v);
      case 5: return put(r.base_url, v);
      case 6: return put(r.api_key, v);
      case 7: return put(r.model, v);
      case 8: return put(r.protocol, v);
      case 9: return put(r.auth_mode, v);
      case 10: return put(r.config_json, v);
      case 11: return put(r.notes, v);
      // Index 12, sortOrder, the one member that is not a string. read_i64 takes only integers
      // that fit 64 signed bits, so 3.0 and 9223372036854775808 are errors and are neither rounded
      // nor wrapped.
      default: {
        auto n = read_i64(v);
        if (!n) return std::unexpected(n.error());
        r.sort_order = *n;
        return {};
      }
    }
  });
  if (!st) return std::unexpected(st.error());
  return r;
}

// The spec and the enabled apps are taken as plain strings, so whether they hold valid JSON is not
// checked here.
ReadResult<ExportMcpRow> read_mcp_row(const RecordSource& source, const Value& value) {
  ExportMcpRow r;
  RecordShape shape{"struct ExportMcpRow", kMcpKeys, kMcpRequired, true};
  auto st = read_record(source, value, shape, [&](std::size_t i, const Value& v) -> ReadStatus {
    switch (i) {
      case 0: return put(r.id, v);
      case 1: return put(r.name, v);
      case 2: return put(r.transport, v);
      case 3: return put(r.spec_json, v);
      case 4: return put(r.enabled_apps_json, v);
      default: return put(r.description, v);
    }
  });
  if (!st) return std::unexpected(st.error());
  return r;
}

ReadResult<ExportPromptRow> read_prompt_row(const RecordSource& source, const Value& value) {
  ExportPromptRow r;
  RecordShape shape{"struct ExportPromptRow", kPromptKeys, kPromptRequired, true};
  auto st = read_record(source, value, shape, [&](std::size_t i, const Value& v) -> ReadStatus {
    switch (i) {
      case 0: return put(r.id, v);
      case 1: return put(r.app, v);
      case 2: return put(r.name, v);
      case 3: return put(r.content, v);
      // Index 4, description. A key added to kPromptKeys needs its own case, or its value would
      // land here and overwrite the description.
      default: return put(r.description, v);
    }
  });
  if (!st) return std::unexpected(st.error());
  return r;
}

// ordered_json keeps members in the order written here, which is that of kProviderKeys. The names
// must be spelled as in that table, or read_provider_row would not find the values again.
Json provider_row_json(const ExportProviderRow& r) {
  return Json{{"id", r.id},
              {"app", r.app},
              {"kind", r.kind},
              {"presetId", optional_json(r.preset_id)},
              {"name", r.name},
              {"baseUrl", r.base_url},
              {"apiKey", r.api_key},
              {"model", optional_json(r.model)},
              {"protocol", optional_json(r.protocol)},
              {"authMode", r.auth_mode},
              {"configJson", r.config_json},
              {"notes", optional_json(r.notes)},
              {"sortOrder", r.sort_order}};
}

Json mcp_row_json(const ExportMcpRow& r) {
  return Json{{"id", r.id},
              {"name", r.name},
              {"transport", r.transport},
              {"specJson", r.spec_json},
              {"enabledAppsJson", r.enabled_apps_json},
              {"description", optional_json(r.description)}};
}

Json prompt_row_json(const ExportPromptRow& r) {
  return Json{{"id", r.id},
              {"app", r.app},
              {"name", r.name},
              {"content", r.content},
              {"description", optional_json(r.description)}};
}

// Column numbers in the lambda count from 0 along the SELECT list, so a column added in the middle
// shifts those after it. Official rows are filtered out, matching upsert_provider_row, which
// refuses to write them.
Result<std::vector<ExportProviderRow>> read_provider_rows(sqlite::Db& db) {
  return collect<ExportProviderRow>(
      db,
      "SELECT id, app, kind, preset_id, name, base_url, api_key, model, protocol, auth_mode, config_json, notes, "
      "sort_order FROM providers WHERE kind != 'official' ORDER BY app, sort_order ASC",
      [](const sqlite::Statement& q) -> Result<ExportProviderRow> {
        ExportProviderRow r;
        // Paired with text_columns by k: at k = 3, r.name is filled from column 4, because column
        // 3 is preset_id and belongs to the optional texts below. Both arrays must keep the same
        // length and order.
        std::array<std::string*, 8> texts = {&r.id, &r.app, &r.kind, &r.name, &r.base_url, &r.api_key, &r.auth_mode,
                                             &r.config_json};
        std::array<int, 8> text_columns = {0, 1, 2, 4, 5, 6, 9, 10};
        for (std::size_t k = 0; k < texts.size(); ++k) {
          auto t = q.text(text_columns[k]);
          if (!t) return fail(t.error());
          *texts[k] = std::move(*t);
        }
        // Paired with optional_columns in the same way: k = 1 fills r.model from column 7.
        std::array<std::optional<std::string>*, 4> optionals = {&r.preset_id, &r.model, &r.protocol, &r.notes};
        std::array<int, 4> optional_columns = {3, 7, 8, 11};
        for (std::size_t k = 0; k < optionals.size(); ++k) {
          auto t = q.optional_text(optional_columns[k]);
          if (!t) return fail(t.error());
          *optionals[k] = std::move(*t);
        }
        auto order = q.integer(12);
        if (!order) return fail(order.error());
        r.sort_order = *order;
        return r;
      });
}

Result<std::vector<ExportMcpRow>> read_mcp_rows(sqlite::Db& db) {
  return collect<ExportMcpRow>(
      db, "SELECT id, name, transport, spec_json, enabled_apps_json, description FROM mcp_servers ORDER BY name ASC",
      [](const sqlite::Statement& q) -> Result<ExportMcpRow> {
        ExportMcpRow r;
        // These five texts come first in the SELECT, so k itself is the column number: k = 3 reads
        // spec_json. The optional description follows as column 5.
        std::array<std::string*, 5> texts = {&r.id, &r.name, &r.transport, &r.spec_json, &r.enabled_apps_json};
        for (std::size_t k = 0; k < texts.size(); ++k) {
          auto t = q.text(static_cast<int>(k));
          if (!t) return fail(t.error());
          *texts[k] = std::move(*t);
        }
        auto d = q.optional_text(5);
        if (!d) return fail(d.error());
        r.description = std::move(*d);
        return r;
      });
}

Result<std::vector<ExportPromptRow>> read_prompt_rows(sqlite::Db& db) {
  return collect<ExportPromptRow>(
      db, "SELECT id, app, name, content, description FROM prompts ORDER BY app, name ASC",
      [](const sqlite::Statement& q) -> Result<ExportPromptRow> {
        ExportPromptRow r;
        std::array<std::string*, 4> texts = {&r.id, &r.app, &r.name, &r.content};
        for (std::size_t k = 0; k < texts.size(); ++k) {
          auto t = q.text(static_cast<int>(k));
          if (!t) return fail(t.error());
          *texts[k] = std::move(*t);
        }
        auto d = q.optional_text(4);
        if (!d) return fail(d.error());
        r.description = std::move(*d);
        return r;
      });
}

// On a known id, app, kind, preset_id and created_at keep their stored values, as the SET list
// leaves them out. SQLite evaluates SET expressions against the old row, so providers.base_url in
// the key's CASE is still the stored URL. With URL A and key k1 stored, an empty key with URL A
// keeps k1, an empty key with URL B clears it, and a new key k2 replaces it under either URL.
Result<bool> upsert_provider_row(sqlite::Db& db, const ExportProviderRow& r, std::int64_t now_ms) {
  // The statement's WHERE looks only at the stored row's kind, so without this check an official
  // row with an unknown id would be inserted.
  if (r.kind == "official") return false;
  // The built-in rows are the store's own and stay as it seeded them; a stored key goes
  // only to the endpoint it was stored for, so a bundle that names another base URL
  // under a known id gets no key unless it brings one.
  auto changed = db.run_cached(
      "INSERT INTO providers (id, app, kind, preset_id, name, base_url, api_key, model, protocol, auth_mode, "
      "config_json, notes, sort_order, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?14) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, base_url = excluded.base_url, model = excluded.model, "
      "protocol = excluded.protocol, auth_mode = excluded.auth_mode, config_json = excluded.config_json, "
      "notes = excluded.notes, sort_order = excluded.sort_order, updated_at = excluded.updated_at, "
      "api_key = CASE WHEN excluded.api_key != '' THEN excluded.api_key "
      "WHEN excluded.base_url = providers.base_url THEN providers.api_key ELSE '' END "
      "WHERE providers.kind != 'official'",
      {r.id, r.app, r.kind, r.preset_id, r.name, r.base_url, r.api_key, r.model, r.protocol, r.auth_mode,
       r.config_json, r.notes, r.sort_order, now_ms});
  if (!changed) return fail(changed.error());
  // Zero changes means the id belongs to a stored official row, for which the WHERE turns the
  // update into a no-op.
  return *changed > 0;
}

// enabled_apps_json counts on insert only, since the SET list leaves it out, as it does
// created_at. ?7 fills both timestamps, so they are equal on a new row.
Result<bool> upsert_mcp_row(sqlite::Db& db, const ExportMcpRow& r, std::int64_t now_ms) {
  auto changed = db.run_cached(
      "INSERT INTO mcp_servers (id, name, transport, spec_json, enabled_apps_json, description, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, transport = excluded.transport, "
      "spec_json = excluded.spec_json, description = excluded.description, updated_at = excluded.updated_at",
      {r.id, r.name, r.transport, r.spec_json, r.enabled_apps_json, r.description, now_ms});
  if (!changed) return fail(changed.error());
  return *changed > 0;
}

// r.app has an effect on insert only; a known id gets a new name, content, description and
// updated_at.
Result<bool> upsert_prompt_row(sqlite::Db& db, const ExportPromptRow& r, std::int64_t now_ms) {
  auto changed = db.run_cached(
      "INSERT INTO prompts (id, app, name, content, description, enabled, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6, ?6) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, content = excluded.content, "
      "description = excluded.description, updated_at = excluded.updated_at",
      {r.id, r.app, r.name, r.content, r.description, now_ms});
  if (!changed) return fail(changed.error());
  return *changed > 0;
}

}  // namespace quillmoth::workbench::backup
