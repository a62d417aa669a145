// The sign-in flows in the running application: their shared states (WeChat scans,
// community flows, confirmations) made beside the account state, the desktop they open
// windows and the browser on, and the site authorisation links handed to them.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "account/sign_in_desktop.h"

namespace quillmoth {
class AppHandle;
struct Services;
}

namespace quillmoth::account {

// The desktop of the running application: the shell's opener (GIO, no command shell) and
// its windows, each call done on the main thread (a call from another thread waits for
// it, at most 5 s; none once `stop` is requested, when the main loop no longer turns).
// Refuses the close of the confirmation window and reports it.
std::shared_ptr<SignInDesktop> make_shell_sign_in_desktop(Services& services, std::stop_token stop);

// Registers the WeChat, community and confirmation states and `desktop` as the services'
// shared states; the account state must be registered already. Background work runs on
// the services' pool; QUILLMOTH_COMMUNITY_URL is read through their folders at every use.
// Once `stop` is requested every confirmation wait ends with no and no window is touched.
void install_sign_in(Services& services, std::shared_ptr<SignInDesktop> desktop, std::stop_token stop);

// One batch of deep links for the site authorisation; nothing when the sign-in states are
// not installed.
void deliver_site_links(AppHandle& app, const std::vector<std::string>& links);

}  // namespace quillmoth::account
