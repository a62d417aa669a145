#include "platform/shell_core.h"

#include <gtest/gtest.h>

#include "platform/fake/shell_fake.h"

namespace quillmoth::platform {
namespace {

const app_config::ApplicationDescription& description() {
  static const auto d = *app_config::generate_app_context(app_config::AssetTable{});
  return d;
}

struct ShellCoreTest : ::testing::Test {
  FakeShell shell{description()};
  std::vector<std::string> app_calls;
  void SetUp() override {
    ASSERT_TRUE(shell.create_window(description().windows.front()));
    app_config::WindowSettings login;
    login.label = "login";
    login.url = "index.html?window=login";
    ASSERT_TRUE(shell.create_window(login));
    shell.calls.clear();
    shell.set_app_command_handler([this](const std::string& name, Json args, const Caller& caller, Responder r) {
      app_calls.push_back(name + " from " + caller.window);
      if (name == "throws") (void)args.at("missing");
      r(Json{{"echo", args}});
    });
  }
};

TEST_F(ShellCoreTest, LocalPagesGetAllowedBuiltinsAndTheirOwnCommands) {
  auto r = shell.page_call("main", "plugin:window|set_size", {{"width", 120}, {"height", 40}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(shell.window_state("main")->width, 120);

  auto refused = shell.page_call("main", "plugin:window|minimize");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("not allowed"), std::string::npos);
  EXPECT_FALSE(shell.window_state("main")->minimized);
  EXPECT_TRUE(shell.page_call("login", "plugin:window|minimize"));
  EXPECT_TRUE(shell.window_state("login")->minimized);

  // Grants reach only the caller's own window.
  EXPECT_FALSE(shell.page_call("login", "plugin:window|set_size", {{"label", "main"}, {"width", 9}, {"height", 9}}));
  EXPECT_FALSE(shell.page_call("main", "plugin:window|close", {{"label", "login"}}));
  EXPECT_EQ(shell.window_labels().size(), 2u);
  EXPECT_EQ(shell.window_state("main")->width, 120);

  auto own = shell.page_call("login", "list_tasks", {{"limit", 5}});
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)["echo"]["limit"], 5);
  EXPECT_EQ(app_calls, std::vector<std::string>{"list_tasks from login"});
  auto thrown = shell.page_call("main", "throws");
  ASSERT_FALSE(thrown);
  EXPECT_TRUE(thrown.error().starts_with("command throws failed: ")) << thrown.error();
}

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
  EXPECT_FALSE(shell.page_call("login", "plugin:event|listen", {{"event", "tasks-updated"}, {"handler", 1}}));
  shell.emit("tasks-updated", Json::array({1, 2}));
  shell.emit("usage-updated", nullptr);
  ASSERT_EQ(shell.delivered.size(), 1u);
  EXPECT_EQ(shell.delivered[0].window, "main");
  EXPECT_EQ(shell.delivered[0].handler, 7u);
  EXPECT_EQ(shell.delivered[0].payload, Json::array({1, 2}));

  ASSERT_TRUE(shell.page_call("main", "plugin:event|unlisten", {{"event", "tasks-updated"}, {"handler", 7}}));
  shell.emit("tasks-updated", nullptr);
  EXPECT_EQ(shell.delivered.size(), 1u);

  ASSERT_TRUE(shell.page_call("main", "plugin:event|listen", {{"event", "a"}, {"handler", 2}}));
  ASSERT_TRUE(shell.close_window("main"));
  shell.emit("a", nullptr);
  EXPECT_EQ(shell.delivered.size(), 1u);
  EXPECT_TRUE(shell.core().listeners_of("a").empty());
}

TEST_F(ShellCoreTest, PagesCanEmitToOtherPagesAndTheBackEnd) {
  std::vector<std::string> seen;
  shell.set_page_event_handler([&](const std::string& e, const Json&, const Caller& c) { seen.push_back(e + "@" + c.window); });
  ASSERT_TRUE(shell.page_call("main", "plugin:event|listen", {{"event", "ping"}, {"handler", 3}}));
  ASSERT_TRUE(shell.page_call("main", "plugin:event|emit", {{"event", "ping"}, {"payload", "x"}}));
  EXPECT_EQ(seen, std::vector<std::string>{"ping@main"});
  ASSERT_EQ(shell.delivered.size(), 1u);
  EXPECT_EQ(shell.delivered[0].payload, "x");
}

TEST_F(ShellCoreTest, OpenerHonoursTheUrlScope) {
  EXPECT_TRUE(shell.page_call("main", "plugin:opener|open_url", {{"url", "https://example.org/a"}}));
  EXPECT_FALSE(shell.page_call("main", "plugin:opener|open_url", {{"url", "https://example.org/a"}, {"with", "firefox"}}));
  EXPECT_FALSE(shell.page_call("main", "plugin:opener|open_url", {{"url", "file:///etc/passwd"}}));
  EXPECT_FALSE(shell.page_call("main", "plugin:opener|open_url", {{"url", "quillmoth://x"}}));
  EXPECT_FALSE(shell.page_call("main", "plugin:opener|reveal_item_in_dir", {{"paths", {"relative/x"}}}));
  EXPECT_TRUE(shell.page_call("main", "plugin:opener|reveal_item_in_dir", {{"paths", {"/tmp/x"}}}));
  EXPECT_EQ(shell.opened, (std::vector<std::string>{"https://example.org/a", "reveal /tmp/x"}));
}

TEST_F(ShellCoreTest, GrantedCommandsWithoutARealisationAnswerClearly) {
  auto r = shell.page_call("main", "plugin:menu|new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "plugin:menu|new is not supported on this platform");
  auto missing = shell.page_call("main", "plugin:window|set_size", {{"width", "wide"}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("width"), std::string::npos);
}

TEST_F(ShellCoreTest, PagesCreateWindowsOnlyOfTheirOwnPagesUnderFreshLabels) {
  EXPECT_TRUE(shell.page_call("main", "plugin:webview|create_webview_window", {{"label", "settings"}}));
  EXPECT_EQ(shell.window_state("settings")->url, "index.html?window=settings");
  struct Case { Json args; };
  const Json bad[] = {
      {{"label", "settings"}},                                     // in use
      {{"label", "Settings"}},                                     // not lower-case words
      {{"label", "a--b"}},
      {{"label", "web"}, {"url", "https://example.org/"}},         // not our page
      {{"label", "web"}, {"url", "//example.org/x"}},
      {{"label", "web"}, {"url", "../secret.html"}},
  };
  for (const Json& a : bad) EXPECT_FALSE(shell.page_call("main", "plugin:webview|create_webview_window", a)) << a.dump();
  EXPECT_EQ(shell.window_labels().size(), 3u);
}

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
