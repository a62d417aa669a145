#include "workbench/workbench_subsystem.h"

#include "app/services.h"
#include "base/paths.h"
#include "workbench/workbench_commands.h"

namespace quillmoth::workbench {
namespace {

class WorkbenchSubsystem final : public Subsystem {
 public:
  explicit WorkbenchSubsystem(Services& services) : services_(services) {}
  void register_commands(CommandRegistry& registry) override {
    register_workbench_commands(registry,
                                {services_.folders, default_app_data_dir(services_.folders), services_.events});
  }

 private:
  Services& services_;
};

}  // namespace

std::unique_ptr<Subsystem> make_workbench_subsystem(Services& services) {
  return std::make_unique<WorkbenchSubsystem>(services);
}

}  // namespace quillmoth::workbench
