/*
 * Connects the command names the page calls with the code that answers them: tasks, usage,
 * pricing, agent hooks and the process itself. Two registration functions fill the
 * CommandRegistry, each called by a small subsystem that does nothing else. Handlers look up the
 * store, settings or other state at the time of the call, and settle for themselves what to answer
 * while it is absent. Installing and uninstalling hooks hold the agent's hook file lock across
 * both the file change and the saved switch, so the background binding cannot act between the two.
 */
#include "app/app_commands.h"

#include "base/util/json_types.h"
#include "base/util/json_writer.h"
#include "monitors/codex_work/codex_work_usage.h"
#include "monitors/cursor/cursor_state_db.h"

#include "base/version.h"

#include "adapters/adapter_installer.h"
#include "adapters/adapter_test_event.h"
#include "adapters/hook_file_owner.h"
#include "desktop/desktop_surfaces.h"
#include "desktop/windows/surface_context.h"
#include "tasks/task_record.h"
#include "tasks/task_text.h"
#include "tasks/inbox_drain.h"
#include "tasks/task_broadcast.h"
#include "ipc/event_table.h"
#include "platform/directory_watcher.h"
#include "platform/system_integration.h"
#include "base/paths.h"
#include "pricing/priced_usage.h"
#include "pricing/pricing_fetch.h"
#include "tasks/task_reads.h"
#include "usage/usage_calendar.h"
#include "settings/settings_store.h"
#include "usage/usage_status.h"
#include "base/util/log.h"
#include "seams/app_handle.h"
#include "seams/subsystem.h"
#include "app/settings_commands.h"

