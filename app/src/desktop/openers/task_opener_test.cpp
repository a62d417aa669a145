/*
 * Runs the task opener, program start and browser discovery against fakes, so no real program or
 * window is touched. Scripted fills the opener's hooks with lambdas that write each attempt to one
 * ordered log and succeed only for names listed in `working`; tests compare that log and the
 * result. Window effects are kept apart, in the fake desktop. Time is a plain counter moved by the
 * sleep hook, so the Codex wait runs without waiting.
 */
#include "desktop/openers/task_opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/openers/browsers.h"
#include "desktop/openers/program_start.h"
#include "fake/process_fake.h"
#include "fake/window_system_fake.h"
#include "settings/settings_store.h"
#include "test_env.h"
#include "platform/known_folders.h"

namespace quillmoth::openers {
namespace {

// One UUID in both letter cases: the upper-case one serves as a task id, the lower-case one is
// what links should carry.
constexpr const char* kUuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
constexpr const char* kLower = "0f8fad5b-d9cb-469f-a165-70867728950e";

TaskRecord task(std::string id, TaskSource source, std::optional<std::string> link = std::nullopt) {
  TaskRecord t;
  t.id = std::move(id);
  t.source = source;
  t.title = "修复解析";
  // Without a link the task has no action at all, which lets the opener skip its link step.
  if (link) t.action = TaskAction{"打开", link};
  return t;
}

// Every side effect of the opener as one ordered list of lines.
struct Scripted {
  std::vector<TaskRecord> tasks;
  std::vector<std::string> log;
  std::vector<std::string> working;  // links, programs and windows that succeed
  platform::FakeDesktopWindows desk;
  // Built from `desk`, so it must stay declared after it: members are initialised in declaration
  // order.
  AgentWindows agents{desk, linux_codex_rule(), [](auto) {}};
  OpenerServices s;
  // Starts at zero, so time_since_epoch() reads as the time waited so far.
  std::chrono::steady_clock::time_point clock{};

  bool works(const std::string& what) { return std::find(working.begin(), working.end(), what) != working.end(); }

