// The synthesised-keys port: whether a key is physically down, and key events sent as if
// typed (Windows virtual-key codes, mapped to the keyboard's keys by the backend). Keys
// this program sends are known to the global key observer, which ignores them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillmoth::platform {

struct SynthKey {
  std::uint16_t vk = 0;
  bool down = true;
  bool operator==(const SynthKey&) const = default;
};

class KeySynthesizer {
 public:
  virtual ~KeySynthesizer() = default;
  // Whether the key is down now; a generic modifier (0x10-0x12) counts either side.
  virtual bool key_held(std::uint16_t vk) = 0;
  // Sends the events in one batch, in order; gives how many the system accepted.
  virtual std::size_t send(const std::vector<SynthKey>& keys) = 0;
  // Whether keys sent now reach the window in front; `unseen` when the foreground probe
  // cannot see that window (a native client of a Wayland session). When not, a paste
  // leaves the text on the clipboard for the user.
  virtual bool reaches_front(bool unseen) { return !unseen; }
  // Keys will be wanted soon (a recording has started): a backend whose desktop asks the
  // user before it takes keys asks now. Returns at once; any thread.
  virtual void prepare() {}
};

}  // namespace quillmoth::platform