namespace quillmoth {
namespace fs = std::filesystem;
using namespace args;

// A fallback reason means live watching is off: "live" turns false and the reason is set into the
// notice. Without one, "live" is true and "notice" is null, so the page finds both keys in either
// case.
OrderedJson file_watching_json(const platform::DirectoryWatcherFactory& watchers) {
  OrderedJson o = OrderedJson::object();
  auto reason = watchers.fallback();
  o["live"] = !reason;
  o["notice"] = reason ? OrderedJson("系统的文件监视（inotify）已用尽，改为定期扫描文件夹：任务和用量照常更新，但会稍有延迟（" +
                                     *reason + "）")
                       : OrderedJson(nullptr);
  return o;
}

// Constant apart from the version. OrderedJson keeps the keys in the order they are set here.
OrderedJson app_meta_json() {
  OrderedJson o = OrderedJson::object();
  o["name"] = "quillmoth-ai";
  o["displayName"] = "Quillmoth";
  o["version"] = kAppVersion;
  o["dataDirName"] = "quillmoth-ai";
  o["fixedOverlaySurface"] = true;
  o["widgetPanelSupported"] = true;
  return o;
}

// Changes one adapter's switch inside modify_and_save, so the change and the save are one step for
// the caller. With no settings present it reports success and saves nothing. A failed save keeps
// the original error and adds a text for the user.
Status set_adapter_enabled(AppHandle& app, TaskSource source, bool enabled) {
  auto settings = app.settings();
  if (!settings) return {};
  auto saved = settings->modify_and_save(
      [&](PersistedSettings& s) { set_adapter_switch_value(s.app.adapters, source, enabled); });
  if (!saved) return fail(saved.error(), settings_not_saved_text(saved.error().text()));
  return {};
}

// Only the exact word counts; "--settings=x" would not.
bool has_settings_flag(const std::vector<std::string>& arguments) {
  for (const auto& a : arguments) {
    if (a == "--settings") return true;
  }
  return false;
}

// The folder that holds the running program, or nothing when its path cannot be found. The
// installer and the background binding both take the optional as it is.
std::optional<fs::path> program_resource_dir() {
  auto program = running_program_path();
  if (!program) return std::nullopt;
  return program->parent_path();
}

// The runner keeps a reference to app, so app must outlive it. It asks for the store on each run,
// not once at creation, and so follows a store that appears later. False means there was no store
// and fn was not called; true says only that fn ran, not that its reads succeeded.
StoreRunner app_store_reader(AppHandle& app) {
  return [&app](const std::function<void(TaskStore&)>& fn) {
    auto store = app.store();
    if (!store) return false;
    store->with_reader([&](TaskStore& s) { fn(s); });
    return true;
  };
}

namespace {

// Before the store exists the answer is an empty list, not an error; a failed read is an error.
Result<OrderedJson> list_tasks(AppHandle& app) {
  auto store = app.store();
  if (!store) return OrderedJson::array();
  auto tasks = store->with_reader([](TaskStore& s) { return load_recent_tasks(s); });
  if (!tasks) return fail(tasks.error());
  return task_records_json(*tasks);
}

// A read mark: the store call under the lock, then the broadcast after releasing it.
template <class F>
Status mark_and_broadcast(AppHandle& app, F mark) {
  // The store is held in a local because it is used twice, for the mark and for the broadcast.
  // Without a store there is nothing to mark and the command succeeds.
  auto store = app.store();
  if (!store) return {};
  Status st = store->with_store(mark);
  // A failed mark changes nothing the page should hear about, so no list is broadcast.
  if (!st) return st;
  broadcast_task_list(store.get(), app.events());
  return {};
}

// Unlike list_tasks, a missing store is an error here, so the page can tell "not ready yet" from a
// month without usage.
Result<OrderedJson> list_usage_month(AppHandle& app, const std::string& month) {
  auto store = app.store();
  if (!store) return fail("用量数据库尚未就绪，请稍后重试");
  auto rows = store->with_reader([&](TaskStore& s) { return list_usage_days(s, month); });
  if (!rows) return fail(rows.error());
  OrderedJson out = OrderedJson::array();
  for (const auto& r : *rows) out.push_back(serialize_daily_usage(r));
  return out;
}

// Parses the source, takes the lock, writes the hooks, then saves the switch. The order matters: a
// failed install returns before the switch is touched, so an agent is not marked as enabled by an
// install that did not work.
Result<OrderedJson> install_adapter(AppHandle& app, const std::string& source) {
  auto s = parse_adapter_source(source);
  if (!s) return fail(s.error());
  // The hooks and the switch change together: a binding of the agent that appeared waits
  // for both, and then reads the switch as it is now.
  const auto owned = adapters::own_hook_file(*s);
  // The installer takes the same lock again for its own read and write, which works because the
  // lock is recursive.
  auto status = adapters::install_adapter_hooks(app.services().folders, program_resource_dir(), *s);
  if (!status) return fail(status.error());
  // The hooks are in place; a switch that could not be saved would turn them off again
  // at the next start, so the user is told.
  if (auto st = set_adapter_enabled(app, *s, true); !st) return fail(st.error());
  return adapters::adapter_status_json(*status);
}

// The mirror of install_adapter: hooks out first, then the switch off. The lock must cover both
// steps, or a binding that ran between them would still read the switch as on and put the hooks
// back. An error from the second step means the hooks are already out.
Result<OrderedJson> uninstall_adapter(AppHandle& app, const std::string& source) {
  auto s = parse_adapter_source(source);
  if (!s) return fail(s.error());
  const auto owned = adapters::own_hook_file(*s);
  auto status = adapters::uninstall_adapter_hooks(app.services().folders, *s);
  if (!status) return fail(status.error());
  if (auto st = set_adapter_enabled(app, *s, false); !st) return fail(st.error());
  return adapters::adapter_status_json(*status);
}

// Only reads, so it takes no hook file lock here and leaves the switch alone.
Result<OrderedJson> adapter_install_status(AppHandle& app, const std::string& source) {
  auto s = parse_adapter_source(source);
  if (!s) return fail(s.error());
  auto status = adapters::read_adapter_status(app.services().folders, *s);
  if (!status) return fail(status.error());
  return adapters::adapter_status_json(*status);
}

}  // namespace

// The descriptors after each handler supply its parameters in order: App{} passes the AppHandle,
// and Required names the key in the page's arguments. They must match the handler's parameter
// list, so a new parameter needs its descriptor in the same place.
void register_application_commands(CommandRegistry& r) {
  r.add("app_meta", [] { return app_meta_json(); });
  r.add("debug_log", [](const std::string& message) { log::info(kAppLogTarget, message); },
        Required<std::string>{"message"});
  r.add("file_watching", [](AppHandle& app) { return file_watching_json(app.services().watchers); }, App{});
  // The restart hook may be unset, so it is tested before the call and its absence is told to the
  // user. quit_app below does nothing in that case.
  r.add("restart_app", [](AppHandle& app) -> Status {
    if (!app.process().restart) return fail("无法重新启动应用");
    return app.process().restart();
  }, App{});
  r.add("quit_app", [](AppHandle& app) {
    // The loop ends after this turn, so the reply still reaches the page.
    if (app.process().quit) app.process().quit(0);
  }, App{});
  r.add("list_tasks", [](AppHandle& app) { return list_tasks(app); }, App{});
  // The lambda holds id by reference, which is enough because the mark has run by the time
  // mark_and_broadcast returns.
  r.add("mark_read", [](AppHandle& app, const std::string& id) {
    return mark_and_broadcast(app, [&](TaskStore& s) { return mark_task_read(s, id); });
  }, App{}, Required<std::string>{"taskId"});
  r.add("mark_all_read", [](AppHandle& app) {
    return mark_and_broadcast(app, [](TaskStore& s) { return mark_all_tasks_read(s); });
  }, App{});
  r.add("list_usage_month", [](AppHandle& app, const std::string& month) { return list_usage_month(app, month); },
        App{}, Required<std::string>{"month"});
  r.add("install_adapter", [](AppHandle& app, const std::string& s) { return install_adapter(app, s); }, App{},
        Required<std::string>{"source"});
  r.add("uninstall_adapter", [](AppHandle& app, const std::string& s) { return uninstall_adapter(app, s); }, App{},
        Required<std::string>{"source"});
  r.add("adapter_install_status", [](AppHandle& app, const std::string& s) { return adapter_install_status(app, s); },
        App{}, Required<std::string>{"source"});
  r.add("adapter_bind_info", [](AppHandle& app) {
    const Services& services = app.services();
    return adapters::adapter_bind_info_json(adapters::adapter_bind_info(services.folders, services.cache_dir.get()));
  }, App{});
  // Needs settings, store and desktop window, and checks them before any work, so an early call
  // gets a readable error and sends no test event.
  r.add("emit_adapter_test", [](AppHandle& app, const std::string& source) -> Result<OrderedJson> {
    auto settings = app.settings();
    auto store = app.store();
    if (!settings || !store) return fail("任务缓存尚未初始化。");
    if (!app.surfaces().desktop) return fail("主窗口尚未就绪，请稍后重试");
    // The context borrows the settings by reference and lives for this call only; the local
    // settings handle above must stay until the test returns.
    InboxContext inbox{app.services().folders, app.services().cache_dir.get(), *settings, store, app.events()};
    inbox.cursor_title = monitors::cursor_title_lookup(app.services().folders);
    adapters::AdapterTestRoute route;
    // The test runs on the pool; the window work goes to the main thread, through the
    // surfaces' own poster, which drops it once the surfaces close.
    if (auto surfaces = app.states().surfaces.get()) {
      // Both closures hold their own copy of surfaces, because the posted work may run after this
      // handler's local is gone. When there are no surfaces, on_main stays unset.
      route.on_main = [surfaces](std::function<void()> work) {
        surfaces->ctx.run_on_main([surfaces, work = std::move(work)] { work(); });
      };
    }
    // Tells the test whether an inbox state exists at this moment; it is read once and not updated
    // during the wait.
    route.inbox_thread_running = app.states().inbox.get() != nullptr;
    auto result = adapters::emit_adapter_test(inbox, *app.surfaces().desktop, app.services().launcher, source,
                                              adapters::kBridgeWaitLimit, route);
    if (!result) return fail(result.error());
    return adapters::adapter_test_result_json(*result);
  }, App{}, Required<std::string>{"source"});
}

// The usage and pricing commands, kept apart from the application ones so that each group has its
// own subsystem.
void register_usage_commands(CommandRegistry& r) {
  r.add("usage_collection_status", [](AppHandle& app) {
    auto status = app.states().usage_status.get();
    // A default status stands in until the real one exists, so the page gets the same shape from
    // the first call on.
    return status ? usage_collection_status(*status) : usage_collection_status(UsageStatus{});
  }, App{});
  r.add("refresh_pricing", [](AppHandle& app) -> Result<OrderedJson> {
    auto state = app.states().pricing.get();
    if (!state) return fail("价格数据尚未就绪，请稍后重试");
    // The callback sends an event without data; the status itself goes back as this command's
    // reply.
    auto status = pricing::refresh_pricing(*state, [&app] { app.events().emit(events::kPricingUpdated, nullptr); });
    return pricing::serialize_pricing_status(status);
  }, App{});
  // Takes the months by value so they can be moved on without a copy. The rows are reached through
  // app_store_reader, which reports a missing store as false.
  r.add("priced_usage_months", [](AppHandle& app, std::vector<std::string> months) -> Result<OrderedJson> {
    auto state = app.states().pricing.get();
    if (!state) return fail("价格数据尚未就绪，请稍后重试");
    // Written straight as text: the month's rows may be a hundred thousand.
    auto text = pricing::priced_usage_months_text(*state, app_store_reader(app), std::move(months));
    if (!text) return std::unexpected(text.error());
    // The text is already JSON and is moved into the reply, so no tree of values is built for it.
    return prewritten_json(std::move(*text));
  }, App{}, Required<std::vector<std::string>>{"months"});
}

namespace {

// Keeps no state: the Services argument is unnamed, and the handlers reach the services through
// the AppHandle when they run.
class ApplicationSubsystem final : public Subsystem {
 public:
  explicit ApplicationSubsystem(Services&) {}
  void register_commands(CommandRegistry& r) override { register_application_commands(r); }
};

// The same pattern for the usage commands; only register_commands is overridden.
class UsageCommandsSubsystem final : public Subsystem {
 public:
  explicit UsageCommandsSubsystem(Services&) {}
  void register_commands(CommandRegistry& r) override { register_usage_commands(r); }
};

}  // namespace

// Returned as the base type, so callers need not know the class, which is local to this source.
std::unique_ptr<Subsystem> make_application_subsystem(Services& services) {
  return make_subsystem<ApplicationSubsystem>(services);
}

std::unique_ptr<Subsystem> make_usage_commands_subsystem(Services& services) {
  return make_subsystem<UsageCommandsSubsystem>(services);
}

}  // namespace quillmoth
