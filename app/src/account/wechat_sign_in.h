// The WeChat QR sign-in: sessions started at the account service and kept in memory by
// their session id (with the poll token that never leaves the back end), the QR-connect
// page opened in the browser, status, mobile binding, the exchange for a login, cancel.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_state.h"
#include "account/records.h"
#include "account/sign_in_desktop.h"
#include "account/sign_in_records.h"
#include "base/util/result.h"
#include "base/util/url.h"

namespace quillmoth::account {

inline constexpr std::string_view kWechatExpired = "本次微信登录已过期，请重新扫码";
// The WeChat open platform's QR-connect page, the only address a session may open.
inline constexpr std::string_view kWechatQrHost = "open.weixin.qq.com";
inline constexpr std::string_view kWechatQrPath = "/connect/qrconnect";

struct WechatScan {
  std::string session_id;  // as received, also the key
  std::string poll_token;  // as received; sent back in every call of the session
  url::Url authorize;      // checked and normalised
  Instant deadline;        // expired once the clock reads it
};

// The sessions of this run, forgotten at exit. Its lock covers map work only.
class WechatState {
 public:
  explicit WechatState(MonotonicClock clock = {});
  Instant now() const { return clock_(); }

  // Prunes expired scans, then copies the one under `id`.
  std::optional<WechatScan> lookup(const std::string& id);
  // Prunes expired scans, then stores `scan` (replacing one with the same id).
  void insert(WechatScan scan);
  // Removes the scan under `id` without looking at its deadline.
  std::optional<WechatScan> take(const std::string& id);
  std::size_t size() const;

 private:
  void prune(Instant now);
  MonotonicClock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, WechatScan> scans_;
};

// The scan of a create reply: an https address on the QR-connect host without port or
// user info and with exactly the QR-connect path (query and fragment kept), non-blank
// session id and poll token, a lifetime above 0. Else "账号服务返回了无效的数据，请稍后重试".
Result<WechatScan> validate_wechat_authorize_url(const Created& created, Instant now);

// POST "/api/auth/wechat/sessions/<action>" with the call's own members plus the scan's
// "sessionId" and "pollToken" (which win), keys in byte order.
AccountRequest wechat_session_request(const WechatScan& scan, std::string_view action,
                                      const nlohmann::json& members = nlohmann::json::object());

// The seven commands (`wechat_available` … `wechat_cancel`).
Result<OrderedJson> wechat_available(AccountState& state);
Result<OrderedJson> wechat_create(AccountState& state, WechatState& scans);
Status wechat_open(WechatState& scans, SignInDesktop& desktop, const std::string& session_id);
Result<OrderedJson> wechat_status(AccountState& state, WechatState& scans, const std::string& session_id);
Result<OrderedJson> wechat_bind_mobile(AccountState& state, WechatState& scans, const std::string& session_id,
                                const std::string& mobile, const std::string& code);
// A reply that arrives after the scan was cancelled or taken by another exchange is read
// anyway, and a login in it is revoked at the service, so no session is left that nobody
// holds; the command then fails with "本次微信登录已过期，请重新扫码".
Result<AccountProfile> wechat_exchange(AccountState& state, WechatState& scans, const std::string& session_id,
                                       std::optional<bool> remember_me);
Status wechat_cancel(AccountState& state, WechatState& scans, const std::string& session_id);

}  // namespace quillmoth::account
