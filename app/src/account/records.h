// The account records of a login, the signed-in profile, the saved session and the voice
// quota: strict readers over the JSON document (repeated keys seen) and their writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/util/json_types.h"
#include "base/util/json_document.h"
#include "base/util/result.h"

namespace quillmoth::account {

struct AccountProfile {
  std::string user_id;
  std::optional<std::string> mobile;  // always masked: "138****5678"
  std::optional<std::string> nickname;
  std::optional<std::string> avatar_url;
  bool operator==(const AccountProfile&) const = default;
};

struct LoginResult {
  std::string access_token;
  std::string token_type;
  std::uint32_t expires_in = 0;
  std::optional<std::string> refresh_token;
  std::optional<std::uint32_t> refresh_expires_in;
  AccountProfile user;
};

struct SavedSession {
  std::string refresh_token;
  std::string request_id;
  bool pending_logout = false;
  bool operator==(const SavedSession&) const = default;
};

struct VoiceQuota {
  bool claimed = false;
  std::uint32_t limit = 0;
  std::uint32_t used = 0;
  std::uint32_t remaining = 0;
  std::string resets_at;  // passed on as received
  bool available = false;
  std::optional<std::string> reason;
  bool operator==(const VoiceQuota&) const = default;
};

struct VoiceQuotaUpdate {
  std::string user_id;
  VoiceQuota quota;
};

// Readers. Each takes one JSON value and gives the record, or the reader's diagnostic
// (naming the key; for logs, never shown to the user). Keys match exactly; undeclared keys
// are skipped; a declared key given twice, a missing or null required member, a wrong
// type, or an unsigned 32-bit member that is not a whole number in 0..4294967295 fails.
Result<LoginResult> read_login_result(const jsondoc::Value& value);
// `mobile` is kept only in its masked form (see mask_mobile); an unrecognised text reads
// as absent, a value that is not a string or null fails.
Result<AccountProfile> read_account_profile(const jsondoc::Value& value);
Result<VoiceQuota> read_voice_quota(const jsondoc::Value& value);
// The saved-session text: exactly one JSON object (white space around it only), with all
// three snake_case keys.
Result<SavedSession> read_saved_session(std::string_view text);

// The masked form of a mobile number: 11 bytes, or "+86" and 11 bytes, of three digits,
// four digits or four "*", and four digits, gives the first three, "****" and the last
// four; anything else gives none.
std::optional<std::string> mask_mobile(std::string_view text);

// Writers: compact JSON, keys in declaration order, absent members as null.
OrderedJson write_account_profile(const AccountProfile& profile);
// The profile, or null when there is none (signed out).
OrderedJson write_optional_profile(const std::optional<AccountProfile>& profile);
std::string write_saved_session(const SavedSession& session);
OrderedJson write_voice_quota(const VoiceQuota& quota);
// The same members with the keys in byte order (available, claimed, limit, reason,
// remaining, resetsAt, used), as the quota event carries them.
OrderedJson write_voice_quota_sorted(const VoiceQuota& quota);
// {"userId", "quota"} in that order: the quota commands' result.
OrderedJson write_voice_quota_update(const VoiceQuotaUpdate& update);
// {"quota", "userId"}: the payload of "quillmoth-voice-quota-changed"; quota null when none.
OrderedJson voice_quota_event_payload(const std::string& user_id, const std::optional<VoiceQuota>& quota);

}  // namespace quillmoth::account
