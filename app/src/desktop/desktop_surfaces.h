// The desktop surfaces of the running application in one place: the native panel
// window, the window layer's shared context, the panel port and the tray, registered as
// one shared state, with the application's surface hooks pointed at them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "desktop/windows/surface_commands.h"
#include "desktop/windows/surface_context.h"

namespace quillmoth::windows {
class PanelSurfacePort;
}

namespace quillmoth {

namespace platform {
class EventLoop;
}

class AppHandle;
class CommandRegistry;
class SettingsState;
class Subsystem;
struct Services;

// Hands closures to the shell's main loop until detached. A closure still queued in the
// loop when the poster is detached is dropped when its turn comes, so none reaches
// surfaces that were freed meanwhile.
class MainPoster {
 public:
  explicit MainPoster(platform::EventLoop* loop) : loop_(loop) {}
  void post(std::function<void()> task);
  // Main thread (where the queued closures run).
  void detach();

 private:
  std::mutex mutex_;
  platform::EventLoop* loop_;
  std::shared_ptr<bool> attached_ = std::make_shared<bool>(true);
};

struct DesktopSurfaces {
  ~DesktopSurfaces();  // where the parts it owns are whole
  std::unique_ptr<platform::PanelWindow> panel_window;  // may be null (no main window)
  std::shared_ptr<MainPoster> poster;
  windows::SurfaceContext ctx;
  std::unique_ptr<windows::PanelSurfacePort> port;
  std::unique_ptr<tray::TrayState> tray;
  std::unique_ptr<platform::DesktopWindows> desktop_windows;  // may be null (no X display)
  std::unique_ptr<openers::AgentWindows> agent_windows;       // null without desktop windows
  windows::SurfaceServices services;                          // what the surface commands act on
};

// Builds the surfaces over the handle's shell (null: none) and `panel`, registers them
// in app.states() and points app.surfaces() (desktop port, dock and pin effects, tray
// checks, the settings window) at them. Closures run on the main thread through the
// shell when there is one. The settings record is attached later (attach_settings).
// `desktop_windows` (other programs' windows) may be null.
std::shared_ptr<DesktopSurfaces> install_desktop_surfaces(
    AppHandle& app, std::unique_ptr<platform::PanelWindow> panel,
    std::unique_ptr<platform::DesktopWindows> desktop_windows = nullptr);

// Registers the desktop-surface commands on the surfaces (which outlive the dispatcher).
void register_desktop_surface_commands(CommandRegistry& registry, DesktopSurfaces& surfaces);

// The desktop surfaces as a subsystem of the list (subsystem_list.h): it registers the
// surface commands on the surfaces registered in `services` (none without them). The
// guard and the tray are set-up steps of their own.
std::unique_ptr<Subsystem> make_desktop_subsystem(Services& services);

// Lets the surfaces see the registered settings record (set-up, once it exists).
void attach_settings(DesktopSurfaces& surfaces, SettingsState* settings);

// Ends the delayed window work (its timer thread is joined), drops the closures the
// surfaces posted that have not run yet, and lets the caller's hold on the surfaces go,
// before the shell goes. Main thread; the shared states release theirs later, and the
// surfaces are freed then.
void close_desktop_surfaces(std::shared_ptr<DesktopSurfaces> surfaces);

}  // namespace quillmoth
