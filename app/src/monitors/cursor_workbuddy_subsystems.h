// The Cursor and WorkBuddy monitors as subsystems of the list (app/subsystem_list.h),
// each started by set-up's service step and joined at shutdown.
#pragma once

#include <memory>

#include "seams/subsystem.h"

namespace quillmoth::monitors {

std::unique_ptr<Subsystem> make_cursor_monitor_subsystem(Services& services);
std::unique_ptr<Subsystem> make_workbuddy_monitor_subsystem(Services& services);

}  // namespace quillmoth::monitors
