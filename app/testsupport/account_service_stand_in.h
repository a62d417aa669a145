// A stand-in of the maker's account service on the local HTTPS server: it keeps users and
// tokens, issues and rotates them, answers 401 (or 403) for revoked ones, and serves the
// sign-in, refresh, logout, profile and voice-quota calls with their reply envelopes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "https_stand_in.h"

namespace quillmoth::testing {

struct StandInUser {
  std::string user_id;
  std::string mobile;  // full number; the client must mask it
  std::string nickname;
};

class AccountServiceStandIn {
 public:
  // The SMS code every mobile sign-in accepts.
  static constexpr const char* kCode = "246810";

  AccountServiceStandIn();

  HttpsStandIn& http() { return http_; }
  std::string root() const { return http_.root(); }
  std::string trust_pem() const { return http_.trust_pem(); }

  // A user who can sign in by mobile number.
  void add_user(const StandInUser& user);

  // Issues a fresh pair for a user as a sign-in would (the refresh token unless
  // `issue_refresh` is off). Gives {access, refresh} tokens.
  std::pair<std::string, std::string> issue(const std::string& user_id);

  // Replies of that path wait at `gate` (HttpsStandIn::release) from now on; an empty gate
  // ends the holding. The reply is worked out when the request arrives, before the wait.
  void hold(const std::string& path, const std::string& gate);

  // Ends every token of the service (as a password change would).
  void revoke_everything();

  // ---- WeChat QR sessions ----
  // The scan of a session by a user's WeChat: AUTHORIZED for that user, or BIND_REQUIRED
  // when `user_id` is empty (the WeChat account has no mobile yet).
  void wechat_scanned(const std::string& session_id, const std::string& user_id);
  void wechat_set_status(const std::string& session_id, const std::string& status);
  std::string wechat_status_of(const std::string& session_id) const;

  // ---- hand-offs (community sign-in and site authorisation) ----
  // The user approves the desktop hand-off on the site (it reads AUTHORIZED with them).
  void approve_handoff(const std::string& request_id, const std::string& user_id);
  void set_handoff_status(const std::string& request_id, const std::string& status);
  std::string handoff_status(const std::string& request_id) const;
  // A hand-off the site made for a browser session (target "web"); gives its request id.
  std::string create_web_handoff(const std::string& target = "web");
  // The decisions sent for web hand-offs: "approve:<id>:<user>" or "deny:<id>:<user>".
  std::vector<std::string> decisions() const;
  // Hand-off calls whose verifier did not match the challenge (must stay 0).
  int pkce_failures() const;

  // Policy (set before the calls that should see it).
  bool wechat_enabled = true;
  std::string wechat_authorize_url = "https://open.weixin.qq.com/connect/qrconnect?appid=qm&state=s#wechat_redirect";
  std::uint32_t wechat_lifetime = 300;
  std::uint32_t handoff_lifetime = 300;
  // The user the next exchanges log in, whoever approved (empty: the approved user).
  std::string exchange_user;

  bool access_valid(const std::string& token) const;
  bool refresh_valid(const std::string& token) const;
  // Every refresh token the service has revoked, in order.
  std::vector<std::string> revoked_refresh_tokens() const;
  std::vector<std::string> revoked_access_tokens() const;

  // Policy (set before the calls that should see it).
  std::uint32_t access_lifetime = 3600;
  bool issue_refresh = true;   // sign-ins and refreshes hand out refresh tokens
  bool rotate_refresh = true;  // a refresh replaces the refresh token
  int rejected_status = 401;   // what a refused token gets
  std::string quota_json = R"({"claimed":true,"limit":100,"used":3,"remaining":97,"resetsAt":"2025-07-01T00:00:00Z","available":true,"reason":null})";

 private:
  std::string login_body(const std::string& user_id, const std::pair<std::string, std::string>& tokens) const;
  std::optional<std::string> bearer_user(const RecordedRequest& r) const;
  void serve(const std::string& method, const std::string& path, HttpsStandIn::Handler handler);

  HttpsStandIn http_;
  mutable std::mutex mutex_;
  int next_ = 1;
  std::map<std::string, StandInUser> users_;            // by user id
  std::map<std::string, std::string> access_owner_;     // live access token → user id
  std::map<std::string, std::string> refresh_owner_;    // live refresh token → user id
  std::vector<std::string> revoked_refresh_, revoked_access_;
  std::map<std::string, std::string> gates_;  // path → gate

  struct WechatSession {
    std::string poll_token;
    std::string status = "PENDING";
    std::string user;
  };
  struct Handoff {
    std::string challenge;
    std::string target;
    std::string status = "PENDING";
    std::string user;
  };
  Reply login_reply(const std::string& user_id);
  // The hand-off a body's verifier proves, or a refusal (unknown, wrong verifier).
  std::optional<std::string> verified_handoff(const RecordedRequest& r);
  std::map<std::string, WechatSession> wechat_;
  std::map<std::string, Handoff> handoffs_;
  std::vector<std::string> decisions_;
  int pkce_failures_ = 0;
};

}  // namespace quillmoth::testing
