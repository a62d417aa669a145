// The subsystems of the application in one ordered list: command groups first, then the
// background services in the order set-up starts them. Adding a subsystem is one line here.
#pragma once

#include <span>
#include <string_view>

#include "seams/subsystem.h"

namespace quillmoth {

// Every subsystem, built or not. The entries with a start-failure text are the services
// of the set-up's services step, in their start order: the Codex monitor, the Codex desktop catalogue,
// live tracking, Cursor, WorkBuddy, Marvis, DSH, ZCode, the token-usage collector, the
// Antigravity collector and voice. The token-usage collector starts ahead of the others,
// as soon as the store is open.
std::span<const SubsystemDescriptor> subsystem_list();

// The entry of the list named `name`; null for any other name.
const SubsystemDescriptor* find_subsystem(std::string_view name);

}  // namespace quillmoth
