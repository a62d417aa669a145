// The sign-in flows in the running application: their shared states (WeChat scans,
// community flows, confirmations) made beside the account state, the desktop they open
// windows and the browser on, and the site authorisation links handed to them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "account/sign_in_desktop.h"
#include "platform/known_folders.h"

namespace quillmoth {
class AppHandle;
}

namespace quillmoth::account {

// The desktop of the running application: the shell's opener (GIO, no command shell) and
// its windows, each call done on the main thread (a call from another thread waits for
// it, at most 5 s). Refuses the close of the confirmation window and reports it.
std::shared_ptr<SignInDesktop> make_shell_sign_in_desktop(AppHandle& app);

// Registers WechatState, CommunityState, ConfirmationState and `desktop` in app.states();
// the account state must be registered already. Background work runs on the app's pool;
// QUILLMOTH_COMMUNITY_URL is read through `folders` (which outlives the app) at every use.
void install_sign_in(AppHandle& app, const platform::KnownFolders& folders, std::shared_ptr<SignInDesktop> desktop);

// One batch of deep links for the site authorisation; nothing when the sign-in states are
// not installed.
void deliver_site_links(AppHandle& app, const std::vector<std::string>& links);

}  // namespace quillmoth::account
