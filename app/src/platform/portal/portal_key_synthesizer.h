// The paste keys in a Wayland session: a remote-desktop session of the desktop portal
// with a keyboard (RemoteDesktop, NotifyKeyboardKeysym), whose keys reach whatever window
// has the focus. The session is asked for when a recording starts (prepare()), so that the
// desktop's question is answered while the user speaks, and kept for the run; until the
// desktop has agreed no key is sent.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "platform/key_synthesizer.h"

namespace quillmoth::platform::portal {

inline constexpr const char* kRemoteDesktopInterface = "org.freedesktop.portal.RemoteDesktop";

// Keys through the portal where the session bus offers a remote keyboard (looked for when
// keys are first wanted or prepared), else through `fallback` (may be null: then no key
// is sent). A paste waits up to `answer_wait` for the desktop's first answer; the text
// stays on the clipboard when the desktop asks the user for longer. Where the portal's
// RemoteDesktop has version 2 or later the grant is kept until revoked: the desktop's
// restore token is stored at `grant_file` (0600; empty: not kept) and handed back the
// next run, so the user is asked once.
std::unique_ptr<KeySynthesizer> make_portal_key_synthesizer(
    std::shared_ptr<KeySynthesizer> fallback, std::chrono::milliseconds answer_wait = std::chrono::milliseconds(1500),
    std::filesystem::path grant_file = {});

}  // namespace quillmoth::platform::portal
