/*
 * Turns the account service's reply records into typed values and writes the small results handed
 * to the front end. Each record reader follows one path: `read_record` passes a key's index and
 * value to a lambda, the lambda stores the value through `put`, and `require` then checks that the
 * mandatory keys were seen. An error at either step ends the read, so a caller gets a filled
 * record or an error, not a partial one. The key tables are positional: lambdas and required lists
 * refer to keys by index.
 */
#include "account/sign_in_records.h"

#include <array>

#include "base/util/json_types.h"

namespace quillmoth::account {
namespace {

using jsondoc::Value;

// The order must match `WechatLoginStatus`, because words and enum values are converted by index:
// "BIND_REQUIRED" is entry 2 and so is `bind_required`.
constexpr std::array<std::string_view, 8> kWechatWords = {"PENDING", "PROCESSING", "BIND_REQUIRED", "AUTHORIZED",
                                                          "DENIED",  "FAILED",     "EXPIRED",       "CONSUMED"};
// Same rule, different order: "CONSUMED" is entry 2 here but entry 7 in the WeChat table, so
// neither table can stand in for the other.
constexpr std::array<std::string_view, 5> kCommunityWords = {"PENDING", "AUTHORIZED", "CONSUMED", "DENIED", "EXPIRED"};

// Moves a value that was read into its field. On failure the field keeps its default and the error
// gets the key as context, such as "expiresIn: ".
template <class T>
Status put(Result<T> r, T& slot, std::string_view key) {
  if (!r) return fail(r.error().with_context(std::string(key) + ": "));
  slot = std::move(*r);
  return {};
}

// A status word: a JSON string equal to one word of the set (case and spaces count).
template <class E, std::size_t N>
Result<E> read_status(const Value& v, const std::array<std::string_view, N>& words) {
  if (!v.is_string()) return fail("invalid type: " + jsondoc::describe(v) + ", expected a status word");
  auto i = jsondoc::read_word(v, words);
  if (!i) return fail(i.error());
  // The index is a position in `words`, so the cast is right only while `E` lists its values in
  // the same order.
  return static_cast<E>(*i);
}

// `seen` runs parallel to `keys`. The first index in `required` that was not seen names the error:
// with {0, 2} over the community keys, a reply that has "status" but no "expiresIn" fails on
// "expiresIn".
Status require(const std::vector<bool>& seen, std::span<const std::string_view> keys,
               std::initializer_list<std::size_t> required) {
  for (std::size_t i : required) {
    if (!seen[i]) return fail(jsondoc::missing_field(keys[i]));
  }
  return {};
}

// Null is a successful read with no profile; anything else must read as a whole profile, or its
// error fails the record around it.
Result<std::optional<AccountProfile>> read_optional_profile(const Value& v) {
  if (v.is_null()) return std::optional<AccountProfile>();
  auto p = read_account_profile(v);
  if (!p) return fail(p.error());
  return std::optional<AccountProfile>(std::move(*p));
}

}  // namespace

std::string_view status_word(WechatLoginStatus s) { return kWechatWords[static_cast<std::size_t>(s)]; }
std::string_view status_word(CommunityLoginStatus s) { return kCommunityWords[static_cast<std::size_t>(s)]; }

Result<Availability> read_availability(const Value& value) {
  static constexpr std::array<std::string_view, 2> kKeys = {"enabled", "reason"};
  Availability a;
  auto seen = jsondoc::read_record(value, {"struct Availability", kKeys}, [&](std::size_t i, const Value& v) -> Status {
    if (i == 0) return put(jsondoc::read_switch(v), a.enabled, kKeys[i]);
    return put(jsondoc::read_optional_text(v), a.reason, kKeys[i]);
  });
  if (!seen) return fail(seen.error());
  // Only "enabled" is mandatory; without "reason" the optional stays empty.
  if (auto st = require(*seen, kKeys, {0}); !st) return fail(st.error());
  return a;
}

Result<Created> read_created(const Value& value) {
  static constexpr std::array<std::string_view, 4> kKeys = {"sessionId", "pollToken", "authorizeUrl", "expiresIn"};
  Created c;
  auto seen = jsondoc::read_record(value, {"struct Created", kKeys}, [&](std::size_t i, const Value& v) -> Status {
    switch (i) {
      case 0: return put(jsondoc::read_text(v), c.session_id, kKeys[i]);
      case 1: return put(jsondoc::read_text(v), c.poll_token, kKeys[i]);
      case 2: return put(jsondoc::read_text(v), c.authorize_url, kKeys[i]);
      // Index 3, "expiresIn", lands here, and so would a key appended to `kKeys` without a case of
      // its own.
      default: return put(jsondoc::read_u32(v), c.expires_in, kKeys[i]);
    }
  });
  if (!seen) return fail(seen.error());
  if (auto st = require(*seen, kKeys, {0, 1, 2, 3}); !st) return fail(st.error());
  return c;
}

Result<WechatStatusResult> read_wechat_status(const Value& value) {
  static constexpr std::array<std::string_view, 1> kKeys = {"status"};
  WechatStatusResult r;
  auto seen = jsondoc::read_record(value, {"struct StatusResult", kKeys}, [&](std::size_t i, const Value& v) -> Status {
    return put(read_status<WechatLoginStatus>(v, kWechatWords), r.status, kKeys[i]);
  });
  if (!seen) return fail(seen.error());
  if (auto st = require(*seen, kKeys, {0}); !st) return fail(st.error());
  return r;
}

Result<Handle> read_handle(const Value& value) {
  static constexpr std::array<std::string_view, 2> kKeys = {"requestId", "expiresIn"};
  Handle h;
  auto seen = jsondoc::read_record(value, {"struct Handle", kKeys}, [&](std::size_t i, const Value& v) -> Status {
    if (i == 0) return put(jsondoc::read_text(v), h.request_id, kKeys[i]);
    return put(jsondoc::read_u32(v), h.expires_in, kKeys[i]);
  });
  if (!seen) return fail(seen.error());
  if (auto st = require(*seen, kKeys, {0, 1}); !st) return fail(st.error());
  return h;
}

Result<CommunityStatusResult> read_community_status(const Value& value) {
  static constexpr std::array<std::string_view, 4> kKeys = {"status", "target", "expiresIn", "user"};
  CommunityStatusResult r;
  auto seen = jsondoc::read_record(value, {"struct StatusResult", kKeys}, [&](std::size_t i, const Value& v) -> Status {
    switch (i) {
      case 0: return put(read_status<CommunityLoginStatus>(v, kCommunityWords), r.status, kKeys[i]);
      case 1: return put(jsondoc::read_optional_text(v), r.target, kKeys[i]);
      case 2: return put(jsondoc::read_u32(v), r.expires_in, kKeys[i]);
      default: return put(read_optional_profile(v), r.user, kKeys[i]);
    }
  });
  if (!seen) return fail(seen.error());
  // "target" and "user" may be left out and then stay empty. "expiresIn" may not, so a lifetime of
  // 0 in the result was really sent and is not the default.
  if (auto st = require(*seen, kKeys, {0, 2}); !st) return fail(st.error());
  return r;
}

Result<Details> read_details(const Value& value) {
  static constexpr std::array<std::string_view, 3> kKeys = {"requestId", "target", "status"};
  Details d;
  auto seen = jsondoc::read_record(value, {"struct Details", kKeys}, [&](std::size_t i, const Value& v) -> Status {
    switch (i) {
      case 0: return put(jsondoc::read_text(v), d.request_id, kKeys[i]);
      case 1: return put(jsondoc::read_text(v), d.target, kKeys[i]);
      default: return put(read_status<CommunityLoginStatus>(v, kCommunityWords), d.status, kKeys[i]);
    }
  });
  if (!seen) return fail(seen.error());
  if (auto st = require(*seen, kKeys, {0, 1, 2}); !st) return fail(st.error());
  return d;
}

OrderedJson write_availability(const Availability& a) {
  OrderedJson j = OrderedJson::object();
  j["enabled"] = a.enabled;
  // Tests the optional, not the text: a reason that is present but empty is still written.
  if (a.reason) j["reason"] = *a.reason;
  return j;
}

// Copies field by field, so a field added to `Created` stays out of the front end until it is
// named here.
OrderedJson write_wechat_session_view(const Created& c) {
  OrderedJson j = OrderedJson::object();
  j["sessionId"] = c.session_id;
  j["authorizeUrl"] = c.authorize_url;
  j["expiresIn"] = c.expires_in;
  return j;
}

OrderedJson write_wechat_status(WechatLoginStatus s) { return OrderedJson(std::string(status_word(s))); }

OrderedJson write_handle(const Handle& h) {
  OrderedJson j = OrderedJson::object();
  j["requestId"] = h.request_id;
  j["expiresIn"] = h.expires_in;
  return j;
}

OrderedJson write_community_status(const CommunityStatusResult& s) {
  OrderedJson j = OrderedJson::object();
  j["status"] = std::string(status_word(s.status));
  // Both arms are built as `OrderedJson` because a string and null have no common type for the
  // conditional.
  j["target"] = s.target ? OrderedJson(*s.target) : OrderedJson(nullptr);
  j["expiresIn"] = s.expires_in;
  j["user"] = write_optional_profile(s.user);
  return j;
}

}  // namespace quillmoth::account
