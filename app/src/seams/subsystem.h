// The one seam through which a subsystem joins the application: a descriptor (its name,
// the text logged when its service fails to start, the usage sources that failure marks)
// and the object the run sequence makes from it, which registers the subsystem's commands
// and starts and stops its background service. The ordered list is in app/subsystem_list.h.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "seams/services.h"
#include "ipc/command_table.h"
#include "ipc/subsystem_id.h"
#include "base/util/result.h"

namespace quillmoth {

// What a subsystem does in the running application. Every member has a default that does
// nothing, so a subsystem overrides only what it has.
class Subsystem {
 public:
  virtual ~Subsystem() = default;
  // Registers the subsystem's command bodies (once, before the event loop runs).
  virtual void register_commands(CommandRegistry& registry) { (void)registry; }
  // Starts the background service in the set-up's services step, on the main thread,
  // once (account and sign-in: with the session refresh, first of all). An error
  // is logged with the descriptor's failure text and the start goes on.
  virtual Status start(Services& services) {
    (void)services;
    return {};
  }
  // Stops what start() started and joins its threads; called at shutdown, newest service
  // first, only after a successful start. Must also be safe when nothing runs.
  virtual void stop() {}
};

// The usage sources whose collection status turns to "error", with the message, when the
// subsystem's service fails to start. Unused places stay "".
struct UsageOnStartFailure {
  std::array<std::string_view, 2> sources{};
  std::string_view message;
};

struct SubsystemDescriptor {
  SubsystemId owner;                // the subsystem of the command table it belongs to
  std::string_view name;            // its identifier, e.g. "usage_collector"
  std::string_view start_failure;   // the warning when start() fails; "" for no service
  UsageOnStartFailure usage_on_failure;
  // Makes the running object over `services` (which outlives it); null while the
  // subsystem is not built yet, so its commands are not found and its start is skipped.
  std::unique_ptr<Subsystem> (*make)(Services& services) = nullptr;
  // A service the start brings up ahead of the shell and its windows, as soon as the
  // store it writes to is open, instead of in the set-up's services step.
  bool starts_ahead = false;
};

// The factory of a Subsystem type constructed from the services, for a descriptor's `make`.
template <class T>
std::unique_ptr<Subsystem> make_subsystem(Services& services) {
  return std::make_unique<T>(services);
}

// The subsystems of one run, made from a list in its order.
class Subsystems {
 public:
  // Makes every built subsystem of `list` (which outlives this) over `services`.
  Subsystems(std::span<const SubsystemDescriptor> list, Services& services);
  // Makes only those that start ahead (before the shell exists); make_rest() the others.
  struct AheadOnly {};
  Subsystems(std::span<const SubsystemDescriptor> list, Services& services, AheadOnly);
  // Stops any that are still running, newest first.
  ~Subsystems();
  Subsystems(const Subsystems&) = delete;
  Subsystems& operator=(const Subsystems&) = delete;

  // The list they were made from.
  std::span<const SubsystemDescriptor> list() const { return list_; }
  // Makes the built subsystems not made yet; all of them stay in list order.
  void make_rest();
  // Every made subsystem registers its commands, in list order.
  void register_commands(CommandRegistry& registry);
  // Starts the subsystem of `descriptor` (an entry of the list) and, when it started,
  // adds its stop to the services' stop list. Nothing when it was not made.
  Status start(const SubsystemDescriptor& descriptor);
  // Stops the started ones, newest first (each once).
  void stop_all();

 private:
  struct Made {
    const SubsystemDescriptor* descriptor;
    std::unique_ptr<Subsystem> subsystem;
  };
  std::span<const SubsystemDescriptor> list_;
  Services& services_;
  std::vector<Made> made_;
  // The started ones in start order; the stops on the services' list see it only while
  // this object lives.
  std::shared_ptr<std::vector<Subsystem*>> started_ = std::make_shared<std::vector<Subsystem*>>();
};

}  // namespace quillmoth
