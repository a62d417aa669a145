/*
 * Plays the account service for tests, entirely in memory: its constructor puts a handler on each
 * fixed route, and the handlers work on shared tables of users, tokens, WeChat sessions and
 * handoffs. Sign-ins by mobile, session or handoff all end in `issue`, which records a token pair,
 * and `login_body`, which wraps it. Tests act as the phone or the browser through the public
 * methods and then look at the resulting state. `mutex_` guards the tables; `issue`, `login_body`
 * and `bearer_user` lock it themselves, so they are called with it released.
 */
#include "account_service_stand_in.h"

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

namespace quillmoth::testing {
namespace {

using nlohmann::json;

// The HTTP status and the `code` in the body are set separately, because some failures are sent
// with status 200. Without a message the key is left out altogether, not sent as null.
Reply envelope(int status, int code, const json& data, const std::optional<std::string>& message = std::nullopt) {
  json j = {{"code", code}, {"data", data}};
  if (message) j["message"] = *message;
  return Reply{status, j.dump()};
}

// Parsing with exceptions off gives a discarded value for broken text, which is not an object
// either. Such a body counts as empty, and the handlers' lookups fall back to their defaults.
json body_of(const RecordedRequest& r) {
  json j = json::parse(r.body, nullptr, false);
  return j.is_object() ? j : json::object();
}

// The S256 challenge of a verifier, worked out here independently of the client.
std::string s256(const std::string& verifier) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  // The URL form of base64, ending in `-` and `_`; no padding is added.
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  int bits = 0, value = 0;
  for (unsigned char c : d) {
    // Bits already written out are not cleared; they move up with each shift, and the mask of 63
    // keeps them out of the next character.
    value = (value << 8) | c;
    bits += 8;
    // The first byte gives one character and leaves 2 bits, the second makes 10 bits and leaves 4,
    // the third makes 12 and gives two characters with nothing left.
    while (bits >= 6) {
      out += a[(value >> (bits - 6)) & 63];
      bits -= 6;
    }
  }
  // A digest of 32 bytes has 256 bits: 42 characters take 252, and the last 4 are shifted up by 2
  // to form the 43rd.
  if (bits > 0) out += a[(value << (6 - bits)) & 63];
  return out;
}

Reply refused(const std::string& message) { return envelope(400, 40000, nullptr, message); }

}  // namespace

