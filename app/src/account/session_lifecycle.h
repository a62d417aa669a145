// The life of the signed-in session: committing a sign-in, telling the service a session
// ends, reading the profile, renewing the access token from the saved session, and the
// profile of whoever is signed in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "account/account_state.h"
#include "account/records.h"
#include "base/util/result.h"

namespace quillmoth::account {

inline constexpr std::string_view kGenerationMoved = "账号操作已变化，请重新登录";

// Stores a login under the held session lock: with a refresh token, a new saved session
// (a fresh request id, not pending logout) first (its failure leaves everything as it
// was); then the in-memory session (expiry = now + expiresIn). Gives the login's user.
Result<AccountProfile> store_login_result(AccountState& state, const LoginResult& login, SessionGuard& session);

// Commits a sign-in under the held session lock and the login-state lock: refuses with
// "账号操作已变化，请重新登录" when `expected_generation` is no longer current, drops the
// saved session when the login has no refresh token, stores the login, then revokes the
// session it replaces (a failure there is only logged). On any failure the session the
// service just issued is revoked and the step's text given. Emits nothing: the caller
// announces the profile and releases the session lock.
Result<AccountProfile> commit_login(AccountState& state, const LoginResult& login, SessionGuard& session,
                                    std::uint64_t expected_generation);

// POST "/api/auth/logout" with {"refreshToken"} when one is given (else no body) and the
// Bearer header when an access token is given.
Status logout_request(const AccountState& state, const AccountClient& client,
                      const std::optional<std::string>& refresh_token, const std::optional<std::string>& access_token,
                      std::stop_token stop = {});

// Ends the session of a login at the service; the outcome is dropped.
void revoke_refresh_token(const AccountState& state, const AccountClient& client, const LoginResult& login);

// The profile answer: the profile, or the service refusing the token (401 or 403).
struct Unauthorized {};
using ProfileAnswer = std::variant<AccountProfile, Unauthorized>;

// GET "/api/users/me" with the token. A success without a profile gives
// "账号服务返回了无效的数据，请稍后重试".
Result<ProfileAnswer> fetch_account_profile(const AccountState& state, const AccountClient& client,
                                            const std::string& access_token);

// Renews the in-memory session from the saved one under the held session lock (and the
// login-state lock it takes). The session is emptied first and stays empty on failure.
// None (signed out) without a saved session, when the service rejects the refresh token
// (401 or 403; the saved session is removed), or for a pending logout when
// `complete_pending_logout` is false; with it, the pending logout is sent and the saved
// session removed. A refresh reply without a refresh token keeps the saved session. A
// saved credential that cannot be read is removed and its sentence given. Emits nothing.
// `stop` ends its waits and requests early (the state's shutdown when not given).
Result<std::optional<AccountProfile>> refresh_session(AccountState& state, SessionGuard& session,
                                                      bool complete_pending_logout, std::stop_token stop = {});

// Whoever is signed in: the profile from the service with a valid token (no event), else
// after a refresh (announced, also when nobody is signed in). None: not signed in.
Result<std::optional<AccountProfile>> load_signed_in_profile(AccountState& state);
// The same under the session lock the caller holds.
Result<std::optional<AccountProfile>> load_signed_in_profile(AccountState& state, SessionGuard& session);

}  // namespace quillmoth::account
