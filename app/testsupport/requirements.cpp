#include "requirements.h"

#include <array>
#include <cstdlib>
#include <cstring>

namespace quillmoth::testing {
namespace {

struct RequirementRow {
  Requirement requirement;
  const char* missing;  // what the skip says
  bool ci_may_lack;     // true: CI cannot have it, so a skip there is not a broken set-up
};

// Every requirement a test may skip on. Everything scripts/setup.sh installs or
// scripts/test.sh starts must be here with ci_may_lack = false. Only conditions of how a
// test program is started (never the case under CTest) may be lacked in CI.
constexpr std::array kRequirements{
    RequirementRow{Requirement::display, "no display (scripts/test.sh runs the display tests under Xvfb)", false},
    RequirementRow{Requirement::x11_display, "the display is not X11", false},
    RequirementRow{Requirement::window_manager, "no window manager (scripts/setup.sh installs openbox)", false},
    RequirementRow{Requirement::wayland_session,
                   "no Wayland session with Xwayland (scripts/test.sh runs these tests in mutter)", false},
    RequirementRow{Requirement::xfwm4, "xfwm4 is not installed (scripts/setup.sh installs it)", false},
    RequirementRow{Requirement::multi_output_server,
                   "Xtigervnc did not start with two monitors (scripts/setup.sh installs tigervnc-standalone-server)", false},
    RequirementRow{Requirement::chinese_locale, "the zh_CN.UTF-8 locale is not generated (scripts/setup.sh generates it)", false},
    RequirementRow{Requirement::input_method_modules, "a GTK input-method module is not installed (scripts/setup.sh installs ibus-gtk3)", false},
    RequirementRow{Requirement::compositor, "xcompmgr is not installed (scripts/setup.sh installs it)", false},
    RequirementRow{Requirement::tray_host, "trayer is not installed (scripts/setup.sh installs it)", false},
    RequirementRow{Requirement::session_bus, "dbus-daemon could not start (scripts/setup.sh installs dbus)", false},
    RequirementRow{Requirement::keyring, "gnome-keyring could not start on a private session bus (scripts/setup.sh installs it)", false},
    RequirementRow{Requirement::pulse_tools, "a PulseAudio test tool is not installed (scripts/setup.sh installs it)", false},
    RequirementRow{Requirement::codex_cli, "the Codex CLI is not installed (scripts/setup.sh installs it into tests/peers)", false},
    RequirementRow{Requirement::dotenv_peer, "node or the dotenv reader is not installed (scripts/setup.sh installs it into tests/peers)", false},
    RequirementRow{Requirement::own_process, "needs a process of its own (GTK already runs here); run it through ctest", true},
    RequirementRow{Requirement::ctest_environment, "needs the built programs CTest names; run it through ctest", true},
};

const RequirementRow& row(Requirement requirement) {
  for (const auto& r : kRequirements) {
    if (r.requirement == requirement) return r;
  }
  // A requirement added to the enum but not to the table: treated as one CI must have.
  static const RequirementRow unknown{requirement, "a requirement of the test is missing", false};
  return unknown;
}

}  // namespace

bool ci_run() {
  const char* ci = std::getenv("CI");
  return ci && std::strcmp(ci, "true") == 0;
}

bool skip_allowed(Requirement requirement) { return !ci_run() || row(requirement).ci_may_lack; }

std::string missing_requirement(Requirement requirement, std::string_view detail) {
  std::string text = row(requirement).missing;
  if (!detail.empty()) text.append(": ").append(detail);
  if (ci_run()) {
    text += row(requirement).ci_may_lack ? " [skip allowed in CI]"
                                         : " [CI=true: the set-up provides this, so its absence fails the test]";
  }
  return text;
}

}  // namespace quillmoth::testing