// The handlers capture `this`, so the object has to stay at its address for as long as requests
// can arrive.
AccountServiceStandIn::AccountServiceStandIn() {
  // Sends nothing and remembers nothing: the login below compares with the fixed `kCode`, so it
  // also works without this call.
  serve("POST", "/api/auth/sms/send", [](const RecordedRequest&) { return envelope(200, 0, nullptr); });

  serve("POST", "/api/auth/login/mobile", [this](const RecordedRequest& r) {
    json b = body_of(r);
    std::string mobile = b.value("mobile", ""), code = b.value("code", "");
    std::optional<std::string> user;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, u] : users_) {
        // The search does not stop at a match, so of two users with the same number the later one
        // in the table wins.
        if (u.mobile == mobile) user = id;
      }
    }
    // An unknown number and a wrong code get the same answer, under HTTP 200; a client has to look
    // at the body's `code` to notice the failure.
    if (!user || code != kCode) return envelope(200, 40001, nullptr, std::string("验证码错误"));
    auto tokens = issue(*user);
    return Reply{200, login_body(*user, tokens)};
  });

  serve("POST", "/api/auth/refresh", [this](const RecordedRequest& r) {
    json b = body_of(r);
    std::string refresh = b.value("refreshToken", "");
    std::string user;
    {
      std::lock_guard lock(mutex_);
      auto it = refresh_owner_.find(refresh);
      // A request id must be present and exactly 36 characters long; a missing one has length 0
      // and is rejected just like an unknown token.
      if (it == refresh_owner_.end() || b.value("requestId", "").size() != 36) return Reply{rejected_status, ""};
      user = it->second;
    }
    std::pair<std::string, std::string> tokens;
    {
      std::lock_guard lock(mutex_);
      std::string access = "at-" + std::to_string(next_++) + "-" + user;
      access_owner_[access] = user;
      std::string next_refresh;
      // With either switch off, `next_refresh` stays empty: the reply then has no refresh token
      // and the one just used stays valid. With both on and `next_` at 7, user u1 gets at-7-u1 and
      // rt-8-u1.
      if (rotate_refresh && issue_refresh) {
        next_refresh = "rt-" + std::to_string(next_++) + "-" + user;
        // The used token moves from the live table to the revoked list, so presenting it again is
        // rejected. Access tokens issued earlier are left alone.
        refresh_owner_.erase(refresh);
        revoked_refresh_.push_back(refresh);
        refresh_owner_[next_refresh] = user;
      }
      tokens = {access, next_refresh};
    }
    return Reply{200, login_body(user, tokens)};
  });

  serve("POST", "/api/auth/logout", [this](const RecordedRequest& r) {
    json b = body_of(r);
    std::lock_guard lock(mutex_);
    // `erase` returns how many entries it removed, so only a token that was live is listed as
    // revoked, and a repeated logout adds nothing. The reply is a success in either case.
    if (b.contains("refreshToken") && refresh_owner_.erase(b["refreshToken"].get<std::string>()))
      revoked_refresh_.push_back(b["refreshToken"].get<std::string>());
    if (auto auth = r.header("Authorization"); auth && auth->starts_with("Bearer ")) {
      // Seven is the length of "Bearer " with its space.
      if (access_owner_.erase(auth->substr(7))) revoked_access_.push_back(auth->substr(7));
    }
    return envelope(200, 0, nullptr);
  });

  serve("GET", "/api/users/me", [this](const RecordedRequest& r) {
    auto user = bearer_user(r);
    if (!user) return Reply{rejected_status, R"({"code":401,"message":"未登录"})"};
    std::lock_guard lock(mutex_);
    // `at` throws for an unknown id, so a user must have been added before a token issued for them
    // is used here.
    const auto& u = users_.at(*user);
    return envelope(200, 0, json{{"userId", u.user_id}, {"mobile", u.mobile}, {"nickname", u.nickname}, {"avatarUrl", nullptr}});
  });

  auto quota = [this](const RecordedRequest& r) {
    // A fixed 401, unlike the route above, whose answer follows `rejected_status`.
    if (!bearer_user(r)) return Reply{401, ""};
    std::lock_guard lock(mutex_);
    // The test's text is pasted in as it stands, so it has to be valid JSON by itself.
    return Reply{200, R"({"code":0,"data":)" + quota_json + "}"};
  };
  serve("GET", "/api/voice/quota", quota);
  // Claiming runs the same handler as asking: it returns the current text and changes nothing.
  serve("POST", "/api/voice/quota/claim", quota);

  serve("GET", "/api/auth/wechat/availability", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    if (wechat_enabled) return envelope(200, 0, json{{"enabled", true}});
    return envelope(200, 0, json{{"enabled", false}, {"reason", "微信登录暂未开放"}});
  });
  serve("POST", "/api/auth/wechat/sessions", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    // One number serves both values: 3 gives wx-3 and pt-3-secret. The later session calls must
    // send both back.
    const int n = next_++;
    std::string id = "wx-" + std::to_string(n), poll = "pt-" + std::to_string(n) + "-secret";
    wechat_[id] = WechatSession{poll};
    return envelope(200, 0, json{{"sessionId", id}, {"pollToken", poll}, {"authorizeUrl", wechat_authorize_url},
                                 {"expiresIn", wechat_lifetime}});
  });
  // Returns a pointer into the table, so the caller must already hold `mutex_` and keep it while
  // using the result. An unknown session and a wrong poll token both give null and cannot be told
  // apart in the reply.
  auto wechat_session = [this](const RecordedRequest& r) -> WechatSession* {
    json b = body_of(r);
    auto it = wechat_.find(b.value("sessionId", ""));
    if (it == wechat_.end() || it->second.poll_token != b.value("pollToken", "")) return nullptr;
    return &it->second;
  };
  serve("POST", "/api/auth/wechat/sessions/status", [this, wechat_session](const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    auto* w = wechat_session(r);
    if (!w) return refused("微信登录会话无效");
    return envelope(200, 0, json{{"status", w->status}});
  });
  serve("POST", "/api/auth/wechat/sessions/bind-mobile", [this, wechat_session](const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    auto* w = wechat_session(r);
    if (!w) return refused("微信登录会话无效");
    json b = body_of(r);
    // This state comes from a scan by someone without an account; in the other states there is
    // nothing to bind.
    if (w->status != "BIND_REQUIRED") return refused("当前无需绑定手机号");
    if (b.value("code", "") != kCode) return refused("验证码错误");
    for (const auto& [id, u] : users_)
      if (u.mobile == b.value("mobile", "")) w->user = id;
    // The loop sets the user only on a matching number, so an empty one means that nobody has it.
    // The status stays as it was, and the client may try again.
    if (w->user.empty()) return refused("手机号未注册");
    w->status = "AUTHORIZED";
    return envelope(200, 0, json{{"status", w->status}});
  });
  serve("POST", "/api/auth/wechat/sessions/exchange", [this, wechat_session](const RecordedRequest& r) {
    std::string user;
    {
      std::lock_guard lock(mutex_);
      auto* w = wechat_session(r);
      if (!w) return refused("微信登录会话无效");
      if (w->status != "AUTHORIZED") return refused("微信尚未授权");
      // Set under the same lock as the check, so of two exchanges only one gets past it. The login
      // reply is built after the block because it takes the lock again.
      w->status = "CONSUMED";
      user = w->user;
    }
    return login_reply(user);
  });
  serve("POST", "/api/auth/wechat/sessions/cancel", [this, wechat_session](const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    auto* w = wechat_session(r);
    if (!w) return refused("微信登录会话无效");
    // Applies in whichever state the session is, even after it was authorized.
    w->status = "EXPIRED";
    return envelope(200, 0, nullptr);
  });

  serve("POST", "/api/auth/handoffs", [this](const RecordedRequest& r) {
    json b = body_of(r);
    std::lock_guard lock(mutex_);
    std::string id = "handoff-desktop-" + std::to_string(next_++) + "-abcdef";
    // The challenge is kept with the request; status, cancel and exchange must each send the
    // verifier that hashes to it.
    handoffs_[id] = Handoff{b.value("codeChallenge", ""), b.value("target", "")};
    return envelope(200, 0, json{{"requestId", id}, {"expiresIn", handoff_lifetime}});
  });
  serve("POST", "/api/auth/handoffs/status", [this](const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    auto id = verified_handoff(r);
    if (!id) return refused("登录请求校验失败");
    const Handoff& h = handoffs_[*id];
    json data = {{"status", h.status}, {"target", h.target}, {"expiresIn", handoff_lifetime}};
    // User details appear once someone has been attached to the request; until then the reply has
    // no `user` key.
    if (!h.user.empty()) {
      const auto& u = users_.at(h.user);
      data["user"] = {{"userId", u.user_id}, {"mobile", u.mobile}, {"nickname", u.nickname}};
    }
    return envelope(200, 0, data);
  });
  serve("POST", "/api/auth/handoffs/cancel", [this](const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    auto id = verified_handoff(r);
    if (!id) return refused("登录请求校验失败");
    handoffs_[*id].status = "DENIED";
    return envelope(200, 0, nullptr);
  });
  serve("POST", "/api/auth/handoffs/exchange", [this](const RecordedRequest& r) {
    std::string user;
    {
      std::lock_guard lock(mutex_);
      auto id = verified_handoff(r);
      if (!id) return refused("登录请求校验失败");
      Handoff& h = handoffs_[*id];
      if (h.status != "AUTHORIZED") return refused("登录请求尚未授权");
      h.status = "CONSUMED";
      // Lets a test sign in somebody other than the user who approved the request.
      user = exchange_user.empty() ? h.user : exchange_user;
    }
    return login_reply(user);
  });
  // The signed-in side's answer to a request. It needs a bearer token instead of the verifier, and
  // accepts only a web request that is still pending, so a second decision on the same one is
  // refused.
  auto decide = [this](const RecordedRequest& r, const std::string& word) {
    auto user = bearer_user(r);
    if (!user) return Reply{401, R"({"code":401,"message":"未登录"})"};
    json b = body_of(r);
    std::lock_guard lock(mutex_);
    auto it = handoffs_.find(b.value("requestId", ""));
    if (it == handoffs_.end() || it->second.target != "web" || it->second.status != "PENDING")
      return refused("授权请求已结束");
    it->second.status = word == "approve" ? "AUTHORIZED" : "DENIED";
    it->second.user = *user;
    // Leaves a line such as approve:handoff-web-4-abcdefgh:u1 for the test to compare.
    decisions_.push_back(word + ":" + it->first + ":" + *user);
    return envelope(200, 0, nullptr);
  };
  serve("POST", "/api/auth/handoffs/approve", [decide](const RecordedRequest& r) { return decide(r, "approve"); });
  serve("POST", "/api/auth/handoffs/deny", [decide](const RecordedRequest& r) { return decide(r, "deny"); });
}

