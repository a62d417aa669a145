// The account subsystem in the running application: its state made from the application's
// ports and registered before set-up, its refresh started by set-up's first step and
// stopped with the application, and its commands.
#pragma once

#include <memory>

#include "seams/subsystem.h"

namespace quillmoth::account {

// Makes the account state (reading "QUILLMOTH_FRONT_URL" through the services' folders,
// keeping the session in the services' credential store) and registers it as the shared
// account state; without a credential store (tests) no state is made and the account
// commands answer that it is not managed. The sign-in subsystem registers the account
// commands with the sign-in ones; its start
// (first in set-up) starts the session refresh; its stop stops the refresh and ends every
// account request and lock wait in flight, so pool tasks that wait on it finish at once.
std::unique_ptr<Subsystem> make_account_subsystem(Services& services);

}  // namespace quillmoth::account
