/*
 * Checks when log lines of a Codex process are enough for codex_window_shows_thread to confirm
 * that its window shows a thread, and which routes conversation_id_from_route accepts. The helpers
 * write a route event and a finished navigation with matching window and web contents ids. The
 * fixture appends them to a log file under a scratch root and asks about process 4242.
 */
#include "monitors/codex_work/codex_work_navigation.h"

#include <gtest/gtest.h>

#include "codex_work_test_fixture.h"

namespace quillmoth::monitors {
namespace {
using namespace testing;

std::string owner_sync(const std::string& time, const std::string& route, unsigned window = 1) {
  return time + " info [electron-message-handler] IAB_LIFECYCLE received browser sidebar owner sync windowId=" +
         std::to_string(window) + " originWebContentsId=7 ownerRoutePath=" + route + "\n";
}

std::string navigation(const std::string& time, const std::string& duration, const std::string& visible = "true") {
  return time + " info [electron-message-handler] client.performance.span name=thread_navigation "
                "rendererWindowId=1 rendererWebContentsId=7 durationMs=" + duration +
         " threadKind=chatgpt outcome=success rendererWindowVisible=" + visible + "\n";
}

class CodexWorkNavigationTest : public ::testing::Test {
 protected:
  struct Zone {
    Zone() { EXPECT_TRUE(set_local_time_zone("UTC")); }
    ~Zone() { (void)set_local_time_zone(""); }
  } zone;
  // Declared after zone, so the time zone is set before the clock and the log root are built and
  // is reset after they are gone.
  ManualClock clock;
  WorkLogRoot logs;
  const std::string route = "/c/" + std::string(kThread);

  // Appends rather than replaces, so a second call in the same test is judged on the lines of both
  // calls.
  bool shows(const std::string& lines, const std::string& file = "codex-desktop-main-4242-t0-1.log") {
    WorkLogRoot::append(logs.file(file), lines);
    return codex_window_shows_thread({logs.root()}, 4242, kThread, clock.clock());
  }
};

TEST_F(CodexWorkNavigationTest, ANavigationThatStartedBeforeTheRouteEventConfirms) {
  // The span line is written at the end: 10:00:01.000 less 599.2 ms is a start at 10:00:00.4008,
  // before the route event at .500.
  EXPECT_TRUE(shows(owner_sync("2026-12-14T10:00:00.500Z", route) + navigation("2026-12-14T10:00:01.000Z", "599.2")));
}

TEST_F(CodexWorkNavigationTest, ANavigationThatStartedAfterTheRouteEventDoesNot) {
  // Here the start is 10:00:01.000 less 400 ms, so 10:00:00.600, after the route event.
  EXPECT_FALSE(shows(owner_sync("2026-12-14T10:00:00.500Z", route) + navigation("2026-12-14T10:00:01.000Z", "400")));
}

TEST_F(CodexWorkNavigationTest, InconsistentOrLaterLinesGiveFalse) {
  const std::string good = owner_sync("2026-12-14T10:00:00.500Z", route) + navigation("2026-12-14T10:00:01.000Z", "600");
  EXPECT_TRUE(shows(good));
  // Another conversation's route after the navigation.
  EXPECT_FALSE(shows(owner_sync("2026-12-14T10:00:02Z", "/c/" + std::string(kConv))));
}

TEST_F(CodexWorkNavigationTest, TimeGoingBackOrASecondStreamStops) {
  // The first two lines alone would confirm; the third is stamped 900 ms before the second.
  EXPECT_FALSE(shows(owner_sync("2026-12-14T10:00:00.500Z", route) + navigation("2026-12-14T10:00:01.000Z", "600") +
                     owner_sync("2026-12-14T10:00:00.100Z", route)));
}

TEST_F(CodexWorkNavigationTest, ASecondStreamOfTheProcessStops) {
  // The renderer file names the same process and even the same thread, yet its presence alone
  // turns a confirming pair into false.
  WorkLogRoot::append(logs.file("codex-desktop-renderer-4242-t0-1.log"), owner_sync("2026-12-14T09:00:00Z", route));
  EXPECT_FALSE(shows(owner_sync("2026-12-14T10:00:00.500Z", route) + navigation("2026-12-14T10:00:01.000Z", "600")));
  EXPECT_FALSE(codex_window_shows_thread({logs.root()}, 99, kThread, clock.clock()));  // no lines of that process
}

TEST(CodexWorkRoute, ConversationOfARoute) {
  const std::string id = kThread;
  EXPECT_EQ(conversation_id_from_route("/c/" + id), id);
  EXPECT_EQ(conversation_id_from_route("/g/g-p-123/c/" + id), id);
  // In turn: a trailing slash, an empty segment, a UUID without hyphens, no leading slash, an
  // extra character, an unknown prefix. The plain literal is wrapped because the list needs one
  // element type.
  for (const std::string& bad : {"/c/" + id + "/", "/g//c/" + id, std::string("/c/aaaaaaaabbbbccccddddeeeeeeeeeeee"), "c/" + id,
                                 "/c/" + id + "x", "/x/" + id}) {
    EXPECT_FALSE(conversation_id_from_route(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillmoth::monitors
