#include "workbench/workbench_subsystem.h"

#include "app/services.h"
#include "base/paths.h"
#include "workbench/backup/bundle_commands.h"
#include "workbench/mcp/mcp_commands.h"
#include "workbench/prompts/prompt_commands.h"
#include "workbench/providers/writers/default_writers.h"
#include "workbench/skills/skill_commands.h"
#include "workbench/workbench_commands.h"

namespace quillmoth::workbench {
namespace {

WorkbenchPorts ports_of(Services& services) {
  WorkbenchPorts ports{services.folders, default_app_data_dir(services.folders), services.events};
  ports.writers = providers::default_provider_writers(services.folders);
  return ports;
}

class WorkbenchSubsystem final : public Subsystem {
 public:
  explicit WorkbenchSubsystem(Services& services) : services_(services) {}
  void register_commands(CommandRegistry& registry) override { register_workbench_commands(registry, ports_of(services_)); }

 private:
  Services& services_;
};

class McpPromptsSubsystem final : public Subsystem {
 public:
  explicit McpPromptsSubsystem(Services& services) : services_(services) {}
  void register_commands(CommandRegistry& registry) override {
    const WorkbenchPorts ports = ports_of(services_);
    mcp::register_mcp_commands(registry, ports);
    prompts::register_prompt_commands(registry, ports);
  }

 private:
  Services& services_;
};

class SkillsBundlesSubsystem final : public Subsystem {
 public:
  explicit SkillsBundlesSubsystem(Services& services) : services_(services) {}
  void register_commands(CommandRegistry& registry) override {
    const WorkbenchPorts ports = ports_of(services_);
    skills::register_skill_commands(registry, ports);
    backup::register_bundle_commands(registry, ports);
  }

 private:
  Services& services_;
};

}  // namespace

std::unique_ptr<Subsystem> make_workbench_subsystem(Services& services) {
  return std::make_unique<WorkbenchSubsystem>(services);
}

std::unique_ptr<Subsystem> make_workbench_mcp_subsystem(Services& services) {
  return std::make_unique<McpPromptsSubsystem>(services);
}

std::unique_ptr<Subsystem> make_workbench_skills_subsystem(Services& services) {
  return std::make_unique<SkillsBundlesSubsystem>(services);
}

}  // namespace quillmoth::workbench
