// The background session refresh: signs the user in again from the saved session at start,
// renews the access token when it expires, finishes a pending sign-out, and retries a
// failed pass a minute later. One named thread, started and stopped by its owner.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "account/account_state.h"
#include "base/service_thread.h"

namespace quillmoth::account {

inline constexpr std::chrono::seconds kRefreshRetry{60};

// One pass, under the session lock: when the session is empty or expired, a refresh that
// completes a pending logout, announced with the profile or null on success (a failure is
// neither shown nor logged). Gives when the next pass is due on the state's clock: a
// minute on after a failure, the token's expiry, or none (wait for an account change).
std::optional<Instant> refresh_pass(AccountState& state, std::stop_token stop = {});

class SessionRefresher {
 public:
  explicit SessionRefresher(std::shared_ptr<AccountState> state) : state_(std::move(state)) {}
  ~SessionRefresher() { stop(); }
  SessionRefresher(const SessionRefresher&) = delete;
  SessionRefresher& operator=(const SessionRefresher&) = delete;

  // Starts the thread "qm-session"; does nothing when the state has no service
  // (there is nothing to refresh against) or when it runs already. A thread that cannot
  // be made is logged ("session refresh thread not started").
  void start();
  // Ends the thread (a refresh in flight is aborted) and waits for it.
  void stop();
  bool running() const { return thread_.running(); }

 private:
  void run(std::stop_token stop);

  std::shared_ptr<AccountState> state_;
  ServiceThread thread_;
};

}  // namespace quillmoth::account
