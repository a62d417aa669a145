// The workbench as a subsystem of the list (app/subsystem_list.h): its commands over the
// services' folders and event sink. It has no background service.
#pragma once

#include <memory>

#include "app/subsystem.h"

namespace quillmoth::workbench {

// Registers the workbench commands (managed apps, providers, activation, config backups)
// with the application folder of the services' folders.
std::unique_ptr<Subsystem> make_workbench_subsystem(Services& services);

}  // namespace quillmoth::workbench
