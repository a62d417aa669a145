// The keyboard hook as a state machine: each key event of the desktop, with the
// modifiers held before it, goes in; whether the application in front may see it comes
// out, and the hotkey events it causes go to a sink. The listener state is shared with
// the settings update and the capture commands through single atomic fields, no lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "settings/settings_voice.h"
#include "voice/hotkey_bindings.h"
#include "voice/hotkey_events.h"

namespace quillmoth::voice {

struct HotkeyListenerState {
  std::atomic<bool> hotkey_enabled{false};
  std::atomic<bool> hotkey_capturing{false};
  // Set by the voice service while a recording runs (and while it is processed): only
  // then is Escape reported as a cancel.
  std::atomic<bool> voice_recording_active{false};
  std::atomic<std::uint8_t> active_binding{kNoBinding};
  std::atomic<std::uint16_t> swallowed_vk{0};
  std::atomic<ModifierMask> capture_mods{0};
  std::atomic<std::uint16_t> capture_vk{0};
  std::array<std::atomic<BindingWord>, kBindingSlots> slots{};
};

// One key event as the platform observed it.
struct KeyInput {
  std::uint16_t vk = 0;       // virtual key of the key's position
  std::uint16_t scan = 0;     // its scan code (0x29 is the key left of 1)
  std::uint16_t scan_vk = 0;  // what the scan code maps to, for an input method's 0xE5; 0 unknown
  bool down = true;
  bool injected = false;      // synthesised by this program
  ModifierMask held = 0;      // modifiers down before this event
};

enum class HookVerdict { pass, swallow };

using HotkeySink = std::function<void(HotkeyEvent)>;

// Stores the switch and the first eight bindings slot by slot; switching off also
// forgets the held binding and the swallowed key. A held binding otherwise stays.
void set_voice_hotkey_bindings(HotkeyListenerState& state, bool enabled, const std::vector<VoiceHotkeySpec>& bindings,
                               VoiceTriggerMode trigger_mode);

// Capture mode on: clears the collected keys and forgets a held binding (no Released).
void voice_start_hotkey_capture(HotkeyListenerState& state);
// Capture mode off: clears the collected keys, the held binding and the swallowed key.
void voice_stop_hotkey_capture(HotkeyListenerState& state);

// Handles one key event: bounded, never waits; events go to `send`, which must not wait.
HookVerdict voice_hotkey_hook_proc(HotkeyListenerState& state, const KeyInput& input, const HotkeySink& send);

}  // namespace quillmoth::voice
