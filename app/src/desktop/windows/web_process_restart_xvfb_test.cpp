// The shared web page process ends (killed, as the memory killer would): the panel and the
// open settings window load their pages again in a fresh process, keep the application's
// state (a setting changed before the kill reads back the same), and answer commands.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app_run.h"
#include "display_test_support.h"
#include "platform/gtk/gtk_shell.h"
#include "test_env.h"
#include "requirements.h"
#include "seams/app_handle.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::pump_until;
using testing::run_js;

bool restart_page_holds(WebKitWebView* view, const std::string& condition, std::chrono::milliseconds limit = 30s) {
  return pump_until([&] { return run_js(view, "return String(!!(" + condition + "))") == "true"; }, limit);
}

// The web page processes among this process's descendants.
std::vector<pid_t> web_processes() {
  struct Proc {
    pid_t pid, parent;
    std::string name;
  };
  std::vector<Proc> all;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int parent = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    all.push_back({std::stoi(name), parent, stat.substr(open + 1, close - open - 1)});
  }
  auto descends = [&](pid_t pid) {
    for (int depth = 0; depth < 8 && pid > 1; ++depth) {
      if (pid == ::getpid()) return true;
      pid_t up = 0;
      for (const Proc& p : all)
        if (p.pid == pid) up = p.parent;
      pid = up;
    }
    return false;
  };
  std::vector<pid_t> out;
  for (const Proc& p : all)
    if (p.name.starts_with("WebKitWebProces") && descends(p.parent)) out.push_back(p.pid);
  return out;
}

TEST(WebProcessRestart, PagesComeBackAndAnswerAfterTheirProcessIsKilled) {
  QM_SKIP_UNLESS_AVAILABLE(display, testing::init_display());
  auto created = Application::create(RunOptions{{"quillmoth_ai"}, std::nullopt, /*single_instance=*/false});
  ASSERT_TRUE(created) << created.error();
  ASSERT_TRUE(*created);
  Application& app = *created->release();  // background services live as long as the process
  ASSERT_TRUE(app.setup());

  WebKitWebView* panel = app.shell().native_webview("main");
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(restart_page_holds(panel, "document.querySelector('.panel-frame')"));
  run_js(panel, "await window.__QUILLMOTH__.invoke('open_settings'); return 'ok'");
  WebKitWebView* settings = nullptr;
  ASSERT_TRUE(pump_until([&] { return (settings = app.shell().native_webview("settings")) != nullptr; }, 20s));
  ASSERT_TRUE(restart_page_holds(settings, "document.querySelector('[data-section=\"general\"]')"));
  // State held by the application, and a mark that only the old pages carry.
  ASSERT_EQ(run_js(panel, "const s = await window.__QUILLMOTH__.invoke('set_focus', {enabled: true}); "
                          "window.__old_page = true; return String(s.focusMode)"),
            "true");
  run_js(settings, "window.__old_page = true; return 'ok'");

  const auto victims = web_processes();
  ASSERT_FALSE(victims.empty()) << "no web page process found";
  for (pid_t pid : victims) ASSERT_EQ(::kill(pid, SIGKILL), 0);

  for (WebKitWebView* view : {panel, settings}) {
    ASSERT_TRUE(restart_page_holds(view, "!window.__old_page && window.__QUILLMOTH__", 30s)) << "the page did not come back";
    EXPECT_EQ(run_js(view, "const s = await window.__QUILLMOTH__.invoke('get_settings'); return String(s.focusMode)"),
              "true");
  }
  EXPECT_TRUE(restart_page_holds(panel, "document.querySelector('.panel-frame')"));
  EXPECT_TRUE(restart_page_holds(settings, "document.querySelector('[data-section=\"general\"]')"));
  // Events reach the new pages: a listener registered after the reload hears a change.
  EXPECT_EQ(run_js(settings, R"(
    const heard = new Promise((resolve) => window.__QUILLMOTH__.listen('settings-changed', () => resolve('heard')));
    await new Promise((r) => setTimeout(r, 50));
    await window.__QUILLMOTH__.invoke('update_settings', {patch: {dynamicIslandCompatible: true}});
    return await Promise.race([heard, new Promise((r) => setTimeout(() => r('silent'), 5000))]);)"),
            "heard");
}

}  // namespace
}  // namespace quillmoth
