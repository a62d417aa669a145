// The reply records of the account, its sign-ins and confirmations, and the voice quota;
// each names the function that writes it.
#include "ipc/reply_shapes.h"

namespace quillmoth::reply_shape_tables {
namespace {

// account::write_account_profile, write_voice_quota, voice_quota_event_payload.
constexpr ReplyField kShapeAccountProfile[] = {
    {"userId", "text"}, {"mobile", "text | null"}, {"nickname", "text | null"}, {"avatarUrl", "text | null"}};
// The same seven keys as SortedVoiceQuota, which differs only in their order. A key added, dropped
// or given another form here needs the same change there, or the reply and the event describe
// different quotas.
constexpr ReplyField kShapeVoiceQuota[] = {
    {"claimed", "bool"},  {"limit", "number"},     {"used", "number"},        {"remaining", "number"},
    {"resetsAt", "text"}, {"available", "bool"},   {"reason", "text | null"},
};
// write_voice_quota_sorted: the event carries the quota's keys in byte order.
constexpr ReplyField kShapeSortedVoiceQuota[] = {
    {"available", "bool"}, {"claimed", "bool"}, {"limit", "number"}, {"reason", "text | null"},
    {"remaining", "number"}, {"resetsAt", "text"}, {"used", "number"},
};
// Byte order holds at this level too: "quota" comes before "userId", while VoiceQuotaUpdate puts
// userId first. Here quota may also be null, so a listener must test it before reading a limit.
constexpr ReplyField kShapeVoiceQuotaChange[] = {{"quota", "SortedVoiceQuota | null"}, {"userId", "text"}};
// write_voice_quota_update: the quota commands' reply.
constexpr ReplyField kShapeVoiceQuotaUpdate[] = {{"userId", "text"}, {"quota", "VoiceQuota"}};

// account::write_availability, write_wechat_session_view, write_wechat_status,
// write_handle, write_community_status.
constexpr ReplyField kShapeAvailability[] = {{"enabled", "bool"}, {"reason?", "text"}};
// None of the three keys is optional or nullable. Progress is not part of this record; it has its
// own named form, WechatStatus.
constexpr ReplyField kShapeWechatSession[] = {{"sessionId", "text"}, {"authorizeUrl", "text"}, {"expiresIn", "number"}};
constexpr ReplyField kShapeHandle[] = {{"requestId", "text"}, {"expiresIn", "number"}};
// target and user are null when there is nothing to tell, but their keys are still written. The
// status words are a smaller set than WechatStatus: PROCESSING, BIND_REQUIRED and FAILED do not
// occur here.
constexpr ReplyField kShapeStatusResult[] = {
    {"status", "'PENDING' | 'AUTHORIZED' | 'CONSUMED' | 'DENIED' | 'EXPIRED'"},
    {"target", "text | null"},
    {"expiresIn", "number"},
    {"user", "AccountProfile | null"},
};

// account::write_confirmation_request.
constexpr ReplyField kShapeConfirmationRequest[] = {
    {"id", "text"},
    {"kind", "ConfirmationKind"},
    {"account?", "AccountProfile"},
    {"currentAccount?", "AccountProfile"},
    {"communityHost?", "text"},
    {"message?", "text"},
    {"expiresAt", "number"},
};

// A row must stand after the rows its fields name: AccountProfile before StatusResult and
// ConfirmationRequest, SortedVoiceQuota before VoiceQuotaChange, ConfirmationKind before
// ConfirmationRequest. The rows with {} for their fields are named forms and carry their text in
// the last member instead.
constexpr ReplyShape kAccountShapes[] = {
    {"AccountProfile", "The signed-in account; the mobile number arrives masked.", kShapeAccountProfile},
    {"VoiceQuota", "The account's speech quota as the service reports it.", kShapeVoiceQuota},
    {"SortedVoiceQuota", "The voice quota with its keys in byte order, as the quota event carries it.",
     kShapeSortedVoiceQuota},
    {"VoiceQuotaUpdate", "The signed-in user's voice quota as the quota commands read or claim it.",
     kShapeVoiceQuotaUpdate},
    {"VoiceQuotaChange", "The voice quota of the signed-in user, after the service told a new one.",
     kShapeVoiceQuotaChange},
    {"Availability", "Whether WeChat sign-in is offered; reason only when it is not.", kShapeAvailability},
    {"WechatSession", "A started WeChat QR session (its poll token stays in the back end).", kShapeWechatSession},
    {"WechatStatus", "Where a WeChat QR sign-in stands.", {},
     "'PENDING' | 'PROCESSING' | 'BIND_REQUIRED' | 'AUTHORIZED' | 'DENIED' | 'FAILED' | 'EXPIRED' | 'CONSUMED'"},
    {"Handle", "A community sign-in request.", kShapeHandle},
    {"StatusResult", "The community sign-in's status.", kShapeStatusResult},
    {"ConfirmationKind", "What the account confirmation window asks.", {}, "'authorize-web' | 'switch-desktop' | 'notice'"},
    {"ConfirmationRequest", "The question the account confirmation window shows.", kShapeConfirmationRequest},
};

}  // namespace

// The span points into a constant array with static storage, so it stays valid after the return
// and can be read during the start-up of other files.
std::span<const ReplyShape> account_shapes() { return kAccountShapes; }

}  // namespace quillmoth::reply_shape_tables
