#include "app/setup_wiring.h"

#include <optional>

#include "app/subsystem_list.h"
#include "adapters/adapter_installer.h"
#include "adapters/bridge_copy.h"
#include "usage/antigravity/collector.h"
#include "app/app_commands.h"
#include "app/cache_move.h"
#include "app/settings_commands.h"
#include "app/deep_link_handler.h"
#include "app/deep_links.h"
#include "app/start_failure.h"
#include "desktop/desktop_surfaces.h"
#include "desktop/tray/tray_actions.h"
#include "seams/app_handle.h"
#include "seams/subsystem.h"
#include "app/write_leftovers.h"
#include "desktop/windows/app_windows.h"
#include "desktop/windows/pin_guard.h"
#include "tasks/inbox_drain.h"
#include "tasks/relink_notice.h"
#include "tasks/task_broadcast.h"
#include "ipc/event_table.h"
#include "base/logging.h"
#include "monitors/codex/codex_monitor_services.h"
#include "base/paths.h"
#include "base/util/private_folder.h"
#include "settings/cache_dir_setting.h"
#include "seams/app_folder.h"
#include "monitors/codex_work/codex_work_live.h"
#include "monitors/codex_work/codex_work_navigation.h"
#include "monitors/codex_work/codex_work_usage.h"
#include "monitors/cursor/cursor_monitor.h"
#include "monitors/cursor/cursor_state_db.h"
#include "monitors/marvis/marvis_database.h"
#include "platform/directory_watcher.h"
#include "platform/known_folders.h"
#include "platform/process_list.h"
#include "pricing/pricing_fetch.h"
#include "tasks/task_reads.h"
#include "store/task_store.h"
#include "usage/store_copy.h"
#include "settings/settings_store.h"
#include "usage/usage_collector.h"
#include "usage/usage_status.h"
#include "base/util/log.h"
#include "workbench/config_backups.h"
#include "workbench/workbench_store.h"
#include "monitors/codex/codex_monitor.h"

