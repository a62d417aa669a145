#include "monitors/marvis_dsh_zcode_subsystems.h"

#include "monitors/agent_monitor_services.h"
#include "platform/process_list.h"

namespace quillmoth::monitors {
namespace {

class MarvisMonitorSubsystem final : public Subsystem {
 public:
  explicit MarvisMonitorSubsystem(Services&) {}
  Status start(Services& services) override {
    if (running_) return {};  // started once
    auto monitor = start_marvis_monitor(
        services.folders, services.watchers,
        marvis_monitor_services(services.states.settings.get(), services.states.store.get(),
                                services.states.usage_status.get(), services.events));
    if (!monitor) return fail(monitor.error());
    running_ = std::move(*monitor);
    return {};
  }
  void stop() override {
    if (running_) running_->stop();
    running_.reset();
  }

 private:
  std::unique_ptr<MarvisMonitor> running_;
};

class DshMonitorSubsystem final : public Subsystem {
 public:
  explicit DshMonitorSubsystem(Services&) {}
  Status start(Services& services) override {
    if (running_) return {};
    auto s = dsh_monitor_services(services.states.settings.get(), services.states.store.get(), services.events);
    s.now = services.clock;
    auto monitor = start_dsh_monitor(services.folders, services.watchers, std::move(s));
    if (!monitor) return fail(monitor.error());
    running_ = std::move(*monitor);
    return {};
  }
  void stop() override {
    if (running_) running_->stop();
    running_.reset();
  }

 private:
  std::unique_ptr<DshMonitor> running_;
};

class ZcodeMonitorSubsystem final : public Subsystem {
 public:
  explicit ZcodeMonitorSubsystem(Services&) {}
  Status start(Services& services) override {
    if (running_) return {};
    auto s = zcode_monitor_services(services.states.store.get(), services.events);
    s.now = services.clock;
    auto monitor = start_zcode_monitor(std::move(s), services.folders, platform::make_system_process_list());
    if (!monitor) return fail(monitor.error());
    running_ = std::move(*monitor);
    return {};
  }
  void stop() override {
    if (running_) running_->stop();
    running_.reset();
  }

 private:
  std::unique_ptr<ZcodeMonitor> running_;
};

}  // namespace

std::unique_ptr<Subsystem> make_marvis_monitor_subsystem(Services& services) {
  return make_subsystem<MarvisMonitorSubsystem>(services);
}

std::unique_ptr<Subsystem> make_dsh_monitor_subsystem(Services& services) {
  return make_subsystem<DshMonitorSubsystem>(services);
}

std::unique_ptr<Subsystem> make_zcode_monitor_subsystem(Services& services) {
  return make_subsystem<ZcodeMonitorSubsystem>(services);
}

}  // namespace quillmoth::monitors
