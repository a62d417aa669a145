#include "app/agent_hook_binding.h"

#include "adapters/adapter_installer.h"
#include "adapters/agent_folder_watch.h"
#include "app/app_commands.h"
#include "seams/services.h"
#include "seams/subsystem.h"
#include "base/util/log.h"
#include "settings/settings_adapters.h"
#include "settings/settings_store.h"

namespace quillmoth {
namespace {

// Long enough for an agent's first run to write its own files before ours are merged in.
constexpr std::chrono::seconds kSettle{5};

class AgentHookBinding final : public Subsystem {
 public:
  explicit AgentHookBinding(Services& services) : services_(services) {}

  Status start(Services& services) override {
    auto where = adapters::agent_folders_of(services.folders);
    if (!where || watch_) return {};
    watch_ = std::make_unique<adapters::AgentFolderWatch>(*where, [this](TaskSource s) { bind(s); }, kSettle);
    if (auto started = watch_->start(services.watchers); !started) {
      watch_.reset();
      return started;
    }
    return {};
  }

  void stop() override { watch_.reset(); }

 private:
  // The switch is read under the hook file's lock, with the write: an uninstall that
  // turned it off in between is seen, and the hooks stay out.
  bool switch_on(TaskSource source) const {
    auto settings = services_.states.settings.get();
    if (!settings || settings->refusal_notice()) return false;
    return adapter_switch_on(settings->copy().app.adapters, source);
  }

  void bind(TaskSource source) {
    auto bound = adapters::bind_adapter_if_enabled(services_.folders, program_resource_dir(), source,
                                                   [&] { return switch_on(source); });
    if (!bound) {
      log::warn("agent_hook_binding", "enabled adapter auto-bind failed",
                {{"source", std::string(task_source_text(source))}, {"error", bound.error()}});
    } else if (*bound) {
      log::info("agent_hook_binding", "agent appeared, hooks bound", {{"source", std::string(task_source_text(source))}});
    }
  }

  Services& services_;
  std::unique_ptr<adapters::AgentFolderWatch> watch_;
};

}  // namespace

std::unique_ptr<Subsystem> make_agent_hook_binding_subsystem(Services& services) {
  return std::make_unique<AgentHookBinding>(services);
}

}  // namespace quillmoth
