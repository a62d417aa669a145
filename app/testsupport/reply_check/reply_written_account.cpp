// The real writers' output for the account's reply records: profiles, the voice quota, the
// sign-ins and the confirmation window's question.
#include "account/account_confirmation.h"
#include "account/records.h"
#include "account/sign_in_records.h"
#include "reply_check/reply_shape_check.h"

namespace quillmoth::reply_check {

// Builds sample account records and passes them through the account's writers, pairing each output
// with the form it is to be checked against. Several forms appear more than once, so that both the
// absent and the filled state of a record, or different statuses, are covered. The values are made
// up and local, so a call needs no set-up.
std::vector<Written> account_written() {
  using namespace account;
  // Leaves its three optional fields empty, to show how the writer treats absent values; full is
  // the counterpart with them set.
  AccountProfile bare{"u1", std::nullopt, std::nullopt, std::nullopt};
  AccountProfile full{"u2", "138****5678", "小明", "https://a.example/a.png"};
  // The figures agree with each other: 100 - 3 = 97 here, and 100 - 100 = 0 in spent, which also
  // carries a message.
  VoiceQuota quota{true, 100, 3, 97, "2026-04-01T00:00:00Z", true, std::nullopt};
  VoiceQuota spent{true, 100, 100, 0, "2026-04-01T00:00:00Z", false, "本月额度已用完"};
  // Only the id is set below, so the rest is written from the record's defaults.
  ConfirmationRequest notice;
  notice.id = "c1";
  ConfirmationRequest asked{"c2", ConfirmationKind::switch_desktop, full, bare, "community.example", "切换账号？", 1'700'000'000'000};
  return {
      {"AccountProfile", write_account_profile(bare)},
      {"AccountProfile | null", write_optional_profile(full)},
      {"AccountProfile | null", write_optional_profile(std::nullopt)},
      {"VoiceQuota", write_voice_quota(quota)},
      {"VoiceQuota", write_voice_quota(spent)},
      {"VoiceQuotaChange", voice_quota_event_payload("u1", std::nullopt)},
      {"VoiceQuotaChange", voice_quota_event_payload("u1", quota)},
      {"VoiceQuotaUpdate", write_voice_quota_update({"u1", spent})},
      {"Availability", write_availability({true, std::nullopt})},
      {"Availability", write_availability({false, "未配置"})},
      {"WechatSession", write_wechat_session_view({"s1", "secret", "https://w.example/qr", 300})},
      {"WechatStatus", write_wechat_status(WechatLoginStatus::bind_required)},
      {"WechatStatus", write_wechat_status(WechatLoginStatus::consumed)},
      {"Handle", write_handle({"r1", 120})},
      {"StatusResult", write_community_status({CommunityLoginStatus::pending, std::nullopt, 60, std::nullopt})},
      {"StatusResult", write_community_status({CommunityLoginStatus::authorized, "desktop", 60, full})},
      {"ConfirmationRequest", write_confirmation_request(notice)},
      {"ConfirmationRequest", write_confirmation_request(asked)},
  };
}

}  // namespace quillmoth::reply_check
