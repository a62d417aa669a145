/*
 * Checks window recognition, activation and the search shortcut against a fake desktop whose
 * window list, process paths, packages, front window and held keys are plain fields. Each test
 * sets those fields, calls the real code and compares the result, often with the fake's log of
 * activations and key events. The sleep passed in does nothing or counts, so the retry loop runs
 * without delay.
 */
#include "desktop/openers/agent_windows.h"

#include <gtest/gtest.h>

#include "fake/window_system_fake.h"

namespace quillmoth::openers {
namespace {

using platform::DesktopWindow;
using platform::FakeDesktopWindows;

// Builds a window that satisfies the strict rule below as far as the window itself can show it;
// the program path and package are looked up by pid and must be set on the fake desktop.
DesktopWindow codex_window(std::uint64_t id = 10, std::uint32_t pid = 100, std::string title = "Codex") {
  DesktopWindow w;
  w.id = id;
  w.pid = pid;
  w.window_class = "Chrome_WidgetWin_1";
  w.title = std::move(title);
  return w;
}

// A rule that asks every mark a window can show: a class of exact case, executables in a
// folder of a given name, a package identity, a maximisable window and a title word.
CodexWindowRule every_mark_rule() {
  return {{"Chrome_WidgetWin_1"}, false, {"ChatGPT.exe", "Codex.exe"}, "app", "OpenAI.Codex_2p2nqsd0c76g0", true,
          {"ChatGPT", "Codex"}};
}

// A desktop with one window that passes every mark, so a test changes just what it is about. The
// agents object keeps a reference to the desktop, which is why the desktop is declared first and
// outlives it.
struct CodexDesk {
  FakeDesktopWindows desk;
  AgentWindows agents{desk, every_mark_rule(), [](std::chrono::milliseconds) {}};
  CodexDesk() {
    desk.windows = {codex_window()};
    desk.images[100] = R"(C:\Program Files\WindowsApps\OpenAI.Codex\app\Codex.exe)";
    desk.packages[100] = "OpenAI.Codex_2p2nqsd0c76g0";
  }
};

TEST(CodexWindow, EveryMarkOfTheRuleMustHold) {
  struct Case {
    const char* name;
    std::function<void(CodexDesk&)> change;
    bool want;
  };
  // Each row spoils or varies one thing. The Chromium row keeps the folder "app" and changes the
  // file name, while the "folder not app" row keeps an accepted file name and changes the folder,
  // so each refusal is tied to its own mark.
  const Case cases[] = {
      {"all marks", [](CodexDesk&) {}, true},
      {"conversation title", [](CodexDesk& d) { d.desk.windows[0].title = "Fix the parser - Codex"; }, true},
      {"lower-case title", [](CodexDesk& d) { d.desk.windows[0].title = "codex"; }, true},
      {"title only begins with Codex", [](CodexDesk& d) { d.desk.windows[0].title = "Codex helper"; }, false},
      {"another Chromium program", [](CodexDesk& d) { d.desk.images[100] = R"(C:\Chrome\app\chrome.exe)"; }, false},
      {"folder not app", [](CodexDesk& d) { d.desk.images[100] = R"(C:\Tools\ChatGPT.exe)"; }, false},
      {"no package identity", [](CodexDesk& d) { d.desk.packages.clear(); }, false},
      {"class differs in case", [](CodexDesk& d) { d.desk.windows[0].window_class = "chrome_widgetwin_1"; }, false},
      {"tool window", [](CodexDesk& d) { d.desk.windows[0].tool_window = true; }, false},
      {"owned", [](CodexDesk& d) { d.desk.windows[0].owned = true; }, false},
      {"hidden", [](CodexDesk& d) { d.desk.windows[0].visible = false; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh desktop for each row keeps one change from leaking into the next.
    CodexDesk d;
    c.change(d);
    EXPECT_EQ(d.agents.is_codex_desktop_window(d.desk.windows[0]).yes, c.want);
  }
}

TEST(CodexWindow, LinuxRuleUsesClassAndProgramName) {
  FakeDesktopWindows desk;
  DesktopWindow w = codex_window();
  w.window_class = "Codex";
  // The window cannot be maximised and has no package, and it still passes, because this rule asks
  // for neither.
  w.maximizable = false;
  desk.windows = {w};
  desk.images[100] = "/opt/Codex/codex";
  AgentWindows agents(desk, linux_codex_rule(), [](auto) {});
  EXPECT_TRUE(agents.is_codex_desktop_window(w).yes);
  // Class and title still match here, so the refusal comes from the program name alone.
  desk.images[100] = "/usr/bin/chromium";
  EXPECT_FALSE(agents.is_codex_desktop_window(w).yes);
}

TEST(CodexWindow, MinimisedWindowIsRestoredAndRememberedForTheShortcut) {
  CodexDesk d;
  d.desk.windows[0].minimized = true;
  auto a = d.agents.activate_codex_desktop_window();
  EXPECT_TRUE(a.activated);
  EXPECT_EQ(a.pid, 100u);
  // The log holds exactly one entry: a confirmed activation does not ask for the front a second
  // time.
  EXPECT_EQ(d.desk.log, (std::vector<std::string>{"activate 10 restore"}));
  EXPECT_TRUE(d.agents.send_codex_search_shortcut(100));
  EXPECT_EQ(d.desk.log.back(), "keys ctrl+ k+ k- ctrl-");
}

TEST(CodexWindow, ActivationNotConfirmedAfterEightTries) {
  CodexDesk d;
  d.desk.activation_works = false;
  int sleeps = 0;
  AgentWindows agents(d.desk, every_mark_rule(), [&](auto) { ++sleeps; });
  EXPECT_FALSE(agents.activate_codex_desktop_window().activated);
  // One sleep follows each of the eight failed confirmations, the last one included.
  EXPECT_EQ(sleeps, 8);
  // The window now in front has the right marks and pid, so the refusal can come only from the
  // empty remembered id.
  d.desk.front = 10;  // came forward later, but was never confirmed
  EXPECT_FALSE(agents.send_codex_search_shortcut(100));
}

// Starts from a confirmed activation and breaks one condition at a time: a held key, another front
// window, another pid. The held key is cleared and the front restored between the steps, so that
// each refusal has a single cause.
TEST(CodexWindow, ShortcutRefusedWhileKeyHeldOrFocusMoved) {
  CodexDesk d;
  ASSERT_TRUE(d.agents.activate_codex_desktop_window().activated);
  d.desk.keys_held = {"shift"};
  EXPECT_FALSE(d.agents.send_codex_search_shortcut(100));
  d.desk.keys_held.clear();
  d.desk.front = 99;
  EXPECT_FALSE(d.agents.send_codex_search_shortcut(100));
  d.desk.front = 10;
  EXPECT_FALSE(d.agents.send_codex_search_shortcut(101));  // another process
  // A refusal must come before any key is sent, so the log may hold no key line at all.
  for (const auto& line : d.desk.log) EXPECT_FALSE(line.starts_with("keys"));
}

TEST(CodexWindow, PartialDeliveryReleasesHeldKeys) {
  // The keys go in the order ctrl down, k down, k up, ctrl up. After one event ctrl is held, after
  // two both are, and after three k is already up and ctrl alone remains.
  const std::pair<int, const char*> cases[] = {{1, "keys ctrl-"}, {2, "keys k- ctrl-"}, {3, "keys ctrl-"}};
  for (auto [delivered, release] : cases) {
    SCOPED_TRACE(delivered);
    CodexDesk d;
    ASSERT_TRUE(d.agents.activate_codex_desktop_window().activated);
    d.desk.deliver_keys = delivered;
    EXPECT_FALSE(d.agents.send_codex_search_shortcut(100));
    EXPECT_EQ(d.desk.log.back(), release);
  }
}

TEST(AppWindow, LastTitleMatchWinsElseFirstOfTheProgram) {
  FakeDesktopWindows desk;
  auto win = [](std::uint64_t id, std::uint32_t pid, std::string title) {
    DesktopWindow w;
    w.id = id, w.pid = pid, w.title = std::move(title);
    return w;
  };
  // Windows 2, 3 and 4 belong to the wanted program, and the titles of 2 and 4 match the word, so
  // the later one, 4, is expected.
  desk.windows = {win(1, 7, "Notes"), win(2, 8, "project - Cursor"), win(3, 8, "Welcome"), win(4, 8, "b - cursor")};
  desk.images[7] = "/usr/bin/gedit";
  desk.images[8] = "/opt/cursor/Cursor.exe";
  AgentWindows agents(desk, linux_codex_rule(), [](auto) {});
  EXPECT_TRUE(agents.activate_app_window("Cursor.exe", "Cursor"));
  EXPECT_EQ(desk.log.back(), "activate 4");
  desk.windows.pop_back();
  // With window 4 gone and this title changed, neither window 2 nor 3 matches, and the first
  // window of the program, 2, is the fallback.
  desk.windows[1].title = "project";
  EXPECT_TRUE(agents.activate_app_window("Cursor.exe", "Cursor"));
  EXPECT_EQ(desk.log.back(), "activate 2");
  // The Linux program name of the same app, without ".exe".
  desk.images[8] = "/opt/cursor/cursor";
  EXPECT_TRUE(agents.activate_app_window("Cursor.exe", "Cursor"));
  // No listed process runs this program, so there is not even a fallback and the call reports
  // false.
  EXPECT_FALSE(agents.activate_app_window("ZCode.exe", "ZCode"));
}

}  // namespace
}  // namespace quillmoth::openers
