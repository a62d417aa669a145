/*
 * Merges MCP servers from the agents' files or from a pasted JSON snippet into the mcp_servers
 * table. Each candidate must pass check_mcp_launch, is then looked up by name with ASCII case
 * folded, and either updates the row found or becomes a new one. On a match the live import only
 * switches an app on, while the snippet replaces transport and spec and leaves the switches alone.
 * Both end by reading the whole table back for the reply.
 */
#include "workbench/mcp/mcp_import.h"

#include <algorithm>
#include <utility>

#include "base/util/uuid.h"

namespace quillmoth::workbench::mcp {
namespace {

using OJson = nlohmann::ordered_json;

// Adds a row under a new UUID. ?7 fills both created_at and updated_at, so a new row starts with
// equal times. Nothing here looks for a duplicate name, so callers run find_by_name first.
Status insert_row(sqlite::Db& db, const LiveMcpServer& server, const EnabledApps& apps, std::string_view description,
                  std::int64_t now_ms) {
  auto r = db.run(
      "INSERT INTO mcp_servers (id, name, transport, spec_json, enabled_apps_json, description, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
      {new_uuid_v4(), server.name, server.transport, serialize_mcp_server_spec(server.spec), enabled_apps_text(apps),
       description, now_ms});
  if (!r) return fail(r.error());
  return {};
}

// What an import needs from a matching row: the id to update and the app switches as stored, not
// yet parsed.
struct Match {
  std::string id;
  std::string apps_json;
};

// SQLite's LOWER() folds ASCII letters only, which is the match the imports promise.
Result<std::optional<Match>> find_by_name(sqlite::Db& db, std::string_view name) {
  // There is no ORDER BY: if several rows fold to one name, such as Web and web, the first one
  // SQLite returns is used.
  auto stmt = db.prepare("SELECT id, enabled_apps_json FROM mcp_servers WHERE LOWER(name) = LOWER(?1)");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind_all({name}); !b) return fail(b.error());
  auto more = stmt->step();
  if (!more) return fail(more.error());
  // An empty optional means that no row matched, which callers must keep apart from a failed
  // query.
  if (!*more) return std::optional<Match>();
  auto id = stmt->text(0);
  if (!id) return fail(id.error());
  auto apps = stmt->text(1);
  if (!apps) return fail(apps.error());
  return std::optional<Match>(Match{std::move(*id), std::move(*apps)});
}

// Reads the rows after the merge, so items also holds those the import did not touch.
Result<McpImportResult> with_items(sqlite::Db& db, McpImportResult result) {
  auto rows = list_mcp_server_rows(db);
  if (!rows) return fail(rows.error());
  result.items = std::move(*rows);
  return result;
}

// The 1-based line and column (in code points) of the byte at 1-based `byte`, as the
// JSON reader counts where it stopped; past the end means just after the last byte.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t byte) {
  // Counts the bytes before the stopping point, with zero kept from wrapping around. For "npx run"
  // stopped at byte 2, one byte is counted and the column is 2.
  std::size_t end = std::min(byte == 0 ? 0 : byte - 1, text.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      // UTF-8 continuation bytes start with the bits 10 and are passed over, so a three-byte
      // character such as 名 moves the column by one.
      ++column;
    }
  }
  return {line, column};
}

}  // namespace

OJson skipped_servers_json(const std::vector<SkippedServer>& servers) {
  OJson out = OJson::array();
  for (const auto& s : servers) out.push_back(OJson{{"name", s.name}, {"reason", s.reason}});
  return out;
}

OJson mcp_import_result_json(const McpImportResult& result) {
  OJson items = OJson::array();
  for (const auto& s : result.items) items.push_back(mcp_server_json(s));
  OJson out = OJson::object();
  out["imported"] = result.imported;
  out["updated"] = result.updated;
  out["items"] = std::move(items);
  out["skipped"] = skipped_servers_json(result.skipped);
  return out;
}

