// What an accessible's role and states say about taking typed text, in the terms of the
// editability decision (UI Automation control-type numbers); pure, so every role is checked.
#pragma once

#include <cstdint>

#include "platform/foreground_probe.h"

namespace quillmoth::platform::atspi {

// The AT-SPI role number and the 64 state bits (bit n = AtspiStateType n) of the focused
// accessible, as read from the accessibility bus.
struct AccessibleFocus {
  std::uint32_t role = 0;
  std::uint64_t states = 0;
};

// Maps the focused accessible onto the facts: its role onto a control type (none for roles
// with no counterpart), enabled from ENABLED, and the text-edit and read-only facts from
// EDITABLE and READ_ONLY. Terminals take typed text unless marked read-only.
FocusFacts focus_facts_of(const AccessibleFocus& focus);

}  // namespace quillmoth::platform::atspi
