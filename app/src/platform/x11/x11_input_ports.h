// The X11 backends of the foreground and synthesised-key ports: the window in front from
// the window manager's _NET_ACTIVE_WINDOW, its process from _NET_WM_PID and /proc, its
// monitor's work area, its focused control from the accessibility bus (AT-SPI); key state
// from XQueryKeymap and keys sent through XTest.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/foreground_probe.h"
#include "platform/injected_keys.h"
#include "platform/key_synthesizer.h"

namespace quillmoth::platform {

// Each opens its own connection to `display` (none: $DISPLAY); null when it cannot.
// Process names are read under `proc_root`. In a Wayland session the probe says that
// it does not see every window.
std::unique_ptr<ForegroundProbe> make_x11_foreground_probe(const char* display = nullptr,
                                                           std::filesystem::path proc_root = "/proc");
// Keys it sends are noted in `own_keys` first, so the global key observer ignores them.
// Letters are sent as the key that types that letter on the current layout; other keys
// by position.
std::unique_ptr<KeySynthesizer> make_x11_key_synthesizer(std::shared_ptr<InjectedKeys> own_keys,
                                                         const char* display = nullptr);

}  // namespace quillmoth::platform
