// The set-up step: what turns the bare shell into the running application, once, on the
// main thread, when the event loop starts; its front (what the usage collection needs)
// may have run ahead, on a thread of its own while the shell was built. The order and
// each step's failure policy (fatal, logged, or silent) live here; the steps themselves
// are injected, so the real wiring calls the subsystems and tests drive failures through
// fakes. The services step runs the services of the subsystem list in its order.
#pragma once

#include <span>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include "app/start_failure.h"
#include "base/cache_dir_trust.h"
#include "settings/settings.h"
#include "base/task_source.h"
#include "settings/settings_store.h"
#include "base/util/result.h"
#include "seams/app_folder.h"

namespace quillmoth {

struct SubsystemDescriptor;

// One function per step, in the order they run but for the hooks, which run after the
// front (settings to the store's states, the store's repairs and the services that start
// ahead). An empty function is a step whose subsystem is not built yet: it is skipped,
// never pretended. A fatal step's failure ends the start; a logged one is a warning and
// the start goes on; a silent one's result is not looked at.
struct SetupSteps {
  // "settings.json" of the run's folders, named when a refused file is logged.
  std::filesystem::path settings_file;

  // The account, first of all: spawned, not awaited.
  std::function<void()> start_session_refresh;

  // The application folder, judged (and made when missing) before anything in it is
  // read: fatal when refused, with why and what the user can do.
  std::function<std::optional<AppFolderRefusal>()> settle_app_folder;
  // When the folder is refused as one others can change: takes the agents' hook entries
  // out (they run the bridge from it) and gives what the refusal adds to say so.
  std::function<std::string()> withdraw_hook_entries;
  // Settings and folders. Loading never fails; a refusal is logged once the log is up.
  std::function<LoadedSettings()> load_settings;
  std::function<Result<std::filesystem::path>(const std::optional<std::string>&)> apply_cache_dir;
  std::function<Status()> ensure_app_directories;                 // fatal
  std::function<Status()> init_logging;                           // fatal; registers the guard
  // Why the configured cache directory was refused at start (the default is in use).
  std::function<void(const std::string&)> note_cache_dir_refusal;

  // The agents' hooks: none of them on the word of a refused settings file but the bridge.
  std::function<Status()> refresh_installed_bridge;               // logged
  std::function<Status(TaskSource)> install_adapter_hooks;        // logged per switched-on source
  std::function<void(bool)> apply_autostart;                      // only when on

  // The task store and its repairs (the Cursor ones only with the Cursor switch on).
  std::function<Status()> open_task_store;                        // fatal
  // The states over the open store (the store behind its lock, the usage status), at
  // once, so that the services that start ahead have their store.
  std::function<void()> register_store_states;
  std::function<Status(std::uint32_t)> prune_task_history;        // silent
  std::function<Result<int>()> reopen_resumed_cursor_tasks;       // logged

  // The other shared states.
  std::function<void(const PersistedSettings&)> register_states;
  std::function<void()> init_pricing_state;

  // The desktop: each fatal.
  std::function<Status()> start_topmost_guard;
  std::function<Status()> build_tray;
  std::function<Status()> register_deep_link_handler;
  std::function<Status()> start_inbox_watcher;
  // Cursor switch on: the repairs that read Cursor's database, each taking the store
  // lock and logged, run through run_in_background (inline without one), after them
  // the task list again when a title changed.
  std::function<Result<int>()> sync_cursor_task_titles;
  std::function<Result<int>()> backfill_cursor_task_metadata;
  std::function<void(std::function<void()>)> run_in_background;
  // What killed writes of an earlier run left; through run_in_background too; logs itself.
  std::function<void()> remove_write_leftovers;

  // The services: each entry with a start-failure text and a factory, in list order (those
  // that start ahead right after the store states); each failure is logged with that text
  // and marks the entry's usage sources.
  std::span<const SubsystemDescriptor> subsystems;
  std::function<Status(const SubsystemDescriptor&)> start_subsystem;
  std::function<void(std::string_view source, std::string_view message)> set_usage_error;

  // The finish: the first task list, then the settings window when the launch asked, or
  // (not fatal then) as the notice of a refused settings file or cache directory.
  std::function<void()> broadcast_task_list;
  std::function<bool()> has_settings_flag;
  std::function<Status()> open_settings_window;                   // fatal when asked for
};

// The front of the set-up, all the usage collection needs: the settings, the cache
// directory, the folders and the log, the store, its states and its repairs, then the
// services that start ahead and the price cache. The run sequence runs it as soon as this
// process is the running instance, on a thread of its own while the shell and its windows
// are built, so that the first usage scan does not wait for them; without that, set-up
// runs it itself.
struct StartAhead {
  LoadedSettings loaded{default_persisted_settings()};
  std::optional<std::string> cache_refused;  // why the configured cache directory was not taken
  // A fatal step's failure: set-up gives it in its turn, and nothing after it ran.
  std::optional<StartFailure> failed;
};
StartAhead start_ahead(const SetupSteps& steps, std::ostream& err);

using SetupOutcome = std::expected<void, StartFailure>;

// The set-up cut into pieces short enough for a main-loop turn each, run one at a time in
// the order of setup_application: the front (or taking over the outcome of the one run
// ahead) with the hooks and the settings' states, each desktop step, the background repairs,
// each service that did not start ahead, and the finish. Holds `steps` by reference.
class SetupRun {
 public:
  SetupRun(const SetupSteps& steps, std::ostream& err, std::optional<StartAhead> ahead = std::nullopt);
  SetupRun(const SetupRun&) = delete;
  SetupRun& operator=(const SetupRun&) = delete;

  // Runs the next piece: whether pieces remain after it, or the fatal failure that ended
  // the set-up (nothing runs after it).
  std::expected<bool, StartFailure> run_next();

 private:
  SetupOutcome take_front();
  void post_background_repairs();
  SetupOutcome finish();

  const SetupSteps& steps_;
  std::ostream& err_;
  std::optional<StartAhead> ahead_;
  std::vector<std::function<SetupOutcome()>> pieces_;
  std::size_t next_ = 0;
};

// Runs the steps in order: the session refresh, then the front (start_ahead, unless
// `ahead` is its outcome already), then the rest. When a fatal step fails, gives its error
// text (the steps' own texts name the file or folder concerned) with what the user can do
// about that step. The fallback of an unusable configured cache directory is reported on
// `err` as "Quillmoth cache directory unavailable, using default: " and the reason;
// without a configured directory the default one was the one tried, and its failure is
// fatal at once. A refused settings file or cache directory is logged and opens the
// settings window.
std::expected<void, StartFailure> setup_application(const SetupSteps& steps, std::ostream& err,
                                                    std::optional<StartAhead> ahead = std::nullopt);

}  // namespace quillmoth
