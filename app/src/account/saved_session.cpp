/*
 * Keeps the login session as one secret per service origin in the system credential store. The
 * free functions turn a SavedSession into JSON text or back and reach SessionStore through
 * with_key, which derives the key from the state's service; SessionStore checks the text and words
 * the store's refusals. Errors of kind damaged mean that the stored secret itself is bad, and
 * is_unreadable_credential tells them from a store that refused or broke down.
 */
#include "account/saved_session.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <exception>

#include "account/envelope.h"
#include "base/util/log.h"
#include "base/util/utf8.h"

namespace quillmoth::account {
namespace {

std::string target_of(const std::string& key) { return std::string(kCredentialTarget) + "/" + key; }

std::unexpected<Error> store_refused(const Error& cause) {
  return fail(cause, fmt::format("无法访问系统密钥环（{}）", cause.text()));
}

// Overwrites a copy of a secret before its memory is given back.
void wipe(std::string& s) {
  // OPENSSL_cleanse is used because the compiler may drop a plain memset on memory that is about
  // to be freed.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// The store call for the state's service key, with a broken-down store turned into its
// sentence. `call` gets the key.
template <class F>
auto with_key(AccountState& state, F call) -> decltype(call(std::string())) {
  if (!state.service) return fail(state.service.error());
  std::string key = session_key(state.service->root);
  // An exception from the store becomes an error result here, so callers have one kind of failure
  // to handle.
  try {
    return call(key);
  } catch (const std::exception&) {
    return fail(std::string(kCredentialStoreUnavailable));
  }
}

}  // namespace

std::string session_key(const url::Url& root) { return url::origin(root); }

Result<std::optional<std::string>> SessionStore::load(const std::string& key) {
  auto got = credentials_->load(target_of(key));
  if (!got) return store_refused(got.error());
  if (!*got) return std::optional<std::string>();
  std::string& text = **got;
  // Something is stored at this point, so an empty text counts as damaged and not as absent.
  if (text.empty() || text.size() > kMaxSavedSessionBytes || !utf8::is_valid(text)) {
    wipe(text);
    return fail(ErrorKind::damaged, std::string(kCredentialFormatInvalid));
  }
  return got;
}

Status SessionStore::save(const std::string& key, std::string_view data) {
  if (data.empty() || data.size() > kMaxSavedSessionBytes) return fail(std::string(kCredentialFormatInvalid));
  auto st = credentials_->save(target_of(key), "Quillmoth account session (" + key + ")", data);
  if (!st) return store_refused(st.error());
  return {};
}

Status SessionStore::remove(const std::string& key) {
  auto st = credentials_->remove(target_of(key));
  if (!st) return store_refused(st.error());
  return {};
}

Result<std::optional<SavedSession>> load_saved_session(AccountState& state) {
  auto text = with_key(state, [&](const std::string& key) { return state.store->load(key); });
  if (!text) return fail(text.error());
  if (!*text) return std::optional<SavedSession>();
  auto session = read_saved_session(**text);
  // Wiped before the outcome is looked at, so the text is cleared whether or not it was a session.
  wipe(**text);
  if (!session) return fail(ErrorKind::damaged, std::string(kSavedSessionUnreadable));
  return std::optional<SavedSession>(std::move(*session));
}

Status store_saved_session(AccountState& state, const SavedSession& session) {
  std::string text;
  try {
    // Serialising throws when a string is not valid UTF-8. It happens outside with_key, whose
    // handler would report a broken store instead.
    text = write_saved_session(session);
  } catch (const std::exception&) {
    return fail(invalid_account_data_error());
  }
  auto st = with_key(state, [&](const std::string& key) { return state.store->save(key, text); });
  wipe(text);
  return st;
}

Status delete_saved_session(AccountState& state) {
  return with_key(state, [&](const std::string& key) { return state.store->remove(key); });
}

bool is_unreadable_credential(const Error& error) { return error.kind() == ErrorKind::damaged; }

void discard_unreadable_credential(AccountState& state, const Error& error) {
  // A failed removal is logged and not returned to the caller.
  auto removed = delete_saved_session(state);
  log::warn("account", "removed a saved account session that could not be read",
            {{"error", error}, {"removed", removed ? std::string("yes") : removed.error().text()}});
}

}  // namespace quillmoth::account
