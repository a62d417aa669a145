// The real panel under a virtual display with a small window manager: docking, layouts,
// keep-above and re-anchoring, with one screenshot per layout in the build's artifacts/.
#include "platform/gtk/gtk_panel_window.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "display_test_support.h"
#include "platform/gtk/gtk_shell.h"
#include "test_env.h"
#include "desktop/windows/main_panel.h"
#include "desktop/windows/pin_guard.h"
#include "recording_event_sink.h"
#include "platform/known_folders.h"
#include "requirements.h"
#include "settings/settings.h"
#include "settings/settings_store.h"

// X11 last: its macros (None, Status, Bool) clash with the headers above.
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#undef Status
#undef None
#undef Bool

extern char** environ;

namespace quillmoth::platform::gtk {
namespace {

using namespace std::chrono_literals;
using testing::pump_for;
using testing::pump_until;
using windows::PanelLayout;

// A page 1040 wide: a blue band with a yellow bar at page x 520 and grey marks every 40.
const char kPanelPage[] = R"(<!doctype html><html><head><meta charset="utf-8"><style>
html,body{margin:0;background:#203060;height:100%}
#mark{position:absolute;left:516px;top:0;width:8px;height:420px;background:#ffd000}
.t{position:absolute;top:0;width:2px;height:420px;background:#8090a0}
</style></head><body><div id="mark"></div><script>
for(let x=0;x<1040;x+=40){const d=document.createElement('div');d.className='t';d.style.left=x+'px';document.body.appendChild(d);}
</script></body></html>)";

// A transparent page that draws only the panel: a 48-pixel orb centred on page x 520, or,
// with the class "peek" on the body, a 268 x 30 bar there.
const char kOrbPage[] = R"(<!doctype html><html><head><meta charset="utf-8"><style>
html,body{margin:0;background:transparent;height:100%}
#orb{position:absolute;left:496px;top:0;width:48px;height:48px;border-radius:50%;background:#2a6cf0}
.peek #orb{left:386px;width:268px;height:30px;border-radius:0}
#faint{display:none;position:absolute;left:386px;top:36px;width:268px;height:4px;background:rgba(0,0,0,0.2)}
.peek #faint{display:block}
</style></head><body><div id="orb"></div><div id="faint"></div></body></html>)";

// Starts openbox on the test display when it is installed; stops it at the end.
class WindowManager {
 public:
  WindowManager() {
    const char* argv[] = {"openbox", "--sm-disable", nullptr};
    if (posix_spawnp(&pid_, "openbox", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    if (pid_) std::this_thread::sleep_for(500ms);
  }
  ~WindowManager() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

std::filesystem::path artifacts() {
  auto dir = std::filesystem::path(QUILLMOTH_BUILD_BRIDGE_DIR).parent_path() / "artifacts";
  std::filesystem::create_directories(dir);
  return dir;
}

void screenshot(const std::string& name) {
  auto file = (artifacts() / (name + ".png")).string();
  const char* argv[] = {"import", "-window", "root", file.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "import", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
    // Keep the main loop turning while the screenshot reads the screen.
    pump_until([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 20s);
  }
}

bool net_wm_state_has(GtkWindow* w, const char* atom_name) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  Display* dpy = GDK_WINDOW_XDISPLAY(gw);
  Atom state = XInternAtom(dpy, "_NET_WM_STATE", False), wanted = XInternAtom(dpy, atom_name, False);
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(dpy, GDK_WINDOW_XID(gw), state, 0, 64, False, XA_ATOM, &type, &format, &n, &after, &data) ==
          Success &&
      data) {
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < n; ++i) found = found || atoms[i] == wanted;
    XFree(data);
  }
  return found;
}

// The window manager's stacking list, bottom to top.
std::vector<::Window> stacking_list() {
  GdkWindow* root = gdk_get_default_root_window();
  Display* dpy = GDK_WINDOW_XDISPLAY(root);
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<::Window> out;
  if (XGetWindowProperty(dpy, GDK_WINDOW_XID(root), XInternAtom(dpy, "_NET_CLIENT_LIST_STACKING", False), 0, 1024,
                         False, XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
      data) {
    auto* list = reinterpret_cast<::Window*>(data);
    out.assign(list, list + n);
    XFree(data);
  }
  return out;
}

// Position in the stacking list (higher is nearer the top); -1 when not listed.
long stacking_index(GtkWidget* w) {
  GdkWindow* gw = gtk_widget_get_window(w);
  if (!gw) return -1;
  auto list = stacking_list();
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i] == GDK_WINDOW_XID(gw)) return static_cast<long>(i);
  return -1;
}

class PanelXvfbTest : public ::testing::Test {
 protected:
  virtual std::string_view page() const { return kPanelPage; }
  void SetUp() override {
    QM_SKIP_UNLESS_AVAILABLE(display, testing::init_display());
    QM_SKIP_UNLESS_AVAILABLE(x11_display, GDK_IS_X11_DISPLAY(gdk_display_get_default()));
    wm_ = std::make_unique<WindowManager>();
    auto d = app_config::generate_app_context(testing::page_assets(page()));
    ASSERT_TRUE(d) << d.error();
    description_ = std::make_unique<app_config::ApplicationDescription>(std::move(*d));
    GtkShellOptions o;
    o.data_dir = testing::test_root() / "webview";
    o.url_launcher = [](std::string_view) -> Status { return {}; };
    auto s = GtkShell::create(*description_, o);
    ASSERT_TRUE(s) << s.error();
    shell_ = std::move(*s);
    ASSERT_TRUE(shell_->create_configured_windows());
    window_ = shell_->native_window("main");
    ASSERT_NE(window_, nullptr);
    panel_ = make_gtk_panel_window(window_, shell_->native_webview("main"));
    ctx_.shell = shell_.get();
    ctx_.panel = panel_.get();
    ctx_.events = &events_;
    ctx_.settings = &settings_;
    ctx_.post_to_main = [](std::function<void()> f) {
      auto* task = new std::function<void()>(std::move(f));
      g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer p) -> gboolean {
        auto* t = static_cast<std::function<void()>*>(p);
        (*t)();
        delete t;
        return G_SOURCE_REMOVE;
      }, task, nullptr);
    };
    (void)shell_->show_window("main");
    pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window_)); });
    pump_for(300ms);
  }
  void TearDown() override {
    ctx_.panel = nullptr;
    pump_for(250ms);
    panel_.reset();
    shell_.reset();
    pump_for(100ms);
    wm_.reset();
  }

  PhysicalRect frame() {
    int x, y, w, h;
    gtk_window_get_position(window_, &x, &y);
    gtk_window_get_size(window_, &w, &h);
    return {x, y, w, h};
  }
  bool settle_at(const PhysicalRect& want) {
    return pump_until([&] { return frame() == want; }, 5s);
  }

  std::unique_ptr<WindowManager> wm_;
  std::unique_ptr<app_config::ApplicationDescription> description_;
  std::unique_ptr<GtkShell> shell_;
  GtkWindow* window_ = nullptr;
  std::unique_ptr<PanelWindow> panel_;
  RecordingEventSink events_;
  std::shared_ptr<const platform::KnownFolders> settings_folders = platform::make_system_known_folders();
  SettingsState settings_{*settings_folders};
  windows::SurfaceContext ctx_;
};

