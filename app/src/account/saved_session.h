// The saved session in the system's secret store: one secret per account-service origin
// under "ai.quillmoth.app.account-session/<origin>", its size and text checks, and the
// three operations the account code reads, writes and removes it with.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_state.h"
#include "account/records.h"
#include "platform/credentials.h"
#include "base/util/result.h"
#include "base/util/url.h"

namespace quillmoth::account {

inline constexpr std::string_view kCredentialTarget = "ai.quillmoth.app.account-session";
inline constexpr std::size_t kMaxSavedSessionBytes = 2560;
inline constexpr std::string_view kCredentialFormatInvalid = "系统保存的登录凭据格式无效，请重新登录";
inline constexpr std::string_view kSavedSessionUnreadable = "系统保存的登录信息无法读取";
inline constexpr std::string_view kCredentialStoreUnavailable = "无法访问系统凭据存储";

// The key of a root's saved session: its origin ("https://host", ":port" unless 443).
std::string session_key(const url::Url& root);

// The stored texts by key, over the system's secret store. Blocking.
class SessionStore {
 public:
  explicit SessionStore(std::shared_ptr<platform::CredentialStore> credentials)
      : credentials_(std::move(credentials)) {}

  // The stored text; none when nothing is stored. A stored secret that is empty, longer
  // than 2560 bytes or not UTF-8 gives "系统保存的登录凭据格式无效，请重新登录"; a refusal of
  // the system "无法访问系统密钥环（<reason>）".
  Result<std::optional<std::string>> load(const std::string& key);
  // Data that is empty or longer than 2560 bytes gives
  // "系统保存的登录凭据格式无效，请重新登录" without asking the system.
  Status save(const std::string& key, std::string_view data);
  // Nothing stored counts as success.
  Status remove(const std::string& key);

 private:
  std::shared_ptr<platform::CredentialStore> credentials_;
};

// The saved session of the state's service; none when nothing is saved. Fails with the
// service's sentence when there is no service, "系统保存的登录信息无法读取" when the text is
// not a saved session, "无法访问系统凭据存储" when the store broke down, or the store's text.
Result<std::optional<SavedSession>> load_saved_session(AccountState& state);
Status store_saved_session(AccountState& state, const SavedSession& session);
Status delete_saved_session(AccountState& state);

// True for a saved credential that cannot be read (of kind damaged: its format is not a
// credential's, or its text is not a saved session).
bool is_unreadable_credential(const Error& error);

// Removes a saved credential that cannot be read, so that signing in again works, and logs
// that it did (the reason only, never the credential).
void discard_unreadable_credential(AccountState& state, const Error& error);

}  // namespace quillmoth::account
