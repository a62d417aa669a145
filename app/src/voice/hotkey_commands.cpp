#include "voice/hotkey_commands.h"

#include <string>

#include "ipc/command_dispatcher.h"
#include "voice/text_delivery.h"

namespace quillmoth::voice {

void register_voice_input_commands(CommandRegistry& registry, std::shared_ptr<HotkeyListener> listener,
                                   std::shared_ptr<platform::Clipboard> clipboard) {
  registry.add("voice_start_hotkey_capture", [listener] { listener->start_capture(); });
  registry.add("voice_stop_hotkey_capture", [listener] { listener->stop_capture(); });
  // Why the hotkeys cannot work on this desktop (a Wayland session, no display), or null.
  registry.add("voice_get_hotkey_status", [listener] {
    auto reason = listener->unavailable_reason();
    return reason ? OrderedJson(*reason) : OrderedJson(nullptr);
  });
  // What the desktop answered when asked to bind the hotkeys (it may ask the user), or null.
  registry.add("voice_hotkey_binding_answer", [listener] {
    auto answer = listener->binding_answer();
    return answer ? OrderedJson(*answer) : OrderedJson(nullptr);
  });
  // Whether the desktop has its own dialog for the hotkeys' keys, and opening it.
  registry.add("voice_can_configure_hotkeys", [listener] { return listener->hotkeys_configurable(); });
  registry.add("voice_configure_hotkeys", [listener]() -> Status { return listener->configure_hotkeys(); });
  registry.add(
      "voice_copy_history_text",
      [clipboard](const std::string& text) { return copy_text_to_clipboard(*clipboard, text); },
      args::Required<std::string>{"text"});
}

}  // namespace quillmoth::voice