TEST_F(PanelXvfbTest, DocksExpandsKeepsAboveAndReanchors) {
  auto area = windows::current_monitor_work_area(ctx_);
  ASSERT_TRUE(area && *area);
  const auto a = **area;
  settings_.with_lock([&](PersistedSettings& s) {
    s.app.always_on_top = false;
    s.monitor_docks[a.key] = MonitorDock{DockSide::left, a.y + 300};
  });
  ASSERT_TRUE(windows::start_topmost_guard(ctx_));
  // 48 x 48 at the configured edge of the work area, 4 pixels in.
  ASSERT_TRUE(settle_at({static_cast<int>(a.x) + 4, static_cast<int>(a.y) + 300, 48, 48})) << frame().x << ","
                                                                                          << frame().y;
  screenshot("panel-collapsed-left");

  // Each layout at its own size; the web view keeps its fixed size inside.
  struct Step {
    PanelLayout layout;
    int w, h;
  } steps[] = {{PanelLayout::collapsed, 48, 48},          {PanelLayout::peek, 268, 48},
               {PanelLayout::expanded, 440, 420},         {PanelLayout::widgets, 800, 260},
               {PanelLayout::pinned_collapsed, 48, 48},   {PanelLayout::pinned_peek, 360, 48},
               {PanelLayout::pinned_expanded, 440, 420},  {PanelLayout::pinned_widgets, 800, 260}};
  GtkWidget* view = GTK_WIDGET(shell_->native_webview("main"));
  for (const auto& step : steps) {
    ASSERT_TRUE(windows::place_main_window_for_mode(ctx_, step.layout, std::nullopt, std::nullopt));
    ASSERT_TRUE(pump_until([&] { return frame().width == step.w && frame().height == step.h; }))
        << windows::layout_name(step.layout) << " " << frame().width << "x" << frame().height;
    pump_for(400ms);
    GtkAllocation alloc;
    gtk_widget_get_allocation(view, &alloc);
    EXPECT_EQ(alloc.width, 1040) << windows::layout_name(step.layout);
    EXPECT_GE(alloc.height, 420);
    screenshot(std::string("panel-") + std::string(windows::layout_name(step.layout)));
  }
  // pinned-widgets sits at the top centre of the monitor.
  auto bounds = windows::current_monitor_bounds(ctx_);
  EXPECT_EQ(frame().x, static_cast<int>((*bounds)->x + ((*bounds)->width - 800) / 2));
  EXPECT_EQ(frame().y, static_cast<int>((*bounds)->y));

  // Keeps above after another window is raised over it.
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(other), 600, 400);
  gtk_window_move(GTK_WINDOW(other), 0, 0);
  gtk_widget_show_all(other);
  gtk_window_present(GTK_WINDOW(other));
  pump_for(500ms);
  EXPECT_TRUE(net_wm_state_has(window_, "_NET_WM_STATE_ABOVE"));
  if (wm_->running()) {
    // The window manager's stacking list puts the panel over the raised window.
    EXPECT_GT(stacking_index(GTK_WIDGET(window_)), stacking_index(other));
  }
  screenshot("panel-above-other-window");
  gtk_widget_destroy(other);

  // Back to collapsed and unpinned; a drop in the middle of the screen (the panel now on
  // a spot of the monitor it was not docked to) snaps to the nearest edge after 320 ms.
  ctx_.pinned = false;
  ASSERT_TRUE(windows::place_main_window_for_mode(ctx_, PanelLayout::collapsed, std::nullopt, std::nullopt));
  ASSERT_TRUE(pump_until([&] { return frame().width == 48; }));
  pump_for(500ms);
  events_.clear();
  gtk_window_move(window_, static_cast<int>(a.x + 200), static_cast<int>(a.y + 500));
  ASSERT_TRUE(pump_until([&] {
    for (const auto& e : events_.events())
      if (e.name == "dock-changed") return true;
    return false;
  }));
  EXPECT_TRUE(settle_at({static_cast<int>(a.x) + 4, static_cast<int>(a.y) + 500, 48, 48}))
      << frame().x << "," << frame().y;
  EXPECT_EQ(settings_.copy().monitor_docks.at(a.key).side, DockSide::left);
  screenshot("panel-reanchored-left");
}

