// The keys an X server sees go down and up, through XInput 2's raw key events, which
// reach a client whichever window has the focus. Through Xwayland those are the keys
// typed into X windows, and the modifier keys typed elsewhere where the compositor passes
// them on (KWin's legacy X11 app support): enough to tell which of two keys a desktop
// that binds both as one (KDE's Alt) was fired by.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/util/result.h"

namespace quillmoth::platform::x11 {

class X11KeyPresses {
 public:
  // Opens its own connection to `display` (none: $DISPLAY) and a thread that reads it;
  // an error without a display or without XInput 2.2.
  static Result<std::unique_ptr<X11KeyPresses>> open(const char* display = nullptr);
  virtual ~X11KeyPresses() = default;

  // Whether the key at virtual key `vk`'s position went down at most `fresh` ago and has
  // not come up since; waits up to `wait` for such a press to arrive. A key seen down for
  // longer does not count: a release the server never saw leaves it down for good.
  virtual bool pressed_within(std::uint16_t vk, std::chrono::milliseconds fresh, std::chrono::milliseconds wait) = 0;
  // Whether the key at `vk`'s position is up (never seen down counts as up); waits up to
  // `wait` for its release to arrive.
  virtual bool released_within(std::uint16_t vk, std::chrono::milliseconds wait) = 0;
};

}  // namespace quillmoth::platform::x11
