/*
 * Supplies access tokens from memory or by renewal, uses them for quota calls and passes quota on
 * as an event. voice_quota_request holds the session lock twice, once inside ensure_access_token
 * and once after the reply, and compares the user ids, so a change of account between the two is
 * noticed. publish_voice_quota makes the same comparison before it emits.
 */
#include "account/voice_access.h"

#include "account/envelope.h"
#include "account/session_lifecycle.h"
#include "ipc/event_table.h"

namespace quillmoth::account {

Result<std::optional<AccountProfile>> renew_access_token_locked(AccountState& state, SessionGuard& session) {
  return refresh_session(state, session, false);
}

Result<std::optional<AccessGrant>> ensure_access_token(AccountState& state) {
  SessionGuard session = state.lock_session();
  if (const CachedSession* valid = session.valid_at(state.now()))
    return std::optional<AccessGrant>(AccessGrant{valid->access_token, valid->user_id});
  auto renewed = renew_access_token_locked(state, session);
  if (!renewed) return fail(renewed.error());
  // A failed renewal has returned above, so errors are not announced.
  announce_account(state, *renewed);
  if (!session.session()) return std::optional<AccessGrant>();
  return std::optional<AccessGrant>(AccessGrant{session.session()->access_token, session.session()->user_id});
}

Result<std::optional<VoiceQuotaUpdate>> voice_quota_request(AccountState& state, bool claim) {
  using Outcome = Result<std::optional<VoiceQuotaUpdate>>;
  auto grant = ensure_access_token(state);
  if (!grant) return fail(grant.error());
  if (!*grant) return Outcome(std::nullopt);
  if (!state.service) return fail(state.service.error());

  AccountRequest r;
  r.method = claim ? "POST" : "GET";
  r.path = claim ? "/api/voice/quota/claim" : "/api/voice/quota";
  r.bearer = (*grant)->access_token;
  // The lambda catches every early return, so errors and empty answers also pass the account check
  // below.
  Outcome outcome = [&]() -> Outcome {
    auto reply = send_account_request(*state.service, r, state.shutdown_token());
    if (!reply) return fail(reply.error());
    // Status 401 and 404 are settled before the body is read, which therefore need not be JSON.
    if (reply->status == 401) return Outcome(std::nullopt);
    if (reply->status == 404) return fail(std::string(kQuotaNotLive));
    auto quota = decode_envelope<VoiceQuota>(*reply, read_voice_quota);
    if (!quota) return fail(quota.error());
    if (!*quota) return fail(std::string(kQuotaInvalidData));
    return Outcome(VoiceQuotaUpdate{(*grant)->user_id, std::move(**quota)});
  }();

  {
    SessionGuard session = state.lock_session();
    if (!session.session() || session.session()->user_id != (*grant)->user_id)
      return fail(std::string(kQuotaAccountSwitched));
  }
  return outcome;
}

void publish_voice_quota(AccountState& state, const std::string& user_id, const std::optional<VoiceQuota>& quota) {
  bool same_user = false;
  {
    // The lock covers only the comparison and is released before the event goes out.
    SessionGuard session = state.lock_session();
    same_user = session.session() && session.session()->user_id == user_id;
  }
  if (same_user) state.events().emit(events::kVoiceQuotaChanged, voice_quota_event_payload(user_id, quota));
}

}  // namespace quillmoth::account