Reply AccountServiceStandIn::login_reply(const std::string& user_id) {
  auto tokens = issue(user_id);
  return Reply{200, login_body(user_id, tokens)};
}

// Reads the handoff table without locking, so the caller must hold `mutex_`. An unknown request id
// is refused without being counted; only a verifier that does not match the stored challenge
// raises `pkce_failures_`.
std::optional<std::string> AccountServiceStandIn::verified_handoff(const RecordedRequest& r) {
  json b = body_of(r);
  auto it = handoffs_.find(b.value("requestId", ""));
  if (it == handoffs_.end()) return std::nullopt;
  if (s256(b.value("codeVerifier", "")) != it->second.challenge) {
    ++pkce_failures_;
    return std::nullopt;
  }
  return it->first;
}

void AccountServiceStandIn::wechat_scanned(const std::string& session_id, const std::string& user_id) {
  std::lock_guard lock(mutex_);
  // Indexing creates an entry for an id that was never handed out, so the test has to pass one it
  // got from the service.
  auto& w = wechat_[session_id];
  w.user = user_id;
  // An empty user id stands for a scan by someone without an account, who must bind a mobile
  // number before the exchange.
  w.status = user_id.empty() ? "BIND_REQUIRED" : "AUTHORIZED";
}

void AccountServiceStandIn::wechat_set_status(const std::string& session_id, const std::string& status) {
  std::lock_guard lock(mutex_);
  wechat_[session_id].status = status;
}

