// The community sign-in and its exchange against the account-service stand-in, which
// checks PKCE (SHA-256 of the verifier against the challenge) on every hand-off call and
// can hold the exchange reply while the test cancels or signs out.
#include "account/community_exchange.h"

#include <future>

#include "account/envelope.h"
#include "sign_in_test_fixture.h"

namespace quillmoth::account {
namespace {

using namespace testing;

// Drives the commands through the fixture's state, flows and confirmations. The two helpers keep
// the tests to ids and outcomes.
class Community : public SignInFixture {
 protected:
  // A failed create is recorded and gives an empty id, but does not stop the test, since EXPECT
  // carries on.
  std::string create() {
    auto h = community_create(*state, *flows);
    EXPECT_TRUE(h) << (h ? "" : h.error());
    return h ? h->request_id : "";
  }
  Result<AccountProfile> exchange(const std::string& id, std::optional<bool> remember = std::nullopt) {
    return community_exchange(*state, *flows, confirmations, id, remember);
  }
  // Runs after each test of this class, so a verifier that did not match its challenge fails the
  // test even where no assertion looks at it.
  ~Community() override { EXPECT_EQ(service.pkce_failures(), 0); }
};

TEST_F(Community, CreateOpenStatusBodiesAndTheAddressOpened) {
  const std::string id = create();
  auto create_body = nlohmann::json::parse(service.http().requests("POST", "/api/auth/handoffs").back().body);
  EXPECT_EQ(create_body.size(), 2u);
  EXPECT_EQ(create_body["target"], "desktop");
  // A SHA-256 digest has 256 bits; at 6 bits a character, unpadded base64url needs 43 characters.
  EXPECT_EQ(create_body["codeChallenge"].get<std::string>().size(), 43u);
  // The spaces around the address check that the root is trimmed before the path is put on it.
  folders.vars[std::string(kCommunityUrlVariable)] = "  https://community.example  ";
  ASSERT_TRUE(community_open(*flows, id));
  EXPECT_EQ(desktop->urls.back(), "https://community.example/account/authorize?requestId=" + id);
  auto s = community_status(*state, *flows, id);
  ASSERT_TRUE(s);
  EXPECT_EQ(write_community_status(*s).dump().find("PENDING") != std::string::npos, true);
  auto status_body = service.http().requests("POST", "/api/auth/handoffs/status").back().body;
  // The body can be compared as text because nlohmann::json writes object keys in sorted order,
  // which puts codeVerifier first.
  EXPECT_TRUE(status_body.starts_with(R"({"codeVerifier":")")) << status_body;
  EXPECT_EQ(status_body.find("rememberMe"), std::string::npos);
  // The verifier never reaches the browser.
  const std::string verifier = nlohmann::json::parse(status_body)["codeVerifier"];
  for (const auto& u : desktop->urls) EXPECT_EQ(u.find(verifier), std::string::npos);
  // A root the rules refuse fails the page, not the sign-in calls.
  folders.vars[std::string(kCommunityUrlVariable)] = "http://community.example";
  EXPECT_EQ(community_open(*flows, id).error(), kRootNotHttps);
  EXPECT_TRUE(community_status(*state, *flows, id));
  // A value of nothing but spaces counts as unset, so the page falls back to the built-in root.
  folders.vars[std::string(kCommunityUrlVariable)] = "   ";
  ASSERT_TRUE(community_open(*flows, id));
  EXPECT_TRUE(desktop->urls.back().starts_with(std::string(net::kServiceRoot) + "/account/authorize?requestId="));
}

// Probes both sides of each limit: ids of 15, 16, 128 and 129 characters, lifetimes of 0, 1, 600
// and 601 seconds, then ids of allowed length holding a character outside the permitted set.
TEST_F(Community, CreateRefusesBadIdsAndLifetimes) {
  struct Case {
    std::string id;
    int life;
    bool ok;
  } cases[] = {
      {std::string(16, 'a'), 1, true},      {std::string(128, 'Z'), 600, true}, {std::string(15, 'a'), 60, false},
      {std::string(129, 'a'), 60, false},   {"abcdefghijklmnop.", 60, false},   {"abcdefgh ijklmnopq", 60, false},
      {"abcdefghijklmnopé", 60, false},     {std::string(20, 'a'), 0, false},   {std::string(20, 'a'), 601, false},
  };
  for (const auto& c : cases) {
    service.http().script("POST", "/api/auth/handoffs",
                          {200, nlohmann::json{{"code", 0}, {"data", {{"requestId", c.id}, {"expiresIn", c.life}}}}.dump()});
    auto h = community_create(*state, *flows);
    EXPECT_EQ(h.has_value(), c.ok) << c.id << " " << c.life;
    if (!c.ok) {
      EXPECT_EQ(h.error(), kInvalidData);
    }
  }
  // The two accepted cases have different ids and leave two flows; the seven refused ones must
  // leave nothing behind.
  EXPECT_EQ(flows->requests.size(), 2u);
}

// Each case scripts one status reply for the same flow. The expired answer passes without a
// target, while an authorised one without a user is refused even though its target is right.
TEST_F(Community, StatusAcceptanceRules) {
  const std::string id = create();
  struct Case {
    std::string data;
    bool ok;
  } cases[] = {
      {R"({"status":"EXPIRED","expiresIn":0})", true},
      {R"({"status":"PENDING","target":"web","expiresIn":5})", false},
      {R"({"status":"AUTHORIZED","target":"desktop","expiresIn":5})", false},
      {R"({"status":"DENIED","target":"desktop","expiresIn":5})", true},
  };
  for (const auto& c : cases) {
    service.http().script("POST", "/api/auth/handoffs/status", {200, R"({"code":0,"data":)" + c.data + "}"});
    auto s = community_status(*state, *flows, id);
    EXPECT_EQ(s.has_value(), c.ok) << c.data;
  }
  EXPECT_TRUE(community_status(*state, *flows, id));  // no word removes the flow
}

TEST_F(Community, CancelExpiryAndTheGeneration) {
  const std::string older = create();
  const std::string id = create();
  // Read after both creates, so it equals the generation recorded in the newer flow and is one
  // more than that in the older.
  const auto generation = state->generation.load();
  service.http().clear_log();
  ASSERT_TRUE(community_cancel(*state, *flows, older));  // not the newest: counter stays
  EXPECT_EQ(state->generation.load(), generation);
  ASSERT_TRUE(community_cancel(*state, *flows, id));
  EXPECT_EQ(state->generation.load(), generation + 1);
  EXPECT_EQ(service.http().requests("POST", "/api/auth/handoffs/cancel").size(), 2u);
  ASSERT_TRUE(community_cancel(*state, *flows, id));  // twice: nothing sent
  EXPECT_EQ(service.http().requests("POST", "/api/auth/handoffs/cancel").size(), 2u);
  EXPECT_EQ(community_status(*state, *flows, id).error(), kCommunityEnded);
  EXPECT_EQ(community_open(*flows, "never-made-0123456").error(), kCommunityEnded);

  const std::string late = create();
  auto copy = community_flow_lookup(*flows, late);
  ASSERT_TRUE(copy);
  // Nothing runs when the time passes. The status call below does the expiry pass in its lookup,
  // and that pass sets the flag which the copy shares.
  clock.advance(std::chrono::seconds(300));
  EXPECT_EQ(community_status(*state, *flows, late).error(), kCommunityEnded);
  EXPECT_TRUE(copy->cancelled->load());  // a copy held elsewhere sees the end
}

TEST_F(Community, ExchangeWithNobodySignedInCommitsAndBringsSettingsBack) {
  const std::string id = create();
  // The refusal must leave the flow in place, since the same id is approved and exchanged next.
  EXPECT_EQ(exchange(id).error(), kCommunityEnded);  // not approved yet
  service.approve_handoff(id, "u-alice");
  auto p = exchange(id, false);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->user_id, "u-alice");
  EXPECT_EQ(cached_user(), "u-alice");
  // With no account on the desktop there is nothing to switch from, so no question may be shown.
  EXPECT_EQ(desktop->confirm_windows, 0);
  EXPECT_EQ(desktop->settings_opened, 1);
  EXPECT_NE(service.http().requests("POST", "/api/auth/handoffs/exchange").back().body.find(R"("rememberMe":false)"),
            std::string::npos);
  EXPECT_EQ(exchange(id).error(), kCommunityEnded);  // the flow is gone
  EXPECT_EQ(community_status(*state, *flows, id).error(), kCommunityEnded);
}

// The refused round comes first because it must leave alice signed in; the approved round then
// still has another account to replace.
TEST_F(Community, SwitchOfAnotherAccountAsksFirst) {
  sign_in("13812345678");  // alice on the desktop
  for (bool approved : {false, true}) {
    const std::string id = create();
    service.approve_handoff(id, "u-bob");
    // Started before the exchange, which blocks until the question is answered; answering
    // afterwards on this thread would never be reached.
    auto answer = answer_when_shown(approved);
    auto r = exchange(id);
    answer.join();
    if (!approved) {
      EXPECT_EQ(r.error(), kSwitchCancelled);
      EXPECT_EQ(cached_user(), "u-alice");
      // The flow is back to pending: a second attempt is accepted.
      EXPECT_FALSE(flows->requests.at(id).exchanging->load());
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(cached_user(), "u-bob");
    }
  }
  EXPECT_EQ(desktop->confirm_windows, 2);
}

TEST_F(Community, SecondExchangeWhileTheFirstRunsIsRefused) {
  const std::string id = create();
  service.approve_handoff(id, "u-alice");
  service.hold("/api/auth/handoffs/exchange", "x");
  auto first = std::async(std::launch::async, [&] { return exchange(id); });
  // Makes sure the first exchange has reached the service and is waiting for its reply. Without
  // this the second call could run first and the test would depend on timing.
  ASSERT_TRUE(service.http().wait_held("x"));
  EXPECT_EQ(exchange(id).error(), kExchangeBusy);
  service.http().release("x");
  EXPECT_TRUE(first.get());
}

// Three ways for an issued login to become unwanted: the flow is cancelled or the desktop signs
// out while the reply is held, or the reply names a user other than the one who approved.
TEST_F(Community, LoginArrivingAfterCancelSignOutOrForAnotherUserIsRevoked) {
  enum class Then { cancel, sign_out, other_user };
  for (Then then : {Then::cancel, Then::sign_out, Then::other_user}) {
    const std::string id = create();
    service.approve_handoff(id, "u-alice");
    service.exchange_user = then == Then::other_user ? "u-bob" : "";
    if (then != Then::other_user) service.hold("/api/auth/handoffs/exchange", "hold");
    // Revocations add up over the rounds, so each round compares with its own starting count and
    // expects exactly one more.
    const auto revoked_before = service.revoked_refresh_tokens().size();
    auto r = std::async(std::launch::async, [&] { return exchange(id); });
    if (then != Then::other_user) {
      ASSERT_TRUE(service.http().wait_held("hold"));
      if (then == Then::cancel) { ASSERT_TRUE(community_cancel(*state, *flows, id)); }
      else ASSERT_TRUE(sign_out(*state));
      service.hold("/api/auth/handoffs/exchange", "");
      service.http().release("hold");
    }
    auto got = r.get();
    // A cancel moves the generation too, yet the ended sentence is expected, so the flow's own end
    // has to be reported ahead of the account change.
    EXPECT_EQ(got.error(), then == Then::sign_out ? kDesktopAccountChanged : kCommunityEnded);
    EXPECT_EQ(service.revoked_refresh_tokens().size(), revoked_before + 1);
    EXPECT_FALSE(cached());
    // The next round may use the same gate name, so it is closed before the loop goes on.
    service.http().close_gate("hold");
  }
}

TEST_F(Community, SettingsWindowFailureStillSignsIn) {
  desktop->settings_works = false;
  const std::string id = create();
  service.approve_handoff(id, "u-alice");
  ASSERT_TRUE(exchange(id));
  int warned = 0;
  // Each matching line adds one, so the check below also fails if the warning is logged twice.
  for (const auto& l : logs.lines()) warned += l.find("could not restore settings after community login") != std::string::npos;
  EXPECT_EQ(warned, 1);
}

}  // namespace
}  // namespace quillmoth::account
