/*
 * Binds the MCP command names to the registry and import functions and turns their results into
 * JSON replies. The handlers share one CommandRunner, which hands them the open store with either
 * the current time or a full context. Commands that cannot work without a home folder go through
 * with_home, while listing and pasting go through with_store.
 */
#include "workbench/mcp/mcp_commands.h"

#include <memory>

#include "workbench/command_runner.h"
#include "workbench/mcp/mcp_import.h"
#include "workbench/mcp/mcp_registry.h"

namespace quillmoth::workbench::mcp {
using namespace args;

namespace {

OrderedJson rows_json(const std::vector<McpServer>& rows) {
  OrderedJson out = OrderedJson::array();
  for (const auto& r : rows) out.push_back(mcp_server_json(r));
  return out;
}

}  // namespace

void register_mcp_commands(CommandRegistry& r, const WorkbenchPorts& ports) {
  // Each handler captures this pointer by value, so the runner outlives this function for as long
  // as a handler is registered.
  auto c = std::make_shared<const CommandRunner>(ports);

  r.add("list_mcp_servers", [c]() -> Result<OrderedJson> {
    return c->with_store([&](sqlite::Db& db, std::int64_t now) {
      // Without a home folder the list skips its import instead of failing.
      std::optional<AgentHome> where;
      if (auto home = c->home()) where = agent_home_of(*home, c->folders());
      return json_reply(list_mcp_servers(db, where, now), rows_json);
    });
  });
  r.add("upsert_mcp_server", [c](const McpServerInput& input) -> Result<OrderedJson> {
    return c->with_home([&](sqlite::Db& db, const McpContext& ctx) {
      return json_reply(upsert_mcp_server(db, input, ctx), mcp_server_json);
    });
  }, Record<McpServerInput>{"input", read_mcp_server_input_json});
  r.add("toggle_mcp_app", [c](const std::string& id, const std::string& app, bool enabled) -> Result<OrderedJson> {
    return c->with_home([&](sqlite::Db& db, const McpContext& ctx) {
      return json_reply(toggle_mcp_app(db, id, app, enabled, ctx), mcp_server_json);
    });
  }, Required<std::string>{"id"}, Required<std::string>{"app"}, Required<bool>{"enabled"});
  r.add("delete_mcp_server", [c](const std::string& id, std::optional<bool> remove_from_apps) -> Status {
    return c->with_home([&](sqlite::Db& db, const McpContext& ctx) {
      // A missing flag counts as true, so a plain delete also asks for the agents' entries to be
      // removed; an explicit false deletes only the row.
      return delete_mcp_server(db, id, remove_from_apps.value_or(true), ctx);
    });
  }, Required<std::string>{"id"}, Optional<bool>{"removeFromApps"});
  r.add("import_live_mcp_servers", [c]() -> Result<OrderedJson> {
    return c->with_home([&](sqlite::Db& db, const McpContext& ctx) {
      return json_reply(import_app_mcp_servers(db, ctx.where, ctx.now_ms), mcp_import_result_json);
    });
  });
  r.add("import_mcp_json_snippet", [c](const std::string& raw) -> Result<OrderedJson> {
    // A pasted snippet changes rows only, so the store and the time are enough.
    return c->with_store([&](sqlite::Db& db, std::int64_t now) {
      return json_reply(import_mcp_json_snippet(db, raw, now), mcp_import_result_json);
    });
  }, Required<std::string>{"rawJson"});
}

}  // namespace quillmoth::workbench::mcp
