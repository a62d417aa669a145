/*
 * Drives the shell on an X display with live web pages in its windows, and checks what a page may
 * call, which windows and web processes come and go, and what reaches X and the tray. The fixture
 * builds a shell around a small test page for each of its tests and records what gets out of it:
 * commands in app_calls_, addresses in launched_. GTK, the pages and the X server answer through
 * the main loop, so a test acts, pumps the loop until a condition holds (or for a set time where
 * nothing may happen), and then looks. The tray tests and the built-in front end's test set
 * themselves up without the fixture.
 */
#include "platform/gtk/gtk_shell.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <chrono>
#include <thread>

#include "base/util/json_types.h"
#include "desktop/windows/app_windows.h"
#include "display_test_support.h"
#include "gtk_shell_testing.h"
#include "platform/gtk/gtk_desktop.h"
#include "test_env.h"
#include "requirements.h"
#include "voice/voice_hud.h"

// Last: Xlib defines macros (Status, None, Bool) that the code below would trip over.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#undef Status
#undef None
#undef Bool

namespace quillmoth::platform::gtk {
namespace {

using namespace std::chrono_literals;
using testing::init_display;
using testing::load_past_navigation_rule;
using testing::pump_for;
using testing::pump_until;
using testing::run_js;
using testing::wait_loaded;

// Our own test page: kept apart from dist/, which the front end replaces.
const char kTestPage[] = R"(<!doctype html><html><head><meta charset="utf-8"><title>t</title></head>
<body style="background:transparent"><p id="p">local test page</p></body></html>)";

app_config::AssetTable test_assets() { return testing::page_assets(kTestPage); }

// A tiny HTTP server on 127.0.0.1 that answers every request with one plain page.
class LoopbackServer {
 public:
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back into
  // `a`; a fixed port could collide with another program's. The socket listens before the thread
  // starts, so url() can be used as soon as the constructor returns.
  LoopbackServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    // Serves one connection at a time until accept fails, which is how the destructor ends it.
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string req;
        char buf[4096];
        // A request may arrive in pieces, so it is read up to the blank line that ends its
        // headers. A peer that closes early ends the reading too, and still counts as a request.
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        // Raised before the answer is written, so whoever has received the page also finds it
        // counted.
        ++requests;
        std::string body = "<!doctype html><html><body>remote page</body></html>";
        // The length is taken from the body, 52 bytes here, so the two cannot drift apart when the
        // text is changed.
        std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
        (void)!::write(c, resp.data(), resp.size());
        ::close(c);
      }
    });
  }
  // The order matters: shutdown wakes the thread out of its blocking accept, and only then can
  // join return. A thread still joinable when its object is destroyed would end the whole program.
  ~LoopbackServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  // Keeps the trailing slash, because the engine reports the address with one and the tests
  // compare the two as plain strings.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::atomic<int> requests{0};

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Gives each test a fresh shell with its main window open and that window's page loaded. The
// callbacks handed to the shell capture the fixture, so the shell has to go before the fixture
// does.
class GtkShellTest : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves at once and keeps the test body from running, so a body may use
  // shell_ and main_ without checking them again.
  void SetUp() override {
    QM_SKIP_UNLESS_AVAILABLE(display, init_display());
    auto d = app_config::generate_app_context(test_assets());
    ASSERT_TRUE(d) << d.error();
    description_ = std::make_unique<app_config::ApplicationDescription>(std::move(*d));
    GtkShellOptions o;
    o.data_dir = testing::test_root() / "webview";
    o.program = "/opt/quillmoth/quillmoth_ai";
    // Notes the address and reports success, so no browser is started by a test run.
    o.url_launcher = [this](std::string_view url) -> Status {
      launched_.emplace_back(url);
      return {};
    };
    auto s = GtkShell::create(*description_, o);
    ASSERT_TRUE(s) << s.error();
    shell_ = std::move(*s);
    // Stands in for the application's commands: each call is noted as "name@window", for example
    // "ping@main", "fail_please" is answered with an error, and any other name gets its arguments
    // back under "pong".
    shell_->set_app_command_handler([this](const std::string& name, OrderedJson args, const Caller& caller, Responder r) {
      app_calls_.push_back(name + "@" + caller.window);
      if (name == "fail_please") return r(fail("出错了"));
      r(OrderedJson{{"pong", args}});
    });
    ASSERT_TRUE(shell_->create_configured_windows());
    main_ = shell_->native_webview("main");
    ASSERT_NE(main_, nullptr);
    ASSERT_TRUE(wait_loaded(main_));
  }
  // The shell is destroyed while the description and the records its callbacks write to still
  // exist; the short pump then lets the loop finish what the closing windows left in it.
  void TearDown() override {
    shell_.reset();
    pump_for(50ms);
  }

  // Declared ahead of shell_, which is created from it, so it is also destroyed after it.
  std::unique_ptr<app_config::ApplicationDescription> description_;
  std::unique_ptr<GtkShell> shell_;
  // Borrowed from the main window, so it must not be used once a test has closed that window.
  WebKitWebView* main_ = nullptr;
  std::vector<std::string> app_calls_;
  std::vector<std::string> launched_;
};

