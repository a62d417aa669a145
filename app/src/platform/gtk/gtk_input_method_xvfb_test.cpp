// Typing in a Chinese locale on a desktop without an input-method framework: GTK falls to
// XIM, and with no XIM server WebKitGTK stops drawing the focused page. The shell's start
// picks the simple input context then, and leaves a module the user named alone.
#include "platform/gtk/gtk_input_method.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "display_test_support.h"
#include "platform/gtk/gtk_shell.h"
#include "requirements.h"
#include "test_env.h"

// Last: Xlib defines macros (Status, None, Bool) that the code above would trip over.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace quillmoth::platform::gtk {
namespace {

using namespace std::chrono_literals;
using testing::pump_for;
using testing::pump_until;

constexpr char kDigits[] = "13812345678";

// GTK's list of input-method modules as Debian installs it.
std::filesystem::path system_module_cache() {
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64", "/usr/lib"}) {
    std::filesystem::path p = std::filesystem::path(dir) / "gtk-3.0/3.0.0/immodules.cache";
    if (std::filesystem::exists(p)) return p;
  }
  return {};
}

// The entries of `cache` whose module file name holds `module`, as a list of their own.
std::string module_entries(const std::filesystem::path& cache, const std::string& module) {
  std::ifstream in(cache);
  std::stringstream out;
  std::string line;
  bool keep = false;
  while (std::getline(in, line)) {
    if (line.starts_with("\"/")) keep = line.find(module) != std::string::npos;
    if (keep) out << line << '\n';
  }
  return out.str();
}

std::string im_module_setting() {
  char* value = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-im-module", &value, nullptr);
  std::string text = value ? value : "";
  g_free(value);
  return text;
}

// What a text box's input context uses: one given a window, as a web view's is (GTK reads
// the module setting again for the first such context).
std::string context_gtk_picks() {
  GtkIMContext* probe = gtk_im_multicontext_new();
  gtk_im_context_set_client_window(probe, gdk_get_default_root_window());
  std::string id = gtk_im_multicontext_get_context_id(GTK_IM_MULTICONTEXT(probe));
  gtk_im_context_set_client_window(probe, nullptr);
  g_object_unref(probe);
  return id;
}

class ChineseTyping : public ::testing::Test {
 protected:
  // Starts GTK and the shell in zh_CN.UTF-8 with `gtk_im_module` (none: unset), no
  // XMODIFIERS, and GTK's module list cut to the modules named in `modules`.
  void start(const char* gtk_im_module, const std::vector<std::string>& modules) {
    QM_SKIP_UNLESS_AVAILABLE(own_process, !gdk_display_get_default());
    QM_SKIP_UNLESS_AVAILABLE(chinese_locale, std::setlocale(LC_ALL, "zh_CN.UTF-8") != nullptr);
    const auto cache = system_module_cache();
    ASSERT_FALSE(cache.empty()) << "GTK's immodules.cache was not found";
    std::string list;
    for (const auto& m : modules) {
      std::string entries = module_entries(cache, "/im-" + m + ".so");
      QM_SKIP_UNLESS_AVAILABLE(input_method_modules, !entries.empty(), m);
      list += entries + "\n";
    }
    const auto own_cache = testing::test_root() / "immodules.cache";
    std::ofstream(own_cache) << list;
    ::setenv("GTK_IM_MODULE_FILE", own_cache.c_str(), 1);
    ::setenv("LC_ALL", "zh_CN.UTF-8", 1);
    ::setenv("LANG", "zh_CN.UTF-8", 1);
    ::unsetenv("XMODIFIERS");
    if (gtk_im_module) ::setenv("GTK_IM_MODULE", gtk_im_module, 1);
    else ::unsetenv("GTK_IM_MODULE");

    QM_SKIP_UNLESS_AVAILABLE(display, testing::init_display());
    QM_SKIP_UNLESS_AVAILABLE(x11_display, GDK_IS_X11_DISPLAY(gdk_display_get_default()));
    wm_ = std::make_unique<testing::WindowManager>();
    QM_SKIP_UNLESS_AVAILABLE(window_manager, wm_->running());
    auto d = app_config::generate_app_context(testing::page_assets("<!doctype html><html><body>t</body></html>"));
    ASSERT_TRUE(d) << d.error();
    description_ = std::make_unique<app_config::ApplicationDescription>(std::move(*d));
    GtkShellOptions o;
    o.data_dir = testing::test_root() / "webview";
    auto shell = GtkShell::create(*description_, o);
    ASSERT_TRUE(shell) << shell.error();
    shell_ = std::move(*shell);
    dpy_ = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  }

