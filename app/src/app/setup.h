// The set-up step: what turns the bare shell into the running application, once, on the
// main thread, when the event loop starts. The order and each step's failure policy
// (fatal, logged, or silent) live here; the steps themselves are injected, so the real
// wiring calls the subsystems and tests drive failures through fakes. Step 19 runs the
// services of the subsystem list in its order.
#pragma once

#include <span>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string_view>

#include "app/start_failure.h"
#include "app/subsystem.h"
#include "settings/settings.h"
#include "tasks/task_source.h"
#include "settings/settings_store.h"
#include "base/util/result.h"

namespace quillmoth {

// One function per step. An empty function is a step whose subsystem is not built yet:
// it is skipped, never pretended.
struct SetupSteps {
  // "settings.json" of the run's folders, named when a refused file is logged at 5.
  std::filesystem::path settings_file;
  std::function<void()> start_session_refresh;                    // 1: spawned, not awaited
  std::function<LoadedSettings()> load_settings;                  // 2: never fails; a refusal is logged at 5
  std::function<Result<std::filesystem::path>(const std::optional<std::string>&)> apply_cache_dir;  // 3
  std::function<Status()> ensure_app_directories;                 // 4: fatal
  std::function<Status()> init_logging;                           // 5: fatal; registers the guard
  std::function<Status()> refresh_installed_bridge;               // 6: logged
  std::function<Status(TaskSource)> install_adapter_hooks;        // 7: logged per source; not after a refusal
  std::function<void(bool)> apply_autostart;                      // 8: only when on; not after a refusal
  std::function<Status()> open_task_store;                        // 9: fatal
  std::function<Status(std::uint32_t)> prune_task_history;        // 10: silent
  std::function<Result<int>()> reopen_resumed_cursor_tasks;       // 11: Cursor switch on
  std::function<Result<int>()> sync_cursor_task_titles;           // 11: Cursor switch on
  std::function<void(const PersistedSettings&)> register_states;  // 12
  std::function<void()> init_pricing_state;                       // 13
  std::function<Status()> start_topmost_guard;                    // 14: fatal
  std::function<Status()> build_tray;                             // 15: fatal
  std::function<Status()> register_deep_link_handler;             // 16: fatal
  std::function<Status()> start_inbox_watcher;                    // 17: fatal
  std::function<Result<int>()> backfill_cursor_task_metadata;     // 18: Cursor switch on; takes the store lock
  // 19: each entry with a start-failure text and a factory, in list order; each failure
  // is logged with that text and marks the entry's usage sources.
  std::span<const SubsystemDescriptor> subsystems;
  std::function<Status(const SubsystemDescriptor&)> start_subsystem;
  std::function<void(std::string_view source, std::string_view message)> set_usage_error;  // 19
  std::function<void()> broadcast_task_list;                      // 20
  std::function<bool()> has_settings_flag;                        // 21
  std::function<Status()> open_settings_window;                   // 21: fatal when asked for
};

// Runs the steps in order. When a fatal step fails, gives its error text (the steps' own
// texts name the file or folder concerned) with what the user can do about that step.
// The fallback of an unusable configured cache directory is reported on `err` as
// "Quillmoth cache directory unavailable, using default: " and the reason; without a
// configured directory the default one was the one tried, and its failure is fatal at once.
std::expected<void, StartFailure> setup_application(const SetupSteps& steps, std::ostream& err);

}  // namespace quillmoth
