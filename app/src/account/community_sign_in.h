// The community sign-in: a hand-off request created at the account service with a PKCE
// challenge, approved by the user on the community site in the browser, polled for its
// status, cancelled; the flows of this run with their shared flags and expiry passes,
// and the launch grants of the site authorisation.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "account/account_state.h"
#include "account/sign_in_desktop.h"
#include "account/sign_in_records.h"
#include "account/sign_in_secrets.h"
#include "base/util/result.h"
#include "base/util/url.h"

namespace quillmoth::account {

inline constexpr std::string_view kCommunityEnded = "本次社区登录已结束，请重新登录";
inline constexpr std::string_view kCommunityUrlVariable = "QUILLMOTH_COMMUNITY_URL";

// One community sign-in. Copies share the flags with the entry in the map, so a copy
// keeps telling what happens to the flow after the entry is gone.
struct CommunityFlow {
  std::string request_id;
  std::string code_verifier;  // never leaves the back end but in hand-off calls
  Instant deadline;
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> exchanging = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> committing = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t account_generation = 0;
};

// A launch token's promise: this desktop, signed in as `user_id`, opened the site.
struct LaunchGrant {
  std::string user_id;
  Instant deadline;
  std::uint64_t account_generation = 0;
};

struct CommunityPorts {
  MonotonicClock clock;  // steady_clock::now when empty
  RandomSource random;   // the system's when empty
  // The environment (QUILLMOTH_COMMUNITY_URL is read at every use).
  std::function<std::optional<std::string>(const std::string&)> env;
  std::shared_ptr<SignInDesktop> desktop;
  // Runs a background job (the site authorisations); inline when empty.
  std::function<void(std::function<void()>)> post;
};

class CommunityState {
 public:
  explicit CommunityState(CommunityPorts ports);

  Instant now() const { return ports_.clock(); }
  const CommunityPorts& ports() const { return ports_; }

  // `requests`: the sign-in flows by request id (map work only under the lock).
  std::mutex requests_mutex;
  std::map<std::string, CommunityFlow> requests;
  // `launches`: the launch grants by token.
  std::mutex launches_mutex;
  std::map<std::string, LaunchGrant> launches;

  // Runs site authorisations and their failure notices one at a time in arrival order:
  // the first queued job starts a runner that works through the queue, so waiting links
  // and notices hold no thread (the runner is the only one, on the pool).
  void run_in_turn(std::function<void()> job);

  // Site authorisation links waiting for their turn, the newest last (see
  // handle_community_deep_link), and whether a job that serves them is queued or running.
  std::mutex links_mutex;
  std::deque<std::string> waiting_links;
  bool serving_links = false;

  // The texts of failure notices queued and not shown yet: a text already waiting is not
  // queued again, so a flood of failing links asks the user once, not once per link.
  std::mutex notices_mutex;
  std::set<std::string> queued_notices;

 private:
  CommunityPorts ports_;
  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
};

// The expiry pass of a lookup (lock held): expired flows that are not committing are
// marked cancelled and removed.
void expire_community_flows(CommunityState& flows, Instant now);
// A copy of the flow under `id` after the expiry pass; "本次社区登录已结束，请重新登录"
// when there is none.
Result<CommunityFlow> community_flow_lookup(CommunityState& flows, const std::string& id);
// Removes and marks cancelled the flow under `id` unless it is committing (lock held).
std::optional<CommunityFlow> take_community_flow(CommunityState& flows, const std::string& id);

// The community site's root from QUILLMOTH_COMMUNITY_URL (else the built-in one), held to
// the account-service root's rules and sentences.
Result<url::Url> community_return_url(const CommunityState& flows);

// POST "/api/auth/handoffs/<action>" {"codeVerifier", ["rememberMe",] "requestId"}, no
// Bearer header: the verifier alone proves the caller made the request.
AccountRequest community_handoff_request(const CommunityFlow& flow, std::string_view action,
                                         std::optional<bool> remember_me = std::nullopt);
// The status call with its acceptance rules ("EXPIRED" as it comes; otherwise target
// "desktop", and a user for "AUTHORIZED").
Result<CommunityStatusResult> community_status_request(const AccountState& state, const CommunityFlow& flow);

// The commands.
Result<Handle> community_create(AccountState& state, CommunityState& flows);
Status community_open(CommunityState& flows, const std::string& request_id);
Result<CommunityStatusResult> community_status(AccountState& state, CommunityState& flows, const std::string& request_id);
Status community_cancel(AccountState& state, CommunityState& flows, const std::string& request_id);

}  // namespace quillmoth::account
