/*
 * Keeps MCP servers as rows of mcp_servers and the agents' own config entries in step with them.
 * Saving, switching and deleting follow one order: load and check, write or remove the agents'
 * entries, and only then change the row, so a reported file error leaves the row as it was. Agents
 * key their entries by exact name, so name_held_elsewhere is asked before an entry is touched, in
 * case another row owns it. App switches pass through normalize_enabled_apps, so the other
 * functions can count on one key for each app in kMcpApps.
 */
#include "workbench/mcp/mcp_registry.h"

#include <algorithm>
#include <array>

#include "base/util/uuid.h"
#include "workbench/mcp/mcp_text.h"
#include "workbench/record_reader.h"

namespace quillmoth::workbench::mcp {
namespace {

using OJson = nlohmann::ordered_json;

constexpr const char* kNotFound = "MCP 服务器不存在或已被删除。";
// row_of reads these columns by position, so the order here and the indexes there must change
// together. Callers append their WHERE or ORDER BY with a leading space.
constexpr const char* kColumns =
    "SELECT id, name, transport, spec_json, enabled_apps_json, description, created_at, updated_at FROM mcp_servers";

bool is_mcp_app(std::string_view app) {
  return std::find(kMcpApps.begin(), kMcpApps.end(), app) != kMcpApps.end();
}

// Turns the statement's current row into a server, so a step that found a row must come first. A
// column that cannot be read is an error, whereas spec or switch text that does not parse falls
// back to an empty spec or to all apps off.
Result<McpServer> row_of(const sqlite::Statement& s) {
  McpServer out;
  auto id = s.text(0);
  auto name = s.text(1);
  auto transport = s.text(2);
  auto spec = s.text(3);
  auto apps = s.text(4);
  // Optional because a server may be saved without a description; the other text columns must hold
  // a value.
  auto description = s.optional_text(5);
  auto created = s.integer(6);
  auto updated = s.integer(7);
  for (const auto* e : {&id, &name, &transport, &spec, &apps})
    if (!*e) return fail(e->error());
  if (!description) return fail(description.error());
  if (!created) return fail(created.error());
  if (!updated) return fail(updated.error());
  out.id = std::move(*id);
  out.name = std::move(*name);
  out.transport = std::move(*transport);
  // A spec that cannot be read lists as empty rather than hiding the whole registry.
  out.spec = parse_mcp_server_spec(*spec).value_or(McpServerSpec{});
  out.enabled_apps = parse_enabled_apps_json(*apps);
  out.description = std::move(*description);
  out.created_at = *created;
  out.updated_at = *updated;
  return out;
}

// Whether a row other than `id` holds `name` (exactly, as the agents key it) switched on
// for `app`: that row owns the agent's entry, so it must not be written or removed here.
Result<bool> name_held_elsewhere(sqlite::Db& db, std::string_view id, std::string_view name, std::string_view app) {
  // Compares the names as they are, unlike the LOWER() match of the imports, so fs and FS count as
  // different here. An id that is not in the table yet excludes nothing, which is what a new
  // server needs.
  auto stmt = db.prepare("SELECT enabled_apps_json FROM mcp_servers WHERE name = ?1 AND id <> ?2");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind_all({name, id}); !b) return fail(b.error());
  // Several rows may share a name while they are on in different apps, so the search goes on until
  // one is on for this app or the rows run out.
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) return false;
    auto text = stmt->text(0);
    if (!text) return fail(text.error());
    auto apps = parse_enabled_apps_json(*text);
    if (apps[std::string(app)]) return true;
  }
}

std::string held_elsewhere_text(std::string_view name, std::string_view app) {
  return "已有另一个名为「" + std::string(name) + "」的 MCP 服务器在 " + std::string(app) +
         " 中启用，同一工具里不能有两个同名服务器；请先改名或关闭另一个。";
}

// Removes the entry unless another row still reports it as switched on for that app.
Status remove_entry(sqlite::Db& db, const McpContext& c, std::string_view id, std::string_view app,
                    std::string_view name, std::string_view transport) {
  auto held = name_held_elsewhere(db, id, name, app);
  if (!held) return fail(held.error());
  // Leaving the entry alone counts as success, so the caller goes on to change its own row.
  if (*held) return {};
  // Passing no spec asks for the entry to be removed.
  return write_app_mcp_server(db, c.where, c.backups_root, app, name, transport, std::nullopt, c.write);
}

}  // namespace