std::string AccountServiceStandIn::wechat_status_of(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  // Uses `find` so that asking about an unknown session does not create it.
  auto it = wechat_.find(session_id);
  return it == wechat_.end() ? "" : it->second.status;
}

// Approves directly, without the token, target and pending checks of the approve route, and
// without an entry in `decisions_`.
void AccountServiceStandIn::approve_handoff(const std::string& request_id, const std::string& user_id) {
  std::lock_guard lock(mutex_);
  auto& h = handoffs_[request_id];
  h.status = "AUTHORIZED";
  h.user = user_id;
}

void AccountServiceStandIn::set_handoff_status(const std::string& request_id, const std::string& status) {
  std::lock_guard lock(mutex_);
  handoffs_[request_id].status = status;
}

std::string AccountServiceStandIn::handoff_status(const std::string& request_id) const {
  std::lock_guard lock(mutex_);
  auto it = handoffs_.find(request_id);
  return it == handoffs_.end() ? "" : it->second.status;
}

std::string AccountServiceStandIn::create_web_handoff(const std::string& target) {
  std::string id;
  {
    std::lock_guard lock(mutex_);
    id = "handoff-web-" + std::to_string(next_++) + "-abcdefgh";
    handoffs_[id] = Handoff{"", target};
  }
  // Each web request gets a route of its own, added after the lock is released. The handler looks
  // the entry up at each call, so it reports later decisions too.
  serve("GET", "/api/auth/handoffs/" + id, [this, id](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    const Handoff& h = handoffs_.at(id);
    return envelope(200, 0, json{{"requestId", id}, {"target", h.target}, {"status", h.status}});
  });
  return id;
}

