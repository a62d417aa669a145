// What the run sequence hands every subsystem, as leveldb hands its Env: the platform
// ports, the machinery every background service shares, the cache directory in use, the
// registered shared states and the effects one subsystem offers the others.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "seams/ports.h"
#include "seams/shared_states.h"
#include "seams/app_folder.h"
#include "base/state_slot.h"
#include "base/stop_list.h"
#include "base/task_pool.h"
#include "ipc/event_sink.h"
#include "base/util/result.h"

namespace quillmoth {

class DesktopSurfacePort;
enum class SettingsTheme : std::uint8_t;

// The wall clock the services read; tests pin it.
using Clock = std::function<std::chrono::system_clock::time_point()>;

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
  // Starts a recording in toggle mode, or ends the one running (the voice command).
  std::function<void()> toggle_voice_recording;
  // Makes the tray's check items show the saved settings.
  std::function<void()> sync_tray_checks;
  // Creates or focuses the settings window.
  std::function<Status()> open_settings_window;
  // Hands a launch's arguments to the deep-link facility.
  std::function<void(const std::vector<std::string>&)> deliver_deep_links;
};

// Built once by the run sequence (tests build their own); it outlives every subsystem,
// command and thread it is handed to. The ports are owned by whoever built it, their
// folders, launcher and watchers must be set, and they outlive it.
struct Services {
  Ports& ports;                                  // every platform port of the run
  EventSink& events;                             // events to every front-end window
  TaskPool& pool;                                // the shared task pool
  const platform::KnownFolders& folders = *ports.folders;
  platform::ProcessLauncher& launcher = *ports.launcher;
  platform::DirectoryWatcherFactory& watchers = *ports.watchers;
  Clock clock = [] { return std::chrono::system_clock::now(); };
  // The cache directory in use: the application folder until set-up chose one.
  Guarded<std::filesystem::path> cache_dir{default_app_data_dir(folders)};
  SharedStates states;
  SurfaceHooks hooks;
  // Every background service started so far; shutdown stops them newest first.
  StopList stops;
};

}  // namespace quillmoth
