// The front end's voice commands over the session service (state, cancel, HUD, copy,
// devices, microphone test, history, quota) and their registration with the dispatcher.
#pragma once

#include <memory>
#include <mutex>


namespace quillmoth {
class CommandRegistry;
}

namespace quillmoth::platform {
class Clipboard;
}

namespace quillmoth::voice {

class VoiceService;

// What the commands reach. Empty until the voice service started; the commands then
// answer as the service's absence requires.
class VoiceCommandTargets {
 public:
  void set(std::shared_ptr<VoiceService> service) {
    std::lock_guard lock(mutex_);
    service_ = std::move(service);
  }
  std::shared_ptr<VoiceService> service() const {
    std::lock_guard lock(mutex_);
    return service_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<VoiceService> service_;
};

// Registers the voice commands over `targets`, all but hotkey capture and the history
// copy (hotkey_commands.h registers those over the listener and the clipboard). Without
// the service, a result to copy goes to `clipboard` directly.
void register_voice_commands(CommandRegistry& registry, std::shared_ptr<VoiceCommandTargets> targets,
                             std::shared_ptr<platform::Clipboard> clipboard);

}  // namespace quillmoth::voice
