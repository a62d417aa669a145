/*
 * Turns an authorized community login into the desktop's signed-in session. It claims the flow,
 * checks its status, asks before replacing a different desktop account, exchanges the handoff for
 * a login and commits that under the session lock. Questions and the exchange run without that
 * lock, so the generation, deadline, cancellation and cached user are checked again after them.
 */
#include "account/community_exchange.h"

#include "account/envelope.h"
#include "account/session_lifecycle.h"
#include "base/util/log.h"

namespace quillmoth::account {
namespace {

// Clears the flow's claim on every way out but success.
struct ClaimGuard {
  CommunityFlow& flow;
  bool kept = false;
  ~ClaimGuard() {
    if (kept) return;
    flow.exchanging->store(false);
    flow.committing->store(false);
  }
};

// Two absent users are equal: signed out before and still signed out is no change.
bool same_user(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

std::optional<std::string> cached_user(const SessionGuard& session) {
  if (!session.session()) return std::nullopt;
  return session.session()->user_id;
}

}  // namespace

Result<AccountProfile> community_exchange(AccountState& state, CommunityState& flows,
                                          const std::shared_ptr<ConfirmationState>& confirmations,
                                          const std::string& request_id, std::optional<bool> remember_me) {
  auto found = community_flow_lookup(flows, request_id);
  if (!found) return fail(found.error());
  CommunityFlow flow = std::move(*found);
  // The atomic exchange lets one caller through. The guard is created only afterwards, so a caller
  // turned away as busy does not clear the claim of the one at work.
  if (flow.exchanging->exchange(true)) return fail(std::string(kExchangeBusy));
  ClaimGuard claim{flow};
  const bool remember = remember_me.value_or(true);

  if (!state.service) return fail(state.service.error());
  const AccountClient& client = *state.service;
  if (state.generation.load() != flow.account_generation) return fail(std::string(kDesktopAccountChanged));

  auto status = community_status_request(state, flow);
  if (!status) return fail(status.error());
  if (status->status != CommunityLoginStatus::authorized || !status->user) return fail(std::string(kCommunityEnded));
  const AccountProfile approved = *status->user;

  auto desktop = load_signed_in_profile(state);
  if (!desktop) return fail(desktop.error());
  std::optional<std::string> desktop_user;
  if (*desktop) desktop_user = (*desktop)->user_id;

  // No question when the desktop is signed out or already has the approved user.
  if (*desktop && (*desktop)->user_id != approved.user_id) {
    ConfirmationRequest ask = new_confirmation_request(ConfirmationKind::switch_desktop);
    ask.account = approved;
    ask.current_account = **desktop;
    auto answer = confirmation_request_and_wait(confirmations, std::move(ask), flow.deadline);
    if (!answer) return fail(answer.error());
    if (!*answer) return fail(std::string(kSwitchCancelled));
  }

  // The answer may have taken minutes, so what was checked before it is checked again.
  if (flow.cancelled->load() || flows.now() >= flow.deadline) return fail(std::string(kCommunityEnded));
  if (state.generation.load() != flow.account_generation) return fail(std::string(kDesktopAccountChanged));
  {
    // The lock covers just this comparison and is free again before the network request below.
    SessionGuard session = state.lock_session();
    if (!same_user(cached_user(session), desktop_user)) return fail(std::string(kDesktopAccountChanged));
  }

  auto reply = send_account_request(client, community_handoff_request(flow, "exchange", remember), state.shutdown_token());
  if (!reply) return fail(reply.error());
  auto login = decode_login_reply(*reply);
  if (!login) return fail(login.error());

  // From here the session lock is held through the commit and the announcement. It is taken before
  // requests_mutex, and other code that needs both must keep this order to avoid a deadlock.
  SessionGuard session = state.lock_session();
  {
    std::unique_lock requests(flows.requests_mutex);
    // The login must also belong to the user who was approved: if u-1 was approved and the reply
    // names u-2, it is revoked, not committed.
    const bool still_pending = flows.requests.contains(flow.request_id) && !flow.cancelled->load() &&
                               flows.now() < flow.deadline && login->user.user_id == approved.user_id;
    if (!still_pending) {
      requests.unlock();
      { SessionGuard released = std::move(session); }
      revoke_refresh_token(state, client, *login);
      return fail(std::string(kCommunityEnded));
    }
    if (state.generation.load() != flow.account_generation || !same_user(cached_user(session), desktop_user)) {
      requests.unlock();
      { SessionGuard released = std::move(session); }
      revoke_refresh_token(state, client, *login);
      return fail(std::string(kDesktopAccountChanged));
    }
    // Set while requests_mutex is still held, so no holder of that mutex can come between the
    // checks and this mark.
    flow.committing->store(true);
  }
  auto user = commit_login(state, *login, session, flow.account_generation);
  // On this return the guard clears both flags, and the request stays in the table.
  if (!user) return fail(user.error());
  {
    std::lock_guard requests(flows.requests_mutex);
    flows.requests.erase(flow.request_id);
  }
  // The flow is finished and erased, so its flags stay set.
  claim.kept = true;
  announce_account(state, *user);
  if (flows.ports().desktop && flows.ports().desktop->settings_registered()) {
    // The login is already committed, so a settings window that fails to open is only logged.
    if (auto st = flows.ports().desktop->open_settings_window(); !st)
      log::warn("account", "could not restore settings after community login", {{"error", st.error()}});
  }
  return user;
}

}  // namespace quillmoth::account
