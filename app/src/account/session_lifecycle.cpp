/*
 * Moves a signed-in session between the account service, the saved session and the in-memory copy
 * reached through the caller's SessionGuard. commit_login and refresh_session take the login-state
 * lock while the caller already holds the session lock, and both finish in store_login_result,
 * which writes the saved session before memory. load_signed_in_profile tries the cached token
 * first and falls back to refresh_session. Errors travel back as Result texts, and a token refused
 * with 401 or 403 is treated as an answer, not as an error.
 */
#include "account/session_lifecycle.h"

#include "account/envelope.h"
#include "account/saved_session.h"
#include "base/util/log.h"
#include "base/util/uuid.h"

namespace quillmoth::account {
namespace {

// The caller's stop token, or the state's shutdown when the caller gave none.
std::stop_token or_shutdown(const AccountState& state, std::stop_token stop) {
  // A default-constructed token has no stop state, so stop_possible() is false and the shutdown
  // token is used.
  return stop.stop_possible() ? stop : state.shutdown_token();
}

Result<LoginLock> take_login_lock(AccountState& state, std::stop_token stop = {}) {
  try {
    // The wait is bounded by state.lock_wait() and by the token. An exception from the acquisition
    // becomes an ordinary failure text, so callers need only check the Result.
    return acquire_login_lock(state.app_dir, state.lock_wait(), or_shutdown(state, stop));
  } catch (const std::exception&) {
    return fail(std::string(kLockUnavailable));
  }
}

// The previous saved session for a commit or sign-out; one that cannot be read is removed
// (it can be neither used nor revoked) and counts as none.
Result<std::optional<SavedSession>> load_replaceable_session(AccountState& state) {
  auto saved = load_saved_session(state);
  // Other load errors are passed on, so a commit stops there and does not overwrite a session that
  // might still be good.
  if (!saved && is_unreadable_credential(saved.error())) {
    discard_unreadable_credential(state, saved.error());
    return std::optional<SavedSession>();
  }
  return saved;
}

}  // namespace

Result<AccountProfile> store_login_result(AccountState& state, const LoginResult& login, SessionGuard& session) {
  if (login.refresh_token) {
    // The request id is made once per saved token. A refresh that fails leaves the record alone,
    // so the next attempt sends the same token with the same id.
    SavedSession saved{*login.refresh_token, new_uuid_v4(), false};
    if (auto st = store_saved_session(state, saved); !st) return fail(st.error());
  }
  // Reached only after the save succeeded. Expiry counts from this moment on the state's clock:
  // expires_in 600 gives now + 600 s.
  session.session() = CachedSession{login.access_token, login.user.user_id,
                                    state.now() + std::chrono::seconds(login.expires_in)};
  return login.user;
}

Result<AccountProfile> commit_login(AccountState& state, const LoginResult& login, SessionGuard& session,
                                    std::uint64_t expected_generation) {
  const std::string new_access = login.access_token;
  const std::optional<std::string> new_refresh = login.refresh_token;
  // The steps sit in a lambda so that each early return reaches the one clean-up call below, which
  // revokes the tokens just issued.
  auto attempt = [&]() -> Result<AccountProfile> {
    auto lock = take_login_lock(state);
    if (!lock) return fail(lock.error());
    // Both old tokens must be read before store_login_result overwrites them, or there would be
    // nothing left to revoke.
    auto previous = load_replaceable_session(state);
    if (!previous) return fail(previous.error());
    std::optional<std::string> previous_access;
    if (session.session()) previous_access = session.session()->access_token;
    // Compared after the wait for the lock, during which the generation may have moved, and before
    // anything of the new login is stored.
    if (state.generation.load() != expected_generation) return fail(std::string(kGenerationMoved));
    // store_login_result leaves the saved session alone when there is no refresh token. Without
    // this delete, a later refresh would bring back the previous user.
    if (!login.refresh_token) {
      if (auto st = delete_saved_session(state); !st) return fail(st.error());
    }
    auto user = store_login_result(state, login, session);
    if (!user) return fail(user.error());
    // Either old token is enough to send the request, for instance an access token alone when
    // nothing was saved.
    if (*previous || previous_access) {
      std::optional<std::string> previous_refresh;
      if (*previous) previous_refresh = (*previous)->refresh_token;
      // The service (and so the stored sentence) exists: the sign-in reached it.
      if (auto st = logout_request(state, *state.service, previous_refresh, previous_access); !st) {
        log::warn("account", "could not revoke the previous account session after a successful switch",
                  {{"error", st.error()}});
      }
    }
    return user;
  };
  auto result = attempt();  // the login-state lock is released when `attempt` returns
  // The outcome is dropped so that the caller gets the error of the failed step, not that of the
  // clean-up.
  if (!result && state.service) (void)logout_request(state, *state.service, new_refresh, new_access);
  return result;
}

Status logout_request(const AccountState& state, const AccountClient& client,
                      const std::optional<std::string>& refresh_token, const std::optional<std::string>& access_token,
                      std::stop_token stop) {
  AccountRequest r;
  r.method = "POST";
  r.path = "/api/auth/logout";
  if (refresh_token) r.body = nlohmann::json{{"refreshToken", *refresh_token}};
  r.bearer = access_token;
  auto reply = send_account_request(client, r, or_shutdown(state, stop));
  if (!reply) return fail(reply.error());
  return decode_empty_reply(*reply);
}

void revoke_refresh_token(const AccountState& state, const AccountClient& client, const LoginResult& login) {
  (void)logout_request(state, client, login.refresh_token, login.access_token);
}

Result<ProfileAnswer> fetch_account_profile(const AccountState& state, const AccountClient& client,
                                            const std::string& access_token) {
  AccountRequest r;
  r.method = "GET";
  r.path = "/api/users/me";
  r.bearer = access_token;
  auto reply = send_account_request(client, r, state.shutdown_token());
  if (!reply) return fail(reply.error());
  // Given as a value so that load_signed_in_profile can tell a refused token, which a refresh may
  // cure, from a failure, which it returns as it is.
  if (reply->status == 401 || reply->status == 403) return ProfileAnswer(Unauthorized{});
  auto profile = decode_envelope<AccountProfile>(*reply, read_account_profile);
  if (!profile) return fail(profile.error());
  // The reply decoded but held no profile: the outer Result is good and the optional inside it is
  // empty.
  if (!*profile) return fail(invalid_account_data_error());
  return ProfileAnswer(std::move(**profile));
}

Result<std::optional<AccountProfile>> refresh_session(AccountState& state, SessionGuard& session,
                                                      bool complete_pending_logout, std::stop_token stop) {
  using Outcome = Result<std::optional<AccountProfile>>;
  stop = or_shutdown(state, stop);
  session.session().reset();
  // Held until return, so reading the saved token, exchanging it and storing its successor are one
  // step for whoever else takes this lock.
  auto lock = take_login_lock(state, stop);
  if (!lock) return fail(lock.error());
  auto saved = load_saved_session(state);
  if (!saved) {
    // Removed now, so the sentence's advice (sign in again) works next time.
    if (is_unreadable_credential(saved.error())) discard_unreadable_credential(state, saved.error());
    return fail(saved.error());
  }
  if (!*saved) return Outcome(std::nullopt);
  const SavedSession& stored = **saved;
  if (stored.pending_logout) {
    if (!complete_pending_logout) return Outcome(std::nullopt);
    if (!state.service) return fail(state.service.error());
    // The request goes before the delete: if it fails, the saved session keeps its mark and a
    // later pass can try again. No access token is sent, as the in-memory session was emptied
    // above.
    if (auto st = logout_request(state, *state.service, stored.refresh_token, std::nullopt, stop); !st)
      return fail(st.error());
    if (auto st = delete_saved_session(state); !st) return fail(st.error());
    return Outcome(std::nullopt);
  }
  if (!state.service) return fail(state.service.error());
  AccountRequest r;
  r.method = "POST";
  r.path = "/api/auth/refresh";
  r.body = nlohmann::json{{"refreshToken", stored.refresh_token}, {"requestId", stored.request_id}};
  auto reply = send_account_request(*state.service, r, stop);
  if (!reply) return fail(reply.error());
  // Only these two statuses remove the saved session. A 500, say, goes on to the decoding below,
  // and a failure there leaves the record for a retry.
  if (reply->status == 401 || reply->status == 403) {
    if (auto st = delete_saved_session(state); !st) return fail(st.error());
    return Outcome(std::nullopt);
  }
  auto login = decode_login_reply(*reply);
  if (!login) return fail(login.error());
  auto user = store_login_result(state, *login, session);
  if (!user) return fail(user.error());
  return Outcome(std::move(*user));
}

Result<std::optional<AccountProfile>> load_signed_in_profile(AccountState& state) {
  SessionGuard session = state.lock_session();
  return load_signed_in_profile(state, session);
}

Result<std::optional<AccountProfile>> load_signed_in_profile(AccountState& state, SessionGuard& session) {
  // `valid` points into the session that refresh_session empties, so it must not be used beyond
  // this block. A refused token falls out of the block to the refresh; other failures return at
  // once and keep the cached token.
  if (const CachedSession* valid = session.valid_at(state.now())) {
    if (!state.service) return fail(state.service.error());
    auto answer = fetch_account_profile(state, *state.service, valid->access_token);
    if (!answer) return fail(answer.error());
    if (auto* profile = std::get_if<AccountProfile>(&*answer)) return std::optional<AccountProfile>(*profile);
  }
  // With false, a pending logout reads as signed out and is left for the background pass to send.
  auto refreshed = refresh_session(state, session, false);
  if (!refreshed) return fail(refreshed.error());
  announce_account(state, *refreshed);
  return refreshed;
}

}  // namespace quillmoth::account
