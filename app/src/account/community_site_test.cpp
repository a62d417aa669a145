// The community site: the link rules, opening the site with a launch grant, and the site
// authorisation decided by a grant or by the user, one at a time, failures as notices.
#include "account/community_site.h"

#include <future>

#include "sign_in_test_fixture.h"

namespace quillmoth::account {
namespace {

using namespace testing;

const std::string kId = "handoff-web-1-abcdefgh";
const std::string kToken(43, 'T');

TEST(SiteLink, Rules) {
  struct Case {
    std::string link;
    bool ok;
  } cases[] = {
      {"quillmoth://authorize?requestId=" + kId, true},
      {"QUILLMOTH://authorize/?requestId=" + kId + "&launch=" + kToken, true},
      {"quillmoth://authorize?launch=" + kToken + "&requestId=" + kId, true},
      {"quillmoth://authorize?requestId=" + std::string(16, 'a'), true},
      {"quillmoth://authorize?requestId=" + std::string(128, 'a'), true},
      {"quillmoth://AUTHORIZE?requestId=" + kId, false},
      {"quillmoth://other?requestId=" + kId, false},
      {"quillmoth://authorize:8080?requestId=" + kId, false},
      {"quillmoth://me@authorize?requestId=" + kId, false},
      {"quillmoth://authorize?requestId=" + kId + "#x", false},
      {"quillmoth://authorize?requestId=" + kId + "#", false},
      {"quillmoth://authorize/path?requestId=" + kId, false},
      {"quillmoth://authorize?requestId=" + kId + "&requestId=" + kId, false},
      {"quillmoth://authorize?requestId=" + kId + "&launch=" + kToken + "&launch=" + kToken, false},
      {"quillmoth://authorize?requestId=" + kId + "&extra=1", false},
      {"quillmoth://authorize?requestId=" + std::string(15, 'a'), false},
      {"quillmoth://authorize?requestId=" + std::string(129, 'a'), false},
      {"quillmoth://authorize?requestId=abcdefghijklmnop%2E", false},
      {"quillmoth://authorize?requestId=abcdefgh+ijklmnopq", false},
      {"quillmoth://authorize?requestId=" + kId + "&launch=" + std::string(42, 'T'), false},
      {"quillmoth://authorize?requestId=" + kId + "&launch=" + std::string(44, 'T'), false},
      {"quillmoth://authorize", false},
      {"https://authorize?requestId=" + kId, false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_site_authorization_link(c.link).has_value(), c.ok) << c.link;
  auto percent = parse_site_authorization_link("quillmoth://authorize?request%49d=" + kId);
  ASSERT_TRUE(percent);  // keys and values are percent-decoded
  EXPECT_EQ(percent->request_id, kId);
}

class Site : public SignInFixture {
 protected:
  Site() { folders.vars[std::string(kCommunityUrlVariable)] = "https://community.example"; }
  // Delivers one link and waits until its authorisation (and any notice) has ended.
  void deliver(const std::string& link) {
    handle_community_deep_link(state, flows, confirmations, {link});
    pool.wait_idle();
  }
  std::string launch_token() {
    EXPECT_TRUE(community_open_site(*state, *flows));
    const std::string& url = desktop->urls.back();
    auto at = url.find("#launch=");
    return at == std::string::npos ? "" : url.substr(at + 8);
  }
};

TEST_F(Site, OpenSiteSignedOutAndSignedIn) {
  ASSERT_TRUE(community_open_site(*state, *flows));
  EXPECT_EQ(desktop->urls.back(), "https://community.example/account");
  EXPECT_TRUE(flows->launches.empty());
  sign_in("13812345678");
  const std::string token = launch_token();
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(desktop->urls.back(), "https://community.example/account?desktop=1#launch=" + token);
  EXPECT_EQ(flows->launches.size(), 1u);
  desktop->browser_works = false;
  EXPECT_EQ(community_open_site(*state, *flows).error(), kBrowserFailed);
  EXPECT_EQ(flows->launches.size(), 1u);  // the failed one's grant is withdrawn
}

TEST_F(Site, LinkWithoutTokenAsksTheUserAndSendsTheDecision) {
  sign_in("13812345678");
  for (bool approved : {true, false}) {
    const std::string id = service.create_web_handoff();
    std::optional<ConfirmationRequest> shown;
    std::jthread user([&] {
      shown = wait_confirmation();
      if (shown) (void)confirmation_respond(*confirmations, kConfirmWindowLabel, shown->id, approved);
    });
    deliver("quillmoth://authorize?requestId=" + id);
    user.join();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->kind, ConfirmationKind::authorize_web);
    EXPECT_EQ(shown->community_host, "community.example");
    EXPECT_EQ(shown->account->user_id, "u-alice");
    EXPECT_EQ(service.decisions().back(), std::string(approved ? "approve:" : "deny:") + id + ":u-alice");
  }
}

TEST_F(Site, LaunchTokenApprovesOnceWithoutAsking) {
  sign_in("13812345678");
  const std::string token = launch_token();
  const std::string id = service.create_web_handoff();
  deliver("quillmoth://authorize?requestId=" + id + "&launch=" + token);
  EXPECT_EQ(service.decisions(), std::vector<std::string>{"approve:" + id + ":u-alice"});
  EXPECT_EQ(desktop->confirm_windows, 0);
  // Used once: a second link with it fails, shown as a notice, and nothing is sent.
  const std::string again = service.create_web_handoff();
  std::optional<ConfirmationRequest> notice;
  std::jthread user([&] {
    notice = wait_confirmation();
    if (notice) desktop->press_close();
  });
  deliver("quillmoth://authorize?requestId=" + again + "&launch=" + token);
  user.join();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->kind, ConfirmationKind::notice);
  EXPECT_EQ(notice->message, kLaunchExpired);
  EXPECT_EQ(service.decisions().size(), 1u);
}

TEST_F(Site, StaleGrantsAndOtherFailuresBecomeNotices) {
  sign_in("13812345678");
  auto notice_of = [&](const std::string& link) -> std::string {
    std::optional<ConfirmationRequest> n;
    std::jthread user([&] {
      n = wait_confirmation(std::chrono::seconds(3));
      if (n) desktop->press_close();
    });
    deliver(link);
    user.join();
    return n && n->message ? *n->message : "";
  };
  // Expired grant; grant from before a sign-in.
  std::string token = launch_token();
  clock.advance(std::chrono::seconds(120));
  EXPECT_EQ(notice_of("quillmoth://authorize?requestId=" + service.create_web_handoff() + "&launch=" + token), kLaunchExpired);
  token = launch_token();
  sign_in("13987654321");
  EXPECT_EQ(notice_of("quillmoth://authorize?requestId=" + service.create_web_handoff() + "&launch=" + token), kLaunchExpired);
  // A hand-off for another target.
  EXPECT_EQ(notice_of("quillmoth://authorize?requestId=" + service.create_web_handoff("desktop")), kSiteRequestInvalid);
  // Already decided: silent.
  const std::string decided = service.create_web_handoff();
  service.set_handoff_status(decided, "DENIED");
  const int windows = desktop->confirm_windows;
  deliver("quillmoth://authorize?requestId=" + decided);
  EXPECT_EQ(desktop->confirm_windows, windows);
  // Signed out: the login window opens and the notice says why.
  ASSERT_TRUE(sign_out(*state));
  EXPECT_EQ(notice_of("quillmoth://authorize?requestId=" + service.create_web_handoff()), kSignInFirst);
  EXPECT_EQ(desktop->login_opened, 1);
  desktop->login_works = false;
  EXPECT_EQ(notice_of("quillmoth://authorize?requestId=" + service.create_web_handoff()), kLoginWindowFailed);
  EXPECT_TRUE(service.decisions().empty());
}

// Links wait one after the other, the newest first: a repeat only moves its link up, and
// beyond the bound the oldest are dropped.
TEST_F(Site, BadLinksMakeNoRequestAndWaitingLinksAreServedNewestFirst) {
  sign_in("13812345678");
  service.http().clear_log();
  deliver("quillmoth://authorize?requestId=short");
  deliver("quillmoth://AUTHORIZE?requestId=" + kId);
  EXPECT_TRUE(service.http().requests().empty());
  EXPECT_EQ(desktop->confirm_windows, 0);

  std::vector<std::string> ids, links;
  for (int i = 0; i < 12; ++i) {
    ids.push_back(service.create_web_handoff());
    links.push_back("quillmoth://authorize?requestId=" + ids.back());
  }
  links.push_back(links[11]);
  links.push_back(links[5]);
  // The next link's window can open before this thread sees the last one close, so each
  // answer waits for a request it has not answered yet.
  std::jthread user([&] {
    std::string answered;
    for (std::size_t i = 0; i < kMaxWaitingSiteLinks; ++i) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      auto r = wait_confirmation();
      while (r && r->id == answered && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        r = wait_confirmation();
      }
      if (!r || r->id == answered) return;
      answered = r->id;
      (void)confirmation_respond(*confirmations, kConfirmWindowLabel, r->id, true);
    }
  });
  handle_community_deep_link(state, flows, confirmations, links);
  user.join();
  pool.wait_idle();
  std::vector<std::string> expected;
  for (int i : {5, 11, 10, 9, 8, 7, 6, 4}) expected.push_back("approve:" + ids[i] + ":u-alice");
  EXPECT_EQ(service.decisions(), expected);
}

