// The community site's use of the desktop account: opening the site for the signed-in
// account with a short-lived launch token, and the site authorisation links
// ("quillmoth://authorize?requestId=…[&launch=…]") that ask to approve a web hand-off,
// decided by a good launch token or by the user, one at a time, failures shown as notices.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_confirmation.h"
#include "account/account_state.h"
#include "account/community_sign_in.h"
#include "base/util/result.h"

namespace quillmoth::account {

inline constexpr std::string_view kSiteRequestInvalid = "本次社区授权请求无效";
inline constexpr std::string_view kSignInFirst = "请先登录桌面账号，再回社区点击“使用桌面账号登录”";
inline constexpr std::string_view kLoginWindowFailed = "无法打开登录窗口";
inline constexpr std::string_view kLaunchExpired = "快捷登录已过期或桌面账号已变化，请在社区重新发起桌面账号登录";
inline constexpr std::chrono::seconds kLaunchGrantLife{120};
inline constexpr std::chrono::seconds kAuthorizeWebLife{180};
inline constexpr std::chrono::seconds kNoticeLife{120};

struct DeepLinkRequest {
  std::string request_id;             // 16 to 128 of [A-Za-z0-9_-]
  std::optional<std::string> launch;  // 43 of the same
};

// A site authorisation link, or none when it breaks any rule: scheme "quillmoth", host
// exactly "authorize", an empty or "/" path, no user info, port or fragment, a
// form-urlencoded query with "requestId" once, "launch" at most once and nothing else.
std::optional<DeepLinkRequest> parse_site_authorization_link(std::string_view link);

// `community_open_site`: the community site's "/account" page in the browser; when
// signed in with "?desktop=1#launch=<token>" and a grant for 120 s behind the token.
Status community_open_site(AccountState& state, CommunityState& flows);

// One site authorisation to its end (approve or deny at the service, or a failure text).
Status authorize_site_request(AccountState& state, CommunityState& flows,
                              const std::shared_ptr<ConfirmationState>& confirmations, const DeepLinkRequest& link);

// How many site authorisation links wait at most; beyond it the oldest is dropped.
inline constexpr std::size_t kMaxWaitingSiteLinks = 8;

// One batch of links: each good link waits for its site authorisation, one running at a
// time, the newest link first: the one the user just clicked. A link already waiting is
// not queued twice (it moves up as the newest), and beyond kMaxWaitingSiteLinks waiting
// the oldest are dropped, so a flood costs a few requests and never holds back a later
// link. A failure is shown as a notice; bad links are dropped without a word. Nothing
// here waits on the caller's thread, and however many links come, they use one pool
// thread: front-end commands on the pool never wait behind them.
void handle_community_deep_link(const std::shared_ptr<AccountState>& state, const std::shared_ptr<CommunityState>& flows,
                                const std::shared_ptr<ConfirmationState>& confirmations,
                                const std::vector<std::string>& links);

// Queues a notice with `message` behind the authorisations already waiting (the next of
// them need not wait for the user to read it); nothing when the same text already waits.
void queue_site_notice(const std::shared_ptr<CommunityState>& flows,
                       const std::shared_ptr<ConfirmationState>& confirmations, std::string message);

}  // namespace quillmoth::account
