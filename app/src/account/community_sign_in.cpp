/*
 * Creates a hand-off at the account service, keeps its verifier and deadline under the returned
 * id, and serves later open, status and cancel calls from that entry. A flow lookup hands out a
 * copy and releases the lock, so browser and network calls run without it. Each create moves the
 * account generation and records the new value in the flow; a cancel uses that record to tell
 * whether its flow is still the newest attempt. A separate queue in the state runs background jobs
 * one by one on a single runner.
 */
#include "account/community_sign_in.h"

#include "account/account_client.h"
#include "account/envelope.h"

namespace quillmoth::account {

CommunityState::CommunityState(CommunityPorts ports) : ports_(std::move(ports)) {
  if (!ports_.clock) ports_.clock = [] { return std::chrono::steady_clock::now(); };
  if (!ports_.random) ports_.random = system_random();
  if (!ports_.env) ports_.env = [](const std::string&) { return std::optional<std::string>(); };
}

void CommunityState::run_in_turn(std::function<void()> job) {
  {
    // The push and the test of running_ share one lock with the runner's exit, so a job is either
    // seen by the runner still at work or starts a new one. Split them and a job could sit in the
    // queue with nobody to run it.
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(job));
    if (running_) return;
    running_ = true;
  }
  auto runner = [this] {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(queue_mutex_);
        if (queue_.empty()) {
          running_ = false;
          return;
        }
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      // Called with the queue unlocked, so a job may itself call run_in_turn: it finds running_
      // set, appends and returns, and the new job runs after this one even when the runner is
      // inline.
      next();
    }
  };
  if (ports_.post) ports_.post(runner);
  else runner();
}

void expire_community_flows(CommunityState& flows, Instant now) {
  for (auto it = flows.requests.begin(); it != flows.requests.end();) {
    if (!it->second.committing->load() && now >= it->second.deadline) {
      it->second.cancelled->store(true);
      it = flows.requests.erase(it);
    } else {
      ++it;
    }
  }
}

Result<CommunityFlow> community_flow_lookup(CommunityState& flows, const std::string& id) {
  const Instant now = flows.now();
  std::lock_guard lock(flows.requests_mutex);
  expire_community_flows(flows, now);
  auto it = flows.requests.find(id);
  if (it == flows.requests.end()) return fail(std::string(kCommunityEnded));
  return it->second;
}

// An unknown id and a flow already committing both give nullopt. No expiry pass runs here, so a
// flow past its deadline can still be taken.
std::optional<CommunityFlow> take_community_flow(CommunityState& flows, const std::string& id) {
  auto it = flows.requests.find(id);
  if (it == flows.requests.end() || it->second.committing->load()) return std::nullopt;
  CommunityFlow flow = std::move(it->second);
  flows.requests.erase(it);
  flow.cancelled->store(true);
  return flow;
}

Result<url::Url> community_return_url(const CommunityState& flows) {
  return check_service_root(flows.ports().env(std::string(kCommunityUrlVariable)));
}

AccountRequest community_handoff_request(const CommunityFlow& flow, std::string_view action,
                                         std::optional<bool> remember_me) {
  AccountRequest r;
  r.path = "/api/auth/handoffs/" + std::string(action);
  nlohmann::json body{{"codeVerifier", flow.code_verifier}, {"requestId", flow.request_id}};
  if (remember_me) body["rememberMe"] = *remember_me;
  r.body = std::move(body);
  return r;
}

Result<CommunityStatusResult> community_status_request(const AccountState& state, const CommunityFlow& flow) {
  auto reply = send_account_request(*state.service, community_handoff_request(flow, "status"), state.shutdown_token());
  if (!reply) return fail(reply.error());
  auto status = decode_envelope<CommunityStatusResult>(*reply, read_community_status);
  if (!status) return fail(status.error());
  if (!*status) return fail(invalid_account_data_error());
  const CommunityStatusResult& s = **status;
  // Returned before the target check because an expired answer may carry no target or user at all.
  if (s.status == CommunityLoginStatus::expired) return s;
  if (s.target != "desktop" || (s.status == CommunityLoginStatus::authorized && !s.user))
    return fail(invalid_account_data_error());
  return s;
}

