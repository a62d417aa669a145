// The account subsystem in the running application: its state made from the application's
// ports and registered before set-up, its refresh started by set-up's first step and
// stopped with the application, and its commands.
#pragma once

#include <memory>

#include "account/account_state.h"
#include "account/session_refresh.h"
#include "ipc/command_table.h"

namespace quillmoth {
class AppHandle;
}

namespace quillmoth::account {

// Makes the account state (reading "QUILLMOTH_FRONT_URL" through `folders`) and registers
// it and its refresher (not started) with the application's shared states.
void install_account(AppHandle& app, const platform::KnownFolders& folders,
                     std::shared_ptr<platform::CredentialStore> credentials);

// Starts the registered refresher; nothing when none is registered.
void start_session_refresh(AppHandle& app);

// At shutdown: stops the refresher and ends every account request and lock wait in flight,
// so pool tasks that wait on the service finish at once.
void stop_account(AppHandle& app);

}  // namespace quillmoth::account