// Returns a map with a key for each app in kMcpApps and no others. Apps missing from the given map
// are off, and unknown names are dropped: {codex: true, foo: true} gives codex on, the other apps
// off and no foo. upsert_mcp_server reads such maps with at(), which would throw on a missing key.
EnabledApps normalize_enabled_apps(const std::optional<std::map<std::string, bool>>& given) {
  EnabledApps out;
  for (auto app : kMcpApps) out[std::string(app)] = false;
  if (given)
    for (auto& [k, v] : out)
      if (auto it = given->find(k); it != given->end()) v = it->second;
  return out;
}

// Has no error result: text that is not a JSON object, or that holds a value other than true or
// false, reads as all apps off. One bad value spoils the whole map, so {"codex":true,"cursor":1}
// turns codex off as well.
EnabledApps parse_enabled_apps_json(std::string_view text) {
  // The false turns parse exceptions off, so broken text comes back as a discarded value.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return normalize_enabled_apps(std::nullopt);
  std::map<std::string, bool> given;
  for (const auto& [k, v] : value.items()) {
    if (!v.is_boolean()) return normalize_enabled_apps(std::nullopt);
    given[k] = v.get<bool>();
  }
  return normalize_enabled_apps(given);
}

std::string enabled_apps_text(const EnabledApps& apps) {
  OJson o = OJson::object();
  for (const auto& [k, v] : apps) o[k] = v;
  return o.dump();
}

OJson mcp_server_json(const McpServer& s) {
  OJson apps = OJson::object();
  for (const auto& [k, v] : s.enabled_apps) apps[k] = v;
  OJson out = OJson::object();
  out["id"] = s.id;
  out["name"] = s.name;
  out["transport"] = s.transport;
  out["spec"] = mcp_server_spec_json(s.spec);
  out["enabledApps"] = std::move(apps);
  // A missing description is sent as null, so the key is present in each reply.
  out["description"] = s.description ? OJson(*s.description) : OJson(nullptr);
  out["createdAt"] = s.created_at;
  out["updatedAt"] = s.updated_at;
  return out;
}

// Reads the front end's object field by field through the shared record reader and stops with its
// message at the first error. Only shapes and types are checked here; blank names and unknown
// transports are left to upsert_mcp_server.
Result<McpServerInput> read_mcp_server_input_json(const OJson& value) {
  // These names, the flags in kRequired and the case numbers below are tied together by position,
  // so a new field has to be added at the same place in all three.
  static constexpr std::string_view kKeys[] = {"id", "name", "transport", "spec", "enabledApps", "description"};
  static constexpr bool kRequired[] = {false, true, true, true, false, false};
  auto source = RecordSource::from_json(nlohmann::json(value));
  McpServerInput in;
  RecordShape shape{"struct McpServerInput", kKeys, kRequired, false};
  auto status = read_record(source, source.root(), shape, [&](std::size_t i, const jsondoc::Value& v) -> ReadStatus {
    // Moves a value that was read into its field, or passes the error on. It is generic so that
    // plain text, optional text and the spec can share it.
    auto put_text = [](auto r, auto& slot) -> ReadStatus {
      if (!r) return std::unexpected(r.error());
      slot = std::move(*r);
      return {};
    };
    switch (i) {
      case 0: return put_text(read_optional_string(v), in.id);
      case 1: return put_text(read_string(v), in.name);
      case 2: return put_text(read_string(v), in.transport);
      case 3: return put_text(read_mcp_server_spec(source, v), in.spec);
      case 4: {
        // null counts as not given: enabled_apps stays empty, and a save then keeps the switches
        // the row already has.
        if (v.is_null()) return {};
        if (!v.is_object()) return std::unexpected(ReadError{"invalid type: " + jsondoc::describe(v) + ", expected a map"});
        std::map<std::string, bool> apps;
        for (const auto& m : v.members) {
          auto b = read_bool(m.value);
          if (!b) return std::unexpected(b.error());
          // Unknown app names are accepted here and dropped later by normalize_enabled_apps.
          apps[m.name] = *b;
        }
        in.enabled_apps = std::move(apps);
        return {};
      }
      default: return put_text(read_optional_string(v), in.description);
    }
  });
  if (!status) return fail(source.message(status.error()));
  return in;
}