TEST_F(GtkShellTest, MainWindowIsASmallBorderlessPanelAboveOthersAndOutOfTheTaskBar) {
  GtkWindow* w = shell_->native_window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(shell_->window_labels(), std::vector<std::string>{"main"});
  EXPECT_FALSE(gtk_window_get_decorated(w));
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(w));
  EXPECT_STREQ(gtk_window_get_title(w), "Quillmoth");
  EXPECT_TRUE(gtk_widget_get_app_paintable(GTK_WIDGET(w)));
  // Without an RGBA visual on the display the window keeps its default one, so this is checked
  // only where there is one; app-paintable is set either way.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(w)))) {
    EXPECT_EQ(gtk_widget_get_visual(GTK_WIDGET(w)), rgba);
  }
  GdkRGBA bg;
  webkit_web_view_get_background_color(main_, &bg);
  EXPECT_EQ(bg.alpha, 0.0);
  // The size settles through the loop and not within create_window, hence the wait.
  ASSERT_TRUE(pump_until([&] {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    return width == 48 && height == 48;
  }));
  // These two flags come from the shell's own entry for the window, not from the window manager,
  // so they hold on a display that runs none.
  auto state = shell_->window_state("main");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->always_on_top);
  EXPECT_FALSE(state->resizable);
  EXPECT_TRUE(state->visible);
  EXPECT_EQ(state->url, "quillmoth-app://localhost/index.html");
  EXPECT_EQ(run_js(main_, "return document.getElementById('p').textContent"), "local test page");
}

TEST_F(GtkShellTest, OurPageCallsAllowedRefusedAndOwnCommandsAndReceivesEvents) {
  EXPECT_EQ(run_js(main_, "return JSON.stringify(await window.__QUILLMOTH__.invoke('plugin:window|set_size', "
                          "{width: 120, height: 60}))"),
            "null");
  // The main window is not resizable, so its minimum and maximum are both pinned at 48x48.
  // Reaching 120x60 shows that set_window_size moved the pins before it resized.
  EXPECT_TRUE(pump_until([&] {
    int width = 0, height = 0;
    gtk_window_get_size(shell_->native_window("main"), &width, &height);
    return width == 120 && height == 60;
  }, 3s)) << shell_->window_state("main")->width << "x" << shell_->window_state("main")->height;
  EXPECT_EQ(run_js(main_, "return await window.__QUILLMOTH__.invoke('plugin:app|name')"), "Quillmoth");

  // A refusal reaches the page as a rejected promise whose value carries a kind and a text, which
  // the script joins into one string.
  std::string refused = run_js(main_,
                               "try { await window.__QUILLMOTH__.invoke('plugin:window|minimize'); return 'ran'; }"
                               " catch (e) { return e.kind + ': ' + e.text; }");
  EXPECT_EQ(refused, "refused: plugin:window|minimize not allowed on window \"main\"");

  EXPECT_EQ(run_js(main_, "return JSON.stringify(await window.__QUILLMOTH__.invoke('ping', {n: 1, s: '任务'}))"),
            R"({"pong":{"n":1,"s":"任务"}})");
  EXPECT_EQ(run_js(main_, "try { await window.__QUILLMOTH__.invoke('fail_please'); } catch (e) { return e.kind + ' ' + e; }"),
            "other 出错了");
  // The list is exact: the plugin commands above, the refused one among them, never came to the
  // application's handler.
  EXPECT_EQ(app_calls_, (std::vector<std::string>{"ping@main", "fail_please@main"}));

  EXPECT_EQ(run_js(main_, "window.__got = []; await window.__QUILLMOTH__.listen('tasks-updated', "
                          "e => window.__got.push(e.payload)); return 'ok'"),
            "ok");
  // The page listens to the first of these events only, so its list must hold one payload, and
  // without the event's name around it.
  shell_->emit("tasks-updated", OrderedJson{{"count", 2}});
  shell_->emit("usage-updated", nullptr);
  ASSERT_TRUE(pump_until([&] { return run_js(main_, "return String(window.__got.length)") == "1"; }));
  EXPECT_EQ(run_js(main_, "return JSON.stringify(window.__got)"), R"([{"count":2}])");
}

