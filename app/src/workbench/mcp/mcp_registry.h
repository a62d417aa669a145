// The workbench's own list of MCP servers (table "mcp_servers"): its records, the
// per-app switches, and saving, switching and deleting a server with the agents' files
// kept in step (files first, the row afterwards).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/util/result.h"
#include "store/sqlite.h"
#include "workbench/agent_home.h"
#include "workbench/mcp/mcp_codecs.h"
#include "workbench/safe_fs.h"

namespace quillmoth::workbench::mcp {

// Always the four app ids of kMcpApps, iterated in byte order of their names.
using EnabledApps = std::map<std::string, bool>;

// All four off, then the value of each of the four ids that `given` holds.
EnabledApps normalize_enabled_apps(const std::optional<std::map<std::string, bool>>& given);
// A JSON object of booleans; anything else reads as no map. Never fails.
EnabledApps parse_enabled_apps_json(std::string_view text);
// The compact text stored in "enabled_apps_json".
std::string enabled_apps_text(const EnabledApps& apps);

struct McpServer {
  std::string id;
  std::string name;
  std::string transport;
  McpServerSpec spec;
  EnabledApps enabled_apps;
  std::optional<std::string> description;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// {id, name, transport, spec, enabledApps, description, createdAt, updatedAt}.
nlohmann::ordered_json mcp_server_json(const McpServer& server);

struct McpServerInput {
  std::optional<std::string> id;
  std::string name;
  std::string transport;
  McpServerSpec spec;
  std::optional<std::map<std::string, bool>> enabled_apps;
  std::optional<std::string> description;
};

// Reads the "input" argument; fails with the record reader's text.
Result<McpServerInput> read_mcp_server_input_json(const nlohmann::ordered_json& value);

// Where the agents' files are, how they are written, and the command's time.
using McpContext = WorkbenchScope;

// Every row, by name without regard to ASCII case. A stored spec or switch text that
// cannot be read lists as empty / all off. Fails with SQLite's text.
Result<std::vector<McpServer>> list_mcp_server_rows(sqlite::Db& db);
// The row of exactly `id`, or "MCP 服务器不存在或已被删除。".
Result<McpServer> load_mcp_server(sqlite::Db& db, std::string_view id);

// Validates, rewrites the server in the apps switched on (removing it where it was
// switched off, or under its old name), then stores the row and gives it back. Refuses
// a name that another row already holds in an app this one is on for.
Result<McpServer> upsert_mcp_server(sqlite::Db& db, const McpServerInput& input, const McpContext& context);
// Writes or removes the server in `app`'s file, then records the switch.
Result<McpServer> toggle_mcp_app(sqlite::Db& db, std::string_view id, std::string_view app, bool enabled,
                                 const McpContext& context);
// Removes the server from every app it is on for (unless `remove_from_apps` is false),
// then deletes the row.
Status delete_mcp_server(sqlite::Db& db, std::string_view id, bool remove_from_apps, const McpContext& context);

}  // namespace quillmoth::workbench::mcp
