// The records of the WeChat QR and community sign-ins: what the account service returns in
// their replies' "data", and the small results the sign-in commands give the front end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/util/json_types.h"
#include "account/records.h"

namespace quillmoth::account {

enum class WechatLoginStatus { pending, processing, bind_required, authorized, denied, failed, expired, consumed };
enum class CommunityLoginStatus { pending, authorized, consumed, denied, expired };

struct Availability {
  bool enabled = false;
  std::optional<std::string> reason;
};

struct Created {
  std::string session_id;
  std::string poll_token;  // stays in the back end
  std::string authorize_url;
  std::uint32_t expires_in = 0;
};

struct WechatStatusResult {
  WechatLoginStatus status = WechatLoginStatus::pending;
};

struct Handle {
  std::string request_id;
  std::uint32_t expires_in = 0;
};

struct CommunityStatusResult {
  CommunityLoginStatus status = CommunityLoginStatus::pending;
  std::optional<std::string> target;
  std::uint32_t expires_in = 0;
  std::optional<AccountProfile> user;
};

struct Details {
  std::string request_id;
  std::string target;
  CommunityLoginStatus status = CommunityLoginStatus::pending;
};

// Readers, by the rules of the account records; a status word must be exactly one word of
// its set ("BIND_REQUIRED"), as a JSON string.
Result<Availability> read_availability(const jsondoc::Value& value);
Result<Created> read_created(const jsondoc::Value& value);
Result<WechatStatusResult> read_wechat_status(const jsondoc::Value& value);
Result<Handle> read_handle(const jsondoc::Value& value);
Result<CommunityStatusResult> read_community_status(const jsondoc::Value& value);
Result<Details> read_details(const jsondoc::Value& value);

// The word of a status ("PENDING").
std::string_view status_word(WechatLoginStatus status);
std::string_view status_word(CommunityLoginStatus status);

// Writers of the command results. `wechat_available`: "enabled", and "reason" only when
// present. `wechat_create`: sessionId, authorizeUrl, expiresIn (never the poll token).
// `wechat_status` and `wechat_bind_mobile`: the bare word as a JSON string.
// `community_create`: requestId, expiresIn. `community_status`: status, target, expiresIn,
// user (target and user null when absent).
OrderedJson write_availability(const Availability& a);
OrderedJson write_wechat_session_view(const Created& c);
OrderedJson write_wechat_status(WechatLoginStatus status);
OrderedJson write_handle(const Handle& h);
OrderedJson write_community_status(const CommunityStatusResult& s);

}  // namespace quillmoth::account
