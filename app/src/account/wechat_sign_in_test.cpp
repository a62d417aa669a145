// The SMS and WeChat QR sign-ins against the account-service stand-in: request bodies,
// the strict SMS reply, the authorize address checks, the scan map's life and the late
// exchange reply whose login is revoked.
#include "account/wechat_sign_in.h"

#include <future>

#include "account/envelope.h"
#include "sign_in_test_fixture.h"
#include "account/sms_sign_in.h"

namespace quillmoth::account {
namespace {

using namespace testing;

// Adds nothing to SignInFixture. The tests work on its state, scans, service, clock and desktop,
// and the scan map and request log carry over from step to step, so the order of calls inside a
// test matters.
class SmsAndWechat : public SignInFixture {};

// A reply succeeds only if its code is 0 and its data is absent or null, so even an empty object
// fails. A 429 fails although its code is 0. The service's message is passed on with its spaces,
// as in " 请稍后再试 ", while a blank one gives way to a text built from the HTTP status.
TEST_F(SmsAndWechat, SmsSendKeepsTheNumberAndRefusesAnyData) {
  ASSERT_TRUE(send_sms_code(*state, " +86 138 "));
  // The number goes out exactly as typed, with its leading, inner and trailing spaces.
  EXPECT_EQ(service.http().requests("POST", "/api/auth/sms/send").back().body, R"({"mobile":" +86 138 "})");
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success
  } cases[] = {
      {200, R"({"code":0})", ""},
      {200, R"({"code":0,"data":null})", ""},
      {200, R"({"code":0,"data":{}})", std::string(kInvalidData)},
      {200, R"({"code":1,"message":"   "})", "账号请求失败（HTTP 200）"},
      {429, R"({"code":0,"message":" 请稍后再试 "})", " 请稍后再试 "},
      {502, "<html>", "账号服务暂不可用（HTTP 502）"},
  };
  for (const auto& c : cases) {
    service.http().script("POST", "/api/auth/sms/send", {c.status, c.body});
    auto r = send_sms_code(*state, "13812345678");
    if (c.error.empty()) { EXPECT_TRUE(r) << c.body; }
    else EXPECT_EQ(r.error(), c.error) << c.body;
  }
  // Sending a code signs nobody in, so neither the successes nor the refusals above may raise an
  // account event.
  EXPECT_TRUE(account_events().empty());
}

TEST_F(SmsAndWechat, SmsSignInSendsSortedBodyWithRememberMeDefaultTrue) {
  auto p = sign_in_by_sms(*state, "13812345678", quillmoth::testing::AccountServiceStandIn::kCode, std::nullopt);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->user_id, "u-alice");
  // The body is compared as one string, so the key order code, mobile, rememberMe is part of the
  // check. The std::nullopt passed above has to arrive as true.
  EXPECT_EQ(service.http().requests("POST", "/api/auth/login/mobile").back().body,
            R"({"code":"246810","mobile":"13812345678","rememberMe":true})");
  ASSERT_TRUE(sign_in_by_sms(*state, "13987654321", quillmoth::testing::AccountServiceStandIn::kCode, false));
  EXPECT_EQ(service.http().requests("POST", "/api/auth/login/mobile").back().body,
            R"({"code":"246810","mobile":"13987654321","rememberMe":false})");
  EXPECT_EQ(sign_in_by_sms(*state, "13987654321", "000000", true).error(), "验证码错误");
  // The refused third attempt leaves the account of the second sign-in cached.
  EXPECT_EQ(cached_user(), "u-bob");
}

