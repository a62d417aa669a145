// Voice input in the running application: the Linux ports it is built over (PulseAudio,
// the GTK HUD, the hotkey, target and delivery parts), the service started last in
// set-up, its commands, the settings hook, and its stop at shutdown.
#pragma once

#include <memory>

#include "ipc/command_table.h"
#include "platform/known_folders.h"
#include "voice/voice_commands.h"

namespace quillmoth {
class AppHandle;
}

namespace quillmoth::voice {

// Registers the voice commands over the application's one voice target holder.
void register_voice_commands(CommandRegistry& registry);

// Builds and starts the voice service (set-up's last service). On a Wayland session the
// global hotkeys are unavailable: said once in the log and as the listener's start error;
// everything else works. The error is the service's start error.
Status start_voice_service(AppHandle& app, const platform::KnownFolders& folders);

// At shutdown, before the task pool ends: the session ends and the threads are joined.
void stop_voice_service(AppHandle& app);

}  // namespace quillmoth::voice
