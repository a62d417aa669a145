// The front-end commands of hotkey capture and the history copy: capture on and off in
// the hotkey listener, and a history text put on the clipboard unchanged.
#pragma once

#include <memory>

#include "ipc/command_table.h"
#include "platform/clipboard.h"
#include "voice/hotkey_listener.h"

namespace quillmoth::voice {

// Registers voice_start_hotkey_capture, voice_stop_hotkey_capture (both answer null) and
// voice_copy_history_text (null, or "写入剪贴板失败：{}"). The listener and the clipboard
// are shared with the commands for as long as the dispatcher keeps them.
void register_voice_input_commands(CommandRegistry& registry, std::shared_ptr<HotkeyListener> listener,
                                   std::shared_ptr<platform::Clipboard> clipboard);

}  // namespace quillmoth::voice