  // The hooks capture `this`. A copied Scripted would still write to the first one's log, so build
  // each one in place.
  Scripted() {
    s.get_task = [this](const std::string& id) -> Result<std::optional<TaskRecord>> {
      for (auto& t : tasks)
        if (t.id == id) return std::optional<TaskRecord>(t);
      // An unknown id is a success holding nothing, which the opener treats differently from a
      // store error.
      return std::optional<TaskRecord>();
    };
    s.mark_read = [this](const std::string& id) { log.push_back("read " + id); };
    s.recent_tasks = [this]() -> Result<std::vector<TaskRecord>> { return tasks; };
    s.broadcast_tasks = [this] { log.push_back("broadcast"); };
    s.open_default = [this](std::string_view l) -> Status {
      // Logged before the outcome is decided, so failed attempts show up in the expected lists
      // too.
      log.push_back("open " + std::string(l));
      if (works(std::string(l))) return {};
      return fail("no handler");
    };
    s.open_web = [this](std::string_view l) {
      log.push_back("web " + std::string(l));
      return works(std::string(l));
    };
    s.spawn = [this](const std::string& n, const std::vector<std::string>& a) {
      std::string line = "spawn " + n;
      for (auto& x : a) line += " " + x;
      log.push_back(line);
      // Success hangs on the program name alone; the arguments only appear in the log.
      return works(n);
    };
    s.start_in_terminal = [this](const std::string& n, const std::vector<std::string>& a) {
      std::string line = "terminal " + n;
      for (auto& x : a) line += " " + x;
      log.push_back(line);
      // All tools share the one key "terminal". Listing "grok" therefore makes the spawn succeed
      // while the terminal attempt before it still fails.
      return works("terminal");
    };
    s.windows = &agents;
    s.now = [this] { return clock; };
    s.sleep = [this](std::chrono::milliseconds d) { clock += d; };
  }
  // Leaves out the read and broadcast lines that begin each route, so the table below lists only
  // what differs.
  std::vector<std::string> opens() const {
    std::vector<std::string> out;
    for (auto& l : log)
      if (!l.starts_with("read") && l != "broadcast") out.push_back(l);
    return out;
  }
};

TEST(TaskOpener, UnknownTaskWithoutLinkIsMarkedReadAndDone) {
  Scripted f;
  f.tasks = {task("t1", TaskSource::unknown)};
  EXPECT_EQ(open_task_target(f.s, "t1"), OpenResult::done());
  EXPECT_EQ(f.log, (std::vector<std::string>{"read t1", "broadcast"}));
  // An id the store does not hold: nothing at all.
  f.log.clear();
  // An unknown id also gives done, so only the empty log tells it apart from a task that was
  // handled.
  EXPECT_EQ(open_task_target(f.s, "nope"), OpenResult::done());
  EXPECT_TRUE(f.log.empty());
}

// The lookup error must come back as text before mark_read or the broadcast has run.
TEST(TaskOpener, StoreErrorFailsWithoutMarking) {
  Scripted f;
  f.s.get_task = [](const std::string&) -> Result<std::optional<TaskRecord>> { return fail("disk I/O error"); };
  EXPECT_EQ(open_task_target(f.s, "t1"), OpenResult::failed("disk I/O error"));
  EXPECT_TRUE(f.log.empty());
}

TEST(TaskOpener, RoutesBySourceAndLink) {
  // `want` holds the attempts in order, failed ones included; an empty `working` makes a route run
  // to its end.
  struct Case {
    const char* name;
    TaskRecord t;
    std::vector<std::string> working;
    std::vector<std::string> want;
  };
  // The desktop has no windows here, so the steps that activate one fail without leaving a line.
  // In the gemini case the file link is refused before open_default, so it is missing from the
  // list; "terminal" is not in `working`, so that attempt fails, and the spawn then succeeds.
  const Case cases[] = {
      {"codex uuid without link: thread link in lower case", task(kUuid, TaskSource::codex), {},
       {std::string("open codex://threads/") + kLower, "open codex://", "spawn codex"}},
      {"local id that is no uuid", task("codex-work-local:xyz", TaskSource::codex, "codex://threads/x"),
       {},
       {"open codex://threads/x", "open codex://", "spawn codex"}},
      {"conversation link of another case is no Codex Work task",
       task(kUuid, TaskSource::codex, std::string("https://chatgpt.com/c/") + kLower),
       {std::string("https://chatgpt.com/c/") + kLower},
       {std::string("web https://chatgpt.com/c/") + kLower}},
      {"cursor link is not opened", task("c1", TaskSource::cursor, "https://x.test/"), {"cursor"},
       {"spawn cursor"}},
      {"file link is refused, agent started", task("g1", TaskSource::gemini_cli, "file:///etc/passwd"), {"gemini"},
       {"terminal gemini", "spawn gemini"}},
      {"grok resumes a plain id", task("abc-1.2:x_y", TaskSource::grok_cli), {"terminal"},
       {"terminal grok --resume abc-1.2:x_y"}},
      {"grok id with a space starts fresh", task("a b", TaskSource::grok_cli), {"grok"},
       {"terminal grok", "spawn grok"}},
      {"dsh opens its link and starts anyway", task("d1", TaskSource::dsh_desktop), {"dsh-desktop://"},
       {"open dsh-desktop://", "spawn DSH Desktop"}},
      {"antigravity falls through", task("a1", TaskSource::antigravity), {"agy"},
       {"open antigravity://", "open antigravity-ide://", "spawn Antigravity", "spawn agy"}},
      {"marvis: conversation, then activation link",
       task("m1", TaskSource::marvis, "marvis://chat/1"), {},
       {"open marvis://chat/1", "open marvis://client/windowActive?check_ai_starter=1&from_source=quillmoth",
        "spawn Marvis", "spawn Marvis.exe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted f;
    f.tasks = {c.t};
    f.working = c.working;
    // Done is expected even where nothing worked, because starting an agent reports no failure.
    EXPECT_EQ(open_task_target(f.s, c.t.id), OpenResult::done());
    EXPECT_EQ(f.opens(), c.want);
  }
}

// A desktop where Codex is already running: one window of process 77, with that process's program
// path filed under the same number.
struct CodexWork : Scripted {
  CodexWork() {
    platform::DesktopWindow w;
    w.id = 5, w.pid = 77, w.window_class = "Codex", w.title = "Codex";
    desk.windows = {w};
    desk.images[77] = "/opt/codex/codex";
  }
};

// The window exists, so nothing is launched. The prefixed id is not a bare UUID, so the shortcut
// is sent at once; the last desktop line shows its keys let go in reverse order.
TEST(TaskOpener, CodexWorkSendsSearchShortcutWithHint) {
  CodexWork f;
  f.tasks = {task(std::string("codex-work-local:") + kLower, TaskSource::codex)};
  EXPECT_EQ(open_task_target(f.s, f.tasks[0].id), OpenResult::hint("请在 Codex 的聊天搜索中选择「修复解析」"));
  EXPECT_EQ(f.desk.log.back(), "keys ctrl+ k+ k- ctrl-");
}

// A bare UUID with its exact conversation link counts as Codex Work. The hook must be asked once,
// with the window's process and the lower-case id, and its yes ends the route.
TEST(TaskOpener, CodexWorkAlreadyShowingConversationIsDone) {
  CodexWork f;
  f.tasks = {task(kLower, TaskSource::codex, std::string("https://chatgpt.com/c/") + kLower)};
  std::vector<std::string> asked;
  f.s.codex_window_shows_thread = [&](std::uint32_t pid, const std::string& id) {
    asked.push_back(std::to_string(pid) + " " + id);
    return true;
  };
  EXPECT_EQ(open_task_target(f.s, kLower), OpenResult::done());
  EXPECT_EQ(asked, (std::vector<std::string>{std::string("77 ") + kLower}));
}

TEST(TaskOpener, CodexWorkWaitsForTheLaunchedAppThenGivesUp) {
  Scripted f;  // no Codex window at all
  f.tasks = {task(std::string("codex-work-local:") + kLower, TaskSource::codex)};
  // The launch link is not in `working`, so this fails before the wait begins and the clock stays
  // at zero.
  EXPECT_EQ(open_task_target(f.s, f.tasks[0].id).text, "未能打开 Codex 桌面端。no handler");
  f.working = {"codex://launch"};
  // Now the launch works but no window comes. Each pause adds 150 ms, so 40 of them reach the 6000
  // ms limit.
  auto r = open_task_target(f.s, f.tasks[0].id);
  EXPECT_EQ(r, OpenResult::failed("请切换到 Codex，按 Ctrl+K 搜索「修复解析」"));
  EXPECT_GE(f.clock.time_since_epoch(), std::chrono::milliseconds(6000));

  // A window that shows up two seconds later is taken at the next poll.
  CodexWork g;
  g.tasks = f.tasks;
  g.working = {"codex://launch"};
  auto windows = g.desk.windows;
  g.desk.windows.clear();
  // 13 pauses make 1950 ms and 14 make 2100 ms, so the window appears during the 14th and is found
  // right after it.
  g.s.sleep = [&](std::chrono::milliseconds d) {
    g.clock += d;
    if (g.clock.time_since_epoch() >= std::chrono::seconds(2)) g.desk.windows = windows;
  };
  // Makes the shortcut count as not sent. The text expected below comes from that last step and
  // not from the timeout, which proves that the window was found.
  g.desk.deliver_keys = 2;
  EXPECT_EQ(open_task_target(g.s, g.tasks[0].id), OpenResult::failed("请在 Codex 中按 Ctrl+K 搜索「修复解析」"));
}

// Task `a` comes first but is neither waiting, failed nor unread, so the failed `b` is taken. With
// `a` alone the call still succeeds and touches nothing.
TEST(TaskOpener, OpenLatestPicksFirstWaitingFailedOrUnread) {
  Scripted f;
  auto a = task("a", TaskSource::unknown), b = task("b", TaskSource::unknown, "https://b.test/");
  b.status = TaskStatus::failed;
  f.tasks = {a, b};
  EXPECT_TRUE(open_latest_task(f.s));
  EXPECT_EQ(f.log, (std::vector<std::string>{"read b", "broadcast", "web https://b.test/"}));
  f.tasks = {a};
  f.log.clear();
  EXPECT_TRUE(open_latest_task(f.s));
  EXPECT_TRUE(f.log.empty());
}

// The mode bits matter: find_program passes over a file that is not executable, as the "plain"
// file below shows.
void make_exe(const std::filesystem::path& p) {
  testing::write_file(p, "#!/bin/sh\n");
  ::chmod(p.c_str(), 0755);
}

TEST(ProgramStart, FindsOnAbsolutePathEntriesOnlyAndNeverUsesAShell) {
  auto bin = testing::test_root() / "bin";
  make_exe(bin / "grok");
  testing::write_file(bin / "plain", "not executable");
  // Two entries, the first a relative one that must be ignored.
  std::string path = "relative:" + bin.string();
  EXPECT_EQ(find_program("grok", path), bin / "grok");
  EXPECT_FALSE(find_program("plain", path));
  EXPECT_FALSE(find_program("grok", "relative"));

  platform::FakeProcessLauncher launcher;
  make_exe(bin / "x-terminal-emulator");
  // The odd argument must reach the launcher as one unsplit element, which the last check of this
  // test confirms.
  EXPECT_TRUE(start_in_terminal(launcher, "grok", {"--resume", "a;rm -rf ~"}, path));
  EXPECT_FALSE(start_in_terminal(launcher, "gemini", {}, path));  // no such tool: fall through
  // Still one record: the gemini call found no such tool and launched nothing. ASSERT stops the
  // test here, since the next lines index record 0.
  ASSERT_EQ(launcher.records().size(), 1u);
  EXPECT_EQ(launcher.records()[0].spec.program, bin / "x-terminal-emulator");
  EXPECT_EQ(launcher.records()[0].spec.args, (std::vector<std::string>{"-e", "grok", "--resume", "a;rm -rf ~"}));
}

TEST(Browsers, DiscoveryListsSortsAndMergesTheDefault) {
  auto root = testing::test_root();
  auto pf = root / "pf", local = root / "local", usr = root / "usr";
  make_exe(pf / "Google/Chrome/Application/chrome.exe");
  make_exe(local / "Google/Chrome/Application/chrome.exe");
  make_exe(local / "Programs/Opera/launcher.exe");
  make_exe(pf / "Mozilla Firefox/firefox.exe");
  // A second Firefox, found through program_dirs and not through an environment variable.
  make_exe(usr / "firefox");
  // Lies in none of the searched places, so it can be listed only as the default browser.
  make_exe(root / "other/zen");
  BrowserPlaces places;
  places.env = [&](const std::string& n) -> std::optional<std::string> {
    if (n == "ProgramFiles") return pf.string();
    if (n == "LOCALAPPDATA") return local.string();
    return std::nullopt;
  };
  places.program_dirs = {usr.string()};
  places.default_browser = (root / "other/zen").string();
  auto info = discover_browsers(places);
  std::vector<std::string> names;
  for (auto& b : info.browsers) names.push_back(b.name);
  // Sorted by name, and the same browser in two places stays as two entries: two Chrome, two
  // Firefox, Opera and zen make six.
  EXPECT_EQ(names, (std::vector<std::string>{"Google Chrome", "Google Chrome", "Mozilla Firefox", "Mozilla Firefox",
                                             "Opera", "zen"}));
  // Of the two Chrome entries the ProgramFiles one comes first; its path text is joined to the
  // folder with a backslash.
  EXPECT_EQ(info.browsers[0].path, pf.string() + "\\Google/Chrome/Application/chrome.exe");
  EXPECT_EQ(info.system_default_name, "zen");

  // A default that is also a candidate is listed once, under the candidate's path text.
  places.default_browser = (usr / "firefox").string();
  auto again = discover_browsers(places);
  // The default is now the Firefox already listed, so zen drops out and six becomes five.
  EXPECT_EQ(again.browsers.size(), 5u);
  EXPECT_EQ(browser_info_json(again)["systemDefaultPath"], (usr / "firefox").string());
  EXPECT_EQ(browser_info_json(BrowserInfo{}).dump(),
            R"({"systemDefaultName":"系统默认浏览器","systemDefaultPath":null,"browsers":[]})");
}

TEST(Browsers, ChosenBrowserElseDefaultHandler) {
  auto exe = testing::test_root() / "bin/mybrowser";
  make_exe(exe);
  std::shared_ptr<const platform::KnownFolders> settings_folders = platform::make_system_known_folders();
  SettingsState settings{*settings_folders};
  settings.with_lock([&](PersistedSettings& s) { s.app.browser_path = exe.string(); });
  platform::FakeProcessLauncher launcher;
  std::vector<std::string> defaults;
  auto open_default = [&](std::string_view u) -> Status {
    defaults.emplace_back(u);
    return {};
  };
  EXPECT_TRUE(open_url_in_chosen_browser(&settings, "https://a.test/x", launcher, open_default));
  ASSERT_EQ(launcher.records().size(), 1u);
  EXPECT_EQ(launcher.records()[0].spec.args, (std::vector<std::string>{"https://a.test/x"}));
  EXPECT_TRUE(defaults.empty());

  // The setting still names the browser, but its file is gone, so the next link must go to the
  // default handler.
  std::filesystem::remove(exe);
  // An upper-case scheme is accepted and the link is passed on unchanged.
  EXPECT_TRUE(open_url_in_chosen_browser(&settings, "HTTP://b.test/", launcher, open_default));
  EXPECT_EQ(defaults, (std::vector<std::string>{"HTTP://b.test/"}));
  EXPECT_FALSE(open_url_in_chosen_browser(&settings, "http:/c.test", launcher, open_default));
  EXPECT_FALSE(open_url_in_chosen_browser(&settings, "file:///etc/passwd", launcher, open_default));
  // Still one entry: neither the single-slash link nor the file link reached the default handler.
  EXPECT_EQ(defaults.size(), 1u);
}

}  // namespace
}  // namespace quillmoth::openers
