/*
 * Checks the backend choice over a table of made-up sessions, then the notice for each of its
 * three reasons. The sessions are passed in as plain values, so the variables of the machine
 * running the tests do not sway the choice.
 */
#include "platform/gtk/display_backend.h"

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include "requirements.h"

namespace quillmoth::platform::gtk {
namespace {

struct Case {
  const char* session;
  // Filled by position in the tables below: GDK_BACKEND, WAYLAND_DISPLAY, DISPLAY,
  // XDG_SESSION_TYPE. All four are strings, so reordering the struct would still compile and
  // quietly change what each case means.
  SessionEnvironment env;
  std::optional<std::string> allowed;
};

TEST(DisplayBackend, XwaylandIsChosenOnlyInAWaylandSessionWhereTheUserDidNotChoose) {
  const Case cases[] = {
      {"GNOME on Wayland", {"", "wayland-0", ":0", "wayland"}, "x11,wayland"},
      {"a compositor that sets no session type", {"", "wayland-1", ":1", ""}, "x11,wayland"},
      {"a Wayland session type without its socket name", {"", "", ":0", "wayland"}, "x11,wayland"},
      {"no Xwayland", {"", "wayland-0", "", "wayland"}, std::nullopt},
      {"the user forced Wayland", {"wayland", "wayland-0", ":0", "wayland"}, std::nullopt},
      {"the user chose X11 and Wayland", {"x11,wayland", "wayland-0", ":0", "wayland"}, std::nullopt},
      {"an X11 session", {"", "", ":0", "x11"}, std::nullopt},
      {"no desktop at all", {"", "", "", "tty"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(backends_to_allow(c.env), c.allowed) << c.session;
}

TEST(DisplayBackend, WithoutAnX11DisplayTheNoticeSaysWhyThePanelIsNotAtAnEdge) {
  // With an X11 display open the notice is empty whatever the environment says, so the
  // expectations below hold only while GDK has no display.
  QM_SKIP_UNLESS_AVAILABLE(own_process, gdk_display_get_default() == nullptr);
  const std::string rest = "：面板无法停靠在屏幕边缘，也无法保持在其他窗口之上，现以普通窗口显示";
  EXPECT_EQ(edge_placement_unavailable({"", "wayland-0", "", "wayland"}), "此 Wayland 会话没有 Xwayland" + rest);
  EXPECT_EQ(edge_placement_unavailable({"wayland", "wayland-0", ":0", "wayland"}),
            "GDK_BACKEND=wayland 让窗口不经过 X11" + rest);
  // This session is one where X11 is allowed first, so only a silent Xwayland is left to blame.
  EXPECT_EQ(edge_placement_unavailable({"", "wayland-0", ":0", "wayland"}), "Xwayland 没有应答" + rest);
}

}  // namespace
}  // namespace quillmoth::platform::gtk
