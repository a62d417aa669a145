// Voice input as a subsystem of the running application: its sixteen commands, and the
// voice service over PulseAudio, the X11 keyboard, the window in front, the GTK clipboard
// and the HUD window, started last in set-up and stopped at shutdown.
#pragma once

#include <memory>

#include "seams/subsystem.h"

namespace quillmoth::voice {

// Without a display (no shell) the service runs without hotkeys, target check or
// clipboard: the commands, history, devices and microphone test still work.
std::unique_ptr<Subsystem> make_voice_subsystem(Services& services);

}  // namespace quillmoth::voice
