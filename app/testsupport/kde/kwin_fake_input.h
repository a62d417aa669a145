// Keys typed and the pointer moved as if on a keyboard and mouse of a KWin session, through KWin's fake-input Wayland
// protocol (org_kde_kwin_fake_input, from plasma-wayland-protocols): what the compositor
// makes of them (global shortcuts included) is what it makes of real keys. KWin grants it
// only where permission checks are off (KWIN_WAYLAND_NO_PERMISSION_CHECKS=1).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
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
  // The pointer to a point of the screen (KWin's logical pixels), and its left button.
  bool pointer_to(int x, int y);
  // The pointer put at a point at once, as a tablet or a virtual machine's pointer does.
  bool pointer_jump_to(int x, int y);
  bool left_button(bool down);

  struct State;  // the connection, seen by its listeners

 private:
  std::unique_ptr<State> s_;
  std::optional<std::pair<int, int>> at_;  // where the pointer was sent last
};

}  // namespace quillmoth::testing
