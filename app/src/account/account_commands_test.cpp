// The account commands, the sign-in/sign-out races, and the rule that no token or full
// mobile number reaches a log line, a file, an event or a command reply.
#include "account/account_commands.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/util/json_types.h"
#include "account_test_fixture.h"
#include "account/session_lifecycle.h"
#include "account/sign_in_commands.h"
#include "account/voice_access.h"
#include "seams/app_handle.h"
#include "test_services.h"
#include "failure_text.h"

namespace quillmoth::account {
namespace {

using testing::AccountFixture;
using namespace std::chrono_literals;

// Compared with the written profile byte for byte, so the key order and the masked mobile number
// both matter.
const std::string kAlice = R"({"userId":"u-alice","mobile":"138****5678","nickname":"Alice","avatarUrl":null})";

class AccountCommands : public AccountFixture {};

TEST_F(AccountCommands, ProfileWhenSignedOutSignedInAndExpired) {
  // Nobody signed in: null, announced.
  auto p = get_profile(*state);
  ASSERT_TRUE(p);
  EXPECT_FALSE(*p);
  EXPECT_EQ(account_events(), std::vector<std::string>{"null"});

  ASSERT_TRUE(sign_in_with(*state, mobile_login("13812345678")));
  events.clear();
  // Two rounds show that a valid cached token still asks the service each time: two requests are
  // counted below, and no event is sent.
  for (int i = 0; i < 2; ++i) {
    p = get_profile(*state);
    ASSERT_TRUE(p && *p);
    EXPECT_EQ(write_account_profile(**p).dump(), kAlice);
  }
  EXPECT_TRUE(account_events().empty());
  EXPECT_EQ(service.http().requests("GET", "/api/users/me").size(), 2u);

  // Expired with a saved session: one refresh, one event, later calls use the new token.
  clock.advance(3600s);
  ASSERT_TRUE(get_profile(*state));
  ASSERT_TRUE(get_profile(*state));
  EXPECT_EQ(account_events(), std::vector<std::string>{kAlice});
  EXPECT_EQ(service.http().requests("POST", "/api/auth/refresh").size(), 1u);

  // Expired and held in memory only: signed out.
  ASSERT_TRUE(delete_saved_session(*state));
  // The refresh token went with the saved session, so once the access token expires there is
  // nothing left to renew it with.
  clock.advance(3600s);
  events.clear();
  p = get_profile(*state);
  ASSERT_TRUE(p);
  EXPECT_FALSE(*p);
  EXPECT_EQ(account_events(), std::vector<std::string>{"null"});

  // A pending sign-out reads as signed out and sends nothing.
  save_session_for("u-alice", true);
  // The log is cleared so that an empty request list proves the profile read did not send the
  // pending logout.
  service.http().clear_log();
  p = get_profile(*state);
  ASSERT_TRUE(p);
  EXPECT_FALSE(*p);
  EXPECT_TRUE(service.http().requests().empty());
  // Reading the profile leaves the mark in place, so the logout can still be finished later.
  EXPECT_TRUE(saved()->pending_logout);
}

TEST_F(AccountCommands, ProfileWithoutServiceIsNullWhileNobodyIsSignedIn) {
  // An http address fails the root check, so the state made next holds an error in place of a
  // service.
  folders.vars[std::string(kFrontUrlVariable)] = "http://127.0.0.1/";
  state = make_state();
  auto p = get_profile(*state);
  ASSERT_TRUE(p);
  EXPECT_FALSE(*p);
  EXPECT_TRUE(events.events().empty());
  EXPECT_EQ(sign_out(*state).error(), "账号服务需要 HTTPS 地址");
}

TEST_F(AccountCommands, SignOutTellsTheServiceOrLeavesItPending) {
  ASSERT_TRUE(sign_in_with(*state, mobile_login("13812345678")));
  // Both tokens are copied now because sign_out removes the saved and the cached session that hold
  // them.
  std::string refresh = saved()->refresh_token;
  std::string access = cached()->access_token;
  events.clear();
  ASSERT_TRUE(sign_out(*state));
  EXPECT_FALSE(saved());
  EXPECT_FALSE(cached());
  EXPECT_FALSE(service.refresh_valid(refresh));
  EXPECT_FALSE(service.access_valid(access));
  auto logout = service.http().requests("POST", "/api/auth/logout").back();
  // The saved session supplies the refresh token in the body and the cached one supplies the
  // bearer, so a single request ends both.
  EXPECT_EQ(logout.body, R"({"refreshToken":")" + refresh + R"("})");
  EXPECT_EQ(logout.header("Authorization"), "Bearer " + access);
  EXPECT_EQ(account_events(), std::vector<std::string>{"null"});

  // Nobody signed in: still fine, still announced.
  events.clear();
  ASSERT_TRUE(sign_out(*state));
  EXPECT_EQ(account_events(), std::vector<std::string>{"null"});

  // No network with a saved session: signed out here, the mark left for the refresh.
  ASSERT_TRUE(sign_in_with(*state, mobile_login("13812345678")));
  // The service answers the logout with 502, yet sign_out succeeds, because the stored mark
  // already records the wish to sign out.
  service.http().script("POST", "/api/auth/logout", {502, "gateway"});
  ASSERT_TRUE(sign_out(*state));
  EXPECT_FALSE(cached());
  ASSERT_TRUE(saved());
  EXPECT_TRUE(saved()->pending_logout);

  // No network with a session held in memory only: the sentence, still signed in.
  ASSERT_TRUE(delete_saved_session(*state));
  // Without a refresh token the sign-in leaves nothing saved, which gives the session held in
  // memory only that this case needs.
  service.issue_refresh = false;
  ASSERT_TRUE(sign_in_with(*state, mobile_login("13812345678")));
  // A second state with a 300 ms limit makes the held logout time out quickly.
  auto offline = make_state(300ms);
  {
    // Both guards live only in this block. sign_out takes the session lock of the offline state
    // itself, so they must be gone before it runs.
    SessionGuard from = state->lock_session();
    SessionGuard to = offline->lock_session();
    to.session() = from.session();
  }
  service.hold("/api/auth/logout", "offline");
  EXPECT_EQ(sign_out(*offline).error(), "账号服务连接超时，请稍后重试");
  // The lock is taken again to read the session, which must have survived the failed logout.
  SessionGuard still = offline->lock_session();
  EXPECT_TRUE(still.session());
}

// A sign-out that starts while a login request is on its way must win, even though the service
// then accepts the login.
TEST_F(AccountCommands, SignOutDuringASignInWins) {
  service.hold("/api/auth/login/mobile", "login");
  auto signing_in = std::async(std::launch::async, [&] { return sign_in_with(*state, mobile_login("13812345678")); });
  // Once the login request is held at the service, the sign-in owns the session lock and has
  // counted the generation up, so the order of the two operations is fixed.
  ASSERT_TRUE(service.http().wait_held("login"));
  auto signing_out = std::async(std::launch::async, [&] { return sign_out(*state); });
  // The sign-out has moved the generation on and now waits for the session lock.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (state->generation.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // With the count at 2, the sign-in commits with its own number 1 and is turned down. Releasing
  // the reply earlier could let it commit before the sign-out had begun.
  service.http().release("login");
  auto in = signing_in.get();
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error(), "账号操作已变化，请重新登录");
  ASSERT_TRUE(signing_out.get());
  EXPECT_FALSE(saved());
  EXPECT_FALSE(cached());
  // The session the service issued to the losing sign-in was revoked.
  auto logouts = service.http().requests("POST", "/api/auth/logout");
  // The sign-out finds neither a saved nor a cached session and sends nothing, so the one logout
  // belongs to the refused sign-in.
  ASSERT_EQ(logouts.size(), 1u);
  // Dropping the first 7 characters, "Bearer ", leaves the bare token.
  EXPECT_FALSE(service.access_valid(logouts[0].header("Authorization")->substr(7)));
  // The refused sign-in returns before its announcement, so only the null of the sign-out is seen.
  EXPECT_EQ(account_events(), std::vector<std::string>{"null"});
}

TEST_F(AccountCommands, SignInDuringASignOutWaitsAndSucceeds) {
  ASSERT_TRUE(sign_in_with(*state, mobile_login("13987654321")));
  service.hold("/api/auth/logout", "logout");
  auto signing_out = std::async(std::launch::async, [&] { return sign_out(*state); });
  // The sign-out now holds the session lock while its request waits, so the sign-in started next
  // has to queue behind it.
  ASSERT_TRUE(service.http().wait_held("logout"));
  auto signing_in = std::async(std::launch::async, [&] { return sign_in_with(*state, mobile_login("13812345678")); });
  // Gives the sign-in time to reach the session lock. It took its generation after the sign-out
  // did, so its number is the newest and its commit goes through.
  std::this_thread::sleep_for(50ms);
  service.hold("/api/auth/logout", "");
  service.http().release("logout");
  ASSERT_TRUE(signing_out.get());
  auto in = signing_in.get();
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(in->user_id, "u-alice");
  EXPECT_EQ(cached()->user_id, "u-alice");
  EXPECT_TRUE(saved());
}

TEST_F(AccountCommands, LockHeldElsewhereEndsWithTheSentence) {
  // Another process holds the login-state lock and does not let go.
  auto dir = quillmoth::testing::test_root() / "config" / "quillmoth-ai";
  std::filesystem::create_directories(dir);
  int pipe_fds[2];
  // The child reports through this pipe, so the parent does not have to guess when the lock has
  // been taken.
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const std::string file = (dir / "account-session.lock").string();
  pid_t child = ::fork();
  if (child == 0) {
    // Only plain system calls after fork in a threaded program.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
    // Sends 'y' only when the file was opened and locked, so a child that failed at either step is
    // noticed in the parent.
    char c = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
    (void)!::write(pipe_fds[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has written its byte. Going on sooner could let sign_out take the lock
  // first.
  ASSERT_EQ(::read(pipe_fds[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  save_session_for("u-alice");
  // The second argument limits the wait for the login-state lock to 400 ms, so the calls below end
  // soon.
  state = make_state(5s, 400ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(sign_out(*state).error(), "无法锁定本机登录状态");
  // The bound is 10 ms under the 400 ms wait, which leaves room for timer rounding and still
  // proves that the call waited.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 390ms);  // the state's bounded wait
  // No session is cached, so the profile has to come from the saved one, and that road needs the
  // same lock.
  EXPECT_EQ(get_profile(*state).error(), "无法锁定本机登录状态");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  // Once the holder is gone the same operations go through.
  auto p = get_profile(*state);
  // The system drops the lock when the killed child's descriptor closes. The failed sign_out
  // returned before it touched the saved session, so that session can still be used.
  ASSERT_TRUE(p && *p);
}

TEST_F(AccountCommands, CommandsThroughTheDispatcher) {
  quillmoth::testing::TestServices services;
  TaskPool& pool = services.pool;
  AppHandle app{services.services};
  // The dispatcher's commands and the direct sign_in_with call below share this one state, so each
  // sees what the other changed.
  app.states().account.put(state);
  CommandDispatcher dispatcher{&app, app.states(), pool};
  CommandRegistry registry{dispatcher};
  register_sign_in_commands(registry);
  EXPECT_TRUE(registry.problems().empty());
  // Waits for the reply before it returns, which keeps the local promise alive for as long as the
  // callback may use it.
  auto call = [&](const std::string& name) {
    std::promise<std::pair<bool, OrderedJson>> done;
    InvokeRequest req{name, OrderedJson::object(), "settings", [&](bool ok, OrderedJson v) { done.set_value({ok, quillmoth::testing::value_or_failure_text(ok, std::move(v))}); }};
    EXPECT_TRUE(dispatcher.dispatch(std::move(req)));
    return done.get_future().get();
  };
  // Nobody signed in is a successful reply with null, not a failure.
  EXPECT_EQ(call("account_get_profile"), std::make_pair(true, OrderedJson(nullptr)));
  ASSERT_TRUE(sign_in_with(*state, mobile_login("13812345678")));
  auto got = call("account_get_profile");
  EXPECT_TRUE(got.first);
  EXPECT_EQ(got.second.dump(), kAlice);
  EXPECT_EQ(call("account_logout"), std::make_pair(true, OrderedJson(nullptr)));
  EXPECT_EQ(call("account_get_profile"), std::make_pair(true, OrderedJson(nullptr)));
}

TEST_F(AccountCommands, NoSecretLeavesTheBackEnd) {
  save_session_for("u-alice");
  std::vector<std::string> replies;
  // Keeps the sentence of a failed call as well as the profile of a good one, since both reach the
  // caller.
  auto keep = [&](const auto& r) {
    if (r) replies.push_back(write_optional_profile(*r).dump());
    else replies.push_back(r.error().text());
  };
  keep(get_profile(*state));
  auto bob = sign_in_with(*state, mobile_login("13987654321"));
  ASSERT_TRUE(bob);
  replies.push_back(write_account_profile(*bob).dump());
  keep(get_profile(*state));
  auto quota = voice_quota_command(*state, false);
  ASSERT_TRUE(quota);
  replies.push_back(quota->dump());
  // Two hours take the access token past its lifetime, so the next profile call goes through a
  // refresh and brings new tokens into play.
  clock.advance(7200s);
  keep(get_profile(*state));
  ASSERT_TRUE(sign_out(*state));
  ASSERT_TRUE(sign_in_with(*state, mobile_login("13812345678")));
  // The refused logout leaves a saved session marked as pending, so the file scan below has a
  // stored session to look through.
  service.http().script("POST", "/api/auth/logout", {500, "x"});
  ASSERT_TRUE(sign_out(*state));

  // Every secret the service handed out, and the full numbers.
  std::vector<std::string> secrets = {"13812345678", "13987654321"};
  for (const auto& r : service.http().requests()) {
    for (const std::string& key : {std::string("\"accessToken\":\""), std::string("\"refreshToken\":\"")}) {
      auto at = r.body.find(key);
      // Takes the text between the key and the next quote. In {"refreshToken":"r1"} the key starts
      // at 1 and is 16 long, so the value starts at 17, the quote is at 19 and the length is 19 -
      // 1 - 16 = 2.
      if (at != std::string::npos) secrets.push_back(r.body.substr(at + key.size(), r.body.find('"', at + key.size()) - at - key.size()));
    }
    if (auto auth = r.header("Authorization")) secrets.push_back(auth->substr(7));
  }
  // Two entries are the phone numbers, so at least five must have come from requests. Without this
  // check a search that found no tokens would pass unnoticed.
  ASSERT_GT(secrets.size(), 6u);
  std::vector<std::string> outside = replies;
  for (const auto& e : events.events()) outside.push_back(e.payload);
  for (const auto& l : logs.lines()) outside.push_back(l);
  // Reads each regular file under the test root, so a token written in plain text to a file there
  // would be found.
  for (const auto& f : std::filesystem::recursive_directory_iterator(quillmoth::testing::test_root())) {
    if (f.is_regular_file()) outside.push_back(quillmoth::testing::read_file(f.path()));
  }
  // An empty event list would make the search below prove nothing about events.
  ASSERT_FALSE(events.events().empty());
  for (const auto& text : outside) {
    for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
}

}  // namespace
}  // namespace quillmoth::account
