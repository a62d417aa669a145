// The front-end commands of signing in (SMS, WeChat, community), the everyday account
// commands, the community site and the account confirmation window, registered with the
// dispatcher over the shared states of the running application.
#pragma once

#include "ipc/command_table.h"

namespace quillmoth::account {

// Registers `account_send_sms` … `account_confirmation_respond` (twenty commands).
void register_sign_in_commands(CommandRegistry& registry);

}  // namespace quillmoth::account
