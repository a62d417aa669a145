#include "monitors/cursor_workbuddy_subsystems.h"

#include "monitors/cursor_monitor_services.h"
#include "monitors/workbuddy_monitor_services.h"

namespace quillmoth::monitors {
namespace {

class CursorMonitorSubsystem final : public Subsystem {
 public:
  explicit CursorMonitorSubsystem(Services&) {}
  Status start(Services& services) override {
    if (running_) return {};  // started once
    auto started = start_cursor_monitor(services.folders, services.watchers,
                                        cursor_monitor_services(services.states.store.get(), services.events));
    if (!started) return fail(started.error());
    running_ = std::move(*started);
    return {};
  }
  void stop() override {
    if (running_) running_->stop();
    running_.reset();
  }

 private:
  std::shared_ptr<CursorMonitor> running_;
};

class WorkBuddyMonitorSubsystem final : public Subsystem {
 public:
  explicit WorkBuddyMonitorSubsystem(Services&) {}
  Status start(Services& services) override {
    if (running_) return {};
    auto started = start_workbuddy_monitor(
        services.folders, services.watchers,
        workbuddy_monitor_services(services.states.settings.get(), services.states.store.get(), services.events));
    if (!started) return fail(started.error());
    running_ = std::move(*started);
    return {};
  }
  void stop() override {
    if (running_) running_->stop();
    running_.reset();
  }

 private:
  std::shared_ptr<WorkBuddyMonitor> running_;
};

}  // namespace

std::unique_ptr<Subsystem> make_cursor_monitor_subsystem(Services& services) {
  return make_subsystem<CursorMonitorSubsystem>(services);
}

std::unique_ptr<Subsystem> make_workbuddy_monitor_subsystem(Services& services) {
  return make_subsystem<WorkBuddyMonitorSubsystem>(services);
}

}  // namespace quillmoth::monitors
