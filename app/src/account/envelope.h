// The reply envelope {code, message, data} of every account-service call: the strict
// reading, the success rule and the sentences of a reply that is no success.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "account/records.h"
#include "account/sign_in_records.h"
#include "net/http_client.h"
#include "base/util/json_document.h"
#include "base/util/result.h"

namespace quillmoth::account {

inline constexpr std::string_view kInvalidData = "账号服务返回了无效的数据，请稍后重试";

// "账号服务返回了无效的数据，请稍后重试", for callers that refuse a reply after reading it.
std::string invalid_account_data_error();

// Reads `data` (never null) as the call's record; gives the reader's diagnostic on failure.
template <class T>
using DataReader = std::function<Result<T>(const jsondoc::Value&)>;

// The envelope's reading without the record: hands a non-null "data" to `read_data` and
// gives whether the reply succeeded with data, succeeded without, or its failure sentence.
// Unreadable replies (a body cut off, not one JSON object, a key given twice, "code"
// missing or not a 32-bit integer, "message" not text or null, a "data" the record
// refuses): "账号服务返回了无效的数据，请稍后重试" with a 2xx status, else
// "账号服务暂不可用（HTTP {status}）". A readable reply that is no success (status outside
// 2xx or code not 0): its message when not blank (as received), else
// "账号请求失败（HTTP {status}）".
enum class EnvelopeData { absent, present };
Result<EnvelopeData> read_envelope(const net::Response& reply, const std::function<Status(const jsondoc::Value&)>& read_data);

// The whole reading over record T: the record when the reply succeeded with data, none
// when it succeeded without, else the sentence above.
template <class T>
Result<std::optional<T>> decode_envelope(const net::Response& reply, const DataReader<T>& read) {
  std::optional<T> data;
  auto r = read_envelope(reply, [&](const jsondoc::Value& v) -> Status {
    auto got = read(v);
    if (!got) return fail(got.error());
    data = std::move(*got);
    return {};
  });
  if (!r) return fail(r.error());
  return data;
}

// "data" read as any JSON value and dropped.
Status decode_empty_reply(const net::Response& reply);
// A LoginResult that passes check_login_result; a missing "data" or a refused result gives
// "账号服务返回了无效的数据，请稍后重试".
Result<LoginResult> decode_login_reply(const net::Response& reply);
// The WeChat status; a missing "data" gives "账号服务返回了无效的数据，请稍后重试".
Result<WechatStatusResult> decode_wechat_status_reply(const net::Response& reply);

// Accepts a login only when the access token is not blank, the token type is "Bearer" in
// any ASCII case (exactly six characters), the lifetime is above 0, the user id is not
// empty, and a refresh token comes with a refresh lifetime above 0 and is not blank (or
// neither comes).
bool check_login_result(const LoginResult& login);

}  // namespace quillmoth::account
