// The handle every command body and set-up step receives: the services the run sequence
// built (shell, shared states, task pool, front-end events, process arguments) and the
// hooks through which subsystems that are built later reach the desktop surfaces.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/command_dispatcher.h"
#include "settings/settings.h"
#include "ipc/event_sink.h"
#include "base/task_pool.h"
#include "base/util/result.h"

namespace quillmoth {

namespace platform {
class Shell;
}

class SettingsState;
class CollectorState;
class DesktopSurfacePort;

// Effects on windows, tray and voice that settings and application commands ask for.
// Each hook stays empty until the subsystem that owns the surface registers it; callers
// skip an empty hook (nothing is pretended).
struct SurfaceHooks {
  // The main-window operations of the window layer (the bind test shows the panel).
  DesktopSurfacePort* desktop = nullptr;
  // Sets the theme of the settings window when it is open.
  std::function<Status(SettingsTheme)> set_settings_window_theme;
  // Re-docks the main window with the saved dock side.
  std::function<void()> apply_settings_to_main_window;
  // Pins or unpins the main window.
  std::function<void(bool)> apply_pin_setting;
  // Makes the voice service re-read the voice settings.
  std::function<void()> apply_voice_settings;
  // Makes the tray's check items show the saved settings.
  std::function<void()> sync_tray_checks;
  // Creates or focuses the settings window.
  std::function<Status()> open_settings_window;
  // Hands a launch's arguments to the deep-link facility.
  std::function<void(const std::vector<std::string>&)> deliver_deep_links;
};

// Process-level actions the run sequence provides (restart, quit).
struct ProcessHooks {
  // Ends the event loop with the status; empty when there is no loop (tests).
  std::function<void(int)> quit;
  // Replaces this process with a fresh start of the program; returns only on failure.
  std::function<Status()> restart;
};

class AppHandle {
 public:
  // `shell` may be null (tests without a display); `events` and `pool` outlive the handle.
  AppHandle(platform::Shell* shell, EventSink& events, TaskPool& pool, std::vector<std::string> arguments = {})
      : shell_(shell), events_(events), pool_(pool), arguments_(std::move(arguments)) {}

  AppHandle(const AppHandle&) = delete;
  AppHandle& operator=(const AppHandle&) = delete;

  platform::Shell* shell() const { return shell_; }
  EventSink& events() { return events_; }
  TaskPool& pool() { return pool_; }
  StateRegistry& states() { return states_; }
  const StateRegistry& states() const { return states_; }
  // The process's own arguments, the program path first.
  const std::vector<std::string>& arguments() const { return arguments_; }
  SurfaceHooks& surfaces() { return surfaces_; }
  ProcessHooks& process() { return process_; }

  // The registered settings record; null before set-up registered it.
  std::shared_ptr<SettingsState> settings() const;
  // The registered store behind its lock; null while no store is registered.
  std::shared_ptr<CollectorState> store() const;

 private:
  platform::Shell* shell_;
  EventSink& events_;
  TaskPool& pool_;
  std::vector<std::string> arguments_;
  StateRegistry states_;
  SurfaceHooks surfaces_;
  ProcessHooks process_;
};

// Front-end events through the shell: every window's listening pages receive them.
class ShellEventSink final : public EventSink {
 public:
  explicit ShellEventSink(platform::Shell& shell) : shell_(shell) {}
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override;

 private:
  platform::Shell& shell_;
};

}  // namespace quillmoth