std::vector<std::string> AccountServiceStandIn::decisions() const {
  std::lock_guard lock(mutex_);
  return decisions_;
}

int AccountServiceStandIn::pkce_failures() const {
  std::lock_guard lock(mutex_);
  return pkce_failures_;
}

void AccountServiceStandIn::serve(const std::string& method, const std::string& path, HttpsStandIn::Handler handler) {
  http_.route(method, path, [this, path, handler = std::move(handler)](const RecordedRequest& r) {
    // The handler has finished and its changes are in the tables before a gate is attached, so a
    // held reply delays the answer, not the effect. Gates are looked up per request and by path
    // alone, so `hold` also works on routes registered long before, for whichever method they
    // serve.
    Reply reply = handler(r);
    std::lock_guard lock(mutex_);
    if (auto it = gates_.find(path); it != gates_.end()) reply.gate = it->second;
    return reply;
  });
}

void AccountServiceStandIn::hold(const std::string& path, const std::string& gate) {
  std::lock_guard lock(mutex_);
  // An empty name lifts the gate for later replies; one that already carries the gate is not
  // changed.
  if (gate.empty()) gates_.erase(path);
  else gates_[path] = gate;
}

void AccountServiceStandIn::add_user(const StandInUser& user) {
  std::lock_guard lock(mutex_);
  users_[user.user_id] = user;
}

// Does not check that the user exists; `login_body` is where an unknown id throws. The counter is
// shared with sessions and handoffs, so no number is handed out twice. With `issue_refresh` off
// the second value is empty.
std::pair<std::string, std::string> AccountServiceStandIn::issue(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  std::string access = "at-" + std::to_string(next_++) + "-" + user_id;
  access_owner_[access] = user_id;
  std::string refresh;
  if (issue_refresh) {
    refresh = "rt-" + std::to_string(next_++) + "-" + user_id;
    refresh_owner_[refresh] = user_id;
  }
  return {access, refresh};
}

void AccountServiceStandIn::revoke_everything() {
  std::lock_guard lock(mutex_);
  // The tokens are copied to the revoked lists before the tables are cleared, since afterwards
  // nothing would tell which had been live.
  for (const auto& [t, u] : refresh_owner_) revoked_refresh_.push_back(t);
  for (const auto& [t, u] : access_owner_) revoked_access_.push_back(t);
  refresh_owner_.clear();
  access_owner_.clear();
}

bool AccountServiceStandIn::access_valid(const std::string& token) const {
  std::lock_guard lock(mutex_);
  return access_owner_.count(token) != 0;
}

bool AccountServiceStandIn::refresh_valid(const std::string& token) const {
  std::lock_guard lock(mutex_);
  return refresh_owner_.count(token) != 0;
}

std::vector<std::string> AccountServiceStandIn::revoked_refresh_tokens() const {
  std::lock_guard lock(mutex_);
  return revoked_refresh_;
}

std::vector<std::string> AccountServiceStandIn::revoked_access_tokens() const {
  std::lock_guard lock(mutex_);
  return revoked_access_;
}

std::string AccountServiceStandIn::login_body(const std::string& user_id,
                                              const std::pair<std::string, std::string>& tokens) const {
  std::lock_guard lock(mutex_);
  const auto& u = users_.at(user_id);
  json data = {{"accessToken", tokens.first},
               {"tokenType", "Bearer"},
               {"expiresIn", access_lifetime},
               {"user", {{"userId", u.user_id}, {"mobile", u.mobile}, {"nickname", u.nickname}}}};
  // An empty refresh token drops both fields, so the client sees a login without one instead of an
  // empty value.
  if (!tokens.second.empty()) {
    data["refreshToken"] = tokens.second;
    data["refreshExpiresIn"] = 2592000;
  }
  return json{{"code", 0}, {"data", data}}.dump();
}

// A missing header, another scheme and a token that is not live all give no user, and the caller
// chooses the reply.
std::optional<std::string> AccountServiceStandIn::bearer_user(const RecordedRequest& r) const {
  auto auth = r.header("Authorization");
  if (!auth || !auth->starts_with("Bearer ")) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = access_owner_.find(auth->substr(7));
  if (it == access_owner_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quillmoth::testing
