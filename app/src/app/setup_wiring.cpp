#include "app/setup_wiring.h"

#include <optional>

#include "account/account_wiring.h"
#include "adapters/adapter_installer.h"
#include "adapters/bridge_copy.h"
#include "usage/antigravity_usage.h"
#include "app/app_commands.h"
#include "app/deep_link_handler.h"
#include "app/deep_links.h"
#include "desktop/desktop_surfaces.h"
#include "desktop/windows/pin_guard.h"
#include "tasks/event_collector.h"
#include "ipc/event_table.h"
#include "base/logging.h"
#include "monitors/codex_monitor_services.h"
#include "base/paths.h"
#include "monitors/codex_work_live.h"
#include "monitors/codex_work_navigation.h"
#include "monitors/codex_work_usage.h"
#include "platform/directory_watcher.h"
#include "platform/known_folders.h"
#include "pricing/pricing_fetch.h"
#include "tasks/task_reads.h"
#include "store/task_store.h"
#include "settings/settings_store.h"
#include "usage/usage_collector.h"
#include "usage/usage_status.h"
#include "base/util/log.h"
#include "voice/voice_wiring.h"

namespace quillmoth {
namespace {

// What the steps hand on to later steps.
struct Carry {
  std::optional<TaskStore> store;  // opened in step 9, registered in step 12
};

}  // namespace

SetupSteps real_setup_steps(AppHandle& app) {
  auto carry = std::make_shared<Carry>();
  auto resource_dir = program_resource_dir();
  SetupSteps s;
  s.start_session_refresh = [&app] { account::start_session_refresh(app); };
  s.load_settings = [] { return load_settings_reporting(); };
  s.apply_cache_dir = [](const std::optional<std::string>& dir) { return apply_cache_dir_setting(dir); };
  s.ensure_app_directories = [] { return ensure_app_directories(); };
  s.init_logging = [&app]() -> Status {
    auto guard = init_logging();
    if (!guard) return fail(guard.error());
    app.states().put(std::shared_ptr<LogWriterGuard>(std::move(*guard)));
    return {};
  };
  s.refresh_installed_bridge = [resource_dir] { return adapters::refresh_installed_bridge(resource_dir); };
  s.install_adapter_hooks = [resource_dir](TaskSource source) -> Status {
    auto status = adapters::install_adapter_hooks(resource_dir, source);
    if (!status) return fail(status.error());
    return {};
  };
  s.apply_autostart = [&app](bool on) { apply_autostart(app, on); };
  s.open_task_store = [carry]() -> Status {
    auto store = open_task_store(current_cache_dir() / "tasks.sqlite");
    if (!store) return fail(store.error());
    carry->store.emplace(std::move(*store));
    return {};
  };
  s.prune_task_history = [carry](std::uint32_t days) { return prune_task_history(*carry->store, days); };
  s.reopen_resumed_cursor_tasks = [carry] { return reopen_resumed_cursor_tasks(*carry->store); };
  // 11 (titles) and 18 (generation back-fill) belong to the Cursor monitor, not built yet.
  s.register_states = [&app, carry](const PersistedSettings& settings) {
    auto state = std::make_shared<SettingsState>(settings);
    app.states().put(state);
    // The main-window position lives in the surfaces' context, built with the shell.
    if (auto surfaces = app.states().get<DesktopSurfaces>()) attach_settings(*surfaces, state.get());
    auto collector = std::make_shared<CollectorApp>(app.events(), *state);
    if (carry->store) collector->register_store(std::move(*carry->store));
    carry->store.reset();
    app.states().put(collector);
    app.states().put(std::make_shared<UsageStatus>(
        [&app](std::string_view event) { app.events().emit(event, nullptr); }));
    app.states().put(std::make_shared<monitors::WorkUsageState>());
  };
  s.init_pricing_state = [&app] {
    app.states().put(pricing::init_pricing_state(
        current_cache_dir(), [&app] { app.events().emit(events::kPricingUpdated, nullptr); }));
  };
  // 14 and 15 need the desktop surfaces; without a display there are none to guard.
  if (auto surfaces = app.states().get<DesktopSurfaces>()) {
    s.start_topmost_guard = [surfaces] { return windows::start_topmost_guard(surfaces->ctx); };
    s.build_tray = [surfaces] { return tray::build_tray(*surfaces->tray); };
    // The opener's check over the Codex desktop app's log, through the same log roots.
    surfaces->services.codex_window_shows_thread =
        [roots = monitors::codex_work_log_roots(platform::known_folders())](std::uint32_t pid, const std::string& id) {
          return monitors::codex_window_shows_thread(roots, pid, id);
        };
  }
  // 16: the links go to the sign-in flows' handler.
  if (app.states().get<DeepLinkFacility>()) s.register_deep_link_handler = [&app] { return register_deep_link_handler(app); };
  s.start_inbox_watcher = [&app] { return start_inbox_watcher(*app.collector_app()); };
  s.starters[static_cast<size_t>(Starter::codex_monitor)] = [&app]() -> Status {
    // Started once; the monitor lives as application state for the rest of the process.
    if (app.states().get<monitors::CodexMonitor>()) return {};
    auto monitor = monitors::start_codex_monitor(platform::known_folders(), platform::directory_watchers(),
                                                 monitors::codex_monitor_services(app.collector_app()));
    if (!monitor) return fail(monitor.error());
    if (*monitor) app.states().put(std::move(*monitor));
    return {};
  };
  s.starters[static_cast<size_t>(Starter::codex_work_catalog)] = [&app]() -> Status {
    if (app.states().get<monitors::CodexWorkCatalogMonitor>()) return {};
    auto monitor = monitors::start_codex_work_catalog_monitor(platform::known_folders(),
                                                              monitors::codex_work_services(app.collector_app()));
    if (!monitor) return fail(monitor.error());
    if (*monitor) app.states().put(std::move(*monitor));
    return {};
  };
  s.starters[static_cast<size_t>(Starter::codex_work_live)] = [&app]() -> Status {
    if (app.states().get<monitors::CodexWorkLive>()) return {};
    auto live = monitors::start_codex_work_live(platform::known_folders(),
                                                monitors::codex_work_services(app.collector_app()));
    if (!live) return fail(live.error());
    if (*live) app.states().put(std::move(*live));
    return {};
  };
  s.starters[static_cast<size_t>(Starter::usage_collector)] = [&app] {
    UsageCollectorContext ctx{app_store_runner(app), app.states().get<UsageStatus>().get(), &app.events(),
                              usage_codex_home_dir(), grok_home_dir()};
    return start_usage_collector(std::move(ctx), platform::directory_watchers());
  };
  s.starters[static_cast<size_t>(Starter::antigravity_usage)] = [&app] {
    return start_antigravity_usage(app_store_runner(app), app.states().get<UsageStatus>().get(), &app.events());
  };
  // Last of the services: voice input.
  s.starters[static_cast<size_t>(Starter::voice_service)] = [&app] {
    return voice::start_voice_service(app, platform::known_folders());
  };
  s.set_usage_error = [&app](std::string_view source, std::string_view message) {
    update_usage_status(app.states().get<UsageStatus>().get(), source, "error", message);
  };
  s.broadcast_task_list = [&app] { broadcast_task_list(*app.collector_app()); };
  s.has_settings_flag = [&app] { return has_settings_flag(app.arguments()); };
  s.open_settings_window = [&app]() -> Status {
    if (!app.surfaces().open_settings_window) {
      log::warn(kAppLogTarget, "settings window not available yet", {});
      return {};
    }
    return app.surfaces().open_settings_window();
  };
  return s;
}

}  // namespace quillmoth
