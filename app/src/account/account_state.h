// The account context of the running application: the account service (or why there is
// none), the saved-session store, the in-memory session behind its first-come lock, the
// account generation, the change notice that wakes the refresh, and the event sink.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "account/account_client.h"
#include "account/login_lock.h"
#include "account/records.h"
#include "ipc/event_sink.h"
#include "platform/credentials.h"
#include "platform/known_folders.h"
#include "base/util/fifo_mutex.h"
#include "base/util/wake_signal.h"

namespace quillmoth::account {

using Instant = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<Instant()>;

// The signed-in session of this process. Nothing of it is written anywhere.
struct CachedSession {
  std::string access_token;
  std::string user_id;
  Instant expires_at;  // usable while now < expires_at
};

class SessionStore;

// Every port the account state reaches the outside through.
struct AccountPorts {
  const platform::KnownFolders* folders = nullptr;  // the application folder and QUILLMOTH_FRONT_URL
  std::shared_ptr<platform::CredentialStore> credentials;
  EventSink* events = nullptr;  // must outlive the state
  MonotonicClock clock;         // steady_clock::now when empty
  net::ClientOptions client = account_client_options();  // tests add extra trust here
  std::chrono::milliseconds lock_wait = kLockWait;
};

class AccountState;

// Proof that the caller holds the session lock, and its way to the in-memory session.
class SessionGuard {
 public:
  std::optional<CachedSession>& session() { return *session_; }
  const std::optional<CachedSession>& session() const { return *session_; }
  // The cached access token while it has not expired at `now`.
  const CachedSession* valid_at(Instant now) const {
    return session_->has_value() && now < (*session_)->expires_at ? &**session_ : nullptr;
  }

 private:
  friend class AccountState;
  SessionGuard(std::unique_lock<FifoMutex> lock, std::optional<CachedSession>* session)
      : lock_(std::move(lock)), session_(session) {}
  std::unique_lock<FifoMutex> lock_;
  std::optional<CachedSession>* session_;
};

class AccountState {
 public:
  AccountState(AccountPorts ports, LockFolder app_dir, Result<AccountClient> service, std::shared_ptr<SessionStore> store);
  ~AccountState();
  AccountState(const AccountState&) = delete;
  AccountState& operator=(const AccountState&) = delete;

  const LockFolder app_dir;
  // The account service, or the sentence why none could be made.
  const Result<AccountClient> service;
  const std::shared_ptr<SessionStore> store;
  // Moves on when a sign-in or sign-out starts (and at a community cancel).
  std::atomic<std::uint64_t> generation{0};
  // Wakes the session refresh after an account change.
  WakeSignal changed;

  // Takes the session lock, first come first served; held across network calls.
  SessionGuard lock_session();
  // As above, but none when `stop` is requested before the lock is granted.
  std::optional<SessionGuard> lock_session(std::stop_token stop);

  Instant now() const { return ports_.clock(); }
  EventSink& events() const { return *ports_.events; }
  std::chrono::milliseconds lock_wait() const { return ports_.lock_wait; }
  // Ends every account request in flight and every lock wait (at shutdown).
  void shut_down() { shutdown_.request_stop(); }
  std::stop_token shutdown_token() const { return shutdown_.get_token(); }

 private:
  AccountPorts ports_;
  FifoMutex session_mutex_;
  std::optional<CachedSession> session_;
  std::stop_source shutdown_;
};

// Makes the state once at start: the application folder, the service from the configured
// root "QUILLMOTH_FRONT_URL" (or the built-in one) with its checks, the store over the
// credentials, an empty session, generation 0. Never fails: an unusable root stays as its
// sentence and makes every later account call fail with it.
std::shared_ptr<AccountState> new_account_state(AccountPorts ports);

// Pushes "quillmoth-account-changed" with the profile, or null, to every window.
void emit_account_changed(const AccountState& state, const std::optional<AccountProfile>& profile);

// After an account change made under the session lock: the event, then the notice that
// wakes the refresh (in that order, before the lock is released).
void announce_account(AccountState& state, const std::optional<AccountProfile>& profile);

}  // namespace quillmoth::account
