// Overlay windows on GTK: an empty input shape lets clicks through, no focus is accepted,
// and the X11 id of a shell window.
#pragma once

#include <memory>

#include "platform/overlay_window.h"

namespace quillmoth::platform::gtk {

class GtkShell;

// Over the windows of `shell` (which outlives the result).
std::unique_ptr<OverlayWindows> make_gtk_overlay_windows(GtkShell& shell);

}  // namespace quillmoth::platform::gtk
