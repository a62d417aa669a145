// The display's monitors read once and kept until they may have changed: every read of
// them on X11 asks the X server a dozen questions in turn (each monitor's work area, its
// output, RandR's own list), and the panel's placement asks several times in each frame
// of an animation.
#pragma once

#include <memory>
#include <vector>

#include "platform/window_system.h"

typedef struct _GdkDisplay GdkDisplay;

namespace quillmoth::platform::gtk {

class MonitorListCache {
 public:
  // Follows the display's monitors being added, removed or changed and, on X11, the
  // root window's work area and current desktop; main thread.
  explicit MonitorListCache(GdkDisplay* display);
  ~MonitorListCache();
  MonitorListCache(const MonitorListCache&) = delete;
  MonitorListCache& operator=(const MonitorListCache&) = delete;

  // display_monitors of the display, read again only after a change was seen.
  const std::vector<MonitorInfo>& monitors();
  // Drops what was read: the next call reads the monitors again.
  void forget();

 private:
  struct Watch;
  std::unique_ptr<Watch> watch_;
};

}  // namespace quillmoth::platform::gtk