// Letter case in the scheme and host is ignored and an explicit port 443 is accepted, but the path
// must match exactly, so a trailing slash fails. Query and fragment may vary. The host is compared
// whole: a longer name that merely starts with the right one is refused.
TEST_F(SmsAndWechat, AuthorizeAddressChecks) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://open.weixin.qq.com/connect/qrconnect?appid=a#x", true},
      {"HTTPS://OPEN.WEIXIN.QQ.COM:443/connect/qrconnect", true},
      {"http://open.weixin.qq.com/connect/qrconnect", false},
      {"https://open.weixin.qq.com.evil.example/connect/qrconnect", false},
      {"https://open.weixin.qq.com:8443/connect/qrconnect", false},
      {"https://user:pw@open.weixin.qq.com/connect/qrconnect", false},
      {"https://open.weixin.qq.com/connect/qrconnect/", false},
      {"https://open.weixin.qq.com/other", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    auto scan = validate_wechat_authorize_url({"s", "p", c.url, 60}, clock.now());
    EXPECT_EQ(scan.has_value(), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_EQ(scan.error(), kInvalidData);
    }
  }
  // The three calls from here reuse the accepted address of cases[0], so only the one altered
  // field can cause the refusal: a blank first field, a second field holding just the ideographic
  // space U+3000, and a last field of 0.
  EXPECT_FALSE(validate_wechat_authorize_url({"  ", "p", std::string(cases[0].url), 60}, clock.now()));
  EXPECT_FALSE(validate_wechat_authorize_url({"s", "\u3000", std::string(cases[0].url), 60}, clock.now()));
  EXPECT_FALSE(validate_wechat_authorize_url({"s", "p", std::string(cases[0].url), 0}, clock.now()));
  auto scan = validate_wechat_authorize_url({"s", "p", "HTTPS://OPEN.WEIXIN.QQ.COM:443/connect/qrconnect?a=1", 60}, clock.now());
  ASSERT_TRUE(scan);
  // The accepted address is kept in normal form: scheme and host in lower case, the default port
  // dropped, the query kept.
  EXPECT_EQ(url::serialize(scan->authorize), "https://open.weixin.qq.com/connect/qrconnect?a=1");
}

TEST_F(SmsAndWechat, WholeFlowWithBindingAndNoPollTokenOutside) {
  auto available = wechat_available(*state);
  ASSERT_TRUE(available);
  EXPECT_EQ(available->dump(), R"({"enabled":true})");
  auto view = wechat_create(*state, *scans);
  ASSERT_TRUE(view);
  // The view is what the caller gets to see, so the poll token must stay behind in the scan map.
  // The later calls pass only the session id.
  EXPECT_EQ(view->dump().find("pollToken"), std::string::npos);
  EXPECT_EQ(view->dump().find("secret"), std::string::npos);
  const std::string id = (*view)["sessionId"];
  EXPECT_EQ((*view)["authorizeUrl"], service.wechat_authorize_url);
  ASSERT_TRUE(wechat_open(*scans, *desktop, id));
  EXPECT_EQ(desktop->urls.back(), service.wechat_authorize_url);
  EXPECT_EQ(*wechat_status(*state, *scans, id), OrderedJson("PENDING"));
  service.wechat_scanned(id, "");
  EXPECT_EQ(*wechat_status(*state, *scans, id), OrderedJson("BIND_REQUIRED"));
  // A wrong code does not end the scan: the next line binds with the same id and succeeds.
  EXPECT_EQ(wechat_bind_mobile(*state, *scans, id, "13812345678", "1").error(), "验证码错误");
  EXPECT_EQ(*wechat_bind_mobile(*state, *scans, id, "13812345678", quillmoth::testing::AccountServiceStandIn::kCode), OrderedJson("AUTHORIZED"));
  auto bind = service.http().requests("POST", "/api/auth/wechat/sessions/bind-mobile").back().body;
  // Only the start of the body is compared, because the poll token that follows differs from scan
  // to scan.
  EXPECT_TRUE(bind.starts_with(R"({"code":"246810","mobile":"13812345678","pollToken":")")) << bind;
  auto p = wechat_exchange(*state, *scans, id, std::nullopt);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->user_id, "u-alice");
  EXPECT_NE(service.http().requests("POST", "/api/auth/wechat/sessions/exchange").back().body.find(R"("rememberMe":true)"),
            std::string::npos);
  EXPECT_EQ(account_events().size(), 1u);
  // The scan is gone after the exchange.
  EXPECT_EQ(*wechat_status(*state, *scans, id), OrderedJson("EXPIRED"));
  // A missing scan is reported in two ways: status returns the word EXPIRED as a successful
  // result, while exchange fails with kWechatExpired.
  EXPECT_EQ(wechat_exchange(*state, *scans, id, true).error(), kWechatExpired);
}

