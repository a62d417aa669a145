#include "account/session_refresh.h"

#include "account/session_lifecycle.h"
#include "base/util/log.h"

namespace quillmoth::account {

std::optional<Instant> refresh_pass(AccountState& state, std::stop_token stop) {
  auto session = state.lock_session(stop);
  if (!session) return std::nullopt;
  bool failed = false;
  if (!session->valid_at(state.now())) {
    auto refreshed = refresh_session(state, *session, true, stop);
    if (refreshed) emit_account_changed(state, *refreshed);
    else failed = true;
  }
  if (failed) return state.now() + kRefreshRetry;
  if (session->session()) return session->session()->expires_at;
  return std::nullopt;
}

void SessionRefresher::start() {
  if (thread_.running() || !state_->service) return;
  if (auto st = thread_.start("qm-session", [this](std::stop_token stop) { run(stop); }); !st) {
    log::warn("session_refresh", "session refresh thread not started", {{"error", st.error()}});
  }
}

void SessionRefresher::stop() { thread_.stop(); }

void SessionRefresher::run(std::stop_token stop) {
  // This thread's waits and requests end when it is told to stop or the state shuts down.
  std::stop_source ending;
  std::stop_callback on_stop(stop, [&] { ending.request_stop(); });
  std::stop_callback on_shutdown(state_->shutdown_token(), [&] { ending.request_stop(); });
  const std::stop_token token = ending.get_token();
  while (!token.stop_requested()) {
    std::optional<Instant> due = refresh_pass(*state_, token);
    if (token.stop_requested()) break;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // The state's clock may be a test's; wait the same span on the real one.
    if (due) deadline = std::chrono::steady_clock::now() + (*due - state_->now());
    state_->changed.wait(deadline, token);
  }
}

}  // namespace quillmoth::account
