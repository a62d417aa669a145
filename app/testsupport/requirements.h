// What a test needs from the machine beyond the build (a display, a window manager, a
// keyring, the peer agents), and what a test does when that is missing.
//
// Outside CI a test whose requirement is missing skips. Under CI=true the set-up
// (scripts/setup.sh) installs every requirement, so a missing one is a broken set-up: the
// test fails instead, unless the requirement is one CI cannot have. Those few are marked
// in the one table in requirements.cpp; scripts/test.sh also fails a CI run in which any
// other test was reported skipped.
//
//   QM_SKIP_UNLESS_AVAILABLE(display, init_display());
//   QM_SKIP_UNLESS_AVAILABLE(pulse_tools, on_path(tool), tool);
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quillmoth::testing {

enum class Requirement {
  display,            // an X display (Xvfb under scripts/test.sh)
  x11_display,        // GDK running on X11 rather than another backend
  window_manager,     // openbox on that display
  wayland_session,    // a Wayland session with Xwayland (mutter under scripts/test.sh)
  xfwm4,              // xfwm4, XFCE's window manager
  multi_output_server,  // TigerVNC's Xvnc, an X server with an output for each monitor
  chinese_locale,     // the zh_CN.UTF-8 locale, generated
  input_method_modules,  // GTK's XIM module and ibus's GTK module
  compositor,         // xcompmgr
  tray_host,          // trayer, an XEmbed system tray
  session_bus,        // dbus-daemon / dbus-run-session
  keyring,            // gnome-keyring-daemon on a private session bus
  pulse_tools,        // pulseaudio, espeak-ng, sox
  codex_cli,          // the Codex CLI peer pinned in tests/peers
  dotenv_peer,        // node and the Gemini CLI's dotenv reader pinned in tests/peers
  own_process,        // a process in which GTK has not started yet (each CTest test has one:
                      // a test of its own, or one suite of the app and core tests)
  ctest_environment,  // the built programs CTest names (a test program started by hand lacks them)
};

// Whether this is a CI run (CI=true in the environment).
bool ci_run();
// Whether a test may skip when `requirement` is missing: always outside CI, and under CI
// only for the requirements the table marks as ones CI cannot have.
bool skip_allowed(Requirement requirement);
// The text a skip or failure gives: what is missing, `detail` when given, and under CI
// why the test fails rather than skips.
std::string missing_requirement(Requirement requirement, std::string_view detail = {});

}  // namespace quillmoth::testing

// Skips (or, under CI, fails) the current test when `available` is false; `requirement`
// names a Requirement. Use it where GTEST_SKIP may be used: in a test body, SetUp, or a
// helper returning void. An optional third argument adds a detail to the message.
#define QM_SKIP_UNLESS_AVAILABLE(requirement, available, ...)                                    \
  if (available) {                                                                              \
  } else if (const std::string qm_missing_ = ::quillmoth::testing::missing_requirement(          \
                 ::quillmoth::testing::Requirement::requirement __VA_OPT__(, ) __VA_ARGS__);    \
             ::quillmoth::testing::skip_allowed(::quillmoth::testing::Requirement::requirement)) \
    GTEST_SKIP() << qm_missing_;                                                                \
  else                                                                                          \
    GTEST_FAIL() << qm_missing_
