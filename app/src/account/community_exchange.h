// The end of a community sign-in: the approved hand-off exchanged for a login of the
// desktop, after the user confirmed a switch when another account is signed in, with the
// flow, the account generation and the desktop account checked again after every wait.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_confirmation.h"
#include "account/account_state.h"
#include "account/community_sign_in.h"
#include "account/records.h"
#include "base/util/result.h"

namespace quillmoth::account {

inline constexpr std::string_view kExchangeBusy = "正在完成本次登录，请稍候";
inline constexpr std::string_view kDesktopAccountChanged = "桌面账号已发生变化，请重新发起登录并确认账号";
inline constexpr std::string_view kSwitchCancelled = "已取消账号切换";

// `community_exchange`: the committed profile, or the sentence of the check that failed.
// A login the service issued is revoked whenever it is not kept. After the commit the
// settings window is brought back (a failure there is only logged).
Result<AccountProfile> community_exchange(AccountState& state, CommunityState& flows,
                                          const std::shared_ptr<ConfirmationState>& confirmations,
                                          const std::string& request_id, std::optional<bool> remember_me);

}  // namespace quillmoth::account
