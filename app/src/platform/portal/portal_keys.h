// Keys as the desktop portal names them: a hotkey as a trigger in the XDG shortcuts
// format ("CTRL+ALT+space", "Alt_R"), and a virtual key as the X keysym that a remote
// keyboard sends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/global_keyboard.h"

namespace quillmoth::platform::portal {

// The keysym name of the key at a virtual key's position ("a", "F5", "space", "Alt_R");
// empty for a key without one.
std::string keysym_name(std::uint16_t vk);
// The keysym a remote keyboard sends for a virtual key (generic modifiers: the left key);
// 0 for a key without one.
std::uint32_t keysym_of_vk(std::uint16_t vk);

// The keysym names the keyboard's layout gives a virtual key's position, alone and with
// Shift ("1" and "exclam"; Right Alt: "Alt_R" on a US layout, "ISO_Level3_Shift" where
// it is AltGr). Empty where the layout is not known.
struct LayoutKeysyms {
  std::string plain;
  std::string shifted;
};
using LayoutLookup = std::function<LayoutKeysyms(std::uint16_t vk)>;

// A hotkey as a preferred trigger: its modifiers (sides are not told apart), then the
// keysym its key types on the layout (without one: the US layout's), in the form KWin
// matches: Shift with a digit or punctuation key as the shifted symbol alone ("exclam"
// for Shift+1), a modifier key with its own modifier where another is held
// ("CTRL+ALT+Alt_R"), a Win key always ("LOGO+Super_R"). Empty when the key has no name.
std::string shortcut_trigger(const SwallowedChord& chord, const LayoutLookup& layout = {});

// The app's name for the key a desktop binds for a hotkey it cannot name itself (KDE 5.27
// shows a lone modifier key as a stray character), from the hotkey's trigger:
// "Alt（左右两侧的键都会触发）" for Right Alt as "Alt_R", which binds the Alt modifier;
// "右 Alt" as "ISO_Level3_Shift"; "Ctrl + 右 Super". With `sides_told_apart` (the app
// itself tells which side fired the modifier) a key of one side is named as that key.
std::string unnamed_key_label(const SwallowedChord& chord, const std::string& trigger, bool sides_told_apart = false);

// The id a hotkey is bound under: made from the chord alone, so it is the same in every
// run and a key the user assigned to it in the desktop's settings keeps working
// ("voice-Alt_R", "voice-CTRL-space"; a side-specific chord also names its sides).
std::string shortcut_id(const SwallowedChord& chord);

// The key events that stand for a bound hotkey pressed (its modifiers, left side where
// either will do, then its key) or released (the reverse), each with the modifiers held
// before it.
std::vector<ObservedKey> hotkey_press(const SwallowedChord& chord);
std::vector<ObservedKey> hotkey_release(const SwallowedChord& chord);
// A bound hotkey the desktop ended while its key was still held, because another key
// joined it (Alt+Tab with the Alt key of the hotkey): Escape, the cancel key, pressed and
// released with the chord held, then the chord's release; a recording it began is dropped.
std::vector<ObservedKey> hotkey_cancel(const SwallowedChord& chord);

}  // namespace quillmoth::platform::portal
