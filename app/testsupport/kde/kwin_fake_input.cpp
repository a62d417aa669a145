/*
 * Sends key, button and pointer input to KWin over a Wayland connection held in State. The
 * constructor looks for the fake-input global through the registry listener and introduces itself
 * to KWin; without that global, fake stays null, error says why, and the input methods return
 * false. Each input method sends its request and then makes a round trip, so it returns after the
 * compositor has handled the request. The two pointer methods share at_, the last place sent, from
 * which the next relative motion is reckoned.
 */
#include "kde/kwin_fake_input.h"

#include <wayland-client.h>

#include <cstring>

#include "fake-input-client-protocol.h"

namespace quillmoth::testing {

// The registry listener gets this as its data pointer. A member stays null until its step of the
// connection succeeds, and the destructor goes by that.
struct KwinFakeInput::State {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  org_kde_kwin_fake_input* fake = nullptr;
  std::string error;
};

namespace {

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
  auto* s = static_cast<KwinFakeInput::State*>(data);
  if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) != 0 || s->fake) return;
  // The keyboard request exists from version 4 on. The bind below asks for exactly 4, even when
  // KWin offers more.
  if (version < 4) {
    s->error = "KWin's fake input has no keyboard (version " + std::to_string(version) + ")";
    return;
  }
  s->fake = static_cast<org_kde_kwin_fake_input*>(
      wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
}

void on_global_remove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener kRegistry = {on_global, on_global_remove};

}  // namespace

KwinFakeInput::KwinFakeInput() : s_(std::make_unique<State>()) {
  s_->display = wl_display_connect(nullptr);
  if (!s_->display) {
    s_->error = "cannot connect to the Wayland display";
    return;
  }
  s_->registry = wl_display_get_registry(s_->display);
  wl_registry_add_listener(s_->registry, &kRegistry, s_.get());
  // on_global runs inside this round trip, so fake and error can be judged only after it.
  wl_display_roundtrip(s_->display);
  if (!s_->fake) {
    // A message already set by on_global (version too old) is more exact and is kept.
    if (s_->error.empty()) s_->error = "the compositor offers no org_kde_kwin_fake_input";
    return;
  }
  org_kde_kwin_fake_input_authenticate(s_->fake, "quillmoth tests", "typing the keys of a test");
  wl_display_roundtrip(s_->display);
}

KwinFakeInput::~KwinFakeInput() {
  // The proxies belong to the display's connection, so they go before it.
  if (s_->fake) org_kde_kwin_fake_input_destroy(s_->fake);
  if (s_->registry) wl_registry_destroy(s_->registry);
  if (s_->display) wl_display_disconnect(s_->display);
}

bool KwinFakeInput::ready() const { return s_->fake != nullptr; }
std::string KwinFakeInput::error() const { return s_->error; }

bool KwinFakeInput::key(std::uint32_t evdev_code, bool down) {
  if (!s_->fake) return false;
  org_kde_kwin_fake_input_keyboard_key(s_->fake, evdev_code, down ? WL_KEYBOARD_KEY_STATE_PRESSED
                                                                  : WL_KEYBOARD_KEY_STATE_RELEASED);
  return wl_display_roundtrip(s_->display) >= 0;
}

bool KwinFakeInput::pointer_to(int x, int y) {
  if (!s_->fake) return false;
  // A mouse moves by steps: after the first place, relative motions, as a mouse gives
  // them (an absolute jump is a tablet's, and Xwayland then sees the pointer leave no X
  // window for a Wayland one).
  if (!at_) org_kde_kwin_fake_input_pointer_motion_absolute(s_->fake, wl_fixed_from_int(x), wl_fixed_from_int(y));
  else org_kde_kwin_fake_input_pointer_motion(s_->fake, wl_fixed_from_int(x - at_->first), wl_fixed_from_int(y - at_->second));
  // The next step starts here: from (100, 50), a call for (130, 40) sends the motion (30, -10).
  at_ = std::pair{x, y};
  return wl_display_roundtrip(s_->display) >= 0;
}

bool KwinFakeInput::pointer_jump_to(int x, int y) {
  if (!s_->fake) return false;
  org_kde_kwin_fake_input_pointer_motion_absolute(s_->fake, wl_fixed_from_int(x), wl_fixed_from_int(y));
  at_ = std::pair{x, y};
  return wl_display_roundtrip(s_->display) >= 0;
}

bool KwinFakeInput::left_button(bool down) {
  if (!s_->fake) return false;
  constexpr std::uint32_t kLeftButton = 0x110;  // BTN_LEFT
  org_kde_kwin_fake_input_button(s_->fake, kLeftButton, down ? WL_POINTER_BUTTON_STATE_PRESSED
                                                             : WL_POINTER_BUTTON_STATE_RELEASED);
  return wl_display_roundtrip(s_->display) >= 0;
}

}  // namespace quillmoth::testing
