#include "workbench/mcp/mcp_commands.h"

#include <memory>

#include "workbench/mcp/mcp_import.h"
#include "workbench/mcp/mcp_registry.h"
#include "workbench/workbench_store.h"

namespace quillmoth::workbench::mcp {
namespace fs = std::filesystem;
using namespace args;

namespace {

constexpr const char* kNoHome = "无法定位用户主目录。";

class Commands {
 public:
  explicit Commands(const WorkbenchPorts& ports) : folders_(ports.folders), app_dir_(ports.app_dir), clock_(ports.clock) {}

  // The store (its failure first), then the home folder, then `fn` with both; the clock
  // is read once for every row the command writes.
  template <class F>
  auto with_home(F fn) const -> decltype(fn(std::declval<sqlite::Db&>(), std::declval<const McpContext&>())) {
    const std::int64_t now = unix_millis(clock_());
    auto db = open_workbench_store(app_dir_, now);
    if (!db) return fail(db.error());
    auto home = folders_.profile();
    if (!home) return fail(kNoHome);
    McpContext context{*home, backups_root_of(app_dir_), now, {}};
    context.options.clock = clock_;
    return fn(*db, context);
  }

  template <class F>
  auto with_store(F fn) const -> decltype(fn(std::declval<sqlite::Db&>(), std::int64_t{})) {
    const std::int64_t now = unix_millis(clock_());
    auto db = open_workbench_store(app_dir_, now);
    if (!db) return fail(db.error());
    return fn(*db, now);
  }

  std::optional<fs::path> home() const { return folders_.profile(); }

 private:
  const platform::KnownFolders& folders_;
  fs::path app_dir_;
  Clock clock_;
};

OrderedJson rows_json(const std::vector<McpServer>& rows) {
  OrderedJson out = OrderedJson::array();
  for (const auto& r : rows) out.push_back(mcp_server_json(r));
  return out;
}

Result<OrderedJson> server_reply(Result<McpServer> row) {
  if (!row) return fail(row.error());
  return mcp_server_json(*row);
}

Result<OrderedJson> import_reply(Result<McpImportResult> result) {
  if (!result) return fail(result.error());
  return mcp_import_result_json(*result);
}

}  // namespace

void register_mcp_commands(CommandRegistry& r, const WorkbenchPorts& ports) {
  auto c = std::make_shared<const Commands>(ports);

  r.add("list_mcp_servers", [c]() -> Result<OrderedJson> {
    return c->with_store([&](sqlite::Db& db, std::int64_t now) -> Result<OrderedJson> {
      auto rows = list_mcp_servers(db, c->home(), now);
      if (!rows) return fail(rows.error());
      return rows_json(*rows);
    });
  });
  r.add("upsert_mcp_server", [c](const McpServerInput& input) -> Result<OrderedJson> {
    return c->with_home([&](sqlite::Db& db, const McpContext& ctx) { return server_reply(upsert_mcp_server(db, input, ctx)); });
  }, Record<McpServerInput>{"input", read_mcp_server_input_json});
  r.add("toggle_mcp_app", [c](const std::string& id, const std::string& app, bool enabled) -> Result<OrderedJson> {
    return c->with_home([&](sqlite::Db& db, const McpContext& ctx) {
      return server_reply(toggle_mcp_app(db, id, app, enabled, ctx));
    });
  }, Required<std::string>{"id"}, Required<std::string>{"app"}, Required<bool>{"enabled"});
  r.add("delete_mcp_server", [c](const std::string& id, std::optional<bool> remove_from_apps) -> Status {
    return c->with_home([&](sqlite::Db& db, const McpContext& ctx) {
      return delete_mcp_server(db, id, remove_from_apps.value_or(true), ctx);
    });
  }, Required<std::string>{"id"}, Optional<bool>{"removeFromApps"});
  r.add("import_live_mcp_servers", [c]() -> Result<OrderedJson> {
    return c->with_home([&](sqlite::Db& db, const McpContext& ctx) {
      return import_reply(import_app_mcp_servers(db, ctx.home, ctx.now_ms));
    });
  });
  r.add("import_mcp_json_snippet", [c](const std::string& raw) -> Result<OrderedJson> {
    return c->with_store([&](sqlite::Db& db, std::int64_t now) { return import_reply(import_mcp_json_snippet(db, raw, now)); });
  }, Required<std::string>{"rawJson"});
}

}  // namespace quillmoth::workbench::mcp
