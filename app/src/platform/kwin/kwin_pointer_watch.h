// Where KWin has the pointer with respect to one X11 window. Through KWin's Xwayland the X
// server stops following the pointer when it goes over a Wayland window or the bare
// desktop after an absolute move (a tablet, a virtual machine's pointer): no leave comes,
// and the X pointer stays where it was, inside the window. KWin itself always knows.
#pragma once

#include <functional>

#include "platform/kwin/kwin_script.h"

namespace quillmoth::platform::kwin {

class KwinPointerWatch {
 public:
  // `on_change(over)` is called on the main loop each time KWin's pointer comes over the
  // frame of the X11 window `xid` or leaves it, and once at the start.
  KwinPointerWatch(unsigned long xid, std::function<void(bool over)> on_change);

  std::string error() const { return script_.error(); }

 private:
  KwinScript script_;
};

}  // namespace quillmoth::platform::kwin
