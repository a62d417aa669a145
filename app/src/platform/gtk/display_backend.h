// Which window system GDK opens, chosen before GTK starts. In a Wayland session that has
// Xwayland every window of the program is an X11 window: the panel is then placed at its
// edge, kept above, shaped and docked as under X11, which GTK 3 cannot do on Wayland (and
// GNOME offers no layer-shell). Where there is no Xwayland the windows are ordinary
// Wayland windows, and the panel cannot sit at an edge.
#pragma once

#include <optional>
#include <string>

namespace quillmoth::platform::gtk {

// The variables of the session that decide it; empty when unset.
struct SessionEnvironment {
  std::string gdk_backend;      // GDK_BACKEND: the user's own choice
  std::string wayland_display;  // WAYLAND_DISPLAY
  std::string x_display;        // DISPLAY: Xwayland's, in a Wayland session
  std::string session_type;     // XDG_SESSION_TYPE
};

SessionEnvironment session_environment();

// The GDK backends to allow, in order: X11 first in a Wayland session with Xwayland, with
// Wayland behind it for an Xwayland that does not answer. None where GDK's own choice
// stands: outside a Wayland session, without Xwayland, or when the user set GDK_BACKEND.
std::optional<std::string> backends_to_allow(const SessionEnvironment& env);

// Allows those backends for this process (main thread, before GTK opens the display). The
// environment stays as it was: the agents and terminals the program starts get the
// session's own.
void choose_display_backend();

// Once GTK has opened the display: empty when the windows are X11 windows; otherwise why
// the panel cannot be placed at a screen edge in this session (shown to the user).
std::string edge_placement_unavailable(const SessionEnvironment& env);

}  // namespace quillmoth::platform::gtk