Result<std::vector<McpServer>> list_mcp_server_rows(sqlite::Db& db) {
  auto stmt = db.prepare(std::string(kColumns) + " ORDER BY name COLLATE NOCASE ASC");
  if (!stmt) return fail(stmt.error());
  std::vector<McpServer> out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) return out;
    // One row with an unreadable column fails the whole list; no partial list is returned.
    auto row = row_of(*stmt);
    if (!row) return fail(row.error());
    out.push_back(std::move(*row));
  }
}

Result<McpServer> load_mcp_server(sqlite::Db& db, std::string_view id) {
  auto stmt = db.prepare(std::string(kColumns) + " WHERE id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind_all({id}); !b) return fail(b.error());
  auto more = stmt->step();
  if (!more) return fail(more.error());
  // A missing row is an error and not an empty result, so saving, switching or deleting a server
  // that is already gone reports this text.
  if (!*more) return fail(kNotFound);
  return row_of(*stmt);
}

// Creates a server, or replaces the one whose id is given. All checks come before the first file
// write, and the row is stored last and read back, so the reply shows what the table holds.
Result<McpServer> upsert_mcp_server(sqlite::Db& db, const McpServerInput& input, const McpContext& c) {
  const std::string name = trim_unicode(input.name);
  const std::string transport = lower_unicode(trim_unicode(input.transport));
  if (name.empty()) return fail("请填写 MCP 服务器名称。");
  if (transport != "stdio" && transport != "http" && transport != "sse") return fail("MCP 传输类型仅支持 stdio、http 或 sse。");
  McpServerSpec spec = input.spec;
  if (auto ok = check_mcp_launch(transport, spec); !ok) return fail(ok.error());
  // The check above has to come first: the dereferences below rely on it to refuse a stdio server
  // without a command and the other transports without a url. The field that the transport does
  // not use is cleared, so neither the row nor the agents' entries carry it.
  if (transport == "stdio") {
    spec.command = trim_unicode(*spec.command);
    spec.url.reset();
  } else {
    spec.url = trim_unicode(*spec.url);
    spec.command.reset();
  }

  std::optional<McpServer> existing;
  // A blank id means a new server. Any other id must exist, or the save fails instead of inserting
  // under it.
  if (input.id) {
    std::string id = trim_unicode(*input.id);
    if (!id.empty()) {
      auto row = load_mcp_server(db, id);
      if (!row) return fail(row.error());
      existing = std::move(*row);
    }
  }
  const std::string id = existing ? existing->id : new_uuid_v4();
  // The given switches win, then those of the row, then all off. A given map replaces the old one
  // as a whole, so sending only codex as true turns the other apps off.
  EnabledApps apps = input.enabled_apps ? normalize_enabled_apps(input.enabled_apps)
                     : existing       ? existing->enabled_apps
                                      : normalize_enabled_apps(std::nullopt);
  const std::string spec_text = serialize_mcp_server_spec(spec);
  const std::string apps_text = enabled_apps_text(apps);
  std::optional<std::string> description;
  // An absent or blank description is stored as none. Unlike the switches it does not fall back to
  // the row, so an update without one clears the old text.
  if (input.description) {
    std::string d = trim_unicode(*input.description);
    if (!d.empty()) description = std::move(d);
  }

  // Two rows under one name in one app would share the agent's single entry, so
  // switching either off would take the other's entry away.
  for (auto app : kMcpApps) {
    // All apps are checked before any file is written, so a clash in the last app does not leave
    // the earlier ones changed.
    if (!apps[std::string(app)]) continue;
    auto held = name_held_elsewhere(db, id, name, app);
    if (!held) return fail(held.error());
    if (*held) return fail(held_elsewhere_text(name, app));
  }

  // The writes below use the new name, so after a rename the entries under the old one would stay
  // behind. They are removed with the old name and transport, in the apps that were on. The
  // comparison is exact, so fs to FS is a rename too.
  if (existing && existing->name != name) {
    for (const auto& [app, on] : existing->enabled_apps)
      if (on) (void)remove_entry(db, c, id, app, existing->name, existing->transport);  // best effort
  }
  for (auto app : kMcpApps) {
    const bool now_on = apps[std::string(app)];
    // The test for an existing row comes first, so a new server counts as off everywhere and at()
    // is not reached.
    const bool was_on = existing && existing->enabled_apps.at(std::string(app));
    if (now_on) {
      // Written even if the app was on before, so that a changed command, url or name reaches the
      // agent's file.
      if (auto w = write_app_mcp_server(db, c.where, c.backups_root, app, name, transport, spec, c.write); !w)
        return fail(w.error());
    } else if (was_on) {
      // Only a switch going from on to off removes an entry; an app that was off and stays off is
      // not touched.
      if (auto w = remove_entry(db, c, id, app, name, transport); !w) return fail(w.error());
    }
  }

  // Reached only once the file writes above have succeeded. The update leaves created_at out, so
  // it keeps its first value, while the insert uses ?7 for both times.
  Result<int> stored = existing
      ? db.run("UPDATE mcp_servers SET name = ?2, transport = ?3, spec_json = ?4, enabled_apps_json = ?5, "
               "description = ?6, updated_at = ?7 WHERE id = ?1",
               {id, name, transport, spec_text, apps_text, description, c.now_ms})
      : db.run("INSERT INTO mcp_servers (id, name, transport, spec_json, enabled_apps_json, description, created_at, "
               "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
               {id, name, transport, spec_text, apps_text, description, c.now_ms});
  if (!stored) return fail(stored.error());
  return load_mcp_server(db, id);
}

Result<McpServer> toggle_mcp_app(sqlite::Db& db, std::string_view id, std::string_view app, bool enabled,
                                 const McpContext& c) {
  // Refused before the row is loaded, so an unknown app name cannot become a key in the stored
  // switches.
  if (!is_mcp_app(app)) return fail("工具 " + std::string(app) + " 暂不支持 MCP 同步。");
  auto row = load_mcp_server(db, id);
  if (!row) return fail(row.error());
  // Both directions need this answer. Switching on is refused if another row owns the entry;
  // switching off then leaves the file alone and changes only this row.
  auto held = name_held_elsewhere(db, row->id, row->name, app);
  if (!held) return fail(held.error());
  if (enabled) {
    if (*held) return fail(held_elsewhere_text(row->name, app));
    if (auto w = write_app_mcp_server(db, c.where, c.backups_root, app, row->name, row->transport, row->spec, c.write); !w)
      return fail(w.error());
  } else if (!*held) {
    if (auto w = write_app_mcp_server(db, c.where, c.backups_root, app, row->name, row->transport, std::nullopt, c.write); !w)
      return fail(w.error());
  }
  // Nothing compares the old switch with the new one, so switching on an app that is already on
  // writes its entry again and renews updated_at.
  EnabledApps apps = row->enabled_apps;
  apps[std::string(app)] = enabled;
  auto updated = db.run("UPDATE mcp_servers SET enabled_apps_json = ?2, updated_at = ?3 WHERE id = ?1",
                        {row->id, enabled_apps_text(apps), c.now_ms});
  if (!updated) return fail(updated.error());
  return load_mcp_server(db, row->id);
}

Status delete_mcp_server(sqlite::Db& db, std::string_view id, bool remove_from_apps, const McpContext& c) {
  auto row = load_mcp_server(db, id);
  if (!row) return fail(row.error());
  // Without this step the entries stay in the agents' files, and listing an empty table can import
  // them again as new rows.
  if (remove_from_apps) {
    for (const auto& [app, on] : row->enabled_apps) {
      if (!on) continue;
      // The first failed removal ends the delete with the row still there, so it can be tried
      // again; entries already taken out of earlier apps are not put back.
      if (auto w = remove_entry(db, c, row->id, app, row->name, row->transport); !w) return fail(w.error());
    }
  }
  auto deleted = db.run("DELETE FROM mcp_servers WHERE id = ?1", {row->id});
  if (!deleted) return fail(deleted.error());
  return {};
}

}  // namespace quillmoth::workbench::mcp
