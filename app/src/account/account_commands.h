// The everyday account commands of the front end (who is signed in, sign out), the one
// road every sign-in takes to its commit and the voice quota command body.
#pragma once

#include <optional>

#include "base/util/json_types.h"
#include "account/account_client.h"
#include "account/account_state.h"
#include "account/records.h"
#include "base/util/result.h"

namespace quillmoth::account {

// `account_get_profile`: the signed-in profile from the service with the cached token (no
// event), else after a refresh (announced with the profile or null; a pending logout reads
// as signed out and is not sent). Null when nobody is signed in; with no service and no
// cached session, null without an event.
Result<std::optional<AccountProfile>> get_profile(AccountState& state);

// `account_logout`: moves the generation on (a sign-in still waiting for the service then
// fails at its commit), marks the saved session pending logout, tells the service, and
// removes the saved session when it agreed (else the background refresh finishes it);
// drops the cached session and announces null. A session held only in memory whose logout
// request fails stays signed in and gives the request's sentence.
Status sign_out(AccountState& state);

// The road of a sign-in to its commit: moves the generation on, takes the session lock,
// sends the login request (its reply must be a LoginResult), commits it and announces the
// profile. The sign-in commands (SMS, WeChat) call it with their request.
Result<AccountProfile> sign_in_with(AccountState& state, const AccountRequest& login_request);

// The body of `voice_get_quota` (claim false) and `voice_claim_quota` (claim true): the
// quota update written {userId, quota}, or null.
Result<OrderedJson> voice_quota_command(AccountState& state, bool claim);

}  // namespace quillmoth::account