// A pinned panel that another always-on-top window covers is raised back over it within
// 100 ms, as soon as the window manager restacks; one that lies elsewhere is left above.
TEST_F(PanelXvfbTest, ACoveringWindowIsAnsweredAtOnceAndOnlyWhenItCovers) {
  QM_SKIP_UNLESS_AVAILABLE(window_manager, wm_->running());
  ASSERT_TRUE(windows::start_topmost_guard(ctx_));
  ASSERT_TRUE(ctx_.pinned.load());
  ASSERT_TRUE(windows::place_main_window_for_mode(ctx_, PanelLayout::pinned_expanded, std::nullopt, std::nullopt));
  ASSERT_TRUE(pump_until([&] { return frame().width == 440 && frame().height == 420; }));
  pump_for(400ms);
  const PhysicalRect panel = frame();

  auto above_window = [](int x, int y) {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(w), 300, 200);
    gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
    gtk_window_move(GTK_WINDOW(w), x, y);
    return w;
  };
  // Elsewhere on the screen: it may stay above the panel; nothing is raised.
  GtkWidget* aside = above_window(0, 700);
  // A window of its own group, as another program's is: the window manager keeps a tool
  // window above the windows of its own group.
  gtk_widget_realize(aside);
  gdk_window_set_group(gtk_widget_get_window(aside), gtk_widget_get_window(aside));
  gtk_widget_show_all(aside);
  ASSERT_TRUE(pump_until([&] { return stacking_index(aside) >= 0; }, 5s));
  pump_for(500ms);
  EXPECT_GT(stacking_index(aside), stacking_index(GTK_WIDGET(window_)));

  // Over the panel: back under it within 100 ms of the window manager listing it on top.
  GtkWidget* cover = above_window(panel.x + 50, panel.y + 50);
  gtk_widget_show_all(cover);
  gtk_window_present(GTK_WINDOW(cover));
  ASSERT_TRUE(pump_until([&] { return stacking_index(cover) >= 0; }, 5s));
  const auto listed = std::chrono::steady_clock::now();
  const bool back_on_top =
      pump_until([&] { return stacking_index(GTK_WIDGET(window_)) > stacking_index(cover); }, 2s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - listed);
  ASSERT_TRUE(back_on_top);
  EXPECT_LE(took.count(), 100) << "the panel came back on top after " << took.count() << " ms";
  // And it stays there: nothing fights back.
  pump_for(500ms);
  EXPECT_GT(stacking_index(GTK_WIDGET(window_)), stacking_index(cover));
  screenshot("panel-over-covering-window");
  gtk_widget_destroy(cover);
  gtk_widget_destroy(aside);
}

