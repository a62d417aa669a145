// The work usage window in the real application, reached the user's two ways: the panel
// menu's entry (right-click on the panel) and the button of the usage view in the settings
// window. Without a Codex sign-in the view opens and says so.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/app_run.h"
#include "display_test_support.h"
#include "platform/gtk/gtk_shell.h"
#include "test_env.h"
#include "requirements.h"
#include "seams/app_handle.h"

namespace quillmoth {
namespace {
using namespace std::chrono_literals;
using testing::pump_until;
using testing::run_js;

bool usage_page_holds(WebKitWebView* view, const std::string& condition, std::chrono::milliseconds limit = 30s) {
  return pump_until([&] { return run_js(view, "return String(!!(" + condition + "))") == "true"; }, limit);
}

void click_button(WebKitWebView* view, const std::string& selector) {
  ASSERT_TRUE(usage_page_holds(view, "document.querySelector('" + selector + "')")) << selector;
  EXPECT_EQ(run_js(view, "document.querySelector('" + selector + "').click(); return 'ok'"), "ok");
}

// The work usage window opened, showed its view and finished its first read.
void expect_work_usage_shown(Application& app) {
  WebKitWebView* view = nullptr;
  ASSERT_TRUE(pump_until([&] { return (view = app.shell().native_webview("work-usage")) != nullptr; }, 20s));
  ASSERT_TRUE(usage_page_holds(view, "document.querySelector('.work-usage .wu-status[data-state]') && "
                               "document.querySelector('.wu-status').dataset.state !== 'loading'"))
      << run_js(view, "return document.body.innerText");
  EXPECT_EQ(run_js(view, "return document.querySelector('.wu-title').textContent"), "Codex Work 用量");
  EXPECT_EQ(run_js(view, "return document.querySelector('.wu-status').dataset.state"), "auth-required");
  ASSERT_TRUE(pump_until([&] { return app.shell().window_state("work-usage").value().visible; }, 5s));
  EXPECT_EQ(app.shell().window_state("work-usage")->title, "Codex Work 用量");
}

TEST(WorkUsageWindow, OpensFromThePanelMenuAndFromTheUsageView) {
  QM_SKIP_UNLESS_AVAILABLE(display, testing::init_display());
  const auto codex_home = testing::test_root() / "codex-home";
  std::filesystem::create_directories(codex_home);
  ::setenv("CODEX_HOME", codex_home.c_str(), 1);

  auto created = Application::create(RunOptions{{"quillmoth_ai"}, std::nullopt, /*single_instance=*/false});
  ASSERT_TRUE(created) << created.error();
  ASSERT_TRUE(*created);
  Application& app = *created->release();  // background services live as long as the process
  ASSERT_TRUE(app.setup());

  // Right-click on the panel opens the menu; its entry opens the window.
  WebKitWebView* panel = app.shell().native_webview("main");
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(usage_page_holds(panel, "document.querySelector('.panel-frame')"));
  run_js(panel,
         "document.querySelector('.panel-frame').dispatchEvent(new MouseEvent('contextmenu', "
         "{bubbles: true, cancelable: true, button: 2})); return 'ok'");
  WebKitWebView* menu = nullptr;
  ASSERT_TRUE(pump_until([&] { return (menu = app.shell().native_webview("panel-menu")) != nullptr; }, 20s));
  click_button(menu, "[data-action=\"work-usage\"]");
  expect_work_usage_shown(app);
  ASSERT_TRUE(pump_until([&] { return !app.shell().window_state("panel-menu").value().visible; }, 5s))
      << "the menu stays open";

  // Closed, then reached again from the usage view's button.
  ASSERT_TRUE(app.shell().close_window("work-usage"));
  run_js(panel, "document.querySelector('.panel-frame .orb').click(); return 'ok'");
  click_button(panel, "button[aria-label=\"小组件\"]");
  click_button(panel, ".card-usage");
  WebKitWebView* settings = nullptr;
  ASSERT_TRUE(pump_until([&] { return (settings = app.shell().native_webview("settings")) != nullptr; }, 20s));
  ASSERT_TRUE(usage_page_holds(settings, "document.querySelector('[data-section=\"usage\"].active')"));
  click_button(settings, "[data-key=\"openWorkUsage\"]");
  expect_work_usage_shown(app);
  testing::pump_for(std::chrono::seconds(1));  // the delayed shows and the page's calls finish
}

}  // namespace
}  // namespace quillmoth
