// Voice input's token and quota against the account-service stand-in, with a switch of
// account while a quota request is on its way.
#include "account/voice_access.h"

#include <future>

#include "account_test_fixture.h"

namespace quillmoth::account {
namespace {

using testing::AccountFixture;
using namespace std::chrono_literals;

// Compared as text with dump(), so the order counts: userId comes first and the quota members
// follow as written here. The event payloads in the last test have their keys sorted instead.
const std::string kQuotaUpdate =
    R"({"userId":"u-alice","quota":{"claimed":true,"limit":100,"used":3,"remaining":97,"resetsAt":"2025-07-01T00:00:00Z","available":true,"reason":null}})";

class VoiceAccess : public AccountFixture {
 protected:
  // Leaves the event list and the request log empty, so the counts in a test cover only what
  // happens after the sign-in.
  void sign_in_alice() {
    ASSERT_TRUE(sign_in_with(*state, mobile_login("13812345678")));
    events.clear();
    service.http().clear_log();
  }
};

TEST_F(VoiceAccess, TokenIsUsedUntilItsExpiryThenRenewedAndAnnounced) {
  sign_in_alice();
  auto grant = ensure_access_token(*state);
  ASSERT_TRUE(grant && *grant);
  EXPECT_EQ((*grant)->user_id, "u-alice");
  // The first token comes from memory: no request and no announcement.
  EXPECT_TRUE(service.http().requests().empty());
  EXPECT_TRUE(account_events().empty());

  clock.advance(3600s);  // expiry == now: expired
  auto renewed = ensure_access_token(*state);
  ASSERT_TRUE(renewed && *renewed);
  EXPECT_NE((*renewed)->access_token, (*grant)->access_token);
  EXPECT_EQ(service.http().requests("POST", "/api/auth/refresh").size(), 1u);
  // Announced although the same user is still signed in.
  EXPECT_EQ(account_events().size(), 1u);
  EXPECT_TRUE(state->changed.pending());
}

TEST_F(VoiceAccess, QuotaReadAndClaimSendOnlyTheToken) {
  sign_in_alice();
  for (bool claim : {false, true}) {
    auto r = voice_quota_command(*state, claim);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), kQuotaUpdate);
  }
  auto log = service.http().requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/api/voice/quota");
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].path, "/api/voice/quota/claim");
  // The claim is a POST, yet it must go out like the read, with neither a body nor a content type.
  for (const auto& r : log) {
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.has_header("Content-Type"));
    EXPECT_EQ(r.header("Authorization"), "Bearer " + cached()->access_token);
  }
  // Quota commands never announce the quota.
  EXPECT_TRUE(events.events().empty());
}

TEST_F(VoiceAccess, QuotaAnswersByStatus) {
  sign_in_alice();
  std::string token = cached()->access_token;
  struct Case {
    quillmoth::testing::Reply reply;
    std::string expect;  // "null" or the sentence
  };
  // The 401 and 404 bodies are not JSON, which shows that the status alone decides there. A 403
  // uses the service's message if it can be read and otherwise names the status. With HTTP 200 a
  // non-zero code is still a failure, and its empty message falls back to the status sentence. The
  // remaining count 4294967296 is 2^32, one more than an unsigned 32-bit number holds.
  const Case cases[] = {
      {{401, "not even json"}, "null"},
      {{404, "not even json"}, "语音额度服务尚未上线"},
      {{403, R"({"code":403,"message":"无权限"})"}, "无权限"},
      {{403, "forbidden"}, "账号服务暂不可用（HTTP 403）"},
      {{200, R"({"code":0})"}, "语音额度服务返回了无效的数据"},
      {{200, R"({"code":0,"data":{"claimed":true}})"}, "账号服务返回了无效的数据，请稍后重试"},
      {{200, R"({"code":0,"data":{"claimed":true,"limit":1,"used":0,"remaining":4294967296,"resetsAt":"x","available":true}})"},
       "账号服务返回了无效的数据，请稍后重试"},
      {{200, R"({"code":42901,"message":"","data":null})"}, "账号请求失败（HTTP 200）"},
  };
  for (const auto& c : cases) {
    service.http().script("GET", "/api/voice/quota", c.reply);
    auto r = voice_quota_request(*state, false);
    // Folds the three outcomes into one string: a quota, an empty success, or the text of the
    // error.
    std::string got = r ? (*r ? "update" : "null") : r.error().text();
    EXPECT_EQ(got, c.expect) << c.reply.status << " " << c.reply.body;
    // The session is left as it was: the same token goes out next time.
    ASSERT_TRUE(cached());
    EXPECT_EQ(cached()->access_token, token);
  }
  EXPECT_TRUE(account_events().empty());
}

