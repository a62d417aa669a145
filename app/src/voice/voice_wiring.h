// The ports the voice session is built over in the running application: the session's
// hotkey, target and delivery ports over the hotkey listener, the window in front and
// the paste, and the stand-ins used where there is no display.
#pragma once

#include <memory>
#include <string>

#include "platform/clipboard.h"
#include "platform/foreground_probe.h"
#include "platform/key_synthesizer.h"
#include "voice/hotkey_listener.h"
#include "voice/voice_ports.h"

namespace quillmoth::voice {

// The session's hotkeys over `listener`. The guard key does nothing: no X11 desktop
// opens a menu on a lone Alt or Super release that a paste would have to head off.
std::unique_ptr<HotkeyPort> make_listener_hotkeys(std::shared_ptr<HotkeyListener> listener);
// The target check over `probe` (shared with the paste, the probe locks its connection).
std::unique_ptr<TargetCheck> make_probe_target(std::shared_ptr<platform::ForegroundProbe> probe);
// Clipboard, paste keys and the later restore of the user's clipboard text; every part
// outlives nothing but this object.
std::unique_ptr<TextDeliverer> make_paste_deliverer(std::shared_ptr<platform::Clipboard> clipboard,
                                                    std::shared_ptr<platform::KeySynthesizer> keys,
                                                    std::shared_ptr<platform::ForegroundProbe> probe);

// Without a display: hotkeys that never fire (their start gives `why` when not empty),
// a target nothing is known about (results are offered for copying), and a clipboard
// that cannot be written ("写入剪贴板失败：剪贴板不可用").
std::unique_ptr<HotkeyPort> make_unavailable_hotkeys(std::string why);
std::unique_ptr<TargetCheck> make_unknown_target();
std::unique_ptr<TextDeliverer> make_no_clipboard_deliverer();
// The clipboard port of a program without a display: reads no text, refuses writes.
std::shared_ptr<platform::Clipboard> make_no_clipboard();

}  // namespace quillmoth::voice