TEST_F(Site, AFloodOfFailingLinksHoldsOneThreadAndAsksOnce) {
  // Signed out: each good link that waits fails with the same notice.
  std::vector<std::string> links;
  for (int i = 0; i < 100; ++i) links.push_back("quillmoth://authorize?requestId=" + service.create_web_handoff());
  handle_community_deep_link(state, flows, confirmations, links);
  // Every link was handed to the pool by now: the pool's own two workers, the queue's and
  // perhaps a focus check's. A flood took one a link (64).
  EXPECT_LE(pool.thread_count(), 4u);
  auto notice = wait_confirmation();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->message, kSignInFirst);

  // While the notice waits for the user, commands on the pool answer in their usual time.
  for (int i = 0; i < 20; ++i) {
    const auto began = std::chrono::steady_clock::now();
    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    pool.post([ran] { ran->set_value(); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "command " << i;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
  }
  // (The commands themselves may add workers on a busy machine: one can come before the
  // last one's worker is waiting again.)

  desktop->press_close();
  pool.wait_idle();
  EXPECT_EQ(desktop->confirm_windows, 1);  // one notice for the whole flood
  EXPECT_EQ(desktop->login_opened, static_cast<int>(kMaxWaitingSiteLinks));  // the rest were dropped
  EXPECT_FALSE(confirmations->pending_request(clock.now()));

  // A later link still gets its own answer.
  sign_in("13812345678");
  const std::string id = service.create_web_handoff();
  auto user = answer_when_shown(true);
  deliver("quillmoth://authorize?requestId=" + id);
  user.join();
  EXPECT_EQ(service.decisions(), std::vector<std::string>{"approve:" + id + ":u-alice"});
}

}  // namespace
}  // namespace quillmoth::account