TEST_F(VoiceAccess, NobodySignedInOrPendingLogoutSendsNothing) {
  auto r = voice_quota_command(*state, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  // Having nobody signed in is a success with null, and the attempted renewal still announces that
  // null once.
  EXPECT_EQ(account_events(), std::vector<std::string>{"null"});

  // The second argument saves the session with its logout pending. The claim must neither use that
  // session nor finish the logout, so the mark is still set at the end.
  save_session_for("u-alice", true);
  service.http().clear_log();
  r = voice_quota_command(*state, true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  EXPECT_TRUE(service.http().requests().empty());
  EXPECT_TRUE(saved()->pending_logout);
}

TEST_F(VoiceAccess, SwitchDuringAQuotaRequestIsReported) {
  struct Case {
    int status;
    std::string body;
  };
  // Whatever the answer was, a switch while it travelled wins.
  const Case cases[] = {{200, ""}, {401, ""}, {500, "down"}};
  for (const auto& c : cases) {
    // Signs in anew for each case, since the one before ended with another user or with nobody
    // signed in.
    sign_in_alice();
    if (c.status != 200 || !c.body.empty()) service.http().script("GET", "/api/voice/quota", {c.status, c.body, "text/plain", {}, "quota"});
    else service.hold("/api/voice/quota", "quota");
    // The request blocks at the gate on its own thread while this one changes the account. That
    // works only because voice_quota_request does not hold the session lock while it waits.
    auto asking = std::async(std::launch::async, [&] { return voice_quota_request(*state, false); });
    // Once the request is held, its token and user id have been taken. Switching earlier could let
    // it start as the new user, and there would be no mismatch to find.
    ASSERT_TRUE(service.http().wait_held("quota"));
    // Covers both halves of the check: the 200 case leaves a session with a different user id, the
    // other two leave no session at all.
    if (c.status == 200) { ASSERT_TRUE(sign_in_with(*state, mobile_login("13987654321"))); }  // another account
    else ASSERT_TRUE(sign_out(*state));
    service.http().release("quota");
    auto r = asking.get();
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error(), "账号已切换，请刷新语音额度");
    service.hold("/api/voice/quota", "");
    service.http().close_gate("quota");
  }
}

// ensure_access_token takes the session lock itself, so a caller that already holds it uses the
// locked variant and makes the announcement on its own.
TEST_F(VoiceAccess, SpeechPathRenewsUnderItsOwnLockAndAnnouncesOnce) {
  save_session_for("u-alice");
  // The speech request holds the session lock, finds no token, renews and announces once.
  {
    SessionGuard session = state->lock_session();
    ASSERT_FALSE(session.valid_at(state->now()));
    auto renewed = renew_access_token_locked(*state, session);
    ASSERT_TRUE(renewed && *renewed);
    announce_account(*state, *renewed);
    ASSERT_TRUE(session.session());
  }
  // The one event comes from the announce_account call above; a second would mean that the renewal
  // had emitted too.
  EXPECT_EQ(account_events().size(), 1u);
  // A pending sign-out reads as signed out there too and is left for the refresh.
  ASSERT_TRUE(sign_out(*state));
  save_session_for("u-alice", true);
  SessionGuard session = state->lock_session();
  auto renewed = renew_access_token_locked(*state, session);
  ASSERT_TRUE(renewed);
  // The result is a success holding no profile: being signed out is not an error.
  EXPECT_FALSE(*renewed);
  EXPECT_TRUE(saved()->pending_logout);
}

TEST_F(VoiceAccess, QuotaEventOnlyForTheSignedInUser) {
  sign_in_alice();
  // The values are positional: 10, 1 and 9 land in limit, used and remaining, as the payload below
  // shows.
  VoiceQuota q{true, 10, 1, 9, "2025-07-01", true, std::nullopt};
  // The event for a user who is not signed in is dropped without an error, so only the two later
  // calls are counted.
  publish_voice_quota(*state, "u-bob", q);
  EXPECT_TRUE(events.events().empty());
  // An absent quota is still published, as null.
  publish_voice_quota(*state, "u-alice", std::nullopt);
  publish_voice_quota(*state, "u-alice", q);
  auto e = events.events();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].name, "quillmoth-voice-quota-changed");
  EXPECT_EQ(e[0].payload, R"({"quota":null,"userId":"u-alice"})");
  EXPECT_EQ(e[1].payload,
            R"({"quota":{"available":true,"claimed":true,"limit":10,"reason":null,"remaining":9,"resetsAt":"2025-07-01","used":1},"userId":"u-alice"})");
}

}  // namespace
}  // namespace quillmoth::account
