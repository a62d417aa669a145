/*
 * Carries out sign-in, sign-out, profile and voice quota calls on a shared AccountState.
 * sign_in_with and sign_out raise the generation first and only then wait for the session lock, so
 * a sign-in still waiting for its reply can be found outdated at its commit. Both announce the
 * result only after their work has succeeded.
 */
#include "account/account_commands.h"

#include "base/util/json_types.h"
#include "account/envelope.h"
#include "account/saved_session.h"
#include "account/session_lifecycle.h"
#include "account/voice_access.h"

namespace quillmoth::account {

Result<std::optional<AccountProfile>> get_profile(AccountState& state) {
  SessionGuard session = state.lock_session();
  if (!session.session() && !state.service) return std::optional<AccountProfile>();
  return load_signed_in_profile(state, session);
}

Status sign_out(AccountState& state) {
  state.generation.fetch_add(1);
  SessionGuard session = state.lock_session();
  {
    // Turns an exception thrown while taking the lock into the lock sentence, so callers see a
    // failed Status. The session lock is already held here, and the login-state lock comes second.
    auto lock = [&]() -> Result<LoginLock> {
      try {
        return acquire_login_lock(state.app_dir, state.lock_wait(), state.shutdown_token());
      } catch (const std::exception&) {
        return fail(std::string(kLockUnavailable));
      }
    }();
    if (!lock) return fail(lock.error());
    std::optional<std::string> access;
    if (session.session()) access = session.session()->access_token;
    auto saved = load_saved_session(state);
    if (!saved && is_unreadable_credential(saved.error())) {
      // It can be neither used nor revoked; signing out goes on without it.
      discard_unreadable_credential(state, saved.error());
      saved = std::optional<SavedSession>();
    }
    if (!saved) return fail(saved.error());
    if (*saved) {
      SavedSession marked = **saved;
      marked.pending_logout = true;
      // The mark is stored before the request goes out, so an interruption in between still leaves
      // a record that the user signed out.
      if (auto st = store_saved_session(state, marked); !st) return fail(st.error());
      if (!state.service) return fail(state.service.error());
      // A failed request leaves the mark for the background refresh to finish.
      if (logout_request(state, *state.service, marked.refresh_token, access)) (void)delete_saved_session(state);
    } else if (access) {
      if (!state.service) return fail(state.service.error());
      // Nothing is saved that could carry a pending mark, so a failed request returns before the
      // reset below and the session stays usable.
      if (auto st = logout_request(state, *state.service, std::nullopt, access); !st) return fail(st.error());
    }
    session.session().reset();
  }  // the login-state lock is released before the announcement
  announce_account(state, std::nullopt);
  return {};
}

Result<AccountProfile> sign_in_with(AccountState& state, const AccountRequest& login_request) {
  // fetch_add gives the old value, so adding 1 yields this sign-in's own number. If it is 5 and a
  // sign-out then moves the count to 6, commit_login can tell that it was overtaken.
  const std::uint64_t generation = state.generation.fetch_add(1) + 1;
  SessionGuard session = state.lock_session();
  if (!state.service) return fail(state.service.error());
  auto reply = send_account_request(*state.service, login_request, state.shutdown_token());
  if (!reply) return fail(reply.error());
  auto login = decode_login_reply(*reply);
  if (!login) return fail(login.error());
  auto user = commit_login(state, *login, session, generation);
  if (!user) return fail(user.error());
  announce_account(state, *user);
  return user;
}

Result<OrderedJson> voice_quota_command(AccountState& state, bool claim) {
  auto update = voice_quota_request(state, claim);
  if (!update) return fail(update.error());
  return *update ? write_voice_quota_update(**update) : OrderedJson(nullptr);
}

}  // namespace quillmoth::account
