#include "app/agent_hook_binding.h"

#include "adapters/adapter_installer.h"
#include "adapters/agent_folder_watch.h"
#include "app/app_commands.h"
#include "seams/services.h"
#include "seams/subsystem.h"
#include "base/util/log.h"
#include "platform/known_folders.h"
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
    auto home = services.folders.profile();
    if (!home || watch_) return {};
    watch_ = std::make_unique<adapters::AgentFolderWatch>(*home, [this](TaskSource s) { bind(s); }, kSettle);
    if (auto started = watch_->start(services.watchers); !started) {
      watch_.reset();
      return started;
    }
    return {};
  }

  void stop() override { watch_.reset(); }

 private:
  void bind(TaskSource source) {
    auto settings = services_.states.settings.get();
    if (!settings || settings->refusal_notice()) return;
    if (!adapter_switch_on(settings->copy().app.adapters, source)) return;
    if (auto bound = adapters::bind_adapter_at_start(services_.folders, program_resource_dir(), source); !bound) {
      log::warn("agent_hook_binding", "enabled adapter auto-bind failed",
                {{"source", std::string(task_source_text(source))}, {"error", bound.error()}});
    } else {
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