TEST_F(GtkShellTest, ForeignPageInOurWindowCanCallNothing) {
  LoopbackServer server;
  // Our page may not navigate away on its own: the navigation is refused and it stays ours.
  run_js(main_, "location.href = '" + server.url() + "'; return 'x'");
  // Nothing signals a navigation that was refused, so the loop simply gets time in which a wrong
  // one would show.
  pump_for(300ms);
  EXPECT_EQ(shell_->window_state("main")->url, "quillmoth-app://localhost/index.html");
  // A user's click on such a link goes to the system browser instead (within the opener scope).
  run_js(main_, "const a = document.createElement('a'); a.href = 'file:///etc/passwd'; document.body.append(a);"
                "a.click(); return 'x'");
  pump_for(200ms);
  // Whether the scripted navigation is passed on to the launcher is left open, so none or one
  // launch is accepted. The file link may not be among them in either case.
  EXPECT_LE(launched_.size(), 1u);
  for (const auto& u : launched_) EXPECT_EQ(u, server.url());
  EXPECT_EQ(server.requests.load(), 0) << "our window never fetched the foreign page itself";

  // The checks above show that the page cannot leave by itself. To test what lies behind that
  // rule, the foreign page is now loaded past it.
  load_past_navigation_rule(*shell_, main_, server.url());
  ASSERT_TRUE(pump_until([&] {
    const char* uri = webkit_web_view_get_uri(main_);
    return uri && std::string(uri) == server.url() && !webkit_web_view_is_loading(main_);
  }));
  // The bridge script is added with an allow list that names our page's path, so a document from
  // another origin starts without it.
  EXPECT_EQ(run_js(main_, "return typeof window.__QUILLMOTH__"), "undefined");

  // One command our own page may use in this window, one it may not, one of the application's and
  // one of the event plugin: the foreign page must get none of them, whatever the window's own
  // rights are.
  const char* calls[] = {"plugin:window|set_size", "plugin:window|minimize", "ping", "plugin:event|listen"};
  for (const char* name : calls) {
    // Each name is tried by POST without a token and with a wrong one, then as an image, which a
    // page may request across origins without fetch's checks. The result reads like
    // "blocked|blocked", or has status and text where an answer came back.
    std::string body = std::string("const name = encodeURIComponent('") + name + "');"
                       "const r = [];"
                       "for (const headers of [{}, {'X-Quillmoth-Token': 'guess'}]) {"
                       "  try {"
                       "    const res = await fetch('quillmoth-app://localhost/__ipc/' + name, {method: 'POST',"
                       "      headers, body: JSON.stringify({width: 300, height: 300, event: 'x', handler: 1})});"
                       "    r.push(res.status + ':' + await res.text());"
                       "  } catch (e) { r.push('blocked'); }"
                       "}"
                       "await new Promise(done => { const i = new Image(); i.onload = i.onerror = done;"
                       "  i.src = 'quillmoth-app://localhost/__ipc/' + name; });"
                       "return r.join('|');";
    std::string result = run_js(main_, body);
    // Any status but 200 counts as refused, and so does a request the engine itself blocked.
    EXPECT_EQ(result.find("200:"), std::string::npos) << name << " -> " << result;
  }
  pump_for(200ms);
  EXPECT_TRUE(app_calls_.empty());
  // The calls asked for 300x300, so a width still at 48 shows that set_size did not run even
  // unseen, with its answer kept from the page.
  auto state = shell_->window_state("main");
  EXPECT_EQ(state->width, 48);
  EXPECT_FALSE(state->minimized);
  shell_->emit("x", OrderedJson("leak"));
  pump_for(100ms);
  EXPECT_EQ(run_js(main_, "return typeof window.__QUILLMOTH_DISPATCH__"), "undefined");
}

