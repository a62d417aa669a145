// Every window keeps the page it was opened with: a real drag-and-drop of one of our own
// images onto a window, and page scripts that try to load another document of our
// scheme, leave the page where it was. The bridge reaches our pages only.
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <chrono>
#include <list>
#include <thread>

#include "base/util/json_types.h"
#include "display_test_support.h"
#include "gtk_shell_testing.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/page_bridge.h"
#include "test_env.h"
#include "requirements.h"

// Last: Xlib defines macros (Status, None, Bool) that other headers would trip over.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace quillmoth::platform::gtk {
namespace {

using namespace std::chrono_literals;
using testing::load_past_navigation_rule;
using testing::pump_for;
using testing::pump_until;
using testing::run_js;
using testing::wait_loaded;

// A page with a big image of our own, the way the panel's and the settings' logos are.
const char kPage[] = R"(<!doctype html><html><head><meta charset="utf-8"></head>
<body style="margin:0"><img id="logo" src="logo.svg" width="160" height="160" style="display:block"></body></html>)";
const char kLogo[] = R"(<svg xmlns="http://www.w3.org/2000/svg" width="160" height="160">
<rect width="160" height="160" fill="#3a6"/></svg>)";

void add_asset(app_config::AssetTable& t, std::string path, std::string_view mime, std::string_view bytes) {
  static std::list<std::vector<std::uint8_t>> kept;
  auto& out = kept.emplace_back(BrotliEncoderMaxCompressedSize(bytes.size()));
  std::size_t size = out.size();
  BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, bytes.size(),
                        reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data());
  out.resize(size);
  t.insert_or_assign(std::move(path), app_config::EmbeddedAsset{mime, out});
}

class ShellNavigationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_SKIP_UNLESS_AVAILABLE(display, testing::init_display());
    app_config::AssetTable assets = testing::page_assets(kPage);
    add_asset(assets, "logo.svg", "image/svg+xml", kLogo);
    auto d = app_config::generate_app_context(std::move(assets));
    ASSERT_TRUE(d) << d.error();
    description_ = std::make_unique<app_config::ApplicationDescription>(std::move(*d));
    GtkShellOptions o;
    o.data_dir = testing::test_root() / "webview";
    o.program = "/opt/quillmoth/quillmoth_ai";
    o.url_launcher = [this](std::string_view url) -> Result<void> {
      launched_.emplace_back(url);
      return {};
    };
    auto s = GtkShell::create(*description_, o);
    ASSERT_TRUE(s) << s.error();
    shell_ = std::move(*s);
    shell_->set_app_command_handler([](const std::string&, OrderedJson, const Caller&, Responder r) { r(OrderedJson(nullptr)); });
  }
  void TearDown() override {
    shell_.reset();
    pump_for(50ms);
  }

  WebKitWebView* open(const std::string& label, double x, double y, double w, double h) {
    app_config::WindowSettings s;
    s.label = label;
    s.url = "index.html?window=" + label;
    s.title = label;
    s.x = x, s.y = y, s.width = w, s.height = h;
    s.decorations = false;
    EXPECT_TRUE(shell_->create_window(s));
    WebKitWebView* view = shell_->native_webview(label);
    EXPECT_TRUE(view && wait_loaded(view));
    return view;
  }
  std::string url_of(const std::string& label) { return shell_->window_state(label)->url; }

  std::unique_ptr<app_config::ApplicationDescription> description_;
  std::unique_ptr<GtkShell> shell_;
  std::vector<std::string> launched_;
};

TEST_F(ShellNavigationTest, ARealDropOfOurImageLeavesTheTargetPageAlone) {
  WebKitWebView* source = open("settings", 0, 0, 300, 300);
  WebKitWebView* target = open("panel", 600, 100, 300, 300);
  ASSERT_TRUE(source && target);
  ASSERT_EQ(run_js(source, "const i = document.getElementById('logo'); await i.decode(); return String(i.naturalWidth)"),
            "160");
  pump_for(300ms);  // both windows mapped and drawn

  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  int sx = 0, sy = 0, tx = 0, ty = 0;
  gtk_window_get_position(shell_->native_window("settings"), &sx, &sy);
  gtk_window_get_position(shell_->native_window("panel"), &tx, &ty);
  auto move = [&](int x, int y) {
    XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
    XFlush(dpy);
    pump_for(30ms);
  };
  // Press on the image, pull it across in small steps (a drag starts after a few pixels),
  // and let go over the other window: what a user does with the mouse.
  move(sx + 80, sy + 80);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XFlush(dpy);
  pump_for(100ms);
  for (int i = 1; i <= 40; ++i) move(sx + 80 + (tx + 150 - sx - 80) * i / 40, sy + 80 + (ty + 150 - sy - 80) * i / 40);
  pump_for(300ms);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XFlush(dpy);
  pump_for(1500ms);

  EXPECT_EQ(url_of("panel"), "quillmoth-app://localhost/index.html?window=panel");
  EXPECT_EQ(url_of("settings"), "quillmoth-app://localhost/index.html?window=settings");
  EXPECT_EQ(run_js(target, "return typeof window.__QUILLMOTH__.invoke"), "function");
  EXPECT_TRUE(launched_.empty());
}

TEST_F(ShellNavigationTest, APageCannotLoadAnotherDocumentOfOurScheme) {
  WebKitWebView* view = open("settings", 0, 0, 300, 300);
  ASSERT_TRUE(view);
  const std::string page = "quillmoth-app://localhost/index.html?window=settings";
  for (const std::string target : {"quillmoth-app://localhost/logo.svg", "quillmoth-app://localhost/index.html",
                                   "quillmoth-app://localhost/index.html?window=main",
                                   "quillmoth-app://localhost/__ipc/plugin%3Aapp%7Cname", "about:blank"}) {
    run_js(view, "location.href = '" + target + "'; return 'x'");
    pump_for(200ms);
    EXPECT_EQ(url_of("settings"), page) << target;
  }
  // A link the user follows inside the page stays in the same document.
  run_js(view, "location.hash = 'part'; return 'x'");
  pump_for(100ms);
  EXPECT_EQ(url_of("settings"), page + "#part");
  // A reload is the same page again, bridge included.
  webkit_web_view_reload(view);
  ASSERT_TRUE(wait_loaded(view));
  EXPECT_EQ(run_js(view, "return typeof window.__QUILLMOTH__.invoke"), "function");
  EXPECT_TRUE(launched_.empty());
}

TEST_F(ShellNavigationTest, TheCallEndpointsAnswerGetsNoBridge) {
  WebKitWebView* view = open("settings", 0, 0, 300, 300);
  ASSERT_TRUE(view);
  ASSERT_EQ(run_js(view, "return typeof window.__QUILLMOTH__.invoke"), "function");
  const std::string endpoint = std::string(kOrigin) + "/__ipc/plugin%3Aapp%7Cname";
  load_past_navigation_rule(*shell_, view, endpoint);
  ASSERT_TRUE(pump_until([&] { return url_of("settings") == endpoint && !webkit_web_view_is_loading(view); }));
  EXPECT_EQ(run_js(view, "return typeof window.__QUILLMOTH__"), "undefined");
  EXPECT_EQ(run_js(view, "return document.documentElement.outerHTML.includes('X-Quillmoth-Token')"), "false");
}

}  // namespace
}  // namespace quillmoth::platform::gtk
