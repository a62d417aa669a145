// The global-keyboard port: every key event of the desktop, observed on the port's own
// thread whatever application is in front, and the means to keep chosen keys from that
// application: chords grabbed ahead of time, or the whole keyboard while capturing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/util/result.h"

namespace quillmoth::platform {

// The text for a desktop whose keys cannot be observed globally (a Wayland session
// without a shortcuts portal, or one that refused to bind the hotkeys).
inline constexpr const char* kWaylandHotkeysUnavailable =
    "当前是 Wayland 会话，无法监听全局快捷键；语音输入的快捷键不可用";

// One key event. `vk` is the Windows virtual key of the key's position on a US layout,
// `scan` its PC scan code; `held` has one bit per modifier key that was down before the
// event: LeftCtrl, RightCtrl, LeftAlt, RightAlt, LeftShift, RightShift, LeftWin,
// RightWin from bit 0. `injected` marks keys this program synthesised.
struct ObservedKey {
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;
  bool down = true;
  bool injected = false;
  std::uint8_t held = 0;
};

// A chord whose plain key the application in front must not see: the key with exactly
// these modifiers. `sides` uses the bit order of `held`; `generic` asks for either side
// of 1 Ctrl, 2 Alt, 4 Shift, 8 Win.
struct SwallowedChord {
  std::uint16_t vk = 0;
  std::uint8_t sides = 0;
  std::uint8_t generic = 0;
  bool operator==(const SwallowedChord&) const = default;
};

using KeyObserver = std::function<void(const ObservedKey&)>;

// What the desktop answered when asked to bind the hotkeys, on a desktop that binds them
// itself and may ask the user first.
struct HotkeyBindingAnswer {
  // `unassigned`: the desktop took the hotkeys but gave some of them no key yet (the user
  // assigns one in the desktop's own settings, which `text` names).
  enum class State { pending, bound, unassigned, refused };
  State state = State::pending;
  std::string text;    // the line the voice settings show
  std::string reason;  // when refused: why the hotkeys do nothing
  bool configurable = false;  // configure_hotkeys() opens the desktop's dialog
  // When refused: the desktop has no service that binds shortcuts for applications at
  // all (a portal that offers the interface with no backend behind it), so no hotkey of
  // this program can ever work there.
  bool no_shortcut_service = false;
  bool operator==(const HotkeyBindingAnswer&) const = default;
};

class GlobalKeyboard {
 public:
  virtual ~GlobalKeyboard() = default;
  // Starts observing; `on_key` runs on the port's thread, one event at a time, and must
  // not wait. Fails with the reason when the desktop cannot be observed.
  virtual Status start(KeyObserver on_key) = 0;
  // Ends observation and joins the thread; releases every grab.
  virtual void stop() = 0;
  // Replaces the chords kept from the application in front (safe from any thread).
  virtual void set_swallowed_chords(std::vector<SwallowedChord> chords) = 0;
  // While on, no key reaches any application (safe from any thread).
  virtual void set_exclusive(bool on) = 0;
  // While on, nothing wants the key events at once (no hotkey bound, no capture): the
  // port may sleep until asked again and drop what it observes meanwhile. Off at first;
  // safe from any thread.
  virtual void set_quiet(bool) {}
  // Every hotkey in use, lone modifier keys included, for a desktop that delivers only
  // the keys bound through it: each is then reported as its modifiers and its key
  // pressed, and released again. Ignored where every key is observed; safe from any thread.
  virtual void bind_hotkeys(std::vector<SwallowedChord>) {}
  // What the desktop last answered about bind_hotkeys(); none where nothing was asked.
  virtual std::optional<HotkeyBindingAnswer> binding_answer() const { return std::nullopt; }
  // Opens the desktop's own dialog for the bound hotkeys' keys, where it offers one (see
  // HotkeyBindingAnswer::configurable); fails with the reason otherwise.
  virtual Status configure_hotkeys() { return fail("这个桌面没有设置快捷键的对话框"); }
  // How keys are observed, for the log.
  virtual std::string_view kind() const { return "XRecord"; }
};

}  // namespace quillmoth::platform
