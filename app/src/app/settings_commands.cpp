#include "app/settings_commands.h"

#include "app/cache_move.h"
#include "base/util/json_types.h"
#include "tasks/collector_state.h"
#include "tasks/inbox_drain.h"
#include "ipc/event_table.h"
#include "base/paths.h"
#include "settings/cache_dir_setting.h"
#include "seams/app_folder.h"
#include "settings/settings_store.h"
#include "usage/usage_time.h"
#include "base/util/log.h"
#include "seams/app_handle.h"
#include "seams/subsystem.h"
#include "settings/settings_patch.h"
#include "platform/event_loop.h"
#include "platform/system_integration.h"

namespace quillmoth {
namespace fs = std::filesystem;
using namespace args;

namespace {

// Phase 1: gives the new value of the setting (none: the application folder).
Result<std::optional<std::string>> prepare_cache_directory(AppHandle& app, const std::string& text) {
  auto resolved = resolve_cache_dir_setting(app.services().folders, text);
  if (!resolved) return fail(resolved.error());
  // The bridge writes prompt text there and the application reads events and appends
  // its log there: another user who can plant or swap names in the folder or above it
  // could redirect those writes or forge events. The start and the bridge hold the
  // folder to the same rule, so a folder taken here is one they take too.
  // Everything after the judgement goes to the folder that was judged (its links
  // resolved): through the path as written, a link swapped meanwhile would lead the copy
  // of the store elsewhere. The setting keeps the path as the user wrote it, judged again
  // at every start.
  auto trusted = choose_trusted_cache_dir(app.services().folders, *resolved);
  if (!trusted) return fail(trusted.error());
  if (auto st = ensure_cache_subdirs(*trusted); !st) return fail(st.error().with_context("无法创建缓存目录："));
  fs::path in_use = app.services().cache_dir.get();
  if (!same_directory(*trusted, in_use)) {
    if (auto moved = move_cache_stores(app, in_use, *trusted); !moved) return fail(moved.error());
  }
  if (same_directory(*trusted, default_app_data_dir(app.services().folders))) return std::optional<std::string>();
  return std::optional<std::string>(resolved->string());
}

// The registered record, or the refusal before set-up registered it.
Result<std::shared_ptr<SettingsState>> settings_of(AppHandle& app) {
  auto s = app.settings();
  if (!s) return fail("设置尚未就绪，请稍后重试");
  return s;
}

// The bridge takes the cache directory from the settings file at every call: once the file
// may name another folder, the inbox reads where the bridge now writes.
void follow_cache_dir_setting(AppHandle& app) {
  if (auto inbox = app.states().inbox.get()) inbox->follow_settings();
}

// The effects of settings that changed as a whole (a file read again): every one that
// update_settings runs per key.
void apply_every_setting(AppHandle& app, const PersistedSettings& s) {
  SurfaceHooks& hooks = app.surfaces();
  if (hooks.set_settings_window_theme) (void)hooks.set_settings_window_theme(s.app.settings_theme);
  if (hooks.apply_settings_to_main_window) hooks.apply_settings_to_main_window();
  if (hooks.apply_pin_setting) hooks.apply_pin_setting(s.app.always_on_top);
  apply_autostart(app, s.app.autostart);
  if (hooks.apply_voice_settings) hooks.apply_voice_settings();
  if (hooks.sync_tray_checks) hooks.sync_tray_checks();
}

}  // namespace

Result<OrderedJson> reload_settings_file(AppHandle& app) {
  auto state = settings_of(app);
  if (!state) return fail(state.error());
  const bool read = (*state)->reload_file();
  if (read) apply_every_setting(app, (*state)->copy());
  follow_cache_dir_setting(app);
  app.events().emit(events::kSettingsChanged, nullptr);
  if (!read) return fail(*(*state)->refusal_notice());
  return persisted_settings_json(get_settings(**state));
}

Result<OrderedJson> use_default_settings(AppHandle& app) {
  auto state = settings_of(app);
  if (!state) return fail(state.error());
  Status written = (*state)->use_defaults();
  follow_cache_dir_setting(app);
  app.events().emit(events::kSettingsChanged, nullptr);
  if (!written) return fail(written.error(), settings_not_saved_text(written.error().text()));
  return persisted_settings_json(get_settings(**state));
}

std::string settings_not_saved_text(std::string_view reason) { return "无法保存设置：" + std::string(reason); }

void apply_autostart(AppHandle& app, bool enabled) {
  if (!app.shell().system) return;
  if (auto st = app.shell().system->set_autostart(enabled); !st) {
    log::warn(kAppLogTarget, "autostart update failed", {{"error", st.error()}});
  }
}

Result<OrderedJson> update_settings(AppHandle& app, const SettingsPatch& patch) {
  std::optional<std::optional<std::string>> new_cache_dir;
  // Held from before the move until the new folder is saved: a second change meanwhile
  // would race this one to the settings file.
  std::optional<CacheMoveTicket> moving;
  if (patch.cache_directory) {
    // Moving the cache copies the store: not on the word of defaults that stand in for a
    // refused file.
    if (auto state = app.settings(); state && state->holding_saves()) return fail(std::string(kChooseFirstText));
    moving = CacheMoveTicket::claim();
    if (!moving) return fail(std::string(kMoveRunningText));
    auto prepared = prepare_cache_directory(app, *patch.cache_directory);
    if (!prepared) return fail(prepared.error());
    new_cache_dir = std::move(*prepared);
  }

  auto state = settings_of(app);
  if (!state) return fail(state.error());
  PersistedSettings saved;
  Status written = (*state)->modify_and_save([&](PersistedSettings& s) {
    apply_settings_patch(s, patch);
    if (patch.always_on_top && *patch.always_on_top) s.app.dock_side = DockSide::top;
    if (new_cache_dir) s.app.cache_directory = *new_cache_dir;
    s.app = normalize_app_settings(std::move(s.app));
    if (s.app.always_on_top) s.app.dock_side = DockSide::top;
    saved = s;
  });
  if (new_cache_dir) follow_cache_dir_setting(app);

  // The command runs on the pool (a move may take seconds); the windows, the tray and
  // autostart are changed on the main thread, queued ahead of the reply.
  auto effects = [&app, patch] {
    SurfaceHooks& hooks = app.surfaces();
    if (patch.settings_theme && hooks.set_settings_window_theme) {
      if (auto st = hooks.set_settings_window_theme(*patch.settings_theme); !st) {
        log::warn(kAppLogTarget, "could not update the settings window title bar", {{"error", st.error()}});
      }
    }
    if (patch.dock_side && hooks.apply_settings_to_main_window) hooks.apply_settings_to_main_window();
    if (patch.always_on_top && hooks.apply_pin_setting) hooks.apply_pin_setting(*patch.always_on_top);
    if (patch.autostart) apply_autostart(app, *patch.autostart);
    if (patch.voice && hooks.apply_voice_settings) hooks.apply_voice_settings();
    if (hooks.sync_tray_checks) hooks.sync_tray_checks();
  };
  if (platform::EventLoop* loop = app.shell().loop) loop->run_on_main(std::move(effects));
  else effects();
  app.events().emit(events::kSettingsChanged, nullptr);

  if (!written) return fail(written.error(), settings_not_saved_text(written.error().text()));
  return persisted_settings_json(saved);
}

Result<OrderedJson> set_focus(AppHandle& app, bool enabled) {
  auto state = settings_of(app);
  if (!state) return fail(state.error());
  Status written = (*state)->modify_and_save([&](PersistedSettings& s) { s.app.focus_mode = enabled; });
  if (app.surfaces().sync_tray_checks) app.surfaces().sync_tray_checks();
  if (!written) return fail(written.error(), settings_not_saved_text(written.error().text()));
  return persisted_settings_json(get_settings(**state));
}

Status toggle_mute_hour(AppHandle& app, std::chrono::system_clock::time_point now) {
  auto state = settings_of(app);
  if (!state) return fail(state.error());
  return (*state)->modify_and_save([&](PersistedSettings& s) {
    std::optional<int64_t> until_ms;
    if (s.app.muted_until) until_ms = rfc3339_unix_ms(*s.app.muted_until);
    int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    if (until_ms && *until_ms > now_ms) {
      s.app.muted_until.reset();
    } else {
      s.app.muted_until = format_utc_millis_z(now_ms + 3600 * 1000);
    }
  });
}

void register_settings_commands(CommandRegistry& r) {
  r.add("get_settings", [](AppHandle& app) {
    auto state = app.settings();
    return persisted_settings_json(state ? get_settings(*state) : default_persisted_settings());
  }, App{});
  r.add("update_settings", [](AppHandle& app, const SettingsPatch& p) { return update_settings(app, p); }, App{},
        Record<SettingsPatch>{"patch", [](const OrderedJson& v) { return deserialize_settings_patch(nlohmann::json(v)); }});
  r.add("set_focus", [](AppHandle& app, bool enabled) { return set_focus(app, enabled); }, App{},
        Required<bool>{"enabled"});
  r.add("mute_hour", [](AppHandle& app) -> Result<OrderedJson> {
    auto state = settings_of(app);
    if (!state) return fail(state.error());
    Status written = toggle_mute_hour(app, std::chrono::system_clock::now());
    if (app.surfaces().sync_tray_checks) app.surfaces().sync_tray_checks();
    if (!written) return fail(written.error(), settings_not_saved_text(written.error().text()));
    return persisted_settings_json(get_settings(**state));
  }, App{});
  r.add("storage_info", [](AppHandle& app) {
    auto state = app.settings();
    const auto& folders = app.services().folders;
    StorageInfo info = storage_info_for(folders, state ? state->copy() : load_settings(folders),
                                        app.services().cache_dir.get(),
                                        state ? state->cache_dir_refusal() : std::nullopt);
    if (state) info.settings_refused = state->refusal_notice();
    if (auto inbox = app.states().inbox.get()) info.inbox_problems = inbox->context().notices->texts();
    return OrderedJson::parse(serialize_storage_info(info));
  }, App{});
  r.add("reload_settings_file", [](AppHandle& app) { return reload_settings_file(app); }, App{});
  r.add("use_default_settings", [](AppHandle& app) { return use_default_settings(app); }, App{});
}

namespace {

class SettingsSubsystem final : public Subsystem {
 public:
  explicit SettingsSubsystem(Services&) {}
  void register_commands(CommandRegistry& r) override { register_settings_commands(r); }
};

}  // namespace

std::unique_ptr<Subsystem> make_settings_subsystem(Services& services) {
  return make_subsystem<SettingsSubsystem>(services);
}

}  // namespace quillmoth
