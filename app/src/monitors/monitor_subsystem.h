// A monitor as a subsystem of the list: started once at set-up's service step by a start
// function over the services, stopped and joined at shutdown.
#pragma once

#include <functional>
#include <utility>

#include "seams/services.h"
#include "seams/subsystem.h"

namespace quillmoth::monitors {

// `Handle` is the start function's value: a pointer to a monitor with stop(), or null when
// there is nothing to watch.
template <class Handle>
class MonitorSubsystem final : public Subsystem {
 public:
  using Start = Result<Handle> (*)(Services&);
  explicit MonitorSubsystem(Start start) : start_(start) {}

  Status start(Services& services) override {
    if (running_) return {};  // started once
    auto monitor = start_(services);
    if (!monitor) return fail(monitor.error());
    running_ = std::move(*monitor);
    return {};
  }
  void stop() override {
    if (running_) running_->stop();
    running_ = Handle{};
  }

 private:
  Start start_;
  Handle running_{};
};

}  // namespace quillmoth::monitors
