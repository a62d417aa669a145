// Watches the X server's stacking of top-level windows and one window's state on a
// connection of its own, and tells whether another window now covers that window.
#pragma once

#include <cstdint>
#include <memory>

namespace quillmoth::platform {

class X11StackingWatch {
 public:
  virtual ~X11StackingWatch() = default;
  // The connection's descriptor; it becomes readable when events wait (poll it, then call
  // `take_events`).
  virtual int fd() const = 0;
  // False once the connection broke (the display went away); the watch is then useless.
  virtual bool connected() const = 0;
  // Reads every waiting event. True when one of them may have changed the stacking order,
  // the place of a top-level window, or the watched window's state.
  virtual bool take_events() = 0;
  // True when a viewable top-level window (other than pop-ups that bypass the window
  // manager) above the watched one overlaps it, or when the window manager keeps the
  // keep-above state and the watched window lost it. A few pipelined round trips.
  // Events that arrive meanwhile are kept for the next `take_events`; `events_waiting`
  // says whether there are any.
  virtual bool topmost_lost() = 0;
  virtual bool events_waiting() = 0;
};

// Opens a connection to `display` (none: $DISPLAY) and watches the window `xid`. Null
// when the display cannot be opened.
std::unique_ptr<X11StackingWatch> open_x11_stacking_watch(std::uint32_t xid, const char* display = nullptr);

}  // namespace quillmoth::platform
