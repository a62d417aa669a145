/*
 * Builds the account state and hands out its session lock. new_account_state gathers the folder,
 * service and store from the ports; afterwards callers reach the in-memory session through a
 * SessionGuard, which owns the lock for as long as it lives.
 */
#include "account/account_state.h"

#include "account/saved_session.h"
#include "ipc/event_table.h"

namespace quillmoth::account {

AccountState::AccountState(AccountPorts ports, LockFolder dir, Result<AccountClient> svc, std::shared_ptr<SessionStore> st)
    : app_dir(std::move(dir)), service(std::move(svc)), store(std::move(st)), ports_(std::move(ports)) {
  if (!ports_.clock) ports_.clock = [] { return std::chrono::steady_clock::now(); };
}

AccountState::~AccountState() { shut_down(); }

SessionGuard AccountState::lock_session() {
  return SessionGuard(std::unique_lock<FifoMutex>(session_mutex_), &session_);
}

std::optional<SessionGuard> AccountState::lock_session(std::stop_token stop) {
  // A stop request ends the wait with false and no lock held. On success the mutex is already
  // locked, so the guard must adopt it; locking again would block on itself.
  if (!session_mutex_.lock(stop)) return std::nullopt;
  return SessionGuard(std::unique_lock<FifoMutex>(session_mutex_, std::adopt_lock), &session_);
}

std::shared_ptr<AccountState> new_account_state(AccountPorts ports) {
  std::optional<std::string> configured = ports.folders->env(std::string(kFrontUrlVariable));
  auto service = account_service_root(configured, ports.client);
  LockFolder dir = account_app_dir(*ports.folders);
  auto store = std::make_shared<SessionStore>(ports.credentials);
  // The ports are moved only here, after the lines above have read from them.
  return std::make_shared<AccountState>(std::move(ports), std::move(dir), std::move(service), std::move(store));
}

void emit_account_changed(const AccountState& state, const std::optional<AccountProfile>& profile) {
  state.events().emit(events::kAccountChanged, write_optional_profile(profile));
}

void announce_account(AccountState& state, const std::optional<AccountProfile>& profile) {
  emit_account_changed(state, profile);
  state.changed.notify();
}

}  // namespace quillmoth::account
