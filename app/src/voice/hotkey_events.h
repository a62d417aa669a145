// What the keyboard hook reports to the voice dispatcher: a binding pressed, released or
// interrupted, a cancel by Escape, and the previews and cancel of hotkey capture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillmoth::voice {

// Payload of "voice-hotkey-preview": the modifiers held, the key (none while only
// modifiers are down), its virtual key (0 with no key) and whether the chord is complete.
struct HotkeyPreview {
  std::vector<std::string> modifiers;
  std::optional<std::string> key;
  std::uint16_t vk_code = 0;
  bool complete = false;
  bool operator==(const HotkeyPreview&) const = default;
};

// {"modifiers": [...], "key": text or null, "vkCode": number, "complete": bool}.
nlohmann::ordered_json hotkey_preview_json(const HotkeyPreview& preview);

namespace hotkey_event {
// A binding starts on a key-down.
struct Pressed {
  bool toggle = false;       // the binding's trigger mode is toggle
  bool full_chord = false;   // false for a lone modifier key
  bool needs_guard = false;  // an Alt or Win key is involved
  bool operator==(const Pressed&) const = default;
};
// The held binding ended: its key or one of its required modifiers went up.
struct Released {
  bool operator==(const Released&) const = default;
};
// Another key went down while a lone-modifier binding was held.
struct Interrupted {
  bool operator==(const Interrupted&) const = default;
};
// Escape went down while a recording was active.
struct Cancel {
  bool operator==(const Cancel&) const = default;
};
// The voice command of a later launch ("--voice"), on desktops that give no hotkey to
// applications: starts a recording that the next one ends, or ends the one running.
struct Toggle {
  bool operator==(const Toggle&) const = default;
};
// Capture mode saw a key.
struct Preview {
  HotkeyPreview preview;
  bool operator==(const Preview&) const = default;
};
// Escape went down in capture mode with no modifier held; capture mode has ended.
struct CaptureCancelled {
  bool operator==(const CaptureCancelled&) const = default;
};
}  // namespace hotkey_event

using HotkeyEvent = std::variant<hotkey_event::Pressed, hotkey_event::Released, hotkey_event::Interrupted,
                                 hotkey_event::Cancel, hotkey_event::Toggle, hotkey_event::Preview,
                                 hotkey_event::CaptureCancelled>;

}  // namespace quillmoth::voice
