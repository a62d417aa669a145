// The signed-in session against the account-service stand-in: refresh at start, expiry,
// rejected and failed refreshes, pending sign-out, commits and their revocations.
#include "account/session_lifecycle.h"

#include <thread>

#include "account_test_fixture.h"
#include "account/session_refresh.h"

namespace quillmoth::account {
namespace {

using testing::AccountFixture;
using namespace std::chrono_literals;

// Compared as exact text with the emitted account events, so key order and the masked mobile
// number matter.
const std::string kAliceRecord = R"({"userId":"u-alice","mobile":"138****5678","nickname":"Alice","avatarUrl":null})";
const std::string kBob = R"({"userId":"u-bob","mobile":"139****4321","nickname":"Bob","avatarUrl":null})";

class SessionLifecycle : public AccountFixture {};

TEST_F(SessionLifecycle, StartWithoutSavedSessionAnnouncesSignedOut) {
  // A refresh that finds no saved session succeeds with none: that emits "null" and leaves no
  // in-memory session to take a due time from.
  auto due = refresh_pass(*state);
  EXPECT_FALSE(due);  // nothing to renew: wait for an account change
  EXPECT_EQ(account_events(), std::vector<std::string>{"null"});
  EXPECT_TRUE(service.http().requests().empty());
  // The lock file was made, empty, in the application folder.
  auto lock = quillmoth::testing::test_root() / "config" / "quillmoth-ai" / "account-session.lock";
  // refresh_session takes the login-state lock before it looks for a saved session, so the file
  // exists even though nobody was signed in.
  ASSERT_TRUE(std::filesystem::exists(lock));
  EXPECT_EQ(std::filesystem::file_size(lock), 0u);
}

TEST_F(SessionLifecycle, StartWithSavedSessionRefreshesAndIsDueAtExpiry) {
  std::string old_refresh = save_session_for("u-alice");
  service.access_lifetime = 600;
  auto due = refresh_pass(*state);
  ASSERT_TRUE(due);
  // The lifetime of 600 set above comes back as expires_in and is added to the state's clock.
  EXPECT_EQ(*due, clock.now() + 600s);
  EXPECT_EQ(account_events(), std::vector<std::string>{kAliceRecord});
  auto refresh = service.http().requests("POST", "/api/auth/refresh");
  ASSERT_EQ(refresh.size(), 1u);
  // The request id is the one in the saved session, so this shows that the stored values are sent
  // unchanged.
  EXPECT_EQ(refresh[0].body, R"({"refreshToken":")" + old_refresh + R"(","requestId":"3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b"})");
  EXPECT_FALSE(refresh[0].has_header("Authorization"));
  // The rotated refresh token replaced the saved one, with a new request id.
  auto s = saved();
  ASSERT_TRUE(s);
  EXPECT_NE(s->refresh_token, old_refresh);
  EXPECT_TRUE(service.refresh_valid(s->refresh_token));
  EXPECT_EQ(s->request_id.size(), 36u);
  EXPECT_NE(s->request_id, "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b");
  // In the 8-4-4-4-12 text form of a UUID the version digit is at index 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ(s->request_id[14], '4');

  // Before the expiry nothing is sent; at the expiry (no margin) it renews.
  clock.advance(599s);
  // At 599 s of 600 the session is still valid, so the pass makes no request and emits nothing.
  refresh_pass(*state);
  EXPECT_EQ(service.http().requests("POST", "/api/auth/refresh").size(), 1u);
  // This makes exactly 600 s, and a session at its expiry time already counts as expired.
  clock.advance(1s);
  refresh_pass(*state);
  EXPECT_EQ(service.http().requests("POST", "/api/auth/refresh").size(), 2u);
  // One event for each of the two refreshes, none for the pass at 599 s.
  EXPECT_EQ(account_events().size(), 2u);
}

TEST_F(SessionLifecycle, RefreshWithoutNewRefreshTokenKeepsTheSavedOne) {
  save_session_for("u-alice");
  auto before = saved();
  service.rotate_refresh = false;
  ASSERT_TRUE(refresh_pass(*state));
  // The whole record is compared, so the request id must be unchanged too: without a new refresh
  // token store_login_result skips the save.
  EXPECT_EQ(saved(), before);
  ASSERT_TRUE(cached());
  EXPECT_EQ(cached()->user_id, "u-alice");
}

TEST_F(SessionLifecycle, RejectedRefreshSignsOutFailedRefreshKeepsTheSession) {
  for (int status : {401, 403}) {
    // Saved anew in each round, because the refusal in the round before deleted it.
    save_session_for("u-alice");
    service.revoke_everything();
    service.rejected_status = status;
    events.clear();
    EXPECT_FALSE(refresh_pass(*state));
    EXPECT_FALSE(saved()) << status;
    EXPECT_EQ(account_events(), std::vector<std::string>{"null"});
  }
  // Any other refusal keeps the saved session and retries a minute later, silently.
  save_session_for("u-alice");
  auto before = saved();
  // A status other than 401 or 403 reaches decode_login_reply, whose failure leaves the saved
  // session in place.
  service.http().script("POST", "/api/auth/refresh", {500, R"({"code":9,"message":"维护中"})"});
  events.clear();
  auto due = refresh_pass(*state);
  ASSERT_TRUE(due);
  // The 60 s are kRefreshRetry, counted from the state's clock.
  EXPECT_EQ(*due, clock.now() + 60s);
  EXPECT_EQ(saved(), before);
  EXPECT_FALSE(cached());
  EXPECT_TRUE(account_events().empty());
  {
    SessionGuard g = state->lock_session();
    // HTTP success with a non-zero code in the envelope is still a failure, and the envelope's
    // message becomes the error text.
    service.http().script("POST", "/api/auth/refresh", {200, R"({"code":1,"message":"维护中"})"});
    EXPECT_EQ(refresh_session(*state, g, true).error(), "维护中");
  }
  EXPECT_EQ(saved(), before);
}

TEST_F(SessionLifecycle, PendingLogoutIsFinishedOnlyByTheBackgroundPass) {
  std::string refresh = save_session_for("u-alice", true);
  {
    SessionGuard g = state->lock_session();
    // With false the function answers none before it builds a request, so the mark and the saved
    // session stay as they were.
    auto r = refresh_session(*state, g, false);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  EXPECT_TRUE(service.http().requests().empty());
  EXPECT_TRUE(saved()->pending_logout);

  // The background pass sends it; a failure keeps the mark and retries in a minute.
  service.http().script("POST", "/api/auth/logout", {503, "busy"});
  auto due = refresh_pass(*state);
  ASSERT_TRUE(due);
  EXPECT_EQ(*due, clock.now() + 60s);
  EXPECT_TRUE(saved()->pending_logout);
  // The scripted 503 is used up, so this logout succeeds. The saved session is then deleted and
  // nothing is due.
  EXPECT_FALSE(refresh_pass(*state));
  EXPECT_FALSE(saved());
  auto logouts = service.http().requests("POST", "/api/auth/logout");
  ASSERT_EQ(logouts.size(), 2u);
  EXPECT_EQ(logouts[1].body, R"({"refreshToken":")" + refresh + R"("})");
  // refresh_session passes no access token with a pending logout; the refresh token in the body is
  // all that identifies the session.
  EXPECT_FALSE(logouts[1].has_header("Authorization"));
  EXPECT_FALSE(service.refresh_valid(refresh));
  // Only the pass that finished the logout emits. The failed pass and the direct refresh_session
  // call stay silent.
  EXPECT_EQ(account_events(), std::vector<std::string>{"null"});
}

TEST_F(SessionLifecycle, SecondSignInRevokesTheFirstEvenForTheSameUser) {
  auto first = sign_in_with(*state, mobile_login("13812345678"));
  ASSERT_TRUE(first) << first.error();
  // Both tokens are copied now, since the second sign-in replaces the saved and the in-memory
  // session.
  auto first_saved = *saved();
  std::string first_access = cached()->access_token;
  auto second = sign_in_with(*state, mobile_login("13812345678"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(service.refresh_valid(first_saved.refresh_token));
  EXPECT_FALSE(service.access_valid(first_access));
  EXPECT_TRUE(service.refresh_valid(saved()->refresh_token));
  auto logout = service.http().requests("POST", "/api/auth/logout").back();
  // The revocation must carry the replaced access token, not the new one, which would end the
  // session just created.
  EXPECT_EQ(logout.header("Authorization"), "Bearer " + first_access);
  EXPECT_EQ(account_events(), (std::vector<std::string>{kAliceRecord, kAliceRecord}));
  EXPECT_TRUE(state->changed.pending());

  // A failed revocation of the replaced session is only a warning.
  service.http().script("POST", "/api/auth/logout", {500, "down"});
  // The new session is stored before the old one is revoked, so the sign-in still succeeds and Bob
  // is the cached user.
  ASSERT_TRUE(sign_in_with(*state, mobile_login("13987654321")));
  bool warned = false;
  for (const auto& line : logs.lines()) {
    warned = warned || line.find("could not revoke the previous account session after a successful switch") != std::string::npos;
  }
  EXPECT_TRUE(warned);
  EXPECT_EQ(cached()->user_id, "u-bob");
}

TEST_F(SessionLifecycle, SignInWithoutRefreshTokenLeavesNothingSaved) {
  save_session_for("u-bob");
  service.issue_refresh = false;
  ASSERT_TRUE(sign_in_with(*state, mobile_login("13812345678")));
  // Had Bob's saved session stayed, the next refresh would have signed him in over Alice.
  EXPECT_FALSE(saved());
  EXPECT_EQ(cached()->user_id, "u-alice");
}

TEST_F(SessionLifecycle, CommitFailureRevokesTheSessionJustIssued) {
  // The saved session would be longer than the store takes.
  auto tokens = service.issue("u-alice");
  LoginResult login;
  login.access_token = tokens.first;
  login.token_type = "Bearer";
  login.expires_in = 60;
  // Longer than the 2561-byte entry that the unreadable-credential test expects to be refused,
  // even before the rest of the record is added.
  login.refresh_token = std::string(2600, 'r');
  login.refresh_expires_in = 60;
  login.user.user_id = "u-alice";
  SessionGuard g = state->lock_session();
  // The current generation is passed so that the commit gets past that check and fails in the
  // store.
  auto r = commit_login(*state, login, g, state->generation.load());
  EXPECT_EQ(r.error(), "系统保存的登录凭据格式无效，请重新登录");
  // The save comes before the assignment to memory, so a failed save leaves the in-memory session
  // empty.
  EXPECT_FALSE(g.session());
  EXPECT_FALSE(service.access_valid(tokens.first));
  auto logout = service.http().requests("POST", "/api/auth/logout");
  // There was no earlier session to revoke, so the single logout is the clean-up for the new
  // tokens.
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0].header("Authorization"), "Bearer " + tokens.first);
}

TEST_F(SessionLifecycle, UnreadableCredentialIsRemovedSoSigningInAgainWorks) {
  struct Case {
    std::string stored;
    std::string sentence;
  };
  // An entry that is too long, bytes that cannot be UTF-8 (0xFF never occurs in it), and
  // well-formed JSON that still does not load and has its own sentence.
  const Case cases[] = {
      {std::string(2561, 'x'), "系统保存的登录凭据格式无效，请重新登录"},
      {"\xFF\xFE{}", "系统保存的登录凭据格式无效，请重新登录"},
      {R"({"refresh_token":"r","request_id":"q"})", "系统保存的登录信息无法读取"},
  };
  for (const auto& c : cases) {
    credentials->put(target(), c.stored);
    {
      SessionGuard g = state->lock_session();
      EXPECT_EQ(refresh_session(*state, g, true).error(), c.sentence);
    }
    EXPECT_FALSE(credentials->get(target()));
    // The next pass finds nobody signed in, and a sign-in over a bad entry goes through.
    events.clear();
    EXPECT_FALSE(refresh_pass(*state));
    EXPECT_EQ(account_events(), std::vector<std::string>{"null"});
    // Put back because the refresh removed it. This time commit_login meets the bad entry, and
    // load_replaceable_session discards it and counts it as none.
    credentials->put(target(), c.stored);
    ASSERT_TRUE(sign_in_with(*state, mobile_login("13812345678")));
    EXPECT_TRUE(saved());
  }
}

TEST_F(SessionLifecycle, StoreAndLockFailuresGiveTheirSentences) {
  save_session_for("u-alice");
  // A store that cannot be read now is not an unreadable credential: the entry must survive, as
  // the last check of this test confirms.
  credentials->fail_load = "org.freedesktop.Secret.Error.IsLocked";
  {
    SessionGuard g = state->lock_session();
    EXPECT_EQ(refresh_session(*state, g, true).error(), "无法访问系统密钥环（org.freedesktop.Secret.Error.IsLocked）");
  }
  credentials->fail_load.reset();
  // Even an exception from the store must arrive as a failure text.
  credentials->throws = true;
  {
    SessionGuard g = state->lock_session();
    EXPECT_EQ(refresh_session(*state, g, true).error(), "无法访问系统凭据存储");
  }
  credentials->throws = false;
  EXPECT_TRUE(saved());
}

TEST_F(SessionLifecycle, LoadSignedInProfileUsesTheTokenAndRefreshesWhenRefused) {
  save_session_for("u-alice");
  auto p = load_signed_in_profile(*state);
  ASSERT_TRUE(p && *p);
  // With nothing cached the first call goes straight to a refresh, which announces the profile and
  // sends no GET.
  EXPECT_EQ(account_events().size(), 1u);
  // A valid token: asked every time, no event.
  ASSERT_TRUE(load_signed_in_profile(*state));
  EXPECT_EQ(service.http().requests("GET", "/api/users/me").size(), 1u);
  EXPECT_EQ(account_events().size(), 1u);
  // The token refused (403): refresh, announce.
  service.rejected_status = 403;
  std::string token = cached()->access_token;
  {
    SessionGuard g = state->lock_session();
    // Only the token changes, not the expiry, so valid_at still accepts the session and the
    // service is the one to refuse it. The guard's block must end before the next call, which
    // takes the session lock itself.
    g.session()->access_token = "at-forgotten";
  }
  p = load_signed_in_profile(*state);
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->user_id, "u-alice");
  EXPECT_EQ(account_events().size(), 2u);
  EXPECT_NE(cached()->access_token, token);
}

TEST_F(SessionLifecycle, NoServiceMeansEveryCallGivesItsSentence) {
  // The path /v1 means this is not a service root, so the state is built with an error in place of
  // its service.
  folders.vars[std::string(kFrontUrlVariable)] = "https://example.com/v1";
  auto broken = make_state();
  ASSERT_FALSE(broken->service);
  SessionRefresher refresher(broken);
  refresher.start();
  // start() returns before making a thread when the state has no service.
  EXPECT_FALSE(refresher.running());
  EXPECT_EQ(load_saved_session(*broken).error(), "账号服务地址应为服务根地址");
  EXPECT_EQ(delete_saved_session(*broken).error(), "账号服务地址应为服务根地址");
  SessionGuard g = broken->lock_session();
  EXPECT_EQ(refresh_session(*broken, g, true).error(), "账号服务地址应为服务根地址");
  // The error comes back before the credential store is read.
  EXPECT_EQ(credentials->loads.load(), 0);
  EXPECT_TRUE(service.http().requests().empty());
}

TEST_F(SessionLifecycle, RefresherThreadSignsInAtStartAndWakesOnChange) {
  save_session_for("u-alice");
  SessionRefresher refresher(state);
  refresher.start();
  // Polls in real time for at most 10 s and gives the count reached, so a missing event shows as a
  // wrong number and not as a hang.
  auto wait_events = [&](std::size_t n) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (account_events().size() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    return account_events().size();
  };
  EXPECT_EQ(wait_events(1), 1u);
  EXPECT_EQ(account_events()[0], kAliceRecord);
  // An expired token and a change notice: renewed at once.
  clock.advance(3600s);
  // The refresher waits on the real clock, so advancing the test clock alone would not wake it.
  state->changed.notify();
  EXPECT_EQ(wait_events(2), 2u);
  // Stopping ends a refresh that waits on the service.
  service.hold("/api/auth/refresh", "stuck");
  clock.advance(3600s);
  state->changed.notify();
  // Makes sure the refresh is in flight before stop() is called; otherwise the test might only
  // stop an idle wait.
  ASSERT_TRUE(service.http().wait_held("stuck"));
  auto t0 = std::chrono::steady_clock::now();
  refresher.stop();
  // stop() joins the thread, so a short return means the held request was aborted.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(refresher.running());
}

}  // namespace
}  // namespace quillmoth::account
