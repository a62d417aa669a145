/*
 * Converts account JSON to structs and back. Each record reader hands read_record a key table and
 * a lambda; the lambda gets the index of a matched key and stores the value through put, and
 * require then checks the mandatory indices against the returned flags. Key order, switch cases
 * and the index list are therefore one unit and have to change together. Writers add members one
 * by one to an ordered object, so the order of the assignments is the order of the output.
 */
#include "account/records.h"

#include <array>

#include "base/util/json_types.h"

namespace quillmoth::account {
namespace {

using jsondoc::Value;

// Reads into `slot`, turning the member reader's failure into the record's.
template <class T>
Status put(Result<T> r, T& slot, std::string_view key) {
  // Nested records pass through here once per level: a bad userId in a login result gets the
  // context userId first and then user. The slot keeps its old value on failure.
  if (!r) return fail(r.error().with_context(std::string(key) + ": "));
  slot = std::move(*r);
  return {};
}

// Null succeeds as an empty optional, while any other value has to satisfy read_u32. The error
// leaves here without a key because put adds it.
Result<std::optional<std::uint32_t>> read_optional_u32(const Value& v) {
  if (v.is_null()) return std::optional<std::uint32_t>();
  auto r = jsondoc::read_u32(v);
  if (!r) return fail(r.error());
  return std::optional<std::uint32_t>(*r);
}

// Fails naming the first required key that was not present.
Status require(const std::vector<bool>& seen, std::span<const std::string_view> keys,
               std::initializer_list<std::size_t> required) {
  // Flags and keys share one index. A required member given as null is not caught here, since its
  // key was seen; the value reader refuses it earlier.
  for (std::size_t i : required) {
    if (!seen[i]) return fail(jsondoc::missing_field(keys[i]));
  }
  return {};
}

// Compares bytes, so the result does not depend on the locale. An empty view gives true, which is
// why mask_mobile settles the length first.
bool ascii_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

OrderedJson nullable(const std::optional<std::string>& s) { return s ? OrderedJson(*s) : OrderedJson(nullptr); }

}  // namespace

std::optional<std::string> mask_mobile(std::string_view text) {
  std::string_view core;
  if (text.size() >= 3 && text.substr(0, 3) == "+86") {
    if (text.size() != 14) return std::nullopt;
    core = text.substr(3);
  } else {
    if (text.size() != 11) return std::nullopt;
    core = text;
  }
  // Both branches leave exactly 11 bytes, so the cuts at 0, 3 and 7 stay in range: +8613812345678
  // gives 138, 1234 and 5678.
  std::string_view head = core.substr(0, 3), middle = core.substr(3, 4), tail = core.substr(7, 4);
  if (!ascii_digits(head) || !ascii_digits(tail)) return std::nullopt;
  // Text that is masked already passes, so a written profile can be read again without losing its
  // mobile. A partly masked middle such as **34 is refused.
  if (!ascii_digits(middle) && middle != "****") return std::nullopt;
  return std::string(head) + "****" + std::string(tail);
}

Result<AccountProfile> read_account_profile(const Value& value) {
  static constexpr std::array<std::string_view, 4> kKeys = {"userId", "mobile", "nickname", "avatarUrl"};
  AccountProfile p;
  auto seen = jsondoc::read_record(value, {"struct AccountProfile", kKeys}, [&](std::size_t i, const Value& v) -> Status {
    switch (i) {
      case 0: return put(jsondoc::read_text(v), p.user_id, kKeys[i]);
      case 1: {
        std::optional<std::string> raw;
        if (auto st = put(jsondoc::read_optional_text(v), raw, kKeys[i]); !st) return st;
        // The unmasked text stays in the local and never reaches the profile. Text that
        // mask_mobile does not recognise leaves the member empty without failing the record.
        p.mobile = raw ? mask_mobile(*raw) : std::nullopt;
        return {};
      }
      case 2: return put(jsondoc::read_optional_text(v), p.nickname, kKeys[i]);
      // Takes index 3, and would also take a key added to the table without a case of its own.
      default: return put(jsondoc::read_optional_text(v), p.avatar_url, kKeys[i]);
    }
  });
  if (!seen) return fail(seen.error());
  if (auto st = require(*seen, kKeys, {0}); !st) return fail(st.error());
  return p;
}

Result<LoginResult> read_login_result(const Value& value) {
  static constexpr std::array<std::string_view, 6> kKeys = {"accessToken",      "tokenType", "expiresIn", "refreshToken",
                                                            "refreshExpiresIn", "user"};
  LoginResult r;
  auto seen = jsondoc::read_record(value, {"struct LoginResult", kKeys}, [&](std::size_t i, const Value& v) -> Status {
    switch (i) {
      case 0: return put(jsondoc::read_text(v), r.access_token, kKeys[i]);
      case 1: return put(jsondoc::read_text(v), r.token_type, kKeys[i]);
      case 2: return put(jsondoc::read_u32(v), r.expires_in, kKeys[i]);
      case 3: return put(jsondoc::read_optional_text(v), r.refresh_token, kKeys[i]);
      case 4: return put(read_optional_u32(v), r.refresh_expires_in, kKeys[i]);
      // The nested reader applies its own required keys, so a user without userId fails the whole
      // login result.
      default: return put(read_account_profile(v), r.user, kKeys[i]);
    }
  });
  if (!seen) return fail(seen.error());
  // Indices 3 and 4, the two refresh members, may be missing.
  if (auto st = require(*seen, kKeys, {0, 1, 2, 5}); !st) return fail(st.error());
  return r;
}

// The counts are stored as received; remaining is not checked against limit and used.
Result<VoiceQuota> read_voice_quota(const Value& value) {
  static constexpr std::array<std::string_view, 7> kKeys = {"claimed",  "limit",     "used",  "remaining",
                                                            "resetsAt", "available", "reason"};
  VoiceQuota q;
  auto seen = jsondoc::read_record(value, {"struct VoiceQuota", kKeys}, [&](std::size_t i, const Value& v) -> Status {
    switch (i) {
      case 0: return put(jsondoc::read_switch(v), q.claimed, kKeys[i]);
      case 1: return put(jsondoc::read_u32(v), q.limit, kKeys[i]);
      case 2: return put(jsondoc::read_u32(v), q.used, kKeys[i]);
      case 3: return put(jsondoc::read_u32(v), q.remaining, kKeys[i]);
      case 4: return put(jsondoc::read_text(v), q.resets_at, kKeys[i]);
      case 5: return put(jsondoc::read_switch(v), q.available, kKeys[i]);
      default: return put(jsondoc::read_optional_text(v), q.reason, kKeys[i]);
    }
  });
  if (!seen) return fail(seen.error());
  if (auto st = require(*seen, kKeys, {0, 1, 2, 3, 4, 5}); !st) return fail(st.error());
  return q;
}

Result<SavedSession> read_saved_session(std::string_view text) {
  auto doc = jsondoc::parse_document(text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("invalid type: " + jsondoc::describe(*doc) + ", expected struct SavedSession");
  static constexpr std::array<std::string_view, 3> kKeys = {"refresh_token", "request_id", "pending_logout"};
  SavedSession s;
  auto seen = jsondoc::read_record(*doc, {"struct SavedSession", kKeys}, [&](std::size_t i, const Value& v) -> Status {
    switch (i) {
      case 0: return put(jsondoc::read_text(v), s.refresh_token, kKeys[i]);
      case 1: return put(jsondoc::read_text(v), s.request_id, kKeys[i]);
      default: return put(jsondoc::read_switch(v), s.pending_logout, kKeys[i]);
    }
  });
  if (!seen) return fail(seen.error());
  if (auto st = require(*seen, kKeys, {0, 1, 2}); !st) return fail(st.error());
  return s;
}

OrderedJson write_account_profile(const AccountProfile& p) {
  OrderedJson j = OrderedJson::object();
  j["userId"] = p.user_id;
  j["mobile"] = nullable(p.mobile);
  j["nickname"] = nullable(p.nickname);
  j["avatarUrl"] = nullable(p.avatar_url);
  return j;
}

OrderedJson write_optional_profile(const std::optional<AccountProfile>& p) {
  return p ? write_account_profile(*p) : OrderedJson(nullptr);
}

std::string write_saved_session(const SavedSession& s) {
  OrderedJson j = OrderedJson::object();
  j["refresh_token"] = s.refresh_token;
  j["request_id"] = s.request_id;
  j["pending_logout"] = s.pending_logout;
  // dump throws on a string that is not valid UTF-8; store_saved_session turns that into an error.
  return j.dump();
}

OrderedJson write_voice_quota(const VoiceQuota& q) {
  OrderedJson j = OrderedJson::object();
  j["claimed"] = q.claimed;
  j["limit"] = q.limit;
  j["used"] = q.used;
  j["remaining"] = q.remaining;
  j["resetsAt"] = q.resets_at;
  j["available"] = q.available;
  j["reason"] = nullable(q.reason);
  return j;
}

// Nothing sorts at run time: the keys come out in byte order because they are assigned that way,
// so a new member belongs at its sorted place.
OrderedJson write_voice_quota_sorted(const VoiceQuota& q) {
  OrderedJson j = OrderedJson::object();
  j["available"] = q.available;
  j["claimed"] = q.claimed;
  j["limit"] = q.limit;
  j["reason"] = nullable(q.reason);
  j["remaining"] = q.remaining;
  j["resetsAt"] = q.resets_at;
  j["used"] = q.used;
  return j;
}

OrderedJson write_voice_quota_update(const VoiceQuotaUpdate& u) {
  OrderedJson j = OrderedJson::object();
  j["userId"] = u.user_id;
  j["quota"] = write_voice_quota(u.quota);
  return j;
}

OrderedJson voice_quota_event_payload(const std::string& user_id, const std::optional<VoiceQuota>& quota) {
  OrderedJson j = OrderedJson::object();
  // The sorted form is used here, so the keys are in byte order at both levels of the payload.
  j["quota"] = quota ? write_voice_quota_sorted(*quota) : OrderedJson(nullptr);
  j["userId"] = user_id;
  return j;
}

}  // namespace quillmoth::account