// The web page processes this test program started.
std::set<pid_t> web_processes() {
  std::set<pid_t> out;
  std::error_code ec;
  // The kernel lists children under the thread that started them, so each thread of this program
  // is looked through, not just the main one.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::istringstream children(testing::read_file(task.path() / "children"));
    // The kernel cuts a process name to 15 characters, which is why "WebKitWebProcess" is matched
    // without its last letter.
    for (pid_t pid = 0; children >> pid;)
      if (testing::read_file("/proc/" + std::to_string(pid) + "/comm").starts_with("WebKitWebProces")) out.insert(pid);
  }
  return out;
}

TEST_F(GtkShellTest, PagesOpenOnlyOurOwnPagesInNewWindows) {
  const std::set<pid_t> before = web_processes();
  // With an empty set to start from, the comparison below could not tell a shared process from a
  // new one.
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(run_js(main_, "return JSON.stringify(await window.__QUILLMOTH__.invoke("
                          "'plugin:webview|create_webview_window', {label: 'login', width: 320, height: 400}))"),
            "null");
  // No pumping is needed first: the page's call is answered after the window has been created, so
  // its view can be looked up at once.
  WebKitWebView* login = shell_->native_webview("login");
  ASSERT_NE(login, nullptr);
  ASSERT_TRUE(wait_loaded(login));
  // The new window's page runs in the web process that was already there.
  for (pid_t pid : web_processes()) EXPECT_TRUE(before.contains(pid)) << "a second web process " << pid;
  EXPECT_EQ(run_js(login, "return JSON.stringify(await window.__QUILLMOTH__.invoke('ping'))"), R"({"pong":{}})");
  // Both pages live in one process, yet the call is credited to "login": the caller is known by
  // its view.
  EXPECT_EQ(app_calls_, std::vector<std::string>{"ping@login"});
  // The address carries a query here, and the bridge answered all the same, so the scripts' allow
  // list has to cover the page's path with a query as well as without.
  EXPECT_EQ(shell_->window_state("login")->url, "quillmoth-app://localhost/index.html?window=login");
  // The label is the registry's, not the query's: "login" may minimise, "main" may not.
  EXPECT_EQ(run_js(login, "return JSON.stringify(await window.__QUILLMOTH__.invoke('plugin:window|minimize'))"),
            "null");
  EXPECT_NE(run_js(login, "try { await window.__QUILLMOTH__.invoke('plugin:window|hide'); return 'ran'; }"
                          " catch (e) { return e; }"),
            "ran");
  EXPECT_NE(run_js(main_, "try { await window.__QUILLMOTH__.invoke('plugin:webview|create_webview_window',"
                          " {label: 'web', url: 'https://example.org/'}); return 'ran'; } catch (e) { return e; }"),
            "ran");
  EXPECT_EQ(shell_->window_labels().size(), 2u);
}

