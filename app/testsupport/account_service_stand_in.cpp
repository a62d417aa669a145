#include "account_service_stand_in.h"

#include <nlohmann/json.hpp>

namespace quillmoth::testing {
namespace {

using nlohmann::json;

Reply envelope(int status, int code, const json& data, const std::optional<std::string>& message = std::nullopt) {
  json j = {{"code", code}, {"data", data}};
  if (message) j["message"] = *message;
  return Reply{status, j.dump()};
}

json body_of(const RecordedRequest& r) {
  json j = json::parse(r.body, nullptr, false);
  return j.is_object() ? j : json::object();
}

}  // namespace

AccountServiceStandIn::AccountServiceStandIn() {
  serve("POST", "/api/auth/sms/send", [](const RecordedRequest&) { return envelope(200, 0, nullptr); });

  serve("POST", "/api/auth/login/mobile", [this](const RecordedRequest& r) {
    json b = body_of(r);
    std::string mobile = b.value("mobile", ""), code = b.value("code", "");
    std::optional<std::string> user;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, u] : users_) {
        if (u.mobile == mobile) user = id;
      }
    }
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
      if (it == refresh_owner_.end() || b.value("requestId", "").size() != 36) return Reply{rejected_status, ""};
      user = it->second;
    }
    std::pair<std::string, std::string> tokens;
    {
      std::lock_guard lock(mutex_);
      std::string access = "at-" + std::to_string(next_++) + "-" + user;
      access_owner_[access] = user;
      std::string next_refresh;
      if (rotate_refresh && issue_refresh) {
        next_refresh = "rt-" + std::to_string(next_++) + "-" + user;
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
    if (b.contains("refreshToken") && refresh_owner_.erase(b["refreshToken"].get<std::string>()))
      revoked_refresh_.push_back(b["refreshToken"].get<std::string>());
    if (auto auth = r.header("Authorization"); auth && auth->starts_with("Bearer ")) {
      if (access_owner_.erase(auth->substr(7))) revoked_access_.push_back(auth->substr(7));
    }
    return envelope(200, 0, nullptr);
  });

  serve("GET", "/api/users/me", [this](const RecordedRequest& r) {
    auto user = bearer_user(r);
    if (!user) return Reply{rejected_status, R"({"code":401,"message":"未登录"})"};
    std::lock_guard lock(mutex_);
    const auto& u = users_.at(*user);
    return envelope(200, 0, json{{"userId", u.user_id}, {"mobile", u.mobile}, {"nickname", u.nickname}, {"avatarUrl", nullptr}});
  });

  auto quota = [this](const RecordedRequest& r) {
    if (!bearer_user(r)) return Reply{401, ""};
    std::lock_guard lock(mutex_);
    return Reply{200, R"({"code":0,"data":)" + quota_json + "}"};
  };
  serve("GET", "/api/voice/quota", quota);
  serve("POST", "/api/voice/quota/claim", quota);
}

void AccountServiceStandIn::serve(const std::string& method, const std::string& path, HttpsStandIn::Handler handler) {
  http_.route(method, path, [this, path, handler = std::move(handler)](const RecordedRequest& r) {
    Reply reply = handler(r);
    std::lock_guard lock(mutex_);
    if (auto it = gates_.find(path); it != gates_.end()) reply.gate = it->second;
    return reply;
  });
}

void AccountServiceStandIn::hold(const std::string& path, const std::string& gate) {
  std::lock_guard lock(mutex_);
  if (gate.empty()) gates_.erase(path);
  else gates_[path] = gate;
}

void AccountServiceStandIn::add_user(const StandInUser& user) {
  std::lock_guard lock(mutex_);
  users_[user.user_id] = user;
}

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
  if (!tokens.second.empty()) {
    data["refreshToken"] = tokens.second;
    data["refreshExpiresIn"] = 2592000;
  }
  return json{{"code", 0}, {"data", data}}.dump();
}

std::optional<std::string> AccountServiceStandIn::bearer_user(const RecordedRequest& r) const {
  auto auth = r.header("Authorization");
  if (!auth || !auth->starts_with("Bearer ")) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = access_owner_.find(auth->substr(7));
  if (it == access_owner_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quillmoth::testing