namespace quillmoth {
namespace {

// How long after the topmost guard starts the panel menu's page is built: the panel's own
// page loads first.
constexpr std::chrono::milliseconds kPanelMenuAhead{1000};

// What the steps hand on to later steps.
struct Carry {
  std::optional<TaskStore> store;             // opened with the store, registered with the states
  std::optional<std::string> refusal_notice;  // a refused settings file, read with the settings
  std::optional<std::string> cache_dir_refusal;  // why the configured cache directory was not taken
};
using CarryPtr = std::shared_ptr<Carry>;

// The account and its sign-in flows, first of all.
void add_account_start(SetupSteps& s, Subsystems& subsystems) {
  s.start_session_refresh = [&subsystems] {
    if (const SubsystemDescriptor* account = find_subsystem("account")) (void)subsystems.start(*account);
    // The sign-in flows wait on the account; started here, their stop comes before its stop.
    if (const SubsystemDescriptor* sign_in = find_subsystem("sign_in")) (void)subsystems.start(*sign_in);
  };
}

// The settings file, the cache directory, the application folders and the log.
void add_settings_and_folder_steps(SetupSteps& s, AppHandle& app, const CarryPtr& carry) {
  s.settings_file = settings_file_path(app.services().folders);
  s.settle_app_folder = [&app] {
    return settle_app_folder(default_app_data_dir(app.services().folders).string(), [](const std::string& path) {
      auto made = make_private_folder(path, false);
      return made ? std::nullopt : std::optional<std::string>(made.error().text());
    });
  };
  s.load_settings = [&app, carry] {
    LoadedSettings loaded = load_settings_reporting(app.services().folders);
    if (loaded.refused)
      carry->refusal_notice =
          refused_settings_notice(settings_file_path(app.services().folders), loaded);
    return loaded;
  };
  // The failure texts of the folder steps name the path that is in the way.
  s.apply_cache_dir = [&app](const std::optional<std::string>& dir) -> Result<std::filesystem::path> {
    auto applied = apply_cache_dir_setting(app.services().folders, dir);
    if (applied) {
      app.services().cache_dir.set(*applied);
      return applied;
    }
    auto resolved = resolve_cache_dir_setting(app.services().folders, dir);
    if (!resolved) return applied;
    return fail(applied.error(), applied.error().text() + folder_failure_note(*resolved));
  };
  s.note_cache_dir_refusal = [carry](const std::string& why) { carry->cache_dir_refusal = why; };
  s.ensure_app_directories = [&app]() -> Status {
    const auto& folders = app.services().folders;
    if (auto made = ensure_bin_directory(folders); !made) {
      auto bin = default_app_data_dir(folders) / "bin";
      return fail(made.error(), "无法创建应用目录：" + made.error().text() + folder_failure_note(bin));
    }
    auto cache = app.services().cache_dir.get();
    if (auto made = ensure_cache_subdirs(cache); !made) {
      return fail(made.error(), "无法创建缓存目录：" + made.error().text() + folder_failure_note(cache));
    }
    return {};
  };
  s.init_logging = [&app]() -> Status {
    // A folder that cannot be made shows as the logger's own failure just below.
    (void)ensure_app_directories(app.services().folders, app.services().cache_dir.get());
    // A log folder refused after its folder went away moves to the application folder,
    // as a start would keep it, and the panel and the settings window say so.
    LogRelink relink{default_app_data_dir(app.services().folders),
                     [&app](const std::string& notice, const std::string& refused) {
                       tell_relinked(app.states(), std::string(kLogRelinkedNotice), notice, refused);
                     }};
    auto guard = init_logging_in(app.services().cache_dir.get() / "logs", {}, std::move(relink));
    if (!guard) return fail(guard.error(), guard.error().text() + "（" + (app.services().cache_dir.get() / "logs").string() + "）");
    app.states().log_guard.put(std::shared_ptr<LogWriterGuard>(std::move(*guard)));
    return {};
  };
}

// The installed bridge, the agents' hooks and autostart.
void add_hook_steps(SetupSteps& s, AppHandle& app) {
  auto resource_dir = program_resource_dir();
  s.refresh_installed_bridge = [&app, resource_dir] {
    return adapters::refresh_installed_bridge(app.services().folders, resource_dir);
  };
  s.install_adapter_hooks = [&app, resource_dir](TaskSource source) -> Status {
    return adapters::bind_adapter_at_start(app.services().folders, resource_dir, source);
  };
  s.withdraw_hook_entries = [&app] {
    return adapters::hook_withdrawal_note(adapters::withdraw_own_hook_entries(app.services().folders));
  };
  s.apply_autostart = [&app](bool on) { apply_autostart(app, on); };
}

// The task store, the states over it and its repairs; Cursor's backfill runs later, under
// the store lock.
void add_store_steps(SetupSteps& s, AppHandle& app, const CarryPtr& carry) {
  s.open_task_store = [&app, carry]() -> Status {
    auto path = app.services().cache_dir.get() / "tasks.sqlite";
    auto store = open_task_store(path);
    if (!store) return fail(store.error().with_context("无法打开任务数据库 " + path.string() + "："));
    // A store that a move of the cache directory put here gets what the store of the old
    // folder recorded between the move and this start.
    if (auto brought = bring_over_since_move(*store); !brought) {
      log::warn(kAppLogTarget, "what was recorded after the cache move stays in the old folder",
                {{"error", brought.error().text()}});
    } else if (*brought) {
      const int files = carry_inbox_leftovers((*brought)->from.parent_path(), path.parent_path());
      log::info(kAppLogTarget, "brought over what was recorded after the cache move",
                {{"from", (*brought)->from.string()}, {"rows", std::to_string((*brought)->rows)},
                 {"inbox files", std::to_string(files)}});
    }
    carry->store.emplace(std::move(*store));
    return {};
  };
  s.register_store_states = [&app, carry] {
    if (carry->store) app.states().store.put(std::make_shared<CollectorState>(std::move(*carry->store)));
    carry->store.reset();
    app.states().usage_status.put(std::make_shared<UsageStatus>(
        [&app](std::string_view event) { app.events().emit(event, nullptr); }));
  };
  // The repairs run in the front, before the services that start ahead share the store.
  s.prune_task_history = [&app](std::uint32_t days) -> Status {
    auto store = app.store();
    if (!store) return fail("the task store is not open");
    return store->with_store([days](TaskStore& db) { return prune_task_history(db, days); });
  };
  s.reopen_resumed_cursor_tasks = [&app]() -> Result<int> {
    auto store = app.store();
    if (!store) return fail("the task store is not open");
    return store->with_store([](TaskStore& db) { return reopen_resumed_cursor_tasks(db); });
  };
  // Cursor's database is read without the store lock: a Cursor holding its database
  // locked must not hold up every other user of the task store.
  auto cursor_store = [&app](const std::function<void(TaskStore&)>& fn) {
    auto store = app.store();
    if (!store) return false;
    store->with_store(fn);
    return true;
  };
  s.sync_cursor_task_titles = [&app, cursor_store]() -> Result<int> {
    return monitors::sync_cursor_task_titles(cursor_store, monitors::cursor_state_db_path(app.services().folders));
  };
  s.backfill_cursor_task_metadata = [&app, cursor_store]() -> Result<int> {
    return monitors::backfill_cursor_task_metadata(cursor_store, monitors::cursor_state_db_path(app.services().folders));
  };
  s.run_in_background = [&app](std::function<void()> job) { app.services().pool.post(std::move(job)); };
  s.remove_write_leftovers = [&app, settings_dir = s.settings_file.parent_path()] {
    const auto now = std::chrono::system_clock::now();
    const auto& folders = app.services().folders;
    const std::filesystem::path app_dir = default_app_data_dir(folders);
    int removed = remove_stale_temp_files_in(app_written_folders(folders, settings_dir, app_dir, app.services().cache_dir.get()), now);
    if (auto db = workbench::open_workbench_store(app_dir, workbench::unix_millis(now))) {
      auto pruned = workbench::prune_unrecorded_snapshots(*db, workbench::backups_root_of(app_dir), now);
      if (pruned) removed += *pruned;
      else log::warn(kAppLogTarget, "snapshot leftover removal failed", {{"error", pruned.error()}});
    }
    if (removed > 0) log::info(kAppLogTarget, "removed files left by killed writes", {{"count", std::to_string(removed)}});
  };
}

// The shared states: settings, store, usage status and prices.
void add_state_steps(SetupSteps& s, AppHandle& app, const CarryPtr& carry) {
  s.register_states = [&app, carry](const PersistedSettings& settings) {
    auto state = std::make_shared<SettingsState>(app.services().folders, settings);
    state->set_refusal_notice(carry->refusal_notice);
    if (carry->cache_dir_refusal && settings.app.cache_directory) {
      state->set_cache_dir_refusal(CacheDirRefusal{*settings.app.cache_directory, *carry->cache_dir_refusal});
    }
    app.states().settings.put(state);
    // The main-window position lives in the surfaces' context, built with the shell.
    if (auto surfaces = app.states().surfaces.get()) attach_settings(*surfaces, state.get());
    app.states().work_usage.put(std::make_shared<monitors::WorkUsageState>());
  };
  s.init_pricing_state = [&app] {
    pricing::PricingSettings settings = pricing::pricing_settings_for(app.services().cache_dir.get());
    settings.fallback_dir = default_app_data_dir(app.services().folders);
    settings.relinked = [&app](const std::string& notice, const std::string& refused) {
      tell_relinked(app.states(), std::string(kPricingCacheRelinkedNotice), notice, refused);
    };
    auto state = std::make_shared<pricing::PricingState>(std::move(settings));
    app.states().pricing.put(state);
    auto refresher = std::make_shared<pricing::PricingRefresher>();
    auto started = refresher->start(state, [&app] { app.events().emit(events::kPricingUpdated, nullptr); });
    if (!started) {
      log::warn(kAppLogTarget, "price refresh did not start", {{"error", started.error()}});
      return;
    }
    app.services().stops.push([refresher] { refresher->stop(); });
  };
}

}  // namespace

// The topmost guard, the tray and the opener's lookups need the desktop surfaces; without
// a display there are none to guard. The deep links go to the sign-in flows' handler.
void add_surface_steps(SetupSteps& s, AppHandle& app) {
  if (auto surfaces = app.states().surfaces.get()) {
    // The panel menu is built ahead, hidden, a moment after the panel's own page, so that
    // its first right click (or the tray's) shows it at once instead of waiting for its page.
    s.start_topmost_guard = [surfaces] {
      auto started = windows::start_topmost_guard(surfaces->ctx);
      if (started) windows::prepare_panel_menu_after(surfaces->ctx, kPanelMenuAhead);
      return started;
    };
    s.build_tray = [surfaces] { return tray::build_tray(*surfaces->tray); };
    // The opener's check over the Codex desktop app's log, through the same log roots.
    surfaces->services.codex_window_shows_thread =
        [roots = monitors::codex_work_log_roots(app.services().folders)](std::uint32_t pid, const std::string& id) {
          return monitors::codex_window_shows_thread(roots, pid, id);
        };
    // A Marvis task without a link of its own opens its conversation, looked up in
    // Marvis's database.
    surfaces->services.marvis_deep_link = [&app](const std::string& id) {
      return monitors::marvis_deep_link(app.services().folders, id);
    };
  }
  if (app.states().deep_links.get()) s.register_deep_link_handler = [&app] { return register_deep_link_handler(app); };
}

namespace {

// The hook inbox and the background services of the subsystem list.
void add_service_steps(SetupSteps& s, AppHandle& app, Subsystems& subsystems) {
  s.start_inbox_watcher = [&app]() -> Status {
    InboxContext context{app.services().folders, app.services().cache_dir.get(), *app.settings(), app.store(), app.events()};
    context.cursor_title = monitors::cursor_title_lookup(app.services().folders);
    // The settings window reads the notices with the storage information, again on
    // "settings-changed".
    context.notices = std::make_shared<InboxNotices>([&app] { app.events().emit(events::kSettingsChanged, nullptr); });
    auto inbox = std::make_shared<InboxWatcher>(std::move(context));
    if (auto st = start_inbox_watcher(*inbox, app.services().watchers); !st) return st;
    app.states().inbox.put(inbox);
    app.services().stops.push([inbox] { inbox->stop(); });
    return {};
  };
  s.subsystems = subsystems.list();
  s.start_subsystem = [&subsystems](const SubsystemDescriptor& d) { return subsystems.start(d); };
  s.set_usage_error = [&app](std::string_view source, std::string_view message) {
    update_usage_status(app.states().usage_status.get().get(), source, "error", message);
  };
}

// The first task list to the pages, and the settings window when the launch asked for it.
void add_finish_steps(SetupSteps& s, AppHandle& app) {
  s.broadcast_task_list = [&app] { broadcast_task_list(app.store().get(), app.events()); };
  s.has_settings_flag = [&app] { return has_settings_flag(app.arguments()); };
  s.open_settings_window = [&app]() -> Status {
    if (!app.surfaces().open_settings_window) {
      log::warn(kAppLogTarget, "settings window not available yet", {});
      return {};
    }
    return app.surfaces().open_settings_window();
  };
}

}  // namespace

SetupSteps real_setup_steps(AppHandle& app, Subsystems& subsystems) {
  auto carry = std::make_shared<Carry>();
  SetupSteps s;
  add_account_start(s, subsystems);
  add_settings_and_folder_steps(s, app, carry);
  add_hook_steps(s, app);
  add_store_steps(s, app, carry);
  add_state_steps(s, app, carry);
  add_surface_steps(s, app);
  add_service_steps(s, app, subsystems);
  add_finish_steps(s, app);
  return s;
}

}  // namespace quillmoth
