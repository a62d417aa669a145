// The confirmation window's flow: one question at a time, answered, closed, timed out or
// not shown; the window check of the two commands; the request's JSON.
#include "account/account_confirmation.h"

#include <future>

#include "sign_in_test_fixture.h"

namespace quillmoth::account {
namespace {

using namespace testing;

class Confirmation : public SignInFixture {
 protected:
  std::future<Result<bool>> ask(ConfirmationKind kind, std::chrono::seconds life) {
    ConfirmationRequest r = new_confirmation_request(kind);
    r.message = "m";
    Instant deadline = clock.now() + life;
    return std::async(std::launch::async, [this, r, deadline] {
      return confirmation_request_and_wait(confirmations, r, deadline);
    });
  }
};

TEST_F(Confirmation, RequestJsonLeavesOutAbsentMembersAndEndsWithExpiresAt) {
  ConfirmationRequest r = new_confirmation_request(ConfirmationKind::switch_desktop);
  EXPECT_EQ(r.id.size(), 36u);
  r.id = "id";
  r.account = AccountProfile{"u-1", "138****5678", std::nullopt, std::nullopt};
  r.expires_at = 5;
  EXPECT_EQ(write_confirmation_request(r).dump(),
            R"({"id":"id","kind":"switch-desktop","account":{"userId":"u-1","mobile":"138****5678","nickname":null,"avatarUrl":null},"expiresAt":5})");
  r = {"x", ConfirmationKind::authorize_web, std::nullopt, std::nullopt, "community.example", std::nullopt, 0};
  EXPECT_EQ(write_confirmation_request(r).dump(), R"({"id":"x","kind":"authorize-web","communityHost":"community.example","expiresAt":0})");
}

TEST_F(Confirmation, AnswerDecidesAndTheWindowGoes) {
  for (bool approved : {true, false}) {
    auto outcome = ask(ConfirmationKind::notice, std::chrono::seconds(120));
    auto shown = wait_confirmation();
    ASSERT_TRUE(shown);
    // Only the dedicated window may read or answer.
    EXPECT_EQ(confirmation_get(*confirmations, "settings").error(), kConfirmWrongWindow);
    EXPECT_EQ(confirmation_respond(*confirmations, "login", shown->id, true).error(), kConfirmWrongWindow);
    auto got = confirmation_get(*confirmations, kConfirmWindowLabel);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["id"], shown->id);
    EXPECT_EQ(confirmation_respond(*confirmations, kConfirmWindowLabel, "other-id", true).error(), kConfirmEnded);
    EXPECT_TRUE(confirmation_respond(*confirmations, kConfirmWindowLabel, shown->id, approved));
    EXPECT_EQ(confirmation_respond(*confirmations, kConfirmWindowLabel, shown->id, approved).error(), kConfirmEnded);
    auto r = outcome.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, approved);
    EXPECT_FALSE(desktop->open);
  }
  EXPECT_TRUE(desktop->shown == false);
  EXPECT_EQ(desktop->destroyed, 2);
}

TEST_F(Confirmation, CloseButtonAnswersNoAndTheFlowDestroysTheWindow) {
  auto outcome = ask(ConfirmationKind::notice, std::chrono::seconds(120));
  ASSERT_TRUE(wait_confirmation());
  desktop->press_close();
  auto r = outcome.get();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(desktop->destroyed, 1);
}

TEST_F(Confirmation, DeadlinePassingGivesNoAndApprovalsAfterItDoNotCount) {
  auto outcome = ask(ConfirmationKind::notice, std::chrono::seconds(120));
  auto shown = wait_confirmation();
  ASSERT_TRUE(shown);
  EXPECT_GT(shown->expires_at, 0u);
  // At the deadline the page reads null even before the flow withdraws the request, and
  // a late approval is accepted as an answer but counts as no.
  clock.advance(std::chrono::seconds(120));
  EXPECT_EQ(*confirmation_get(*confirmations, kConfirmWindowLabel), OrderedJson(nullptr));
  (void)confirmation_respond(*confirmations, kConfirmWindowLabel, shown->id, true);
  auto r = outcome.get();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(Confirmation, OneAtATimeAndAWaiterPastItsDeadlineShowsNothing) {
  auto first = ask(ConfirmationKind::notice, std::chrono::seconds(120));
  auto a = wait_confirmation();
  ASSERT_TRUE(a);
  auto second = ask(ConfirmationKind::notice, std::chrono::seconds(150));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  auto third = ask(ConfirmationKind::notice, std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(desktop->confirm_windows, 1);  // the others wait for their turn
  clock.advance(std::chrono::seconds(30));  // the third's deadline passes while it waits
  ASSERT_TRUE(confirmation_respond(*confirmations, kConfirmWindowLabel, a->id, true));
  ASSERT_TRUE(*first.get());
  // The second is shown next with only its remaining time (120 s of its 150 s).
  std::optional<ConfirmationRequest> b;
  for (int i = 0; i < 500 && !(b && b->id != a->id); ++i) {
    b = wait_confirmation();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(b);
  auto wall_now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(b->expires_at - wall_now), 120000.0, 2000.0);
  desktop->press_close();
  // Which of the two came first decides nothing here: both give no, and only two windows were shown.
  EXPECT_FALSE(*second.get());
  EXPECT_FALSE(*third.get());
  EXPECT_EQ(desktop->confirm_windows, 2);
}

TEST_F(Confirmation, ShutdownEndsTheWaitsAtOnce) {
  auto shown = ask(ConfirmationKind::notice, std::chrono::seconds(120));
  ASSERT_TRUE(wait_confirmation());
  auto queued = ask(ConfirmationKind::notice, std::chrono::seconds(120));
  shutdown.request_stop();
  EXPECT_FALSE(*shown.get());
  EXPECT_FALSE(*queued.get());
  EXPECT_EQ(desktop->confirm_windows, 1);
}

TEST_F(Confirmation, WindowFailuresGiveTheErrorOrNo) {
  desktop->confirm_works = false;
  auto r = ask(ConfirmationKind::notice, std::chrono::seconds(120)).get();
  EXPECT_EQ(r.error(), kConfirmWindowFailed);
  EXPECT_EQ(*confirmation_get(*confirmations, kConfirmWindowLabel), OrderedJson(nullptr));
  // A window that cannot be shown and focused is answered no by the focus task.
  desktop->confirm_works = true;
  desktop->show_works = false;
  r = ask(ConfirmationKind::notice, std::chrono::seconds(120)).get();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  bool create_warned = false, focus_warned = false;
  for (const auto& l : logs.lines()) {
    create_warned |= l.find("could not create account confirmation") != std::string::npos;
    focus_warned |= l.find("could not focus account confirmation") != std::string::npos;
  }
  EXPECT_TRUE(create_warned);
  EXPECT_TRUE(focus_warned);
}

}  // namespace
}  // namespace quillmoth::account
