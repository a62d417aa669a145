/*
 * Wraps three Codex trackers as subsystems with a uniform start and stop. Each start hands its
 * tracker callbacks built from the services' settings, store and events, and keeps the result in a
 * shared pointer, which also serves as the mark that it is running. Stop drops that pointer, so a
 * later start builds a new tracker. The classes are local to this unit and are reached through the
 * factory functions at the end.
 */
#include "monitors/codex/codex_subsystems.h"

#include "monitors/codex/codex_monitor_services.h"
#include "monitors/codex_work/codex_work_live.h"
#include "monitors/codex_work/codex_work_monitor.h"
#include "monitors/codex_work/codex_work_usage.h"
#include "settings/settings_store.h"
#include "monitors/codex/codex_monitor.h"
#include "tasks/collector_state.h"

namespace quillmoth::monitors {
namespace {

CodexMonitorServices monitor_services(Services& s) {
  return codex_monitor_services(s.states.settings.get(), s.states.store.get(), s.events);
}

CodexWorkServices work_services(Services& s) {
  return codex_work_services(s.states.settings.get(), s.states.store.get(), s.events);
}

class CodexMonitorSubsystem final : public Subsystem {
 public:
  explicit CodexMonitorSubsystem(Services&) {}
  Status start(Services& services) override {
    if (monitor_) return {};  // started once
    // Success can still carry a null pointer, when there is no Codex home or no rollout folder to
    // watch. The subsystem then reports a good start with monitor_ empty, and a further start
    // tries again.
    auto monitor = start_codex_monitor(services.folders, services.watchers, monitor_services(services));
    if (!monitor) return fail(monitor.error());
    monitor_ = std::move(*monitor);
    return {};
  }
  // Releasing the last reference runs the monitor's destructor, which closes the watcher and joins
  // the worker thread. Harmless when nothing was started.
  void stop() override { monitor_.reset(); }

 private:
  std::shared_ptr<CodexMonitor> monitor_;
};

class CodexWorkCatalogSubsystem final : public Subsystem {
 public:
  explicit CodexWorkCatalogSubsystem(Services&) {}
  // Uses no member, so registration does not depend on start having run.
  void register_commands(CommandRegistry& registry) override { register_codex_work_commands(registry); }
  Status start(Services& services) override {
    if (monitor_) return {};
    auto monitor = start_codex_work_catalog_monitor(services.folders, work_services(services), {}, &services.watchers);
    if (!monitor) return fail(monitor.error());
    monitor_ = std::move(*monitor);
    return {};
  }
  void stop() override { monitor_.reset(); }

 private:
  std::shared_ptr<CodexWorkCatalogMonitor> monitor_;
};

class CodexWorkLiveSubsystem final : public Subsystem {
 public:
  explicit CodexWorkLiveSubsystem(Services&) {}
  Status start(Services& services) override {
    // Without this check a second start would build another tracker and replace the one in use.
    if (live_) return {};
    auto live = start_codex_work_live(services.folders, work_services(services), {}, &services.watchers);
    if (!live) return fail(live.error());
    live_ = std::move(*live);
    return {};
  }
  void stop() override { live_.reset(); }

 private:
  std::shared_ptr<CodexWorkLive> live_;
};

}  // namespace

std::unique_ptr<Subsystem> make_codex_monitor_subsystem(Services& services) {
  return make_subsystem<CodexMonitorSubsystem>(services);
}

std::unique_ptr<Subsystem> make_codex_work_catalog_subsystem(Services& services) {
  return make_subsystem<CodexWorkCatalogSubsystem>(services);
}

std::unique_ptr<Subsystem> make_codex_work_live_subsystem(Services& services) {
  return make_subsystem<CodexWorkLiveSubsystem>(services);
}

}  // namespace quillmoth::monitors
