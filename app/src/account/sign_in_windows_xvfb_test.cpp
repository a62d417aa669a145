// The login and account confirmation windows in the real application on a display: the
// login window opened from a page through `open_login`, its three ways of signing in; the
// confirmation window's three kinds, answered, closed with the close button (refused, then
// answered no) and raised by a site link handed over as a second launch hands it. Pictures
// of each land in the build's artifacts/.
#include <gtest/gtest.h>

#include <future>

#include "account/account_confirmation.h"
#include "account/community_sign_in.h"
#include "seams/app_handle.h"
#include "app/app_run.h"
#include "base/paths.h"
#include "display_test_support.h"
#include "platform/gtk/gtk_shell.h"
#include "test_env.h"
#include "requirements.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::pump_until;
using testing::run_js;

fs::path artifacts() {
  auto dir = fs::path(QUILLMOTH_BUILD_BRIDGE_DIR).parent_path() / "artifacts";
  fs::create_directories(dir);
  return dir;
}

bool page_holds(WebKitWebView* view, const std::string& condition, std::chrono::milliseconds limit = 20s) {
  return pump_until([&] { return run_js(view, "return String(!!(" + condition + "))") == "true"; }, limit);
}

bool snapshot(WebKitWebView* view, const fs::path& to) {
  struct Out {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } out;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer p) {
        auto* o = static_cast<Out*>(p);
        o->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        o->done = true;
      },
      &out);
  if (!pump_until([&] { return out.done; }) || !out.surface) return false;
  bool ok = cairo_surface_write_to_png(out.surface, to.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(out.surface);
  return ok;
}

Application& start_app() {
  auto created = Application::create(RunOptions{{"quillmoth_ai"}, std::nullopt, /*single_instance=*/false});
  EXPECT_TRUE(created && *created);
  // Monitors keep running for the life of the process: the application stays.
  Application& app = *created->release();
  EXPECT_TRUE(app.setup());
  return app;
}

std::string click(WebKitWebView* view, const std::string& selector) {
  return run_js(view, "const e = document.querySelector('" + selector + "'); if (!e) return 'missing'; e.click(); return 'ok';");
}

TEST(SignInWindows, LoginWindowShowsItsThreeWaysOfSigningIn) {
  QM_SKIP_UNLESS_AVAILABLE(display, testing::init_display());
  Application& app = start_app();
  WebKitWebView* main = app.shell().native_webview("main");
  ASSERT_TRUE(page_holds(main, "window.__QUILLMOTH__"));
  run_js(main, "await window.__QUILLMOTH__.invoke('open_login', {}); return 'ok'");
  WebKitWebView* login = nullptr;
  ASSERT_TRUE(pump_until([&] { return (login = app.shell().native_webview("login")) != nullptr; }));
  ASSERT_TRUE(page_holds(login, "document.querySelector('[data-pane=\"sms\"] [data-key=\"sendCode\"]')"));
  ASSERT_TRUE(pump_until([&] { auto s = app.shell().window_state("login"); return s && s->visible; }, 5s));

  // The number typed goes out as typed; the service is out of reach here, and its sentence shows.
  run_js(login, "document.querySelector('[data-key=\"mobile\"]').value = '13812345678'; return 'ok'");
  EXPECT_EQ(click(login, "[data-key=\"sendCode\"]"), "ok");
  ASSERT_TRUE(page_holds(login, "document.querySelector('[data-key=\"message\"]').textContent.length > 0"));
  EXPECT_EQ(run_js(login, "return document.querySelector('[data-key=\"message\"]').textContent"),
            "无法连接账号服务，请检查网络后重试");
  testing::pump_for(300ms);
  EXPECT_TRUE(snapshot(login, artifacts() / "login-sms.png"));

  EXPECT_EQ(click(login, "[data-tab=\"wechat\"]"), "ok");
  ASSERT_TRUE(page_holds(login, "document.querySelector('[data-key=\"wechatUnavailable\"]')"));
  testing::pump_for(300ms);
  EXPECT_TRUE(snapshot(login, artifacts() / "login-wechat.png"));

  EXPECT_EQ(click(login, "[data-tab=\"community\"]"), "ok");
  ASSERT_TRUE(page_holds(login, "document.querySelector('[data-key=\"communityStart\"]')"));
  testing::pump_for(300ms);
  EXPECT_TRUE(snapshot(login, artifacts() / "login-community.png"));

  // A second open_login brings the same window forward.
  run_js(main, "await window.__QUILLMOTH__.invoke('open_login', {}); return 'ok'");
  EXPECT_EQ(app.shell().native_webview("login"), login);
}

