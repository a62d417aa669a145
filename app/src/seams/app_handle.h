// The handle every command body and set-up step receives: the services the run sequence
// built (ports, shell, shared states, task pool, front-end events, the surface hooks)
// with the process's arguments and its quit and restart actions.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "seams/services.h"
#include "ipc/command_dispatcher.h"
#include "ipc/event_sink.h"
#include "base/util/result.h"

namespace quillmoth {

// The log target of lines the application itself writes (and of debug_log).
inline constexpr std::string_view kAppLogTarget = "quillmoth_ai";

class SettingsState;
class CollectorState;

// Process-level actions the run sequence provides (restart, quit).
struct ProcessHooks {
  // Ends the event loop with the status; empty when there is no loop (tests).
  std::function<void(int)> quit;
  // Replaces this process with a fresh start of the program; returns only on failure.
  std::function<Status()> restart;
};

class AppHandle {
 public:
  // `services` outlives the handle.
  explicit AppHandle(Services& services, std::vector<std::string> arguments = {})
      : services_(services), arguments_(std::move(arguments)) {}

  AppHandle(const AppHandle&) = delete;
  AppHandle& operator=(const AppHandle&) = delete;

  Services& services() { return services_; }
  // The shell by its parts; all null without a display.
  const ShellParts& shell() const { return services_.ports.shell; }
  EventSink& events() { return services_.events; }
  TaskPool& pool() { return services_.pool; }
  SharedStates& states() { return services_.states; }
  const SharedStates& states() const { return services_.states; }
  // The process's own arguments, the program path first.
  const std::vector<std::string>& arguments() const { return arguments_; }
  SurfaceHooks& surfaces() { return services_.hooks; }
  ProcessHooks& process() { return process_; }

  // The registered settings record; null before set-up registered it.
  std::shared_ptr<SettingsState> settings() const;
  // The registered store behind its lock; null while no store is registered.
  std::shared_ptr<CollectorState> store() const;

 private:
  Services& services_;
  std::vector<std::string> arguments_;
  ProcessHooks process_;
};

// Front-end events through the shell: every window's listening pages receive them. The
// services that start before the shell exists emit into it too; until the shell is
// attached there is no page to hear them, and their events are dropped.
class ShellEventSink final : public EventSink {
 public:
  ShellEventSink() = default;
  explicit ShellEventSink(platform::PageChannel& pages) : pages_(&pages) {}
  // From now on the events go to `pages` (which outlives this sink).
  void attach(platform::PageChannel& pages) { pages_.store(&pages, std::memory_order_release); }
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override;

 private:
  std::atomic<platform::PageChannel*> pages_{nullptr};
};

}  // namespace quillmoth
