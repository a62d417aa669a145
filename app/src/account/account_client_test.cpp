// The account service root, its endpoints, the reply envelope and the transfer sentences.
#include "account/account_client.h"

#include <gtest/gtest.h>

#include "account/envelope.h"
#include "https_stand_in.h"

namespace quillmoth::account {
namespace {

using namespace std::chrono_literals;
using testing::HttpsStandIn;
using testing::Reply;

TEST(AccountServiceRoot, ChecksInOrderWithItsSentences) {
  struct Case {
    std::optional<std::string> configured;
    std::string expect;  // the root's form, or the sentence
  };
  // Addresses that differ only in letter case, the default port 443 or the final slash come out in
  // one serialized form, while port 8443 is kept. A mailto address parses but has no host, so it
  // gets the root sentence and not the invalid one. Port 99999 is above 65535, so parsing itself
  // fails.
  const Case cases[] = {
      {std::nullopt, "https://quillmoth.invalid/"},
      {"", "https://quillmoth.invalid/"},
      {" \t\xE3\x80\x80 ", "https://quillmoth.invalid/"},   // ideographic space is blank too
      {std::string("\xFF\xFE"), "https://quillmoth.invalid/"},  // not UTF-8: no value
      {"  https://api.example.com  ", "https://api.example.com/"},
      {"\xE2\x80\x83https://api.example.com/\xE3\x80\x80", "https://api.example.com/"},
      {"HTTPS://API.Example.COM:8443", "https://api.example.com:8443/"},
      {"https://api.example.com:443/", "https://api.example.com/"},
      {"http://api.example.com/", "账号服务需要 HTTPS 地址"},
      {"ftp://api.example.com/", "账号服务需要 HTTPS 地址"},
      {"http://api.example.com/v1", "账号服务地址应为服务根地址"},
      {"https://api.example.com/v1", "账号服务地址应为服务根地址"},
      {"https://api.example.com/?", "账号服务地址应为服务根地址"},
      {"https://api.example.com/#", "账号服务地址应为服务根地址"},
      {"https://api.example.com/?a=1", "账号服务地址应为服务根地址"},
      {"https://user@api.example.com/", "账号服务地址应为服务根地址"},
      {"https://:secret@api.example.com/", "账号服务地址应为服务根地址"},
      {"mailto:someone@example.com", "账号服务地址应为服务根地址"},
      {"not a url", "账号服务地址无效"},
      {"api.example.com", "账号服务地址无效"},
      {"https://api.example.com:99999/", "账号服务地址无效"},
  };
  for (const auto& c : cases) {
    // The built-in root is given without a final slash and expected with one, because an https URL
    // without a path parses to the path "/".
    auto r = check_service_root(c.configured, "https://quillmoth.invalid");
    EXPECT_EQ(r ? url::serialize(*r) : r.error().text(), c.expect) << c.configured.value_or("<none>");
  }
  // The built-in root of this build passes its own checks.
  EXPECT_TRUE(check_service_root(std::nullopt));
  auto client = account_service_root(std::string("https://api.example.com"));
  ASSERT_TRUE(client);
  // No options were passed, so the client must carry the limit set by account_client_options.
  EXPECT_EQ(client->http->options().timeout, 15s);
  // account_service_root hands on the sentence of the root check unchanged.
  EXPECT_EQ(account_service_root(std::string("http://x/")).error(), "账号服务需要 HTTPS 地址");
}

TEST(AccountServiceRoot, EndpointsReplaceThePathOnly) {
  auto root = *check_service_root(std::string("https://api.example.com:8443"));
  EXPECT_EQ(account_endpoint_url(root, "/api/users/me"), "https://api.example.com:8443/api/users/me");
  // The missing leading slash is added, and "?" and "#" become %3F and %23, so a path cannot open
  // a query or a fragment.
  EXPECT_EQ(account_endpoint_url(root, "api/auth/handoffs/ab?c#d"), "https://api.example.com:8443/api/auth/handoffs/ab%3Fc%23d");
  // The first ".." removes "auth" and the second removes "api", which leaves "/x" under the same
  // host and port.
  EXPECT_EQ(account_endpoint_url(root, "/api/auth/../../x"), "https://api.example.com:8443/x");
}

// Builds a reply in memory with no body failure set, so the envelope tests need no server.
net::Response reply(long status, std::string body) {
  net::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(AccountEnvelope, StatusAndBodyGiveTheSentence) {
  struct Case {
    long status;
    std::string body;
    std::string expect;  // "ok" or "ok-empty" for success, else the sentence
  };
  // The code must be a whole number that fits 32 signed bits: -2147483648 is read as a failure
  // code, while -2147483649 and 2147483648 make the reply invalid. A repeated key spoils the reply
  // even when the key is otherwise unknown. The 500 and 502 cases give the status sentence
  // whatever the body holds. A blank message falls back to the status sentence, and a usable one
  // is shown with its spaces kept. Code 0 does not rescue a 302 or a 429.
  const Case cases[] = {
      {200, R"({"code":0,"data":{"userId":"u"}})", "ok"},
      {200, R"({"code":0})", "ok-empty"},
      {200, R"({"code":0,"data":null,"message":null})", "ok-empty"},
      {201, R"( {"message":"fine","code":0,"extra":{"a":[1]},"data":{"userId":"u"}} )", "ok"},
      {200, "", "账号服务返回了无效的数据，请稍后重试"},
      {200, "<html>", "账号服务返回了无效的数据，请稍后重试"},
      {200, R"({"data":{"userId":"u"}})", "账号服务返回了无效的数据，请稍后重试"},
      {200, R"({"code":"0"})", "账号服务返回了无效的数据，请稍后重试"},
      {200, R"({"code":0.0})", "账号服务返回了无效的数据，请稍后重试"},
      {200, R"({"code":1e0})", "账号服务返回了无效的数据，请稍后重试"},
      {200, R"({"code":2147483648})", "账号服务返回了无效的数据，请稍后重试"},
      {200, R"({"code":-2147483649})", "账号服务返回了无效的数据，请稍后重试"},
      {200, R"({"code":0,"code":0})", "账号服务返回了无效的数据，请稍后重试"},
      {200, R"({"code":0,"x":1,"x":2})", "账号服务返回了无效的数据，请稍后重试"},
      {200, R"({"code":0,"message":7})", "账号服务返回了无效的数据，请稍后重试"},
      {200, R"({"code":0,"data":{"userId":5}})", "账号服务返回了无效的数据，请稍后重试"},
      {200, R"({"code":0} {})", "账号服务返回了无效的数据，请稍后重试"},
      {200, R"([{"code":0}])", "账号服务返回了无效的数据，请稍后重试"},
      {502, "Bad Gateway", "账号服务暂不可用（HTTP 502）"},
      {500, R"({"code":1,"message":"坏了","data":{"nope":1}})", "账号服务暂不可用（HTTP 500）"},
      {200, R"({"code":-2147483648})", "账号请求失败（HTTP 200）"},
      {200, R"({"code":1,"message":"  \u3000 "})", "账号请求失败（HTTP 200）"},
      {200, R"({"code":1,"message":"  余额不足 "})", "  余额不足 "},
      {429, R"({"code":0,"message":"请求过于频繁"})", "请求过于频繁"},
      {302, R"({"code":0})", "账号请求失败（HTTP 302）"},
      {404, R"({"code":404})", "账号请求失败（HTTP 404）"},
  };
  for (const auto& c : cases) {
    auto r = decode_envelope<AccountProfile>(reply(c.status, c.body), read_account_profile);
    // A success holds an optional: "ok" means data was read, "ok-empty" means data was absent or
    // null, and a failure gives its sentence.
    std::string got = !r ? r.error().text() : (*r ? "ok" : "ok-empty");
    EXPECT_EQ(got, c.expect) << c.status << " " << c.body;
  }
  // A body cut off on the way is unreadable, with the status it came with.
  auto cut = reply(200, R"({"code":0)");
  // The transfer timed out after the status had arrived, so this counts as an unreadable reply and
  // must not give the time-out sentence.
  cut.body_failure = net::Failure{net::FailureKind::timeout, "x"};
  EXPECT_EQ(decode_empty_reply(cut).error(), "账号服务返回了无效的数据，请稍后重试");
  cut.status = 503;
  // The status is judged before the body, so the same cut reply now names HTTP 503 and is no
  // longer called invalid data.
  EXPECT_EQ(decode_empty_reply(cut).error(), "账号服务暂不可用（HTTP 503）");
  // A call that expects no data accepts data of another shape, here an array, as long as the
  // envelope itself is sound.
  EXPECT_TRUE(decode_empty_reply(reply(200, R"({"code":0,"data":[1,2,{"x":null}]})")));
  // The status reply needs its data, so a bare code 0 that satisfies an empty reply is refused
  // here.
  EXPECT_EQ(decode_wechat_status_reply(reply(200, R"({"code":0})")).error(), "账号服务返回了无效的数据，请稍后重试");
}

TEST(AccountEnvelope, LoginResultCheck) {
  // Wraps the data in an envelope with code 0 and status 200, so a refusal comes from the login
  // check and not from the service's own code.
  auto body = [](std::string_view data) { return reply(200, std::string(R"({"code":0,"data":)") + std::string(data) + "}"); };
  // The text in extra is spliced in right after expiresIn, so it has to begin with its own comma.
  auto login = [](std::string token_type, std::string extra = "", std::string access = "a", std::string user = "u") {
    return R"({"accessToken":")" + access + R"(","tokenType":")" + token_type + R"(","expiresIn":60)" + extra +
           R"(,"user":{"userId":")" + user + R"("}})";
  };
  struct Case {
    std::string data;
    bool accepted;
  };
  // The token type is compared without regard to letter case but is not trimmed, so "BEARER"
  // passes and "Bearer " fails. A blank access token is refused, while a user id of two spaces
  // passes and only the empty one fails. A refresh token and its lifetime must come together, the
  // token not blank and the lifetime not 0. An access token lifetime of 0 is refused as well.
  const Case cases[] = {
      {login("Bearer"), true},
      {login("BEARER"), true},
      {login("bearer", R"(,"refreshToken":"r","refreshExpiresIn":5)"), true},
      {login("Bearer", "", "a", "  "), true},
      {login(" Bearer"), false},
      {login("Bearer "), false},
      {login("Bearers"), false},
      {login("Bearer", "", " \u3000"), false},
      {login("Bearer", "", "a", ""), false},
      {R"({"accessToken":"a","tokenType":"Bearer","expiresIn":0,"user":{"userId":"u"}})", false},
      {login("Bearer", R"(,"refreshToken":"r")"), false},
      {login("Bearer", R"(,"refreshExpiresIn":5)"), false},
      {login("Bearer", R"(,"refreshToken":"r","refreshExpiresIn":0)"), false},
      {login("Bearer", R"(,"refreshToken":" ","refreshExpiresIn":5)"), false},
  };
  for (const auto& c : cases) {
    auto r = decode_login_reply(body(c.data));
    EXPECT_EQ(r.has_value(), c.accepted) << c.data;
    if (!c.accepted) {
      EXPECT_EQ(r.error(), "账号服务返回了无效的数据，请稍后重试") << c.data;
    }
  }
  // Success without data is no login, so it is refused even though the envelope is valid.
  EXPECT_EQ(decode_login_reply(reply(200, R"({"code":0})")).error(), "账号服务返回了无效的数据，请稍后重试");
  // A nonzero code with a message gives the service's own words, not the invalid data sentence.
  EXPECT_EQ(decode_login_reply(reply(200, R"({"code":40001,"message":"验证码错误"})")).error(), "验证码错误");
}

// Gives each test its own local HTTPS server and clients that reach it through the same root check
// and options as real calls.
class AccountTransfer : public ::testing::Test {
 protected:
  HttpsStandIn server;
  AccountClient client(std::chrono::milliseconds timeout = 5s, bool trusted = true, std::string root = "") {
    auto options = account_client_options();
    options.timeout = timeout;
    if (trusted) options.extra_trust_pem = server.trust_pem();
    auto c = account_service_root(root.empty() ? server.root() : root, options);
    EXPECT_TRUE(c) << c.error();
    return *c;
  }
};

TEST_F(AccountTransfer, RequestsCarrySortedCompactBodiesAndOnlyTheBearer) {
  server.route("POST", "/api/auth/login/mobile", [](const auto&) { return Reply{200, R"({"code":0})"}; });
  server.route("GET", "/api/users/me", [](const auto&) { return Reply{200, R"({"code":0})"}; });
  auto c = client();
  AccountRequest login;
  login.path = "/api/auth/login/mobile";
  // The keys are listed out of order on purpose: the body seen by the server must start with
  // "code", then "mobile", then "rememberMe".
  login.body = nlohmann::json{{"rememberMe", true}, {"mobile", "138 0000 0000"}, {"code", "1234"}};
  ASSERT_TRUE(send_account_request(c, login));
  // The fields are set by position: method, path, body, bearer. Leaving the body empty is what
  // keeps Content-Type out of the request.
  AccountRequest me{"GET", "/api/users/me", std::nullopt, "tok"};
  ASSERT_TRUE(send_account_request(c, me));
  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].body, R"({"code":"1234","mobile":"138 0000 0000","rememberMe":true})");
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(log[0].has_header("Authorization"));
  EXPECT_EQ(log[1].header("Authorization"), "Bearer tok");
  EXPECT_FALSE(log[1].has_header("Content-Type"));
  for (const auto& r : log) {
    EXPECT_FALSE(r.has_header("User-Agent"));
    EXPECT_EQ(r.header("Accept"), "*/*");
  }
}

TEST_F(AccountTransfer, FailedTransfersGiveTheTwoSentences) {
  server.route("GET", "/api/users/me", [](const auto&) { return Reply{200, "", "application/json", {}, "never"}; });
  server.route("GET", "/stall", [](const auto&) {
    Reply r{200, R"({"code":0,"data":null})"};
    // The reply stalls within its body, so the client already has a status when its time runs out.
    r.stall_after = 3;
    return r;
  });
  server.route("GET", "/stall502", [](const auto&) {
    Reply r{502, R"({"code":0,"data":null})"};
    r.stall_after = 3;
    return r;
  });
  server.route("GET", "/moved", [](const auto&) {
    // The body carries code 0 and the target is another port. Following the redirect would lose
    // the 301 that the sentence below must name.
    return Reply{301, R"({"code":0})", "application/json", {{"Location", "https://127.0.0.1:1/"}}};
  });
  AccountRequest me{"GET", "/api/users/me", std::nullopt, std::nullopt};
  // No head arrives within 300 ms, so there is no reply to decode and the transfer's own sentence
  // comes back.
  EXPECT_EQ(send_account_request(client(300ms), me).error(), "账号服务连接超时，请稍后重试");

  // A body that stalls after the head is an unreadable reply with its status. The limit
  // leaves a busy machine time for the handshake and the head, which must arrive first.
  auto stalled = send_account_request(client(1500ms), AccountRequest{"GET", "/stall", std::nullopt, std::nullopt});
  ASSERT_TRUE(stalled);
  EXPECT_EQ(decode_empty_reply(*stalled).error(), "账号服务返回了无效的数据，请稍后重试");
  stalled = send_account_request(client(1500ms), AccountRequest{"GET", "/stall502", std::nullopt, std::nullopt});
  ASSERT_TRUE(stalled);
  EXPECT_EQ(decode_empty_reply(*stalled).error(), "账号服务暂不可用（HTTP 502）");

  // Redirects are not followed.
  auto moved = send_account_request(client(), AccountRequest{"GET", "/moved", std::nullopt, std::nullopt});
  ASSERT_TRUE(moved);
  EXPECT_EQ(decode_empty_reply(*moved).error(), "账号请求失败（HTTP 301）");

  // Nothing listens on this port, so the connection fails at once and does not run into the
  // 2-second limit.
  const std::string closed = "https://127.0.0.1:" + std::to_string(HttpsStandIn::closed_port());
  EXPECT_EQ(send_account_request(client(2s, true, closed), me).error(), "无法连接账号服务，请检查网络后重试");
  EXPECT_EQ(send_account_request(client(2s, false), me).error(), "无法连接账号服务，请检查网络后重试");
  // The line break would start a second header line if it were sent as it stands. The request is
  // expected to fail with the general sentence.
  AccountRequest bad_token{"GET", "/api/users/me", std::nullopt, "tok\r\nX-Evil: 1"};
  EXPECT_EQ(send_account_request(client(), bad_token).error(), "无法连接账号服务，请检查网络后重试");
  // The byte 0xFF is not UTF-8, so writing the body as JSON throws and send_account_request
  // returns before it reaches the HTTP client.
  AccountRequest bad_text{"POST", "/x", nlohmann::json{{"mobile", std::string("\xFF")}}, std::nullopt};
  EXPECT_EQ(send_account_request(client(), bad_text).error(), "无法连接账号服务，请检查网络后重试");
}

}  // namespace
}  // namespace quillmoth::account