Result<Handle> community_create(AccountState& state, CommunityState& flows) {
  // Moved before anything can fail, so even an attempt that ends in an error outdates work that
  // noted the earlier value. With the counter at 7, this flow records 8.
  const std::uint64_t generation = state.generation.fetch_add(1) + 1;
  auto verifier = new_community_request_secret(flows.ports().random);
  if (!verifier) return fail(verifier.error());
  if (!state.service) return fail(state.service.error());
  AccountRequest r;
  r.path = "/api/auth/handoffs";
  r.body = nlohmann::json{{"codeChallenge", pkce_challenge(*verifier)}, {"target", "desktop"}};
  auto reply = send_account_request(*state.service, r, state.shutdown_token());
  if (!reply) return fail(reply.error());
  auto handle = decode_envelope<Handle>(*reply, read_handle);
  if (!handle) return fail(handle.error());
  if (!*handle || !is_valid_request_id((*handle)->request_id) || (*handle)->expires_in < 1 ||
      (*handle)->expires_in > 600)
    return fail(invalid_account_data_error());
  CommunityFlow flow;
  flow.request_id = (*handle)->request_id;
  flow.code_verifier = std::move(*verifier);
  flow.account_generation = generation;
  {
    const Instant now = flows.now();
    // The lifetime counts from the arrival of the reply, on the monotonic clock, so changes of the
    // wall clock do not move it.
    flow.deadline = now + std::chrono::seconds((*handle)->expires_in);
    std::lock_guard lock(flows.requests_mutex);
    std::erase_if(flows.requests, [&](const auto& e) { return now >= e.second.deadline; });
    flows.requests.insert_or_assign(flow.request_id, std::move(flow));
  }
  return **handle;
}

Status community_open(CommunityState& flows, const std::string& request_id) {
  auto flow = community_flow_lookup(flows, request_id);
  if (!flow) return fail(flow.error());
  auto root = community_return_url(flows);
  if (!root) return fail(root.error());
  url::Url page = *root;
  url::set_path(page, "/account/authorize");
  page.query = "requestId=" + flow->request_id;  // the id holds only letters, digits, "-" and "_"
  page.fragment.reset();
  if (!flows.ports().desktop->open_url(url::serialize(page))) return fail(std::string(kBrowserFailed));
  return {};
}

Result<CommunityStatusResult> community_status(AccountState& state, CommunityState& flows,
                                               const std::string& request_id) {
  auto flow = community_flow_lookup(flows, request_id);
  if (!flow) return fail(flow.error());
  if (!state.service) return fail(state.service.error());
  return community_status_request(state, *flow);
}

Status community_cancel(AccountState& state, CommunityState& flows, const std::string& request_id) {
  std::optional<CommunityFlow> flow;
  {
    std::lock_guard lock(flows.requests_mutex);
    flow = take_community_flow(flows, request_id);
  }
  if (!flow) return {};
  std::uint64_t expected = flow->account_generation;
  // Moves the counter only if nothing has moved it since this flow was made. With flows made at 5
  // and 6, cancelling the first compares 5 with 6 and changes nothing; cancelling the second makes
  // it 7.
  state.generation.compare_exchange_strong(expected, flow->account_generation + 1);
  // The flow is already gone and marked cancelled at this point, so an error from here on reports
  // only that the service was not told.
  if (!state.service) return fail(state.service.error());
  auto reply = send_account_request(*state.service, community_handoff_request(*flow, "cancel"), state.shutdown_token());
  if (!reply) return fail(reply.error());
  return decode_empty_reply(*reply);
}

}  // namespace quillmoth::account