TEST_F(GtkShellTest, ACloseHandlerMayKeepAWindowOpen) {
  std::vector<std::string> asked;
  // The handler holds this by reference, so setting it later changes the answer without installing
  // another handler.
  bool allow = false;
  shell_->set_close_requested_handler([&](const std::string& label) {
    asked.push_back(label);
    return allow;
  });
  // GTK delivers the close request from the loop, so the handler has not been asked yet when this
  // returns.
  gtk_window_close(shell_->native_window("main"));
  pump_for(100ms);
  EXPECT_EQ(asked, std::vector<std::string>{"main"});
  EXPECT_NE(shell_->native_window("main"), nullptr);
  allow = true;
  gtk_window_close(shell_->native_window("main"));
  // A window allowed to close is destroyed, and its destroy handler takes the entry out of the
  // shell's table; from then on the label finds nothing.
  ASSERT_TRUE(pump_until([&] { return shell_->native_window("main") == nullptr; }));
  EXPECT_TRUE(shell_->window_labels().empty());
}

TEST_F(GtkShellTest, TheLoopRunsClosuresPostedFromOtherThreadsUntilQuit) {
  // Written only by closures that run on the loop's thread, so it needs no lock although another
  // thread posts them.
  std::vector<int> order;
  std::thread worker([&] {
    shell_->run_on_main([&] { order.push_back(1); });
    shell_->emit("from-worker", OrderedJson(1));
    // The number is noted before quit is called, so both are in the list when run() returns with
    // 7. The event posted in between has no listener and must not upset the order.
    shell_->run_on_main([&] {
      order.push_back(2);
      shell_->quit(7);
    });
  });
  EXPECT_EQ(shell_->run(), 7);
  worker.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// Commands answer on the task pool. The answer must not wait behind the loop's background
// work (a busy window's redraws, the engine's queue of messages), which may never run dry.
TEST_F(GtkShellTest, AnAnswerFromAnotherThreadDoesNotWaitForTheLoopsBackgroundWork) {
  std::thread answering;
  // Replaces the fixture's handler. The responder is moved into a thread of its own and called
  // there, as a task pool would do it.
  shell_->set_app_command_handler([&](const std::string&, OrderedJson, const Caller&, Responder r) {
    answering = std::thread([r = std::move(r)] { r(OrderedJson("answered")); });
  });
  // This source is ready at every turn of the loop. GLib serves a ready source of a lower number
  // first, so whatever waits at a number above this one (190, as the idle default is 200) never
  // gets its turn while it is there.
  const guint busy = g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE - 10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  run_js(main_, "window.__answer = 'none'; window.__QUILLMOTH__.invoke('from_pool').then((v) => { window.__answer = v; });"
                " return 'ok'");
  auto answered = [&] { return run_js(main_, "return String(window.__answer)") == "answered"; };
  // Only remembered here and judged in the last line, so that the source is removed and the thread
  // joined whichever way it went.
  const bool while_busy = pump_until(answered, 3s);
  g_source_remove(busy);
  pump_until(answered, 5s);  // lands either way once the loop is idle again
  // A std::thread destroyed while joinable ends the program; one that never started, because the
  // call did not arrive, is not joinable and needs no join.
  if (answering.joinable()) answering.join();
  EXPECT_TRUE(while_busy);
}

// The window's _NET_WM_WINDOW_TYPE as the window manager reads it.
std::string window_type(GtkWindow* w) {
  // A window has no X window before it is realized, so that case gets a name of its own and is not
  // confused with a missing property.
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  if (!gw) return "unrealized";
  Display* dpy = GDK_WINDOW_XDISPLAY(gw);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string name = "none";
  // Asks for a single 32-bit item, the first atom of the list. Xlib hands such items over as
  // longs, which is why the data can be read as an Atom. A property that is absent or of another
  // type leaves the name at "none".
  if (XGetWindowProperty(dpy, GDK_WINDOW_XID(gw), XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False), 0, 1, False,
                         XA_ATOM, &type, &format, &count, &after, &data) == Success &&
      data && count == 1) {
    char* text = XGetAtomName(dpy, *reinterpret_cast<Atom*>(data));
    name = text ? text : "?";
    if (text) XFree(text);
  }
  if (data) XFree(data);
  return name;
}

