/*
 * Registers the workbench's provider and config backup commands by name with a command registry.
 * Each handler shares one CommandRunner, takes the arguments declared beside it, does its work
 * through the store and, where needed, the home folder and the writers, and turns the result into
 * JSON, plain text or a status. Errors from the steps below are passed on as the command's own
 * failure. Commands that touch or compare live files mostly go through with_writers, while those
 * that need only database rows use with_store directly.
 */
#include "workbench/workbench_commands.h"

#include "workbench/command_runner.h"
#include "workbench/config_backups.h"
#include "workbench/managed_apps.h"
#include "workbench/providers/provider_activation.h"
#include "workbench/providers/provider_catalogue.h"
#include "workbench/providers/provider_drift.h"
#include "workbench/providers/provider_preview.h"
#include "workbench/providers/provider_probe.h"
#include "workbench/workbench_store.h"

namespace quillmoth::workbench {
namespace fs = std::filesystem;
using namespace args;
using namespace providers;

namespace {

// Opens the store, then finds the home folder, and runs `fn` with both and the writers.
template <class F>
auto with_writers(const CommandRunner& c, F fn) -> decltype(fn(std::declval<sqlite::Db&>(), std::declval<const WriteContext&>())) {
  using Out = decltype(fn(std::declval<sqlite::Db&>(), std::declval<const WriteContext&>()));
  // The lambda names its return type because it returns both a failure and whatever fn gives, and
  // the two must convert to one type. Without a home folder fn is not called at all. The context
  // lives only for this call, so fn must not keep a reference to it.
  return c.with_store([&](sqlite::Db& db, std::int64_t) -> Out {
    auto h = c.home();
    if (!h) return fail(std::string(kNoHomeText));
    const WriteContext context{*h, c.backups_root(), c.writers(), c.clock()};
    return fn(db, context);
  });
}

// Starting from an array makes an empty list come out as [] and not as null.
OrderedJson views_json(const std::vector<ProviderView>& rows) {
  OrderedJson out = OrderedJson::array();
  for (const auto& r : rows) out.push_back(provider_view_json(r));
  return out;
}

// Takes the whole Result, so a handler can wrap a call in one line; an error goes through
// unchanged and only a success is converted.
Result<OrderedJson> views_reply(Result<std::vector<ProviderView>> rows) {
  if (!rows) return fail(rows.error());
  return views_json(*rows);
}

Result<OrderedJson> view_reply(Result<ProviderView> row) {
  if (!row) return fail(row.error());
  return provider_view_json(*row);
}

using Runner = std::shared_ptr<const CommandRunner>;

// The provider list: reading, saving, ordering, activating and revealing a key.
void register_provider_list_commands(CommandRegistry& r, const Runner& c) {
  // Needs no store, and passes the home lookup on as it is, so a missing home folder does not fail
  // the command here.
  r.add("list_tool_capabilities", [c] {
    OrderedJson out = OrderedJson::array();
    for (const auto& capability : list_tool_capabilities(c->home())) out.push_back(tool_capability_json(capability));
    return out;
  });
  // Capturing c by value copies the shared pointer, so the runner lives as long as any registered
  // handler does. The inner lambda may capture by reference because its result is returned from
  // this same call.
  r.add("list_providers", [c](const std::string& app) -> Result<OrderedJson> {
    return with_writers(*c, [&](sqlite::Db& db, const WriteContext& w) { return views_reply(list_providers(db, app, w)); });
  }, Required<std::string>{"app"});
  r.add("list_all_providers", [c]() -> Result<OrderedJson> {
    return with_writers(*c, [&](sqlite::Db& db, const WriteContext& w) { return views_reply(list_all_providers(db, w)); });
  });
  // The JSON argument is turned into a ProviderInput by the reader named in the Record before the
  // handler sees it.
  r.add("upsert_provider", [c](const ProviderInput& input) -> Result<OrderedJson> {
    return with_writers(*c, [&](sqlite::Db& db, const WriteContext& w) { return view_reply(save_provider(db, input, w)); });
  }, Record<ProviderInput>{"input", read_provider_input_json});
  // Copying a row needs just the store and the current time, so this works without a home folder.
  // The same goes for deleting, reordering and revealing a key below.
  r.add("duplicate_provider", [c](const std::string& id) -> Result<OrderedJson> {
    return c->with_store([&](sqlite::Db& db, std::int64_t now) { return view_reply(duplicate_provider(db, id, now)); });
  }, Required<std::string>{"id"});
  r.add("delete_provider", [c](const std::string& id) -> Status {
    return c->with_store([&](sqlite::Db& db, std::int64_t) { return delete_provider(db, id); });
  }, Required<std::string>{"id"});
  // The handler's parameters match the descriptors by position, so ids is filled from the argument
  // called orderedIds. Reordering either list alone would mix them up.
  r.add("reorder_providers", [c](const std::string& app, const std::vector<std::string>& ids) -> Result<OrderedJson> {
    return c->with_store([&](sqlite::Db& db, std::int64_t) { return views_reply(reorder_providers(db, app, ids)); });
  }, Required<std::string>{"app"}, Required<std::vector<std::string>>{"orderedIds"});
  // Unlike the other provider writes, activation is also handed the runner's events.
  r.add("activate_provider", [c](const std::string& id) -> Result<OrderedJson> {
    return with_writers(*c, [&](sqlite::Db& db, const WriteContext& w) {
      return view_reply(activate_provider(db, id, w, c->events()));
    });
  }, Required<std::string>{"id"});
  r.add("reveal_provider_key", [c](const std::string& id) -> Result<std::string> {
    return c->with_store([&](sqlite::Db& db, std::int64_t) { return reveal_provider_key(db, id); });
  }, Required<std::string>{"id"});
}

// What the live files say against the store, a write's preview and a provider's probe.
void register_provider_check_commands(CommandRegistry& r, const Runner& c) {
  // The drift is not a ProviderView, so the check and the conversion are written out here instead
  // of going through view_reply.
  r.add("check_provider_drift", [c](const std::string& app) -> Result<OrderedJson> {
    return with_writers(*c, [&](sqlite::Db& db, const WriteContext& w) -> Result<OrderedJson> {
      auto drift = check_provider_drift(db, app, w);
      if (!drift) return fail(drift.error());
      return provider_drift_json(*drift);
    });
  }, Required<std::string>{"app"});
  // name may be left out; it is then passed on as an empty optional, and import_live_provider
  // decides what to use.
  r.add("import_live_provider", [c](const std::string& app, const std::optional<std::string>& name) -> Result<OrderedJson> {
    return with_writers(*c, [&](sqlite::Db& db, const WriteContext& w) { return view_reply(import_live_provider(db, app, name, w)); });
  }, Required<std::string>{"app"}, Optional<std::string>{"name"});
  r.add("backfill_live_provider", [c](const std::string& app) -> Result<OrderedJson> {
    return with_writers(*c, [&](sqlite::Db& db, const WriteContext& w) { return view_reply(backfill_live_provider(db, app, w)); });
  }, Required<std::string>{"app"});
  // Does not go through with_store, so a preview can still be made when the store cannot be
  // opened. A missing home folder does end it.
  r.add("preview_provider_write", [c](const ProviderInput& input) -> Result<OrderedJson> {
    auto h = c->home();
    if (!h) return fail(std::string(kNoHomeText));
    // A saved provider lends its key to a form that left it blank; a store that cannot
    // be read lends none and the preview goes on.
    auto stored_key = [&](const std::string& id) -> std::string {
      // The store is opened only when the preview asks for a key, and closed again on return. A
      // failed open and a provider that cannot be loaded both give an empty key.
      auto db = c->open();
      if (!db) return {};
      auto p = load_provider(*db, id);
      return p ? p->api_key : std::string();
    };
    auto files = preview_provider_write(input, *h, c->writers(), stored_key);
    if (!files) return fail(files.error());
    OrderedJson out = OrderedJson::array();
    for (const auto& f : *files) out.push_back(provider_write_preview_json(f));
    return out;
  }, Record<ProviderInput>{"input", read_provider_input_json});
  // The time handed in by with_store is ignored; the probe gets the runner's clock instead.
  r.add("test_provider", [c](const std::string& id, const std::optional<std::string>& mode) -> Result<OrderedJson> {
    return c->with_store([&](sqlite::Db& db, std::int64_t) -> Result<OrderedJson> {
      auto result = test_provider(db, id, mode, probe_client_options(), c->clock());
      if (!result) return fail(result.error());
      return provider_probe_result_json(*result);
    });
  }, Required<std::string>{"id"}, Optional<std::string>{"mode"});
}

// The backups taken before each write of an agent's file.
void register_config_backup_commands(CommandRegistry& r, const Runner& c) {
  // Only a missing limit gets the default; a given 0 is passed on as 0. A missing app is passed on
  // as an empty optional.
  r.add("list_config_backups", [c](const std::optional<std::string>& app, std::optional<uint64_t> limit) -> Result<OrderedJson> {
    return c->with_store([&](sqlite::Db& db, std::int64_t) -> Result<OrderedJson> {
      auto rows = list_config_backup_rows(db, app, limit.value_or(kDefaultBackupListLimit));
      if (!rows) return fail(rows.error());
      OrderedJson out = OrderedJson::array();
      for (const auto& b : *rows) out.push_back(config_backup_json(b));
      return out;
    });
  }, Optional<std::string>{"app"}, Optional<uint64_t>{"limit"});
  r.add("preview_config_backup", [c](const std::string& id) -> Result<std::string> {
    return c->with_store([&](sqlite::Db& db, std::int64_t) { return read_config_backup_preview(db, id); });
  }, Required<std::string>{"id"});
  // The home lookup is handed over unchecked, so it is the restore step that deals with a missing
  // one. The reply describes the backup entry that this step returns.
  r.add("restore_config_backup", [c](const std::string& id) -> Result<OrderedJson> {
    return c->with_store([&](sqlite::Db& db, std::int64_t) -> Result<OrderedJson> {
      auto restored = restore_config_backup_file(db, id, c->backups_root(), c->home(), c->write_options());
      if (!restored) return fail(restored.error());
      return config_backup_json(*restored);
    });
  }, Required<std::string>{"id"});
}

}  // namespace

void register_workbench_commands(CommandRegistry& r, WorkbenchPorts ports) {
  // Lists and activation take the live files into the store through these steps.
  ports.writers = with_live_steps(ports.writers, ports.clock);
  // The runner has to be built after the writers are replaced, because it is constructed from the
  // ports as they stand here and the handlers take their writers from it. ports came in by value,
  // so the caller's own copy keeps its original writers.
  const auto c = std::make_shared<const CommandRunner>(ports);
  register_provider_list_commands(r, c);
  register_provider_check_commands(r, c);
  register_config_backup_commands(r, c);
}

}  // namespace quillmoth::workbench
