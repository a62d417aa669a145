// The paste keys in a Wayland session: a remote-desktop session of the desktop portal
// with a keyboard (RemoteDesktop, NotifyKeyboardKeysym), whose keys reach whatever window
// has the focus. The session is started the first time keys are wanted; the desktop
// may ask the user first, and until it has agreed no key is sent.
#pragma once

#include <chrono>
#include <memory>

#include "platform/key_synthesizer.h"

namespace quillmoth::platform::portal {

inline constexpr const char* kRemoteDesktopInterface = "org.freedesktop.portal.RemoteDesktop";

// Keys through the portal where the session bus offers a remote keyboard (looked for when
// keys are first wanted), else through `fallback` (may be null: then no key is sent). A
// paste waits up to `answer_wait` for the desktop's first answer; the text stays on the
// clipboard when the desktop asks the user for longer.
std::unique_ptr<KeySynthesizer> make_portal_key_synthesizer(
    std::shared_ptr<KeySynthesizer> fallback, std::chrono::milliseconds answer_wait = std::chrono::milliseconds(1500));

}  // namespace quillmoth::platform::portal
