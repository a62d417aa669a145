// Voice hotkeys in a Wayland session, where no program sees the keys of others: the
// hotkeys are bound through the desktop portal's GlobalShortcuts interface (the desktop
// may ask the user to confirm them), and its Activated and Deactivated signals are
// reported as the hotkey's keys pressed and released.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/global_keyboard.h"
#include "platform/portal/portal_keys.h"

namespace quillmoth::platform::portal {

inline constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";

// The answers shown in the voice settings.
inline constexpr const char* kBindingPending = "正在等待桌面确认语音快捷键";
inline constexpr const char* kBindingBound = "桌面已绑定语音快捷键";
inline constexpr const char* kBindingUnassigned = "桌面尚未为语音输入分配快捷键";
inline constexpr const char* kBindingCancelled = "桌面未同意绑定语音快捷键";
inline constexpr const char* kBindingFailed = "桌面未能绑定语音快捷键";

// What this program sees of the keys themselves, beside the desktop's signals.
struct KeyWitness {
  // Whether the key at virtual key `vk`'s position went down just now, waiting a moment
  // for it; false where no such keys are seen.
  std::function<bool(std::uint16_t vk)> pressed;
  // Whether it is up, waiting a moment for its release.
  std::function<bool(std::uint16_t vk)> released;
  explicit operator bool() const { return pressed && released; }
};
// How far back a witness looks for the press of a desktop's activation (a key held
// longer may be one whose release it never saw; a busy desktop signals late), and how
// long it waits for a press or a release (the desktop's signal may come before the key's
// own event).
inline constexpr std::chrono::milliseconds kKeyPressFresh{1000};
inline constexpr std::chrono::milliseconds kKeyEventWait{250};

// The session's handle token, the same in every run: KDE keeps the keys the user assigns
// under a component of this name (System Settings → Shortcuts).
inline constexpr const char* kShortcutsComponent = "quillmoth_voice";

// A keyboard on the session bus of the moment; start() fails with
// kWaylandHotkeysUnavailable when no portal offers GlobalShortcuts. Only keys of bound
// hotkeys are observed, and nothing else is kept from the application in front (the
// desktop keeps bound triggers itself). While exclusive (capturing a new hotkey) the keys
// `capture` observes are reported too: an X keyboard through Xwayland sees those typed
// into this program's own X windows. `capture` may be null. The hotkeys count as bound
// when the desktop's answer lists each with a key, or once one of them was activated; a
// desktop that took them without keys is reported as unassigned, with where to assign
// them. Where the portal offers ConfigureShortcuts (version 2) configure_hotkeys() opens it.
// The triggers name the keysyms `layout` gives the keys at each binding (none: the US
// layout's), so that a desktop matching keysyms fires them on the key the user chose.
// Where the desktop holds a one-sided Ctrl, Alt or Shift key as the modifier, which the
// other side's key fires too (KDE's kglobalaccel), an activation counts only when
// `witness` saw the chosen key go down (none: never), and the answer names the key with
// what the user can do where KDE shows this program no modifier keys typed elsewhere.
// Such a key alone, ended by the desktop while it is still held (another key joined it,
// as Tab in Alt+Tab), is reported as cancelled.
std::unique_ptr<GlobalKeyboard> make_portal_global_keyboard(std::unique_ptr<GlobalKeyboard> capture = nullptr,
                                                            LayoutLookup layout = {}, KeyWitness witness = {});

}  // namespace quillmoth::platform::portal