Result<McpImportResult> import_app_mcp_servers(sqlite::Db& db, const AgentHome& home, std::int64_t now_ms) {
  McpImportResult result;
  for (auto app : kMcpApps) {
    auto servers = read_app_mcp_servers(home, app);
    if (!servers) continue;  // one agent's unreadable file does not stop the others
    for (const auto& server : *servers) {
      // A refused server is passed over before the name lookup, so it neither adds a row nor
      // switches an app on for an existing one.
      if (auto ok = check_mcp_launch(server.transport, server.spec); !ok) {
        result.skipped.push_back({server.name, ok.error().text()});
        continue;
      }
      auto match = find_by_name(db, server.name);
      if (!match) return fail(match.error());
      if (*match) {
        // Only the switch changes, and the stored spec wins. If Codex gave "shared" first,
        // Cursor's "SHARED" turns cursor on and the Codex command stays.
        EnabledApps apps = parse_enabled_apps_json((*match)->apps_json);
        // Already on means no write, so a repeated import leaves updated_at as it was.
        if (apps[std::string(app)]) continue;
        apps[std::string(app)] = true;
        auto r = db.run("UPDATE mcp_servers SET enabled_apps_json = ?2, updated_at = ?3 WHERE id = ?1",
                        {(*match)->id, enabled_apps_text(apps), now_ms});
        if (!r) return fail(r.error());
        ++result.updated;
      } else {
        EnabledApps apps = normalize_enabled_apps(std::nullopt);
        apps[std::string(app)] = true;
        if (auto s = insert_row(db, server, apps, "从 " + std::string(app) + " 本机配置导入", now_ms); !s)
          return fail(s.error());
        ++result.imported;
      }
    }
  }
  return with_items(db, std::move(result));
}

Result<McpImportResult> import_mcp_json_snippet(sqlite::Db& db, std::string_view raw_json, std::int64_t now_ms) {
  // Blank text is answered before parsing, which would report it as a syntax error at some
  // position.
  if (raw_json.find_first_not_of(" \t\r\n") == std::string_view::npos) return fail("请粘贴 MCP 服务器的 JSON 配置。");
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(raw_json);
  } catch (const nlohmann::json::parse_error& e) {
    auto [line, column] = line_and_column(raw_json, e.byte);
    return fail("JSON 格式有误：第 " + std::to_string(line) + " 行第 " + std::to_string(column) +
                " 列附近无法解析，请检查引号、逗号与括号。");
  } catch (const nlohmann::json::exception&) {  // a number beyond a double is out_of_range
    return fail("JSON 中有超出范围的数字，无法导入。");
  }
  const nlohmann::json* map = nullptr;
  if (value.is_object()) {
    auto inner = value.find("mcpServers");
    // An mcpServers value that is not an object is no error: the outer object is then read as the
    // name map, with mcpServers as one of its names. The pointer refers into value, which must
    // outlive the loop.
    map = (inner != value.end() && inner->is_object()) ? &*inner : &value;
  } else {
    return fail("请粘贴包含 mcpServers 或服务器名称映射的 JSON 对象。");
  }
  McpImportResult result;
  for (const auto& [name, entry] : map->items()) {
    auto server = mcp_spec_from_json(name, entry);
    // An entry that does not read as a server is dropped without a place in skipped, unlike one
    // that check_mcp_launch refuses.
    if (!server) continue;
    if (auto ok = check_mcp_launch(server->transport, server->spec); !ok) {
      result.skipped.push_back({server->name, ok.error().text()});
      continue;
    }
    // The lookup sees rows added earlier in this loop. With Web and web in one snippet, Web is
    // inserted and web then updates it, so both counts go up by one.
    auto match = find_by_name(db, server->name);
    if (!match) return fail(match.error());
    if (*match) {
      auto r = db.run("UPDATE mcp_servers SET transport = ?2, spec_json = ?3, updated_at = ?4 WHERE id = ?1",
                      {(*match)->id, server->transport, serialize_mcp_server_spec(server->spec), now_ms});
      if (!r) return fail(r.error());
      ++result.updated;
    } else {
      if (auto s = insert_row(db, *server, normalize_enabled_apps(std::nullopt), "从 JSON 片段导入", now_ms); !s)
        return fail(s.error());
      ++result.imported;
    }
  }
  // Nothing has been written when this is reached. The refused servers go into the text because a
  // failure carries no skipped list.
  if (result.imported == 0 && result.updated == 0) {
    std::string why = "没有在 JSON 中找到有效的 MCP 服务器配置（需包含 command 或 url）。";
    for (const auto& s : result.skipped) why += "「" + s.name + "」未导入：" + s.reason;
    return fail(why);
  }
  return with_items(db, std::move(result));
}

Result<std::vector<McpServer>> list_mcp_servers(sqlite::Db& db, const std::optional<AgentHome>& home,
                                                std::int64_t now_ms) {
  auto rows = list_mcp_server_rows(db);
  if (!rows) return fail(rows.error());
  // A single row is enough to suppress the import, so servers added to the agents' files later are
  // not picked up by listing.
  if (!rows->empty()) return rows;
  // A failed import may still have added rows, so the table is read again below either way.
  if (home) (void)import_app_mcp_servers(db, *home, now_ms);  // an empty list is still an answer
  return list_mcp_server_rows(db);
}

}  // namespace quillmoth::workbench::mcp
