#include "app/setup.h"

#include <fmt/format.h>

#include "app/app_commands.h"
#include "base/util/log.h"
#include "base/util/utf8.h"
#include "seams/app_folder.h"
#include "seams/app_handle.h"
#include "settings/settings.h"
#include "seams/subsystem.h"

namespace quillmoth {
namespace {

void warn(std::string_view message, std::vector<log::Field> fields) {
  log::warn(kAppLogTarget, message, std::move(fields));
}

// A repair that reports how many tasks it changed: a count above zero is information,
// zero is not logged, a failure is a warning.
int run_counted(const std::function<Result<int>()>& step, std::string_view done, std::string_view failed) {
  if (!step) return 0;
  auto changed = step();
  if (!changed) {
    warn(failed, {{"error", changed.error()}});
    return 0;
  }
  if (*changed > 0) log::info(kAppLogTarget, done, {{"changed", std::to_string(*changed)}});
  return *changed;
}

// The repairs that read Cursor's database, a file of another program that may take long
// to read: off the main thread when a runner is given, then the task list once more when
// a title changed.
void repair_cursor_tasks(const SetupSteps& s) {
  auto repair = [titles = s.sync_cursor_task_titles, backfill = s.backfill_cursor_task_metadata,
                 broadcast = s.broadcast_task_list] {
    const int renamed = run_counted(titles, "synchronized Cursor conversation titles", "Cursor title sync failed");
    run_counted(backfill, "backfilled Cursor generation identities", "Cursor generation backfill failed");
    if (renamed > 0 && broadcast) broadcast();
  };
  if (s.run_in_background) s.run_in_background(std::move(repair));
  else repair();
}

Status fatal(const std::function<Status()>& step) { return step ? step() : Status{}; }

// What the user can do when a fatal step fails, by the kind of step.
enum class FailedPart { folders, store, other };

std::string advice_for(FailedPart part, const std::filesystem::path& settings_file) {
  const std::string other_dir = "也可以在 " + settings_file.string() + " 的 \"cacheDirectory\" 中另选一个缓存目录。";
  switch (part) {
    case FailedPart::folders:
      return "请把挡在该处的文件移到别处或改名（或让当前用户能写入该文件夹），然后重新启动 Quillmoth；" + other_dir;
    case FailedPart::store:
      return "该文件已损坏、不是任务数据库，或无法读写。请把它（连同同名的 -wal、-shm 文件）移到别处或改名，"
             "然后重新启动 Quillmoth，它会新建一个空的任务数据库；" + other_dir;
    case FailedPart::other: break;
  }
  return "请按上面的原因处理后重新启动 Quillmoth。";
}

std::unexpected<StartFailure> stop(const Status& st, FailedPart part, const SetupSteps& s) {
  return std::unexpected(StartFailure{st.error().text(), advice_for(part, s.settings_file)});
}

// The cache directory (the configured one, else the default), the application folders
// and the log: all fatal, since nothing after them has anywhere to write. Gives why the
// configured folder was not used, when it was not.
std::expected<std::optional<std::string>, StartFailure> settle_folders(const SetupSteps& s,
                                                                      const PersistedSettings& settings,
                                                                      std::ostream& err) {
  std::optional<std::string> refused;
  if (s.apply_cache_dir) {
    const auto& configured = settings.app.cache_directory;
    const bool chose_one = configured && !utf8::trim_white_space(*configured).empty();
    auto chosen = s.apply_cache_dir(chose_one ? configured : std::nullopt);
    if (!chosen && !chose_one) return stop(fail(chosen.error()), FailedPart::folders, s);
    if (!chosen) {
      err << "Quillmoth cache directory unavailable, using default: " << chosen.error() << '\n';
      err.flush();
      refused = chosen.error().text();
      auto fallback = s.apply_cache_dir(std::nullopt);
      if (!fallback) return stop(fail(fallback.error()), FailedPart::folders, s);
    }
  }
  if (auto st = fatal(s.ensure_app_directories); !st) return stop(st, FailedPart::folders, s);
  if (auto st = fatal(s.init_logging); !st) return stop(st, FailedPart::folders, s);
  return refused;
}

// The installed bridge always; the agents' hooks and autostart only on the user's own
// settings: the defaults that stand in for a refused file are not the user's choices, and
// hooks go into no agent's files on their word (the user may have switched that agent off).
void install_hooks(const SetupSteps& s, const LoadedSettings& loaded) {
  if (s.refresh_installed_bridge) {
    if (auto st = s.refresh_installed_bridge(); !st) warn("installed bridge refresh failed", {{"error", st.error()}});
  }
  if (loaded.refused) return;
  const AppSettings& app = loaded.settings.app;
  if (s.install_adapter_hooks) {
    for (TaskSource source : kAdapterSources) {
      if (!adapter_switch_on(app.adapters, source)) continue;
      if (auto st = s.install_adapter_hooks(source); !st) {
        warn("enabled adapter auto-bind failed", {{"source", std::string(task_source_text(source))}, {"error", st.error()}});
      }
    }
  }
  if (app.autostart && s.apply_autostart) s.apply_autostart(true);
}

// Prunes the old history and repairs Cursor's cancellations, on the open store.
void repair_store(const SetupSteps& s, const AppSettings& settings) {
  if (s.prune_task_history) (void)s.prune_task_history(settings.history_retention_days);
  if (settings.adapters.cursor) {
    run_counted(s.reopen_resumed_cursor_tasks, "repaired stale Cursor cancellations", "Cursor cancellation repair failed");
  }
}

// One service of the list, or those of the list that start ahead, in its order; a failure
// is logged with the entry's text and marks its usage sources, and the start goes on.
void start_service(const SetupSteps& s, const SubsystemDescriptor& d) {
  auto st = s.start_subsystem(d);
  if (st) return;
  // The status changes whether or not the log admits the warning.
  if (s.set_usage_error) {
    for (std::string_view source : d.usage_on_failure.sources) {
      if (!source.empty()) s.set_usage_error(source, d.usage_on_failure.message);
    }
  }
  warn(d.start_failure, {{"error", st.error()}});
}

void start_services_ahead(const SetupSteps& s) {
  for (const SubsystemDescriptor& d : s.subsystems) {
    if (d.start_failure.empty() || !d.make || !s.start_subsystem || !d.starts_ahead) continue;
    start_service(s, d);
  }
}

}  // namespace

StartAhead start_ahead(const SetupSteps& s, std::ostream& err) {
  StartAhead ahead;
  LoadedSettings& loaded = ahead.loaded;
  // The settings, the bridge the hooks run and the default cache directory are all in
  // the application folder: none of it is used from a folder someone else can change.
  if (s.settle_app_folder) {
    if (auto refused = s.settle_app_folder()) {
      std::string why = refused->why;
      // Every agent would run the bridge from there on its next event, whoever put it
      // there: the hooks go until a start finds the folder sound and binds them again.
      if (refused->others_can_change && s.withdraw_hook_entries) why += s.withdraw_hook_entries();
      ahead.failed = StartFailure{std::move(why), refused->what_to_do};
      return ahead;
    }
  }
  if (s.load_settings) loaded = s.load_settings();
  auto folders = settle_folders(s, loaded.settings, err);
  if (!folders) {
    ahead.failed = std::move(folders.error());
    return ahead;
  }
  if (loaded.refused) {
    // Every default is in force now, the cache directory included; the bridge reads the
    // file by the same rule, so its events still reach this inbox.
    warn("settings file refused; using the defaults",
         {{"path", s.settings_file.string()}, {"error", *loaded.refused}});
  }
  const std::optional<std::string>& cache_refused = *folders;
  if (cache_refused) {
    // The bridge refuses the folder by the same rule and writes to the default inbox too.
    warn("cache directory refused; using the default",
         {{"path", loaded.settings.app.cache_directory.value_or("")}, {"error", *cache_refused}});
    if (s.note_cache_dir_refusal) s.note_cache_dir_refusal(*cache_refused);
  }
  ahead.cache_refused = cache_refused;
  if (auto st = fatal(s.open_task_store); !st) {
    ahead.failed = stop(st, FailedPart::store, s).error();
    return ahead;
  }
  if (s.register_store_states) s.register_store_states();
  // The store's repairs before the services that start ahead: once the usage collector
  // writes a heavy history, every other user of the store lock waits for its batches.
  repair_store(s, loaded.settings.app);
  start_services_ahead(s);
  // The price cache after the collector has started: a first start creates its database,
  // synced writes that on the main thread would hold the loop.
  if (s.init_pricing_state) s.init_pricing_state();
  return ahead;
}

SetupRun::SetupRun(const SetupSteps& steps, std::ostream& err, std::optional<StartAhead> ahead)
    : steps_(steps), err_(err), ahead_(std::move(ahead)) {
  const SetupSteps& s = steps_;
  // The shared states in the first piece: a page's command may come in the turns after it.
  pieces_.push_back([this] { return take_front(); });
  // The desktop's steps one by one: the tray draws its icons, the inbox watches a tree.
  for (const auto* step : {&s.start_topmost_guard, &s.build_tray, &s.register_deep_link_handler, &s.start_inbox_watcher}) {
    pieces_.push_back([this, step]() -> SetupOutcome {
      if (auto st = fatal(*step); !st) return stop(st, FailedPart::other, steps_);
      return {};
    });
  }
  pieces_.push_back([this] {
    post_background_repairs();
    return SetupOutcome{};
  });
  // Each service in a turn of its own: a service's start opens its database or watches.
  for (const SubsystemDescriptor& d : s.subsystems) {
    if (d.start_failure.empty() || !d.make || !s.start_subsystem || d.starts_ahead) continue;
    pieces_.push_back([this, &d] {
      start_service(steps_, d);
      return SetupOutcome{};
    });
  }
  pieces_.push_back([this] { return finish(); });
}

SetupOutcome SetupRun::take_front() {
  if (steps_.start_session_refresh) steps_.start_session_refresh();
  if (!ahead_) ahead_ = start_ahead(steps_, err_);
  if (ahead_->failed) return std::unexpected(std::move(*ahead_->failed));
  install_hooks(steps_, ahead_->loaded);
  if (steps_.register_states) steps_.register_states(ahead_->loaded.settings);
  return {};
}

void SetupRun::post_background_repairs() {
  const SetupSteps& s = steps_;
  if (s.remove_write_leftovers) {
    if (s.run_in_background) s.run_in_background(s.remove_write_leftovers);
    else s.remove_write_leftovers();
  }
  if (ahead_->loaded.settings.app.adapters.cursor) repair_cursor_tasks(s);
}

SetupOutcome SetupRun::finish() {
  const SetupSteps& s = steps_;
  if (s.broadcast_task_list) s.broadcast_task_list();
  const bool refused = ahead_->loaded.refused || ahead_->cache_refused;
  if (s.has_settings_flag && s.has_settings_flag()) {
    if (auto st = fatal(s.open_settings_window); !st) return stop(st, FailedPart::other, s);
  } else if (refused && s.open_settings_window) {
    // The notice of what was refused: the settings window opens once, its pages say why.
    if (auto st = s.open_settings_window(); !st) warn("settings window for the refusal notice failed", {{"error", st.error()}});
  }
  return {};
}

std::expected<bool, StartFailure> SetupRun::run_next() {
  if (next_ >= pieces_.size()) return false;
  auto outcome = pieces_[next_++]();
  if (!outcome) {
    next_ = pieces_.size();  // nothing after a fatal step
    return std::unexpected(std::move(outcome.error()));
  }
  return next_ < pieces_.size();
}

std::expected<void, StartFailure> setup_application(const SetupSteps& s, std::ostream& err,
                                                    std::optional<StartAhead> ahead) {
  SetupRun run(s, err, std::move(ahead));
  for (;;) {
    auto more = run.run_next();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
  }
}

}  // namespace quillmoth