// Whether the window's bounding (or input) shape holds the point (window coordinates). A
// window without a shape reports one rectangle: itself.
bool shape_holds(GtkWindow* w, int kind, int x, int y) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  Display* dpy = GDK_WINDOW_XDISPLAY(gw);
  XSync(dpy, False);
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(dpy, GDK_WINDOW_XID(gw), kind, &count, &ordering);
  bool in = false;
  for (int i = 0; i < count; ++i)
    in = in || (x >= rects[i].x && x < rects[i].x + rects[i].width && y >= rects[i].y && y < rects[i].y + rects[i].height);
  if (rects) XFree(rects);
  return in;
}
bool shapes_hold(GtkWindow* w, int x, int y) {
  const bool bounding = shape_holds(w, ShapeBounding, x, y), input = shape_holds(w, ShapeInput, x, y);
  EXPECT_EQ(bounding, input) << "bounding and input shape differ at " << x << "," << y;
  return bounding && input;
}

class PanelShapeXvfbTest : public PanelXvfbTest {
 protected:
  std::string_view page() const override { return kOrbPage; }
};

// Without a compositing manager the transparent panel is cut to what its page draws, so
// nothing black covers the windows behind it; with one it is cut to every pixel the page
// covers, so the compositing manager shadows that and not the window's rectangle.
TEST_F(PanelShapeXvfbTest, ThePanelIsShapedToItsVisiblePage) {
  ASSERT_FALSE(gdk_screen_is_composited(gdk_screen_get_default())) << "the test display runs a compositor";
  ASSERT_TRUE(windows::start_topmost_guard(ctx_));
  ASSERT_TRUE(pump_until([&] { return frame().width == 48 && frame().height == 48; }));
  // The orb: its centre and edges are the window, the corners outside the circle are not.
  ASSERT_TRUE(pump_until([&] { return !shape_holds(window_, ShapeBounding, 1, 1); }, 5s)) << "never shaped";
  EXPECT_TRUE(shapes_hold(window_, 24, 24));
  EXPECT_TRUE(shapes_hold(window_, 24, 2));
  EXPECT_FALSE(shapes_hold(window_, 1, 1));
  EXPECT_FALSE(shapes_hold(window_, 46, 46));
  screenshot("panel-shaped-orb");

  // A wider layout: the shape follows the new frame and the page's bar within it.
  testing::run_js(shell_->native_webview("main"), "document.body.className = 'peek'; return 'ok'");
  ASSERT_TRUE(windows::place_main_window_for_mode(ctx_, PanelLayout::peek, std::nullopt, std::nullopt));
  ASSERT_TRUE(pump_until([&] { return frame().width == 268 && frame().height == 48; }));
  ASSERT_TRUE(pump_until([&] { return shape_holds(window_, ShapeBounding, 200, 10); }, 5s));
  EXPECT_TRUE(shapes_hold(window_, 1, 1));
  EXPECT_TRUE(shapes_hold(window_, 266, 28));
  EXPECT_FALSE(shapes_hold(window_, 100, 40));
  EXPECT_FALSE(shapes_hold(window_, 100, 37)) << "a faint pixel shows black without compositing";

  // A compositing manager starts: the window keeps the page's shape, so the compositing
  // manager's shadow follows the bar, not the window's rectangle; it stops: the same.
  QM_SKIP_UNLESS_AVAILABLE(compositor, ::access("/usr/bin/xcompmgr", X_OK) == 0);
  pid_t compositor = 0;
  const char* argv[] = {"xcompmgr", "-c", nullptr};
  ASSERT_EQ(posix_spawnp(&compositor, "xcompmgr", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  ASSERT_TRUE(pump_until([] { return gdk_screen_is_composited(gdk_screen_get_default()); }, 5s));
  EXPECT_TRUE(pump_until([&] { return shape_holds(window_, ShapeBounding, 100, 37); }, 5s))
      << "the faint part of the page is cut off under compositing";
  EXPECT_TRUE(shapes_hold(window_, 200, 10));
  EXPECT_TRUE(shapes_hold(window_, 266, 28));
  EXPECT_TRUE(shapes_hold(window_, 100, 37));
  EXPECT_FALSE(shapes_hold(window_, 100, 40));
  screenshot("panel-shaped-composited");
  ::kill(compositor, SIGTERM);
  ::waitpid(compositor, nullptr, 0);
  ASSERT_TRUE(pump_until([] { return !gdk_screen_is_composited(gdk_screen_get_default()); }, 5s));
  EXPECT_TRUE(pump_until([&] { return !shape_holds(window_, ShapeBounding, 100, 37); }, 5s));
  EXPECT_FALSE(shapes_hold(window_, 100, 40));
  EXPECT_TRUE(shapes_hold(window_, 200, 10));
}

}  // namespace
}  // namespace quillmoth::platform::gtk