TEST(SignInWindows, ConfirmationWindowKindsAnswersAndCloseButton) {
  QM_SKIP_UNLESS_AVAILABLE(display, testing::init_display());
  Application& app = start_app();
  auto confirmations = app.handle().states().confirmations.get();
  ASSERT_NE(confirmations, nullptr);
  const account::AccountProfile alice{"u-alice", "138****5678", "Alice <b>粗体</b>", std::nullopt};
  const account::AccountProfile bob{"u-bob", "139****4321", "Bob", std::nullopt};

  auto ask = [&](account::ConfirmationRequest r) {
    return std::async(std::launch::async, [confirmations, r] {
      return account::confirmation_request_and_wait(confirmations, r, confirmations->now() + 120s);
    });
  };
  auto shown_view = [&]() -> WebKitWebView* {
    WebKitWebView* view = nullptr;
    EXPECT_TRUE(pump_until([&] {
      view = app.shell().native_webview("account-confirm");
      auto s = app.shell().window_state("account-confirm");
      return view && s && s->visible;
    }));
    return view;
  };
  auto outcome = [&](std::future<Result<bool>>& f) {
    EXPECT_TRUE(pump_until([&] { return f.wait_for(0ms) == std::future_status::ready; }));
    auto r = f.get();
    return r ? (*r ? "yes" : "no") : r.error();
  };

  // A site asks to use the desktop account: the account and the site are shown, as text.
  auto web = account::new_confirmation_request(account::ConfirmationKind::authorize_web);
  web.account = alice;
  web.community_host = "community.example";
  auto first = ask(web);
  WebKitWebView* view = shown_view();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(page_holds(view, "document.querySelector('[data-key=\"approve\"]')"));
  EXPECT_EQ(run_js(view, "return document.querySelector('[data-key=\"host\"]').textContent"), "community.example");
  EXPECT_EQ(run_js(view, "return document.querySelector('.confirm-account-name').textContent"), "Alice <b>粗体</b>");
  EXPECT_EQ(run_js(view, "return String(document.querySelector('b'))"), "null");
  testing::pump_for(300ms);
  EXPECT_TRUE(snapshot(view, artifacts() / "confirm-authorize-web.png"));
  EXPECT_EQ(click(view, "[data-key=\"approve\"]"), "ok");
  EXPECT_EQ(outcome(first), "yes");
  EXPECT_TRUE(pump_until([&] { return !app.shell().window_state("account-confirm"); }));

  // A switch of the desktop account; the close button is refused and counts as no.
  auto sw = account::new_confirmation_request(account::ConfirmationKind::switch_desktop);
  sw.account = bob;
  sw.current_account = alice;
  auto second = ask(sw);
  view = shown_view();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(page_holds(view, "document.querySelector('[data-key=\"currentAccount\"]')"));
  testing::pump_for(300ms);
  EXPECT_TRUE(snapshot(view, artifacts() / "confirm-switch-desktop.png"));
  gtk_window_close(app.shell().native_window("account-confirm"));
  EXPECT_EQ(outcome(second), "no");
  EXPECT_TRUE(pump_until([&] { return !app.shell().window_state("account-confirm"); }));

  // A site link handed over by a second launch: the service cannot be reached here, so the
  // failure comes back as a notice.
  ASSERT_TRUE(app.handle().surfaces().deliver_deep_links);
  app.handle().surfaces().deliver_deep_links({"--flag", "quillmoth://authorize?requestId=handoff-web-0123456789"});
  view = shown_view();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(page_holds(view, "document.querySelector('[data-key=\"message\"]')"));
  EXPECT_EQ(run_js(view, "return document.querySelector('[data-key=\"message\"]').textContent"),
            "无法连接账号服务，请检查网络后重试");
  testing::pump_for(300ms);
  EXPECT_TRUE(snapshot(view, artifacts() / "confirm-notice.png"));
  EXPECT_EQ(click(view, "[data-key=\"ok\"]"), "ok");
  EXPECT_TRUE(pump_until([&] { return !app.shell().window_state("account-confirm"); }));
}

}  // namespace
}  // namespace quillmoth