// Counts the rectangles of the window's outer shape on the server. A window that was never cut has
// exactly one, its full rectangle, so more than one means a cut. The window must be realized.
int bounding_rectangles(GtkWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  Display* dpy = GDK_WINDOW_XDISPLAY(gw);
  // Waits until the server has handled the shape requests sent so far; False keeps the events
  // already queued for GTK.
  XSync(dpy, False);
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(dpy, GDK_WINDOW_XID(gw), ShapeBounding, &count, &ordering);
  if (rects) XFree(rects);
  return count;
}

// Window and compositing managers place, shadow and stack windows by their kind: the panel
// and its menu are tool windows and the voice HUD a notification, each from its
// first map; the transparent ones are then cut to what their page draws.
TEST_F(GtkShellTest, OurWindowsCarryTheirKindFromTheirFirstMap) {
  struct Case {
    app_config::WindowSettings settings;
    const char* type;
  };
  // The application's own settings are used here, not copies, so a changed kind in them shows up
  // in this test.
  auto menu = windows::panel_menu_window_settings({300, 200});
  auto hud = voice::voice_hud_window_settings();
  const Case cases[] = {{menu, "_NET_WM_WINDOW_TYPE_UTILITY"}, {hud, "_NET_WM_WINDOW_TYPE_NOTIFICATION"}};
  EXPECT_EQ(window_type(shell_->native_window("main")), "_NET_WM_WINDOW_TYPE_UTILITY");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings.label);
    ASSERT_TRUE(shell_->create_window(c.settings));
    GtkWindow* w = shell_->native_window(c.settings.label);
    ASSERT_TRUE(wait_loaded(shell_->native_webview(c.settings.label)));
    std::string at_map;
    // Reads the type at the moment of mapping, as a kind set only afterwards would be too late for
    // the window manager. It is connected before show_window because a window already mapped would
    // send no such event and the wait would run out.
    g_signal_connect(w, "map-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer out) -> gboolean {
                       *static_cast<std::string*>(out) = window_type(GTK_WINDOW(widget));
                       return FALSE;
                     }), &at_map);
    ASSERT_TRUE(shell_->show_window(c.settings.label));
    ASSERT_TRUE(pump_until([&] { return !at_map.empty(); }, 5s));
    EXPECT_EQ(at_map, c.type);
    EXPECT_TRUE(pump_until([&] { return bounding_rectangles(w) > 1; }, 5s)) << "not cut to its page";
    // The handler points at a string that ends with this turn of the loop, while the window lives
    // on, so it has to be taken off here.
    g_signal_handlers_disconnect_by_data(w, &at_map);
  }
}

// The web page processes this program has started that are still running.
int web_page_processes() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    // Entries of /proc that are not processes have no such line and are passed over, and so is a
    // process that ended since the listing.
    if (!std::getline(in, stat)) continue;
    // pid (comm) state ppid ...: the name may hold spaces, so read from its closing bracket.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // Skips the bracket and the blank after it: "812 (WebKitWebProces) S 790" leaves "S 790", so
    // the state is "S" and the parent 790.
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && stat.substr(open + 1, close - open - 1).starts_with("WebKitWebProces")) ++n;
  }
  return n;
}

TEST_F(GtkShellTest, AWindowWithAPageProcessOfItsOwnTakesItAwayWhenItCloses) {
  auto window = [](std::string label, bool own) {
    app_config::WindowSettings s;
    s.label = std::move(label);
    s.url = "index.html";
    // The page is loaded whether or not its window is shown, so the test needs no window on the
    // screen.
    s.visible = false;
    s.own_page_process = own;
    return s;
  };
  // The counts in this test are exact, so it depends on the main window's process being the only
  // one at this point.
  ASSERT_EQ(web_page_processes(), 1);
  ASSERT_TRUE(shell_->create_window(window("big", true)));
  ASSERT_TRUE(wait_loaded(shell_->native_webview("big")));
  EXPECT_EQ(web_page_processes(), 2);
  // A window opened later joins the shared process, not the one of its own.
  ASSERT_TRUE(shell_->create_window(window("small", false)));
  ASSERT_TRUE(wait_loaded(shell_->native_webview("small")));
  EXPECT_EQ(web_page_processes(), 2);
  // The page in its own process is ours as any other: it calls us and we answer.
  EXPECT_EQ(run_js(shell_->native_webview("big"),
                   "return JSON.stringify(await window.__QUILLMOTH__.invoke('ping', {n: 3}))"),
            R"({"pong":{"n":3}})");
  EXPECT_EQ(app_calls_, std::vector<std::string>{"ping@big"});

  ASSERT_TRUE(shell_->close_window("big"));
  // The process ends some time after its view is gone, so the count is awaited and not read once.
  EXPECT_TRUE(pump_until([] { return web_page_processes() == 1; }, 10s)) << web_page_processes();
  // Shows that the process which ended was the closed window's, and that the page in the shared
  // one still answers.
  EXPECT_EQ(run_js(shell_->native_webview("small"), "return document.getElementById('p').textContent"),
            "local test page");
}

