// The audio capture port over PulseAudio (libpulse; PipeWire's Pulse server too): sources
// that are not monitors of an output, the server's default source, and record streams on
// a threaded main loop of their own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/audio_capture.h"

namespace quillmoth::platform::pulse {

// `server` names the Pulse server ("unix:/path"); none: the client's usual choice
// (PULSE_SERVER, then the user's runtime folder).
std::unique_ptr<AudioCapture> make_pulse_audio_capture(std::optional<std::string> server = std::nullopt);

}  // namespace quillmoth::platform::pulse
