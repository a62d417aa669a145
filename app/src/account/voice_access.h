// What voice input takes from the account: an access token for the speech request, the
// signed-in user's speech quota (read or claimed), and the quota event after a speech reply.
#pragma once

#include <optional>
#include <string>

#include "account/account_state.h"
#include "account/records.h"
#include "base/util/result.h"

namespace quillmoth::account {

inline constexpr std::string_view kQuotaNotLive = "语音额度服务尚未上线";
inline constexpr std::string_view kQuotaInvalidData = "语音额度服务返回了无效的数据";
inline constexpr std::string_view kQuotaAccountSwitched = "账号已切换，请刷新语音额度";

// A usable access token and the user it belongs to, copied out of the in-memory session.
struct AccessGrant {
  std::string access_token;
  std::string user_id;
};

// For a caller that already holds the session lock (the speech request) and found the token
// missing or expired: renews it from the saved session as refresh_session does without
// finishing a pending logout (which the background refresh owns), so a pending logout
// reads as signed out. Gives the signed-in profile, or none when nobody is signed in
// afterwards. Emits nothing: the caller announces the result once (announce_account).
Result<std::optional<AccountProfile>> renew_access_token_locked(AccountState& state, SessionGuard& session);

// Takes the session lock; a token that has not expired is handed out as it is. Otherwise
// it is renewed under the same lock and the account is announced (also when unchanged or
// nobody is signed in). None: nobody is signed in.
Result<std::optional<AccessGrant>> ensure_access_token(AccountState& state);

// GET "/api/voice/quota" (claim false) or POST "/api/voice/quota/claim" without a body
// (claim true) with the access token, the session lock not held while it runs. None when
// nobody is signed in (nothing sent) or the service answers 401; 404 gives
// "语音额度服务尚未上线"; a success without data "语音额度服务返回了无效的数据"; the
// envelope's sentences otherwise. When the account was signed out or switched while the
// request ran, the result is "账号已切换，请刷新语音额度" whatever the answer was.
Result<std::optional<VoiceQuotaUpdate>> voice_quota_request(AccountState& state, bool claim);

// Pushes "quillmoth-voice-quota-changed" {quota, userId} while `user_id` is still the
// signed-in user; nothing otherwise.
void publish_voice_quota(AccountState& state, const std::string& user_id, const std::optional<VoiceQuota>& quota);

}  // namespace quillmoth::account
