// What KDE Plasma does with the hotkeys its portal binds: kglobalaccel keeps them as Qt
// key codes, and a Ctrl, Alt or Shift key alone is kept as the modifier (Qt has one Alt,
// not two), which the other side's key fires too. Where that is so, a press counts only
// when this program sees the chosen key itself go down: through Xwayland, which sees
// modifier keys typed into other windows only where KWin's legacy X11 app support lets it.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/global_keyboard.h"

namespace quillmoth::platform::portal {

// The kglobalaccel component of a portal session named `component`.
std::string kglobalaccel_component_path(std::string_view component);

// The keys kglobalaccel's allShortcutInfos reply gives `action` (Qt key codes, modifiers
// in the high bits); empty when the reply lists no such action.
std::vector<int> active_keys(GVariant* all_shortcut_infos, const std::string& action);

// Whether `vk` is a Ctrl, Alt or Shift key of one side (0xA0 to 0xA5).
bool one_sided_modifier(std::uint16_t vk);
// Whether one of `qt_keys` is the modifier of `vk`'s key (a Ctrl, Alt or Shift key of one
// side, 0xA0 to 0xA5), with or without other modifiers: bound so, either side fires it.
bool binds_without_side(const std::vector<int>& qt_keys, std::uint16_t vk);

// Whether a kwinrc's text lets X clients see the modifier keys typed into other windows
// ([Xwayland] XwaylandEavesdrops of Modifiers, Combinations or All; KWin's default is None).
bool passes_modifiers_to_x11(std::string_view kwinrc);
// The same from the session's own kwinrc ($XDG_CONFIG_HOME, then $XDG_CONFIG_DIRS), read now.
bool kwin_passes_modifiers_to_x11();

// What the voice settings add after such a hotkey where KWin shows X clients no modifier
// keys typed elsewhere: that it does not record then, how to let it, or which chord to
// choose instead.
std::string unseen_side_advice(const SwallowedChord& chord);

}  // namespace quillmoth::platform::portal
