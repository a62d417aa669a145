// Global key observation on an X11 desktop: every key event through the RECORD
// extension, bound chords kept from the application in front by passive key grabs (with
// the Caps Lock and Num Lock variants), the whole keyboard grabbed while capturing.
#pragma once

#include <memory>

#include "base/util/result.h"
#include "platform/global_keyboard.h"
#include "platform/injected_keys.h"

namespace quillmoth::platform {

// Whether this process runs in a Wayland session (then X clients see only their own keys).
bool wayland_session();

// A keyboard on `display` (none: $DISPLAY) that opens its connections at start();
// `own_keys` names the keys this program synthesises, which are reported as injected.
// Fails with kWaylandHotkeysUnavailable in a Wayland session, unless `through_xwayland`
// (there it sees the keys typed into X clients only).
Result<std::unique_ptr<GlobalKeyboard>> make_x11_global_keyboard(std::shared_ptr<InjectedKeys> own_keys,
                                                                  const char* display = nullptr,
                                                                  bool through_xwayland = false);

}  // namespace quillmoth::platform
