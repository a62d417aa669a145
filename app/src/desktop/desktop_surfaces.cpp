/*
 * Builds the panel, tray and window services around one shared context, and connects the
 * application's hooks to them. install_desktop_surfaces comes first and registers the result in
 * the shared states, where the subsystem later looks it up to register its commands. Window work
 * meant for the main thread goes through MainPoster when there is a loop. close_desktop_surfaces
 * ends that traffic before the shell goes, though the surfaces themselves live until their last
 * shared owner lets go.
 */
#include "desktop/desktop_surfaces.h"
#include "platform/event_loop.h"
#include "platform/screens.h"
#include "seams/app_handle.h"
#include "seams/subsystem.h"

#include <mutex>
#include <vector>

#include "tasks/task_broadcast.h"
#include "tasks/task_reads.h"
#include "settings/settings_store.h"
#include "base/util/log.h"
#include "desktop/openers/agent_windows.h"
#include "desktop/tray/tray_actions.h"
#include "desktop/windows/app_windows.h"
#include "desktop/windows/main_panel.h"
#include "desktop/windows/pin_guard.h"

namespace quillmoth {
namespace {

// For hooks that return nothing: a failed Status would otherwise be lost, so it ends up in the
// log.
void warn_failed(std::string_view what, const Status& st) {
  if (!st) log::warn(kAppLogTarget, what, {{"error", st.error()}});
}

// The closures hold the handle by reference, so it must outlive the tray. They look up its hooks,
// store and screens when called, which lets those be set or replaced after the tray is built.
tray::TrayHooks tray_hooks(AppHandle& app) {
  tray::TrayHooks hooks;
  hooks.quit = [&app](int code) {
    if (app.process().quit) app.process().quit(code);
  };
  hooks.apply_voice_settings = [&app] {
    if (app.surfaces().apply_voice_settings) app.surfaces().apply_voice_settings();
  };
  hooks.mark_all_read = [&app] {
    auto store = app.store();
    if (!store) return;
    Status st = store->with_store([](TaskStore& s) { return mark_all_tasks_read(s); });
    if (!st) {
      log::warn(kAppLogTarget, "marking every task read failed", {{"error", st.error()}});
      return;
    }
    // Reached only when the store accepted the change, so a failed write sends no new list.
    broadcast_task_list(store.get(), app.events());
  };
  hooks.broadcast_tasks = [&app] { broadcast_task_list(app.store().get(), app.events()); };
  hooks.pointer = [&app]() -> std::optional<windows::Point> {
    platform::Screens* screens = app.shell().screens;
    if (!screens) return std::nullopt;
    auto at = screens->cursor_position();
    if (!at) return std::nullopt;
    return windows::Point{static_cast<double>(at->x), static_cast<double>(at->y)};
  };
  return hooks;
}

}  // namespace

void MainPoster::post(std::function<void()> task) {
  // Held across the hand-over, so detach cannot clear loop_ between the test and its use.
  std::lock_guard lock(mutex_);
  if (!loop_) return;
  // The closure carries a weak reference, so a queued task does not keep the flag alive after
  // detach drops the only lasting strong one.
  loop_->run_on_main([attached = std::weak_ptr<bool>(attached_), task = std::move(task)] {
    // The flag is tested but not held while the task runs, which is why detach belongs on the main
    // thread: there it cannot fall in the middle of a task.
    if (attached.lock()) task();
  });
}

void MainPoster::detach() {
  std::lock_guard lock(mutex_);
  loop_ = nullptr;
  attached_.reset();
}

DesktopSurfaces::~DesktopSurfaces() = default;

std::shared_ptr<DesktopSurfaces> install_desktop_surfaces(AppHandle& app,
                                                          std::unique_ptr<platform::PanelWindow> panel,
                                                          std::unique_ptr<platform::DesktopWindows> desktop_windows) {
  auto s = std::make_shared<DesktopSurfaces>();
  s->panel_window = std::move(panel);
  s->desktop_windows = std::move(desktop_windows);
  if (s->desktop_windows) s->agent_windows = std::make_unique<openers::AgentWindows>(*s->desktop_windows);
  // The context lives inside the shared object, so its address stays fixed for the services that
  // point at it.
  windows::SurfaceContext& ctx = s->ctx;
  ctx.shell = app.shell().windows;
  ctx.tray = app.shell().tray;
  ctx.panel = s->panel_window.get();
  ctx.events = &app.events();
  ctx.edge_placement_unavailable = app.services().ports.edge_placement_unavailable;
  ctx.tray_host_present = app.services().ports.tray_host_present;
  // Borrowed without ownership and possibly not there yet; attach_settings can fill it in later.
  if (auto settings = app.settings()) ctx.settings = settings.get();
  if (platform::EventLoop* loop = app.shell().loop) {
    s->poster = std::make_shared<MainPoster>(loop);
    // Sharing the poster keeps it alive for late callers, whose tasks it drops once detached.
    ctx.post_to_main = [poster = s->poster](std::function<void()> task) { poster->post(std::move(task)); };
  }
  s->port = std::make_unique<windows::PanelSurfacePort>(ctx);
  s->tray = std::make_unique<tray::TrayState>(tray::TrayState{ctx, tray_hooks(app), std::nullopt});
  s->services.ctx = &ctx;
  s->services.tray = s->tray.get();
  s->services.agent_windows = s->agent_windows.get();
  s->services.launcher = &app.services().launcher;
  s->services.folders = &app.services().folders;
  s->services.network = app.services().ports.network;
  app.states().surfaces.put(s);

  // The hooks capture a plain pointer, so they do not prolong the life of the surfaces and may run
  // only while these exist.
  DesktopSurfaces* raw = s.get();
  SurfaceHooks& hooks = app.surfaces();
  hooks.desktop = s->port.get();
  hooks.apply_settings_to_main_window = [raw] {
    // Read at each call, so a record attached after installation is seen; until then the hook does
    // nothing.
    if (!raw->ctx.settings) return;
    DockSide side = raw->ctx.settings->copy().app.dock_side;
    warn_failed("could not re-dock the main window", windows::apply_settings_to_main_window(raw->ctx, side));
  };
  hooks.apply_pin_setting = [raw](bool on) {
    warn_failed("could not apply the pin setting", windows::apply_pin_setting(raw->ctx, on));
  };
  hooks.sync_tray_checks = [raw] { tray::sync_tray_checks(*raw->tray); };
  hooks.open_settings_window = [raw] { return windows::open_settings_window(raw->ctx); };
  hooks.set_settings_window_theme = [raw](SettingsTheme theme) {
    return windows::apply_settings_window_theme(raw->ctx, theme);
  };
  return s;
}

void register_desktop_surface_commands(CommandRegistry& registry, DesktopSurfaces& surfaces) {
  windows::register_surface_commands(registry, surfaces.services);
}

void attach_settings(DesktopSurfaces& surfaces, SettingsState* settings) { surfaces.ctx.settings = settings; }

void close_desktop_surfaces(std::shared_ptr<DesktopSurfaces> surfaces) {
  if (!surfaces) return;
  // The timer ends before the poster is detached, so no delayed work is still running when the
  // queue is cut off.
  surfaces->ctx.later.stop();
  if (surfaces->poster) surfaces->poster->detach();
}

namespace {

class DesktopSubsystem final : public Subsystem {
 public:
  explicit DesktopSubsystem(Services& services) : services_(services) {}
  void register_commands(CommandRegistry& r) override {
    // The surfaces must be installed before this runs; otherwise their commands are silently left
    // out.
    if (auto surfaces = services_.states.surfaces.get()) register_desktop_surface_commands(r, *surfaces);
  }

 private:
  Services& services_;
};

}  // namespace

std::unique_ptr<Subsystem> make_desktop_subsystem(Services& services) {
  return make_subsystem<DesktopSubsystem>(services);
}

}  // namespace quillmoth
