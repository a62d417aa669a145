/*
 * Settles from the session's variables whether GDK should try X11 before Wayland, and later
 * explains why the panel cannot sit at an edge. The choice has to be made before GTK opens the
 * display; the explanation looks at the display that was really opened, so it belongs after that.
 */
#include "platform/gtk/display_backend.h"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <cstdlib>

namespace quillmoth::platform::gtk {
namespace {

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool in_wayland_session(const SessionEnvironment& env) {
  // Either sign is enough, since one of the two variables may be unset in a Wayland session.
  return !env.wayland_display.empty() || env.session_type == "wayland";
}

bool x11_display_open() {
#ifdef GDK_WINDOWING_X11
  // Before a display is open the default one is null, which counts as not X11.
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display);
#else
  return false;
#endif
}

constexpr const char* kNotAtEdge = "面板无法停靠在屏幕边缘，也无法保持在其他窗口之上，现以普通窗口显示";

}  // namespace

SessionEnvironment session_environment() {
  return {env_text("GDK_BACKEND"), env_text("WAYLAND_DISPLAY"), env_text("DISPLAY"), env_text("XDG_SESSION_TYPE")};
}

std::optional<std::string> backends_to_allow(const SessionEnvironment& env) {
  if (!env.gdk_backend.empty() || env.x_display.empty() || !in_wayland_session(env)) return std::nullopt;
  return "x11,wayland";
}

void choose_display_backend() {
  // GDK keeps the pointer: the text must live as long as the process.
  static const std::optional<std::string> allowed = backends_to_allow(session_environment());
  if (allowed) gdk_set_allowed_backends(allowed->c_str());
}

std::string edge_placement_unavailable(const SessionEnvironment& env) {
  if (x11_display_open()) return {};
  std::string why;
  // A backend set by the user is named first, even if DISPLAY is empty as well. The last branch is
  // left for a DISPLAY that was set although no X11 display came of it.
  if (!env.gdk_backend.empty()) why = "GDK_BACKEND=" + env.gdk_backend + " 让窗口不经过 X11";
  else if (env.x_display.empty()) why = "此 Wayland 会话没有 Xwayland";
  else why = "Xwayland 没有应答";
  return why + "：" + kNotAtEdge;
}

}  // namespace quillmoth::platform::gtk
