/*
 * Packs the workbench's command modules into three subsystems that share one class. Each factory
 * hands over a list of registering functions; at registration the class builds one set of ports
 * from the services and calls the functions with it in list order.
 */
#include "workbench/workbench_subsystem.h"

#include <initializer_list>
#include <vector>

#include "seams/services.h"
#include "seams/app_folder.h"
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
  // Replaces the empty writer table that the ports start with; the clock keeps its default, the
  // system time.
  ports.writers = providers::default_provider_writers(services.folders);
  return ports;
}

// Registers its command modules over the workbench's ports, built afresh from the services.
class PortsSubsystem final : public Subsystem {
 public:
  using Module = void (*)(CommandRegistry&, const WorkbenchPorts&);
  PortsSubsystem(Services& services, std::initializer_list<Module> modules) : services_(services), modules_(modules) {}
  void register_commands(CommandRegistry& registry) override {
    const WorkbenchPorts ports = ports_of(services_);
    for (Module m : modules_) m(registry, ports);
  }

 private:
  // Held by reference until registration and beyond, so the services must outlive the subsystem.
  Services& services_;
  // A copy, because the array behind an initializer list does not outlive the factory's call.
  std::vector<Module> modules_;
};

using Module = PortsSubsystem::Module;

std::unique_ptr<Subsystem> ports_subsystem(Services& services, std::initializer_list<Module> modules) {
  return std::make_unique<PortsSubsystem>(services, modules);
}

}  // namespace

std::unique_ptr<Subsystem> make_workbench_subsystem(Services& services) {
  // `register_workbench_commands` takes the ports by value and so does not fit `Module`; a lambda
  // without captures converts to that pointer type.
  return ports_subsystem(services, {[](CommandRegistry& r, const WorkbenchPorts& p) { register_workbench_commands(r, p); }});
}

std::unique_ptr<Subsystem> make_workbench_mcp_subsystem(Services& services) {
  return ports_subsystem(services, {mcp::register_mcp_commands, prompts::register_prompt_commands});
}

std::unique_ptr<Subsystem> make_workbench_skills_subsystem(Services& services) {
  return ports_subsystem(services, {skills::register_skill_commands, backup::register_bundle_commands});
}

}  // namespace quillmoth::workbench