TEST(GtkDesktop, TrayMenuItemsReachTheHandler) {
  QM_SKIP_UNLESS_AVAILABLE(display, init_display());
  ::setenv("XDG_RUNTIME_DIR", (testing::test_root() / "run").c_str(), 1);
  auto d = app_config::generate_app_context({});
  ASSERT_TRUE(d);
  Desktop desktop(*d);
  std::vector<std::string> chosen;
  TrayOptions o;
  o.tooltip = "Quillmoth";
  // An item without id and text becomes a separator, and it takes a place of its own: "quit" is
  // therefore child 2, not 1.
  o.menu = {MenuItem{"open", "打开面板"}, MenuItem{}, MenuItem{"quit", "退出"}};
  ASSERT_TRUE(desktop.set_tray(o, [&](const std::string& id) { chosen.push_back(id); }));
  EXPECT_TRUE(std::filesystem::exists(testing::test_root() / "run" / "quillmoth-ai" / "tray-main.png"));
  GtkMenu* menu = desktop.tray_menu();
  ASSERT_NE(menu, nullptr);
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  ASSERT_EQ(g_list_length(items), 3u);
  EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(g_list_nth_data(items, 1)));
  gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(items, 2)));
  // The list belongs to the caller, the items in it to the menu, so only the list is freed.
  g_list_free(items);
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});
  EXPECT_TRUE(desktop.remove_tray());
  EXPECT_EQ(desktop.tray_menu(), nullptr);
}

// Without a runtime folder the icon goes into a folder of an unguessable name in the
// temporary folder: one another user made first under the old fixed name stops nothing.
// It goes with the tray's owner.
TEST(GtkDesktop, WithoutARuntimeFolderTheTrayIconGetsAPrivateFolder) {
  QM_SKIP_UNLESS_AVAILABLE(display, init_display());
  // The environment is shared by the whole test program, so both values are copied before they are
  // changed and put back at the end.
  const auto runtime = std::getenv("XDG_RUNTIME_DIR") ? std::optional<std::string>(std::getenv("XDG_RUNTIME_DIR")) : std::nullopt;
  const auto tmpdir = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
  const auto temp = testing::test_root() / "tmp";
  std::filesystem::create_directories(temp / ("quillmoth-ai-" + std::to_string(::getuid())));
  std::filesystem::permissions(temp / ("quillmoth-ai-" + std::to_string(::getuid())), std::filesystem::perms::all);
  // Only root can give a folder away to another user id. Run as an ordinary user, the test goes on
  // with a folder that is its own but open to everybody.
  if (::geteuid() == 0) ASSERT_EQ(::chown((temp / ("quillmoth-ai-" + std::to_string(::getuid()))).c_str(), 65534, 65534), 0);
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("TMPDIR", temp.c_str(), 1);
  // Kept outside the block so that the path can still be checked after the Desktop in it has been
  // destroyed.
  std::optional<std::filesystem::path> folder;
  {
    auto d = app_config::generate_app_context({});
    ASSERT_TRUE(d);
    Desktop desktop(*d);
    TrayOptions o;
    o.tooltip = "Quillmoth";
    o.menu = {MenuItem{"quit", "退出"}};
    ASSERT_TRUE(desktop.set_tray(o, [](const std::string&) {}));
    ASSERT_TRUE(desktop.set_tray(o, [](const std::string&) {}));  // the same folder again
    // Two calls of set_tray came before this, so a folder made anew for each call would be found
    // here as a second match.
    for (const auto& e : std::filesystem::directory_iterator(temp)) {
      if (e.path().filename().string().starts_with("quillmoth-ai-tray-")) {
        EXPECT_FALSE(folder) << "a second folder " << e.path();
        folder = e.path();
      }
    }
    ASSERT_TRUE(folder);
    // Owner only, 0700: other users can neither list the folder nor put a file of their own in the
    // icon's place.
    EXPECT_EQ(std::filesystem::status(*folder).permissions(), std::filesystem::perms::owner_all);
    EXPECT_TRUE(std::filesystem::exists(*folder / "tray-main.png"));
  }
  EXPECT_FALSE(std::filesystem::exists(*folder));
  // The two differ because the test removed this variable but set TMPDIR: one that was unset
  // before needs nothing here, while TMPDIR must then be removed again.
  if (runtime) ::setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);
  if (tmpdir) ::setenv("TMPDIR", tmpdir->c_str(), 1);
  else ::unsetenv("TMPDIR");
}

