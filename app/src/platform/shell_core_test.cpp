/*
 * Sends commands through a fake shell as a page of a named window would, then checks the reply
 * together with what the shell recorded. Nearly every test leans on the two windows the fixture
 * opens, "main" and "login", which hold different grants, so the same command can pass from one
 * and be refused from the other. Refusals are checked by the failed reply and often also by
 * unchanged window state or an unchanged record, which shows that nothing ran. The shell belongs
 * to the fixture, so windows, listeners and records start anew for each test.
 */
#include "platform/shell_core.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/util/json_types.h"
#include "fake/shell_fake.h"

namespace quillmoth::platform {
namespace {

// Built once, on the first call, and kept until the program ends. The core stores a reference to
// the description, so it has to outlive every fixture's shell.
const app_config::ApplicationDescription& description() {
  static const auto d = *app_config::generate_app_context(app_config::AssetTable{});
  return d;
}

struct ShellCoreTest : ::testing::Test {
  FakeShell shell{description()};
  std::vector<std::string> app_calls;
  void SetUp() override {
    // The description's first window has to carry the label "main", because the tests address it
    // by that name.
    ASSERT_TRUE(shell.create_window(description().windows.front()));
    app_config::WindowSettings login;
    login.label = "login";
    login.url = "index.html?window=login";
    ASSERT_TRUE(shell.create_window(login));
    // Creating the windows may leave entries in the record. Clearing it here lets a test read an
    // empty list as "no call reached the shell".
    shell.calls.clear();
    // Stands in for the application's own commands: it notes the command and the calling window,
    // then echoes the arguments. For "throws" the lookup of an absent key raises before the
    // responder is used, so the reply must come from whoever called the handler.
    shell.set_app_command_handler([this](const std::string& name, OrderedJson args, const Caller& caller, Responder r) {
      app_calls.push_back(name + " from " + caller.window);
      if (name == "throws") (void)args.at("missing");
      r(OrderedJson{{"echo", args}});
    });
  }
};

TEST_F(ShellCoreTest, LocalPagesGetAllowedBuiltinsAndTheirOwnCommands) {
  auto r = shell.page_call("main", "plugin:window|set_size", {{"width", 120}, {"height", 40}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(shell.window_state("main")->width, 120);

  // "main" lacks the grant for minimize while "login" has it, so the pair shows that permission
  // depends on the calling window and not on the command alone.
  auto refused = shell.page_call("main", "plugin:window|minimize");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("not allowed"), std::string::npos);
  EXPECT_FALSE(shell.window_state("main")->minimized);
  EXPECT_TRUE(shell.page_call("login", "plugin:window|minimize"));
  EXPECT_TRUE(shell.window_state("login")->minimized);

  // Grants reach only the caller's own window.
  EXPECT_FALSE(shell.page_call("login", "plugin:window|set_size", {{"label", "main"}, {"width", 9}, {"height", 9}}));
  // A label argument naming another window is refused, and the count of two windows below confirms
  // that "login" stayed open.
  EXPECT_FALSE(shell.page_call("main", "plugin:window|close", {{"label", "login"}}));
  EXPECT_EQ(shell.window_labels().size(), 2u);
  EXPECT_EQ(shell.window_state("main")->width, 120);

  auto own = shell.page_call("login", "list_tasks", {{"limit", 5}});
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)["echo"]["limit"], 5);
  // Compared before the "throws" call, which adds an entry of its own. The refused and built-in
  // calls above left none, so built-ins do not pass through the app handler.
  EXPECT_EQ(app_calls, std::vector<std::string>{"list_tasks from login"});
  // An exception in the app handler turns into a failed reply that names the command, instead of
  // escaping to the caller.
  auto thrown = shell.page_call("main", "throws");
  ASSERT_FALSE(thrown);
  EXPECT_TRUE(thrown.error().text().starts_with("command throws failed: ")) << thrown.error();
}

// The argument object carries fields for several commands at once, so that a refusal does not
// merely come from a missing argument. The width is still the initial 48 at the end; a resize that
// ran would have made it 1.
TEST_F(ShellCoreTest, RemotePagesAreRefusedEverythingAndNothingRuns) {
  for (const char* cmd : {"plugin:window|set_size", "plugin:window|minimize", "list_tasks",
                          "plugin:event|listen", "plugin:opener|open_url"}) {
    auto r = shell.page_call("main", cmd, {{"width", 1}, {"height", 1}, {"event", "x"}, {"handler", 1},
                                           {"url", "https://example.org"}},
                             /*local=*/false);
    EXPECT_FALSE(r) << cmd;
  }
  EXPECT_TRUE(app_calls.empty());
  EXPECT_TRUE(shell.calls.empty());
  EXPECT_TRUE(shell.opened.empty());
  EXPECT_EQ(shell.window_state("main")->width, 48);
}

TEST_F(ShellCoreTest, EventsReachOnlyListeningPagesOfOpenWindows) {
  ASSERT_TRUE(shell.page_call("main", "plugin:event|listen", {{"event", "tasks-updated"}, {"handler", 7}}));
  // "login" has no grant to listen, so the emit below yields one delivery, to "main", and not two.
  EXPECT_FALSE(shell.page_call("login", "plugin:event|listen", {{"event", "tasks-updated"}, {"handler", 1}}));
  shell.emit("tasks-updated", OrderedJson::array({1, 2}));
  shell.emit("usage-updated", nullptr);
  ASSERT_EQ(shell.delivered.size(), 1u);
  EXPECT_EQ(shell.delivered[0].window, "main");
  EXPECT_EQ(shell.delivered[0].handler, 7u);
  EXPECT_EQ(shell.delivered[0].payload, OrderedJson::array({1, 2}));

  ASSERT_TRUE(shell.page_call("main", "plugin:event|unlisten", {{"event", "tasks-updated"}, {"handler", 7}}));
  shell.emit("tasks-updated", nullptr);
  // The delivered list grows over the whole test, so a count that stays at 1 means the later emit
  // reached nobody.
  EXPECT_EQ(shell.delivered.size(), 1u);

  ASSERT_TRUE(shell.page_call("main", "plugin:event|listen", {{"event", "a"}, {"handler", 2}}));
  ASSERT_TRUE(shell.close_window("main"));
  shell.emit("a", nullptr);
  EXPECT_EQ(shell.delivered.size(), 1u);
  // The delivery count alone could stay at 1 just because the window is gone. Asking the core as
  // well proves that closing it removed the listener entry.
  EXPECT_TRUE(shell.core().listeners_of("a").empty());
}

TEST_F(ShellCoreTest, PagesCanEmitToOtherPagesAndTheBackEnd) {
  std::vector<std::string> seen;
  // The handler keeps a reference to the local list, so pages may emit only while this test body
  // runs.
  shell.set_page_event_handler([&](const std::string& e, const OrderedJson&, const Caller& c) { seen.push_back(e + "@" + c.window); });
  ASSERT_TRUE(shell.page_call("main", "plugin:event|listen", {{"event", "ping"}, {"handler", 3}}));
  // One emit goes two ways: to the back end's handler, with the calling window, and to listening
  // pages, here the emitting page itself.
  ASSERT_TRUE(shell.page_call("main", "plugin:event|emit", {{"event", "ping"}, {"payload", "x"}}));
  EXPECT_EQ(seen, std::vector<std::string>{"ping@main"});
  ASSERT_EQ(shell.delivered.size(), 1u);
  EXPECT_EQ(shell.delivered[0].payload, "x");
}

TEST_F(ShellCoreTest, OpenerHonoursTheUrlScope) {
  EXPECT_TRUE(shell.page_call("main", "plugin:opener|open_url", {{"url", "https://example.org/a"}}));
  // The same address passed on the line above; naming a program to open it with is enough to have
  // it refused.
  EXPECT_FALSE(shell.page_call("main", "plugin:opener|open_url", {{"url", "https://example.org/a"}, {"with", "firefox"}}));
  EXPECT_FALSE(shell.page_call("main", "plugin:opener|open_url", {{"url", "file:///etc/passwd"}}));
  EXPECT_FALSE(shell.page_call("main", "plugin:opener|open_url", {{"url", "quillmoth://x"}}));
  EXPECT_FALSE(shell.page_call("main", "plugin:opener|reveal_item_in_dir", {{"paths", {"relative/x"}}}));
  EXPECT_TRUE(shell.page_call("main", "plugin:opener|reveal_item_in_dir", {{"paths", {"/tmp/x"}}}));
  // Only the two accepted calls appear, so the refused ones never got as far as opening anything.
  // A path to reveal must be absolute.
  EXPECT_EQ(shell.opened, (std::vector<std::string>{"https://example.org/a", "reveal /tmp/x"}));
}

// A granted command with no implementation gets its own wording, distinct from the "not allowed"
// of a refusal. An argument of the wrong type fails with an error that names the argument.
TEST_F(ShellCoreTest, GrantedCommandsWithoutARealisationAnswerClearly) {
  auto r = shell.page_call("main", "plugin:menu|new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "plugin:menu|new is not supported on this platform");
  auto missing = shell.page_call("main", "plugin:window|set_size", {{"width", "wide"}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("width"), std::string::npos);
}

// Every facility of the table reaches its own handler; a granted command its handler
// does not know answers as not supported.
TEST_F(ShellCoreTest, EachFacilityAnswersThroughItsOwnHandler) {
  struct Case {
    const char* command;
    OrderedJson args;
    Result<OrderedJson> reply;
  };
  const Case cases[] = {
      {"plugin:app|version", OrderedJson::object(), OrderedJson(description().version)},
      {"plugin:app|supports_multiple_windows", OrderedJson::object(), OrderedJson(true)},
      {"plugin:window|is_fullscreen", OrderedJson::object(), OrderedJson(false)},
      {"plugin:webview|webview_position", OrderedJson::object(), OrderedJson{{"x", 0}, {"y", 0}}},
      {"plugin:path|basename", OrderedJson{{"path", "/a/b.txt"}, {"ext", ".txt"}}, OrderedJson("b")},
      {"plugin:autostart|is_enabled", OrderedJson::object(), OrderedJson(false)},
      {"plugin:event|unlisten", OrderedJson{{"event", "x"}, {"handler", 3}}, OrderedJson(3)},
      {"plugin:window|scene_identifier", OrderedJson::object(),
       fail("plugin:window|scene_identifier is not supported on this platform")},
  };
  // Turns successes and failures alike into text, so one comparison covers both. JSON strings keep
  // their quotes when dumped, so a reply cannot pass for an error, and key order counts as well.
  auto text = [](const Result<OrderedJson>& r) { return r ? r->dump() : "error: " + r.error().text(); };
  for (const Case& c : cases) EXPECT_EQ(text(shell.page_call("main", c.command, c.args)), text(c.reply)) << c.command;
}

TEST_F(ShellCoreTest, MonitorsCursorThemeAndMaximizeAreServed) {
  // Two screens side by side: the first covers x from 0 to 1919, the second starts at 1920. The
  // second has no name, which must reach the page as null and not as an empty string.
  shell.screens = {{"DP-1", {0, 0, 1920, 1080}, {0, 30, 1920, 1050}, 1}, {"", {1920, 0, 2880, 1620}, {1920, 0, 2880, 1620}, 1.5}};
  shell.cursor = {2000, 40};
  const OrderedJson first = OrderedJson::parse(
      R"({"name":"DP-1","size":{"width":1920,"height":1080},"position":{"x":0,"y":0},)"
      R"("workArea":{"position":{"x":0,"y":30},"size":{"width":1920,"height":1050}},"scaleFactor":1.0})");
  EXPECT_EQ(*shell.page_call("main", "plugin:window|current_monitor"), first);
  EXPECT_EQ(*shell.page_call("main", "plugin:window|primary_monitor"), first);
  auto all = shell.page_call("main", "plugin:window|available_monitors");
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_TRUE((*all)[1]["name"].is_null());
  EXPECT_EQ((*all)[1]["scaleFactor"], 1.5);
  // x = 1920 is the first column of the second screen, so a screen's left edge belongs to it and
  // its right edge does not. x = -1 lies on neither screen and gives null, still a successful
  // reply.
  EXPECT_EQ((*shell.page_call("main", "plugin:window|monitor_from_point", {{"x", 1920}, {"y", 5}}))["position"]["x"],
            1920);
  EXPECT_TRUE(shell.page_call("main", "plugin:window|monitor_from_point", {{"x", -1}, {"y", 5}})->is_null());
  EXPECT_EQ(*shell.page_call("main", "plugin:window|cursor_position"), (OrderedJson{{"x", 2000.0}, {"y", 40.0}}));
  EXPECT_EQ(*shell.page_call("main", "plugin:window|theme"), "light");
  ASSERT_TRUE(shell.set_window_theme("main", "dark"));
  EXPECT_EQ(*shell.page_call("main", "plugin:window|theme"), "dark");

  // The main panel may not be resized, so it does not maximize; the settings window does.
  EXPECT_TRUE(shell.page_call("main", "plugin:window|internal_toggle_maximize"));
  EXPECT_FALSE(shell.window_state("main")->maximized);
  app_config::WindowSettings settings;
  settings.label = "settings";
  settings.url = "index.html?window=settings";
  ASSERT_TRUE(shell.create_window(settings));
  auto toggled = shell.page_call("settings", "plugin:window|internal_toggle_maximize");
  EXPECT_TRUE(toggled) << toggled.error();
  EXPECT_TRUE(shell.window_state("settings")->maximized);

  EXPECT_TRUE(shell.page_call("main", "plugin:app|register_listener", {{"event", "back-button"}, {"handler", 3}}));
  EXPECT_TRUE(shell.page_call("main", "plugin:app|remove_listener", {{"event", "back-button"}, {"id", 3}}));
}

TEST_F(ShellCoreTest, BaseDirectoriesResolveByNumberAndStayInside) {
  auto home = shell.page_call("main", "plugin:path|resolve_directory", {{"directory", 21}});
  ASSERT_TRUE(home) << home.error();
  // HOME, and XDG_CONFIG_HOME below, must be set where the tests run, since a std::string cannot
  // be built from a null pointer.
  EXPECT_EQ(*home, std::string(::getenv("HOME")));
  auto config = shell.page_call("main", "plugin:path|resolve_directory", {{"directory", 13}, {"path", "a/b.json"}});
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(*config, std::string(::getenv("XDG_CONFIG_HOME")) + "/ai.quillmoth.app/a/b.json");
  // Refused in turn: two numbers that name no directory here, text in place of a number, a path
  // that climbs out, and an absolute path.
  for (const OrderedJson& bad : {OrderedJson{{"directory", 0}}, OrderedJson{{"directory", 24}}, OrderedJson{{"directory", "home"}},
                                 OrderedJson{{"directory", 21}, {"path", "../etc"}}, OrderedJson{{"directory", 21}, {"path", "/etc"}}})
    EXPECT_FALSE(shell.page_call("main", "plugin:path|resolve_directory", bad)) << bad.dump();
}

TEST_F(ShellCoreTest, PagesCreateWindowsOnlyOfTheirOwnPagesUnderFreshLabels) {
  // With no url given, the page address is derived from the label.
  EXPECT_TRUE(shell.page_call("main", "plugin:webview|create_webview_window", {{"label", "settings"}}));
  EXPECT_EQ(shell.window_state("settings")->url, "index.html?window=settings");
  struct Case { OrderedJson args; };
  const OrderedJson bad[] = {
      {{"label", "settings"}},                                     // in use
      {{"label", "Settings"}},                                     // not lower-case words
      {{"label", "a--b"}},
      {{"label", "web"}, {"url", "https://example.org/"}},         // not our page
      {{"label", "web"}, {"url", "//example.org/x"}},
      {{"label", "web"}, {"url", "../secret.html"}},
  };
  for (const OrderedJson& a : bad) EXPECT_FALSE(shell.page_call("main", "plugin:webview|create_webview_window", a)) << a.dump();
  // "main", "login" and the one accepted "settings": no refused call left a window behind.
  EXPECT_EQ(shell.window_labels().size(), 3u);
}

// A single chosen file comes back as a plain string, not a list. The prepared answer serves the
// first dialog only, so the second counts as cancelled, which is a success carrying null.
TEST_F(ShellCoreTest, DialogAnswersLaterWithThePathOrNull) {
  shell.dialog_answer = std::vector<std::string>{"/home/u/a.json"};
  auto r = shell.page_call("main", "plugin:dialog|open", {{"title", "导入"}, {"filters", {{{"name", "JSON"}, {"extensions", {"json"}}}}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "/home/u/a.json");
  ASSERT_TRUE(shell.last_dialog);
  EXPECT_EQ(shell.last_dialog->filters.at(0).extensions, std::vector<std::string>{"json"});
  auto cancelled = shell.page_call("main", "plugin:dialog|open");
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is_null());
}

}  // namespace
}  // namespace quillmoth::platform
