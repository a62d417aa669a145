/*
 * Links the signed-in desktop with the community site in both directions. Opening the site while
 * signed in stores a launch grant and puts its token in the address; a link coming back with that
 * token is approved without a question, and one without a token asks the user. Incoming links are
 * parsed, held in a bounded list and served by one job on the shared queue, and failures become
 * notices on the same queue. The account generation is noted at the start of each operation and
 * compared after the waits, so an answer given for one account is not used for another.
 */
#include "account/community_site.h"

#include "account/account_client.h"
#include "account/community_exchange.h"
#include "account/envelope.h"
#include "account/session_lifecycle.h"
#include "base/util/log.h"
#include "base/util/url.h"

namespace quillmoth::account {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of the form-urlencoded rules, "+" read as a space.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      // For "%2D" this gives 2 * 16 + 13 = 45, the character "-". A "%" without two hex digits
      // after it is kept as it stands.
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits at the raw "&" and at the first "=" before decoding, so an encoded separator stays inside
// its value. Empty parts are skipped and a key without "=" gets an empty value.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (true) {
    const auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (!part.empty()) {
      const auto eq = part.find('=');
      out.emplace_back(form_decode(part.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : form_decode(part.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

Status approve_or_deny(AccountState& state, const AccountClient& client, const std::string& request_id,
                       const std::string& user_id, std::uint64_t snapshot, bool approve) {
  // The guard is held through the service call: valid points into the session it protects, and the
  // token sent must belong to the account just checked.
  SessionGuard session = state.lock_session();
  const CachedSession* valid = session.valid_at(state.now());
  if (state.generation.load() != snapshot || !valid || valid->user_id != user_id)
    return fail(std::string(kDesktopAccountChanged));
  AccountRequest r;
  r.path = std::string("/api/auth/handoffs/") + (approve ? "approve" : "deny");
  r.body = nlohmann::json{{"requestId", request_id}};
  r.bearer = valid->access_token;
  auto reply = send_account_request(client, r, state.shutdown_token());
  if (!reply) return fail(reply.error());
  return decode_empty_reply(*reply);
}

}  // namespace

std::optional<DeepLinkRequest> parse_site_authorization_link(std::string_view link) {
  auto u = url::parse(link);
  if (!u || u->scheme != "quillmoth" || u->host != std::optional<std::string>("authorize")) return std::nullopt;
  if (!(u->path.empty() || u->path == "/") || !u->username.empty() || !u->password.empty() || u->port || u->fragment)
    return std::nullopt;
  if (!u->query) return std::nullopt;
  DeepLinkRequest out;
  bool have_id = false;
  for (auto& [key, value] : form_pairs(*u->query)) {
    if (key == "requestId") {
      // A repeated id refuses the whole link instead of letting the first or last one win, so
      // there is no doubt which request is meant.
      if (have_id || !is_valid_request_id(value)) return std::nullopt;
      out.request_id = std::move(value);
      have_id = true;
    } else if (key == "launch") {
      if (out.launch || !is_token_text(value, 43)) return std::nullopt;
      out.launch = std::move(value);
    } else {
      // An unknown key refuses the link too; a new parameter has to be added here before links may
      // carry it.
      return std::nullopt;
    }
  }
  if (!have_id) return std::nullopt;
  return out;
}

Status community_open_site(AccountState& state, CommunityState& flows) {
  const std::uint64_t snapshot = state.generation.load();
  auto profile = load_signed_in_profile(state);
  if (!profile) return fail(profile.error());
  // Loading the profile can take time. If the account changed meanwhile, a grant made from this
  // profile would carry a generation that is already outdated.
  if (state.generation.load() != snapshot) return fail(std::string(kDesktopAccountChanged));
  auto root = community_return_url(flows);
  if (!root) return fail(root.error());
  url::Url page = *root;
  url::set_path(page, "/account");
  if (!page.host) return fail(invalid_account_data_error());
  std::optional<std::string> token;
  if (*profile) {
    auto made = new_community_request_secret(flows.ports().random);
    if (!made) return fail(made.error());
    token = std::move(*made);
    const Instant now = flows.now();
    // The grant is stored before the browser opens, because the site may send its link back as
    // soon as the page loads. The lock ends with this block, which the failure branch below relies
    // on when it takes the same mutex again.
    std::lock_guard lock(flows.launches_mutex);
    std::erase_if(flows.launches, [&](const auto& e) { return e.second.deadline <= now; });
    flows.launches.insert_or_assign(*token, LaunchGrant{(*profile)->user_id, now + kLaunchGrantLife, snapshot});
    // In the fragment, the token never reaches the site's server logs.
    page.query = "desktop=1";
    page.fragment = "launch=" + *token;
  }
  if (!flows.ports().desktop->open_url(url::serialize(page))) {
    // No page received the token, so its grant is withdrawn at once and does not wait for its
    // deadline.
    if (token) {
      std::lock_guard lock(flows.launches_mutex);
      flows.launches.erase(*token);
    }
    return fail(std::string(kBrowserFailed));
  }
  return {};
}

Status authorize_site_request(AccountState& state, CommunityState& flows,
                              const std::shared_ptr<ConfirmationState>& confirmations, const DeepLinkRequest& link) {
  const std::uint64_t snapshot = state.generation.load();
  if (!state.service) return fail(state.service.error());
  const AccountClient& client = *state.service;
  AccountRequest lookup;
  lookup.method = "GET";
  lookup.path = "/api/auth/handoffs/" + link.request_id;  // only [A-Za-z0-9_-]
  auto reply = send_account_request(client, lookup, state.shutdown_token());
  if (!reply) return fail(reply.error());
  auto details = decode_envelope<Details>(*reply, read_details);
  if (!details) return fail(details.error());
  if (!*details) return fail(invalid_account_data_error());
  if ((*details)->request_id != link.request_id || (*details)->target != "web")
    return fail(std::string(kSiteRequestInvalid));
  // A request already decided or expired counts as success, so a link followed twice raises no
  // notice.
  if ((*details)->status != CommunityLoginStatus::pending) return {};

  auto profile = load_signed_in_profile(state);
  if (!profile) return fail(profile.error());
  if (!*profile) {
    // Both outcomes are failures, because the request is not resumed after the sign-in: the user
    // is told to sign in first or that the window could not be opened.
    if (flows.ports().desktop->open_login_window()) return fail(std::string(kSignInFirst));
    return fail(std::string(kLoginWindowFailed));
  }
  const AccountProfile& me = **profile;

  bool approve = false;
  if (link.launch) {
    std::optional<LaunchGrant> grant;
    {
      std::lock_guard lock(flows.launches_mutex);
      // Taking the grant out makes the token good for one use, even when a check below then
      // refuses it.
      auto node = flows.launches.extract(*link.launch);
      if (node) grant = std::move(node.mapped());
    }
    // The grant must be for the same user and the same generation. One made at generation 4 is
    // refused once the counter reads 5, even if the same user has signed in again.
    if (!grant || !(flows.now() < grant->deadline) || grant->user_id != me.user_id ||
        grant->account_generation != snapshot)
      return fail(std::string(kLaunchExpired));
    approve = true;
  } else {
    auto root = community_return_url(flows);
    if (!root) return fail(root.error());
    ConfirmationRequest ask = new_confirmation_request(ConfirmationKind::authorize_web);
    ask.account = me;
    ask.community_host = root->host ? *root->host : std::string("Quillmoth");
    // A refusal is an answer and is sent to the service as a denial; an error, such as a failed
    // wait, returns without telling the service anything.
    auto answer = confirmation_request_and_wait(confirmations, std::move(ask), confirmations->now() + kAuthorizeWebLife);
    if (!answer) return fail(answer.error());
    approve = *answer;
  }
  // The snapshot from the start is passed on, so an account change during the question or the
  // lookups stops the decision from being sent.
  return approve_or_deny(state, client, link.request_id, me.user_id, snapshot, approve);
}

void handle_community_deep_link(const std::shared_ptr<AccountState>& state, const std::shared_ptr<CommunityState>& flows,
                                const std::shared_ptr<ConfirmationState>& confirmations,
                                const std::vector<std::string>& links) {
  {
    std::lock_guard lock(flows->links_mutex);
    auto& waiting = flows->waiting_links;
    for (const auto& text : links) {
      if (!parse_site_authorization_link(text)) continue;
      // A link that is already waiting moves to the newest place and takes no second slot, so
      // repeats cannot push other links out.
      std::erase(waiting, text);
      waiting.push_back(text);
      if (waiting.size() > kMaxWaitingSiteLinks) waiting.pop_front();
    }
    if (waiting.empty() || flows->serving_links) return;
    flows->serving_links = true;
  }
  // One job serves the links until none waits: the notices of their failures, queued
  // behind it, come after them.
  flows->run_in_turn([state, flows, confirmations] {
    for (;;) {
      std::string text;
      {
        std::lock_guard lock(flows->links_mutex);
        if (flows->waiting_links.empty()) {
          // Cleared under the lock that showed the list empty. A link added later therefore finds
          // the flag down and queues a new job.
          flows->serving_links = false;
          return;
        }
        // Newest first: the link the user followed last is the one they are most likely waiting
        // for.
        text = std::move(flows->waiting_links.back());
        flows->waiting_links.pop_back();
      }
      const auto link = parse_site_authorization_link(text);
      // Only texts that parsed were put in the list, so the second parse gives a value and can be
      // dereferenced.
      Status outcome = authorize_site_request(*state, *flows, confirmations, *link);
      if (!outcome) queue_site_notice(flows, confirmations, outcome.error().text());
    }
  });
}

void queue_site_notice(const std::shared_ptr<CommunityState>& flows,
                       const std::shared_ptr<ConfirmationState>& confirmations, std::string message) {
  {
    std::lock_guard lock(flows->notices_mutex);
    if (!flows->queued_notices.insert(message).second) return;
  }
  flows->run_in_turn([flows, confirmations, message = std::move(message)] {
    {
      std::lock_guard lock(flows->notices_mutex);
      // Removed before the notice is shown, so the same failure happening while the window is open
      // queues a fresh notice.
      flows->queued_notices.erase(message);
    }
    ConfirmationRequest n = new_confirmation_request(ConfirmationKind::notice);
    n.message = message;
    auto shown = confirmation_request_and_wait(confirmations, std::move(n), confirmations->now() + kNoticeLife);
    if (!shown) log::warn("account", "could not show community login notice", {{"error", shown.error()}});
  });
}

}  // namespace quillmoth::account
