// The sign-in subsystem in the running application: the WeChat, community and
// confirmation states made beside the account state, the sign-in commands, and the end
// of every confirmation wait at shutdown.
#pragma once

#include <memory>

#include "seams/subsystem.h"

namespace quillmoth::account {

// Registers the sign-in states over the services (the account state, when there is one,
// must be registered already: the account subsystem comes first in the list). It
// registers the sign-in and everyday account commands; its start (first in set-up, with
// the session refresh) starts nothing that runs; its stop ends every confirmation wait with no
// and turns the desktop's window calls away, so pool tasks waiting on them finish at once.
std::unique_ptr<Subsystem> make_sign_in_subsystem(Services& services);

}  // namespace quillmoth::account