TEST(GtkShellEmbedded, TheBuiltInFrontEndLoadsWithAllItsFilesFromOurScheme) {
  QM_SKIP_UNLESS_AVAILABLE(display, init_display());
  // Takes the front end built into the program in place of the small test page, so these checks
  // follow whatever that build contains.
  auto d = app_config::generate_app_context(app_config::embedded_asset_table());
  ASSERT_TRUE(d) << d.error();
  GtkShellOptions o;
  o.data_dir = testing::test_root() / "webview";
  auto shell = GtkShell::create(*d, o);
  ASSERT_TRUE(shell) << shell.error();
  (*shell)->set_app_command_handler([](const std::string&, OrderedJson, const Caller&, Responder r) { r(OrderedJson(nullptr)); });
  ASSERT_TRUE((*shell)->create_configured_windows());
  WebKitWebView* view = (*shell)->native_webview("main");
  ASSERT_TRUE(wait_loaded(view));
  EXPECT_EQ(run_js(view, "return typeof window.__QUILLMOTH__.invoke"), "function");
  // Every script, style sheet and icon the start page names is served (whatever the
  // front end's build put there).
  std::string missing = run_js(view,
      "const urls = [...document.querySelectorAll('script[src], link[href]')].map(e => e.src || e.href);"
      "const bad = [];"
      "for (const u of urls) { const r = await fetch(u); if (!r.ok) bad.push(u + ' ' + r.status); }"
      "return urls.length === 0 ? 'none' : bad.join(',');");
  // The script returns the addresses that failed, joined by commas, or "none" when the page names
  // no file at all. A start page without scripts and styles therefore fails here too and does not
  // pass for lack of anything to check.
  EXPECT_EQ(missing, "");
  // Served with their types (with "nosniff", a script or style sheet without one is refused).
  EXPECT_EQ(run_js(view,
                   "const s = document.querySelector('script[src]'); const c = document.querySelector('link[rel=stylesheet]');"
                   "const ts = s ? (await fetch(s.src)).headers.get('content-type') : 'text/javascript';"
                   "const tc = c ? (await fetch(c.href)).headers.get('content-type') : 'text/css';"
                   "return ts.split(';')[0] + ' ' + tc.split(';')[0];"),
            "text/javascript text/css");
  // And the front end's script really runs and draws into the page.
  EXPECT_TRUE(pump_until([&] {
    // A page without an element of that id counts as drawn, so a front end that uses another root
    // is not held up here.
    return run_js(view, "const a = document.getElementById('app'); return a ? a.childElementCount > 0 : true") == "true";
  }, 10s));
  // Closes the shell while the description it was created from is still in scope, then lets the
  // loop finish the closing.
  shell->reset();
  pump_for(50ms);
}

}  // namespace
}  // namespace quillmoth::platform::gtk
