// The SMS sign-in: asking the account service to text a code to a mobile number, and
// signing in with that number and code.
#pragma once

#include <optional>
#include <string>

#include "account/account_state.h"
#include "account/records.h"
#include "base/util/result.h"

namespace quillmoth::account {

// `account_send_sms`: POST "/api/auth/sms/send" {"mobile"} with the number exactly as
// given. Null data only: a reply whose "data" is anything but null or absent is
// unreadable. Touches no lock, session or counter.
Status send_sms_code(AccountState& state, const std::string& mobile);

// `account_login_mobile`: POST "/api/auth/login/mobile" {"code", "mobile", "rememberMe"}
// (absent counts as true), committed and announced as every sign-in is.
Result<AccountProfile> sign_in_by_sms(AccountState& state, const std::string& mobile, const std::string& code,
                                      std::optional<bool> remember_me);

}  // namespace quillmoth::account