TEST_F(SmsAndWechat, ScanLifeExpiryCancelAndRefusedExchange) {
  auto id = std::string((*wechat_create(*state, *scans))["sessionId"]);
  service.wechat_set_status(id, "DENIED");
  EXPECT_EQ(*wechat_status(*state, *scans, id), OrderedJson("DENIED"));  // a word never removes the scan
  // A scan is already expired when exactly 300 seconds have passed since its creation.
  clock.advance(std::chrono::seconds(300));
  // Emptied here so that the check of requests() below proves that status, open, bind and cancel
  // on an expired scan are all answered without asking the service.
  service.http().clear_log();
  EXPECT_EQ(*wechat_status(*state, *scans, id), OrderedJson("EXPIRED"));
  EXPECT_EQ(wechat_open(*scans, *desktop, id).error(), kWechatExpired);
  EXPECT_EQ(wechat_bind_mobile(*state, *scans, id, "1", "2").error(), kWechatExpired);
  // Cancelling a scan that has already expired counts as success.
  EXPECT_TRUE(wechat_cancel(*state, *scans, id));
  EXPECT_TRUE(service.http().requests().empty());

  // A cancel removes the scan even when the service then refuses it.
  id = std::string((*wechat_create(*state, *scans))["sessionId"]);
  service.http().script("POST", "/api/auth/wechat/sessions/cancel", {500, ""});
  EXPECT_FALSE(wechat_cancel(*state, *scans, id));
  EXPECT_EQ(scans->size(), 0u);

  // A refused reply ends the scan.
  id = std::string((*wechat_create(*state, *scans))["sessionId"]);
  service.http().script("POST", "/api/auth/wechat/sessions/exchange", {200, R"({"code":1,"message":"微信尚未授权"})"});
  EXPECT_EQ(wechat_exchange(*state, *scans, id, true).error(), "微信尚未授权");
  // The first failure carried the service's own message. The second attempt finds no scan, so it
  // reports expiry instead.
  EXPECT_EQ(wechat_exchange(*state, *scans, id, true).error(), kWechatExpired);
  desktop->browser_works = false;
  id = std::string((*wechat_create(*state, *scans))["sessionId"]);
  EXPECT_EQ(wechat_open(*scans, *desktop, id).error(), kBrowserFailed);
}

TEST_F(SmsAndWechat, LateExchangeReplyAfterCancelIsRevoked) {
  auto id = std::string((*wechat_create(*state, *scans))["sessionId"]);
  service.wechat_scanned(id, "u-bob");
  // Set before the exchange starts, so its reply waits in the service until release("late").
  service.hold("/api/auth/wechat/sessions/exchange", "late");
  // Runs on its own thread because the call blocks while the reply is held, and the cancel has to
  // happen in the meantime.
  auto exchange = std::async(std::launch::async, [&] { return wechat_exchange(*state, *scans, id, true); });
  // Without this wait the cancel could remove the scan before the request went out, and no session
  // would be issued to revoke.
  ASSERT_TRUE(service.http().wait_held("late"));
  ASSERT_TRUE(wechat_cancel(*state, *scans, id));
  service.http().release("late");
  EXPECT_EQ(exchange.get().error(), kWechatExpired);
  // The session the service issued with that reply was ended at once.
  ASSERT_EQ(service.revoked_refresh_tokens().size(), 1u);
  EXPECT_TRUE(service.revoked_refresh_tokens()[0].ends_with("-u-bob"));
  // A late reply must leave no trace on this side: no cached account and no event.
  EXPECT_FALSE(cached());
  EXPECT_TRUE(account_events().empty());
}

}  // namespace
}  // namespace quillmoth::account
