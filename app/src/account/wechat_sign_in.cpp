/*
 * Runs a QR login as separate calls about one stored scan. wechat_create checks the service's
 * reply and stores the scan in WechatState; opening, status and binding work on a copy from
 * lookup, while exchange and cancel remove it with take, so only one of them can get it. The map
 * lock is never held during a request, which is why an exchange takes the scan after its reply and
 * checks that it was still there.
 */
#include "account/wechat_sign_in.h"

#include "account/envelope.h"
#include "account/session_lifecycle.h"
#include "base/util/utf8.h"

namespace quillmoth::account {
namespace {

bool blank(std::string_view s) { return utf8::trim_white_space(s).empty(); }

}  // namespace

WechatState::WechatState(MonotonicClock clock) : clock_(std::move(clock)) {
  // Calling an empty function would throw, so the default is the steady clock, which changes to
  // the system time do not move.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

// The caller must hold mutex_. The deadline itself counts as expired: a scan stored at second 1000
// with a lifetime of 120 is kept at 1119 and gone at 1120.
void WechatState::prune(Instant now) {
  std::erase_if(scans_, [&](const auto& e) { return now >= e.second.deadline; });
}

std::optional<WechatScan> WechatState::lookup(const std::string& id) {
  const Instant now = clock_();
  std::lock_guard lock(mutex_);
  prune(now);
  auto it = scans_.find(id);
  if (it == scans_.end()) return std::nullopt;
  return it->second;
}

void WechatState::insert(WechatScan scan) {
  const Instant now = clock_();
  std::lock_guard lock(mutex_);
  prune(now);
  // The key is copied out first because scan is moved from in the same call.
  std::string key = scan.session_id;
  scans_.insert_or_assign(std::move(key), std::move(scan));
}

std::optional<WechatScan> WechatState::take(const std::string& id) {
  std::lock_guard lock(mutex_);
  // Finding and removing are one step under the lock, so of two callers with the same id only one
  // gets the scan.
  auto node = scans_.extract(id);
  if (!node) return std::nullopt;
  return std::move(node.mapped());
}

std::size_t WechatState::size() const {
  std::lock_guard lock(mutex_);
  return scans_.size();
}

Result<WechatScan> validate_wechat_authorize_url(const Created& c, Instant now) {
  auto u = url::parse(c.authorize_url);
  // Host and path are compared whole, so a longer name that merely contains the expected host
  // fails. The id and token are trimmed only for the blank test and are stored as received.
  if (!u || u->scheme != "https" || !u->host || *u->host != kWechatQrHost || u->port || !u->username.empty() ||
      !u->password.empty() || u->path != kWechatQrPath || blank(c.session_id) || blank(c.poll_token) ||
      c.expires_in == 0)
    return fail(invalid_account_data_error());
  return WechatScan{c.session_id, c.poll_token, std::move(*u), now + std::chrono::seconds(c.expires_in)};
}

AccountRequest wechat_session_request(const WechatScan& scan, std::string_view action, const nlohmann::json& members) {
  AccountRequest r;
  r.path = "/api/auth/wechat/sessions/" + std::string(action);
  // Members that are not an object are replaced by an empty one, since the string keys below need
  // an object. The scan's values are written last and so overwrite members of the same name.
  nlohmann::json body = members.is_object() ? members : nlohmann::json::object();
  body["sessionId"] = scan.session_id;
  body["pollToken"] = scan.poll_token;
  r.body = std::move(body);
  return r;
}

Result<OrderedJson> wechat_available(AccountState& state) {
  if (!state.service) return fail(state.service.error());
  AccountRequest r;
  r.method = "GET";
  r.path = "/api/auth/wechat/availability";
  auto reply = send_account_request(*state.service, r, state.shutdown_token());
  if (!reply) return fail(reply.error());
  auto a = decode_envelope<Availability>(*reply, read_availability);
  if (!a) return fail(a.error());
  if (!*a) return fail(invalid_account_data_error());
  return write_availability(**a);
}

Result<OrderedJson> wechat_create(AccountState& state, WechatState& scans) {
  if (!state.service) return fail(state.service.error());
  AccountRequest r;
  r.path = "/api/auth/wechat/sessions";
  auto reply = send_account_request(*state.service, r, state.shutdown_token());
  if (!reply) return fail(reply.error());
  auto created = decode_envelope<Created>(*reply, read_created);
  if (!created) return fail(created.error());
  if (!*created) return fail(invalid_account_data_error());
  // The clock is read after the reply, so the lifetime counts from its arrival and not from the
  // request.
  auto scan = validate_wechat_authorize_url(**created, scans.now());
  if (!scan) return fail(scan.error());
  Created view = **created;
  // The caller is shown the same normalised address that wechat_open will open. It must be
  // serialised before the scan is moved into the map.
  view.authorize_url = url::serialize(scan->authorize);
  scans.insert(std::move(*scan));
  return write_wechat_session_view(view);
}

Status wechat_open(WechatState& scans, SignInDesktop& desktop, const std::string& session_id) {
  auto scan = scans.lookup(session_id);
  if (!scan) return fail(std::string(kWechatExpired));
  if (!desktop.open_url(url::serialize(scan->authorize))) return fail(std::string(kBrowserFailed));
  return {};
}

namespace {

// An id that is unknown or expired is an ordinary "expired" status for a status query but an error
// for binding, which needs a live scan; unknown_is_expired selects between them.
Result<OrderedJson> status_call(AccountState& state, WechatState& scans, const std::string& session_id,
                         std::string_view action, const nlohmann::json& members, bool unknown_is_expired) {
  auto scan = scans.lookup(session_id);
  if (!scan) {
    if (unknown_is_expired) return write_wechat_status(WechatLoginStatus::expired);
    return fail(std::string(kWechatExpired));
  }
  if (!state.service) return fail(state.service.error());
  auto reply = send_account_request(*state.service, wechat_session_request(*scan, action, members), state.shutdown_token());
  if (!reply) return fail(reply.error());
  auto status = decode_wechat_status_reply(*reply);
  if (!status) return fail(status.error());
  return write_wechat_status(status->status);
}

}  // namespace

Result<OrderedJson> wechat_status(AccountState& state, WechatState& scans, const std::string& session_id) {
  return status_call(state, scans, session_id, "status", nlohmann::json::object(), true);
}

Result<OrderedJson> wechat_bind_mobile(AccountState& state, WechatState& scans, const std::string& session_id,
                                const std::string& mobile, const std::string& code) {
  return status_call(state, scans, session_id, "bind-mobile", nlohmann::json{{"code", code}, {"mobile", mobile}}, false);
}

Result<AccountProfile> wechat_exchange(AccountState& state, WechatState& scans, const std::string& session_id,
                                       std::optional<bool> remember_me) {
  // fetch_add returns the old value, so with 7 stored this exchange becomes 8. The number is drawn
  // before the lookup, so even an exchange that fails there advances the counter.
  const std::uint64_t generation = state.generation.fetch_add(1) + 1;
  auto scan = scans.lookup(session_id);
  if (!scan) return fail(std::string(kWechatExpired));
  if (!state.service) return fail(state.service.error());
  auto reply = send_account_request(
      *state.service, wechat_session_request(*scan, "exchange", nlohmann::json{{"rememberMe", remember_me.value_or(true)}}),
      state.shutdown_token());
  // The scan is still stored at this point, so a request that failed can be tried again until the
  // deadline.
  if (!reply) return fail(reply.error());
  // take ignores the deadline, so a scan that ran out during the request still completes, unless a
  // lookup or insert has pruned it meanwhile.
  if (!scans.take(session_id)) {
    // Cancelled or taken meanwhile: the service may still have issued a session; end it.
    if (auto late = decode_login_reply(*reply)) revoke_refresh_token(state, *state.service, *late);
    return fail(std::string(kWechatExpired));
  }
  // The scan is already gone here: a reply without a readable login uses it up, and a new scan is
  // needed.
  auto login = decode_login_reply(*reply);
  if (!login) return fail(login.error());
  SessionGuard session = state.lock_session();
  auto user = commit_login(state, *login, session, generation);
  if (!user) return fail(user.error());
  announce_account(state, *user);
  return user;
}

Status wechat_cancel(AccountState& state, WechatState& scans, const std::string& session_id) {
  // Removed before the service is asked, so the scan stays cancelled here even if the request
  // fails. An unknown id counts as already cancelled and succeeds without a request.
  auto scan = scans.take(session_id);
  if (!scan) return {};
  if (!state.service) return fail(state.service.error());
  auto reply = send_account_request(*state.service, wechat_session_request(*scan, "cancel"), state.shutdown_token());
  if (!reply) return fail(reply.error());
  return decode_empty_reply(*reply);
}

}  // namespace quillmoth::account
