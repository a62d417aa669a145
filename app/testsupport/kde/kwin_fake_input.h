// Keys typed as if on a keyboard of a KWin session, through KWin's fake-input Wayland
// protocol (org_kde_kwin_fake_input, from plasma-wayland-protocols): what the compositor
// makes of them (global shortcuts included) is what it makes of real keys. KWin grants it
// only where permission checks are off (KWIN_WAYLAND_NO_PERMISSION_CHECKS=1).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace quillmoth::testing {

class KwinFakeInput {
 public:
  // Connects to WAYLAND_DISPLAY; ready() says whether KWin offered the protocol.
  KwinFakeInput();
  ~KwinFakeInput();
  KwinFakeInput(const KwinFakeInput&) = delete;
  KwinFakeInput& operator=(const KwinFakeInput&) = delete;

  bool ready() const;
  std::string error() const;
  // One key (an evdev key code, KEY_F13 = 183) down or up; returns once KWin has taken it.
  bool key(std::uint32_t evdev_code, bool down);

  struct State;  // the connection, seen by its listeners

 private:
  std::unique_ptr<State> s_;
};

}  // namespace quillmoth::testing
