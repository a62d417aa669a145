/*
 * Turns an account-service HTTP reply into a typed result or one sentence to show the user. The
 * typed decoders pass a reader for their record to read_envelope, which has read_parts check the
 * whole body first and only then weighs HTTP status and code. The reader therefore runs before
 * success is known, and a decoder looks at its record only after read_envelope has succeeded.
 * Nothing is kept between calls.
 */
#include "account/envelope.h"

#include <fmt/format.h>

#include <cstdint>
#include <set>

#include "base/util/utf8.h"

namespace quillmoth::account {
namespace {

using jsondoc::Value;

bool is_2xx(long status) { return status >= 200 && status <= 299; }

std::optional<std::int32_t> read_code(const Value& v) {
  // The parsed value holds an integer in one of two kinds, so each is range-checked before the
  // cast: 2147483648 is refused, not wrapped to a negative code.
  if (v.kind == Value::Kind::signed_integer && v.signed_integer >= INT32_MIN && v.signed_integer <= INT32_MAX)
    return static_cast<std::int32_t>(v.signed_integer);
  if (v.kind == Value::Kind::unsigned_integer && v.unsigned_integer <= static_cast<std::uint64_t>(INT32_MAX))
    return static_cast<std::int32_t>(v.unsigned_integer);
  return std::nullopt;
}

struct Parts {
  std::int32_t code = 0;
  std::optional<std::string> message;
  bool has_data = false;
};

// The envelope's members, or nothing when the body is not a readable envelope.
std::optional<Parts> read_parts(const net::Response& reply, const std::function<Status(const Value&)>& read_data) {
  if (reply.body_failure) return std::nullopt;
  auto doc = jsondoc::parse_document(reply.body);
  if (!doc || !doc->is_object()) return std::nullopt;
  Parts p;
  bool has_code = false;
  // The views point into the names owned by doc, which outlives the set. Unknown keys are entered
  // too, so a repeat of one also refuses the reply.
  std::set<std::string_view> seen;
  for (const auto& m : doc->members) {
    if (!seen.insert(m.name).second) return std::nullopt;
    if (m.name == "code") {
      auto c = read_code(m.value);
      if (!c) return std::nullopt;
      p.code = *c;
      has_code = true;
    } else if (m.name == "message") {
      if (m.value.is_null()) continue;
      if (!m.value.is_string()) return std::nullopt;
      p.message = m.value.string;
    } else if (m.name == "data") {
      if (m.value.is_null()) continue;
      // This runs even in a failure reply, so data the reader refuses discards that reply's own
      // message as well.
      if (!read_data(m.value)) return std::nullopt;
      p.has_data = true;
    }
  }
  if (!has_code) return std::nullopt;
  return p;
}

}  // namespace

std::string invalid_account_data_error() { return std::string(kInvalidData); }

Result<EnvelopeData> read_envelope(const net::Response& reply, const std::function<Status(const Value&)>& read_data) {
  auto parts = read_parts(reply, read_data);
  if (!parts) {
    if (is_2xx(reply.status)) return fail(invalid_account_data_error());
    return fail(fmt::format("账号服务暂不可用（HTTP {}）", reply.status));
  }
  // Both must hold: status 200 with code 7 and a blank message falls through to the last sentence,
  // with HTTP 200 in it.
  if (is_2xx(reply.status) && parts->code == 0) return parts->has_data ? EnvelopeData::present : EnvelopeData::absent;
  if (parts->message && !utf8::trim_white_space(*parts->message).empty()) return fail(*parts->message);
  return fail(fmt::format("账号请求失败（HTTP {}）", reply.status));
}

Status decode_empty_reply(const net::Response& reply) {
  auto r = read_envelope(reply, [](const Value&) -> Status { return {}; });
  if (!r) return fail(r.error());
  return {};
}

Result<LoginResult> decode_login_reply(const net::Response& reply) {
  auto r = decode_envelope<LoginResult>(reply, read_login_result);
  if (!r) return fail(r.error());
  // The empty check comes first because a success without data leaves nothing to dereference.
  if (!*r || !check_login_result(**r)) return fail(invalid_account_data_error());
  return std::move(**r);
}

Result<WechatStatusResult> decode_wechat_status_reply(const net::Response& reply) {
  auto r = decode_envelope<WechatStatusResult>(reply, read_wechat_status);
  if (!r) return fail(r.error());
  if (!*r) return fail(invalid_account_data_error());
  return **r;
}

bool check_login_result(const LoginResult& l) {
  auto blank = [](std::string_view s) { return utf8::trim_white_space(s).empty(); };
  if (blank(l.access_token)) return false;
  // The exact length keeps the loop's index within both strings.
  if (l.token_type.size() != 6) return false;
  static constexpr std::string_view kBearer = "bearer";
  for (std::size_t i = 0; i < 6; ++i) {
    char c = l.token_type[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kBearer[i]) return false;
  }
  if (l.expires_in == 0) return false;
  if (l.user.user_id.empty()) return false;
  // Without a refresh token, a refresh lifetime on its own refuses the login.
  if (!l.refresh_token) return !l.refresh_expires_in;
  return l.refresh_expires_in && *l.refresh_expires_in > 0 && !blank(*l.refresh_token);
}

}  // namespace quillmoth::account
