#include "app/setup.h"

#include <fmt/format.h>

#include "app/app_commands.h"
#include "base/util/log.h"

namespace quillmoth {
namespace {

constexpr std::array<std::string_view, kStarterCount> kStarterMessages = {
    "Codex fallback monitor failed to start",
    "Codex Work catalog monitor failed to start",
    "Codex Work activity monitor failed to start",
    "Cursor state monitor failed to start",
    "WorkBuddy monitor failed to start",
    "Marvis monitor failed to start",
    "DSH monitor failed to start",
    "ZCode process monitor failed to start",
    "token usage collector failed to start",
    "Antigravity usage collector failed to start",
    "voice input service failed to start",
};

void warn(std::string_view message, std::vector<log::Field> fields) {
  log::warn(kAppLogTarget, message, std::move(fields));
}

// A repair that reports how many tasks it changed: a count above zero is information,
// zero is not logged, a failure is a warning.
void run_counted(const std::function<Result<int>()>& step, std::string_view done, std::string_view failed) {
  if (!step) return;
  auto changed = step();
  if (!changed) warn(failed, {{"error", changed.error()}});
  else if (*changed > 0) log::info(kAppLogTarget, done, {{"changed", std::to_string(*changed)}});
}

// The usage sources whose status turns to "error" when a starter fails, and the message.
struct UsageEffect {
  std::array<std::string_view, 2> sources;
  std::string_view message;
};

std::optional<UsageEffect> usage_effect_of(Starter s) {
  switch (s) {
    case Starter::marvis_monitor: return UsageEffect{{"marvis", ""}, "Marvis 用量采集启动失败"};
    case Starter::usage_collector: return UsageEffect{{"codex", "grok-cli"}, "本地用量采集启动失败"};
    case Starter::antigravity_usage: return UsageEffect{{"antigravity", ""}, "Antigravity 用量采集启动失败"};
    default: return std::nullopt;
  }
}

Status fatal(const std::function<Status()>& step) { return step ? step() : Status{}; }

}  // namespace

std::string_view starter_failure_message(Starter starter) { return kStarterMessages[static_cast<std::size_t>(starter)]; }

Status setup_application(const SetupSteps& s, std::ostream& err) {
  if (s.start_session_refresh) s.start_session_refresh();                                   // 1
  LoadedSettings loaded = s.load_settings ? s.load_settings() : LoadedSettings(default_persisted_settings());  // 2
  PersistedSettings settings = std::move(loaded.settings);

  if (s.apply_cache_dir) {                                                                   // 3
    auto chosen = s.apply_cache_dir(settings.app.cache_directory);
    if (!chosen) {
      err << "Quillmoth cache directory unavailable, using default: " << chosen.error() << '\n';
      err.flush();
      auto fallback = s.apply_cache_dir(std::nullopt);
      if (!fallback) return fail(fallback.error());
    }
  }
  if (auto st = fatal(s.ensure_app_directories); !st) return st;                             // 4
  if (auto st = fatal(s.init_logging); !st) return st;                                       // 5
  if (loaded.refused) {
    // Every default is in force now, the cache directory included; the bridge reads the
    // file by the same rule, so its events still reach this inbox.
    warn("settings file refused; using the defaults",
         {{"path", settings_file_path().string()}, {"error", *loaded.refused}});
  }

  if (s.refresh_installed_bridge) {                                                          // 6
    if (auto st = s.refresh_installed_bridge(); !st) warn("installed bridge refresh failed", {{"error", st.error()}});
  }
  if (s.install_adapter_hooks) {                                                             // 7
    for (TaskSource source : kAdapterSources) {
      if (!adapter_switch_on(settings.app.adapters, source)) continue;
      if (auto st = s.install_adapter_hooks(source); !st) {
        warn("enabled adapter auto-bind failed", {{"source", std::string(task_source_text(source))}, {"error", st.error()}});
      }
    }
  }
  if (settings.app.autostart && s.apply_autostart) s.apply_autostart(true);                 // 8

  if (auto st = fatal(s.open_task_store); !st) return st;                                    // 9
  if (s.prune_task_history) (void)s.prune_task_history(settings.app.history_retention_days);  // 10
  bool cursor_on = settings.app.adapters.cursor;
  if (cursor_on) {                                                                           // 11
    run_counted(s.reopen_resumed_cursor_tasks, "repaired stale Cursor cancellations", "Cursor cancellation repair failed");
    run_counted(s.sync_cursor_task_titles, "synchronized Cursor conversation titles", "Cursor title sync failed");
  }
  if (s.register_states) s.register_states(settings);                                        // 12
  if (s.init_pricing_state) s.init_pricing_state();                                          // 13
  if (auto st = fatal(s.start_topmost_guard); !st) return st;                                // 14
  if (auto st = fatal(s.build_tray); !st) return st;                                         // 15
  if (auto st = fatal(s.register_deep_link_handler); !st) return st;                         // 16
  if (auto st = fatal(s.start_inbox_watcher); !st) return st;                                // 17
  if (cursor_on) {                                                                           // 18
    run_counted(s.backfill_cursor_task_metadata, "backfilled Cursor generation identities",
                "Cursor generation backfill failed");
  }
  for (std::size_t i = 0; i < kStarterCount; ++i) {                                          // 19
    if (!s.starters[i]) continue;
    auto st = s.starters[i]();
    if (st) continue;
    auto starter = static_cast<Starter>(i);
    // The status changes whether or not the log admits the warning.
    if (auto effect = usage_effect_of(starter); effect && s.set_usage_error) {
      for (std::string_view source : effect->sources) {
        if (!source.empty()) s.set_usage_error(source, effect->message);
      }
    }
    warn(starter_failure_message(starter), {{"error", st.error()}});
  }
  if (s.broadcast_task_list) s.broadcast_task_list();                                        // 20
  if (s.has_settings_flag && s.has_settings_flag()) {                                        // 21
    if (auto st = fatal(s.open_settings_window); !st) return st;
  }
  return {};                                                                                 // 22
}

}  // namespace quillmoth