  // A window with one text box (no caret, so only typed text changes its pixels), clicked
  // into and typed into; true when the page holds the digits and the window shows a change.
  void type_into_a_text_box() {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_default_size(window_, 400, 160);
    gtk_window_move(window_, 100, 100);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    webkit_web_view_load_html(view_, R"(<!doctype html><html><body style="margin:0;background:#fff">
<input id="box" style="position:absolute;left:20px;top:40px;width:360px;height:60px;font-size:40px;
border:0;outline:0;caret-color:transparent;background:#fff;color:#000"></body></html>)", "about:blank");
    gtk_widget_show_all(GTK_WIDGET(window_));
    ASSERT_TRUE(testing::wait_loaded(view_));
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window_)); }, 5s));
    pump_for(500ms);
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window_)), &x, &y);
    XTestFakeMotionEvent(dpy_, -1, x + 200, y + 70, CurrentTime);
    XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
    XFlush(dpy_);
    ASSERT_TRUE(pump_until([&] { return testing::run_js(view_, "return String(document.activeElement?.id)") == "box"; },
                           5s))
        << "the click did not focus the text box";
    pump_for(300ms);
    const std::vector<char> before = pixels();
    for (const char* c = kDigits; *c; ++c) {
      const KeyCode code = XKeysymToKeycode(dpy_, XK_0 + (*c - '0'));
      XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
      XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
      XFlush(dpy_);
      pump_for(20ms);
    }
    EXPECT_TRUE(pump_until([&] { return testing::run_js(view_, "return document.getElementById('box').value") == kDigits; },
                           5s))
        << "the typed digits did not reach the page";
    EXPECT_TRUE(pump_until([&] { return pixels() != before; }, 5s)) << "the typed digits were not drawn";
  }

  // The text box's pixels as the X server holds them.
  std::vector<char> pixels() {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    XSync(dpy_, False);
    XImage* image = XGetImage(dpy_, GDK_WINDOW_XID(gw), 20, 40, 360, 60, AllPlanes, ZPixmap);
    if (!image) return {};
    std::vector<char> out(image->data, image->data + static_cast<std::size_t>(image->bytes_per_line) * image->height);
    XDestroyImage(image);
    return out;
  }

  void TearDown() override {
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
    shell_.reset();
    pump_for(50ms);
  }

  std::unique_ptr<testing::WindowManager> wm_;
  std::unique_ptr<app_config::ApplicationDescription> description_;
  std::unique_ptr<GtkShell> shell_;
  Display* dpy_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

TEST_F(ChineseTyping, WithoutAnXimServerTheSimpleContextIsUsedAndTypingIsDrawn) {
  ASSERT_NO_FATAL_FAILURE(start(nullptr, {"xim"}));
  if (IsSkipped()) return;
  EXPECT_EQ(im_module_setting(), "gtk-im-context-simple");
  EXPECT_EQ(context_gtk_picks(), "gtk-im-context-simple");
  // Only this process: the programs it starts decide for themselves.
  EXPECT_EQ(std::getenv("GTK_IM_MODULE"), nullptr);
  ASSERT_NO_FATAL_FAILURE(type_into_a_text_box());
}

TEST_F(ChineseTyping, TheUsersOwnIbusModuleStands) {
  ASSERT_NO_FATAL_FAILURE(start("ibus", {"ibus", "xim"}));
  if (IsSkipped()) return;
  EXPECT_EQ(im_module_setting(), "");
  EXPECT_EQ(context_gtk_picks(), "ibus");
  // No ibus daemon runs here: ibus's module types by itself.
  ASSERT_NO_FATAL_FAILURE(type_into_a_text_box());
}

}  // namespace
}  // namespace quillmoth::platform::gtk
