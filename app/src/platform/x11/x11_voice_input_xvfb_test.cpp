/*
 * Drives the voice input's keyboard and paste code against a real X display. Keys come from a
 * separate connection through XTest, a recorder collects what the keyboard reports, and a focused
 * window shows which presses still reach an application. Comparing the two tells observed keys
 * from swallowed ones. The last test pastes into a GTK entry under a real window manager while the
 * main loop serves the clipboard. Reports arrive asynchronously, so the tests wait for an expected
 * count and pause briefly after changing a mode.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "display_test_support.h"
#include "fake/foreground_probe_fake.h"
#include "platform/gtk/gtk_clipboard.h"
#include "platform/x11/x11_global_keyboard.h"
#include "platform/x11/x11_input_ports.h"
#include "voice/hotkey_listener.h"
#include "voice/paste_target.h"
#include "voice/text_delivery.h"
#include "requirements.h"

// Xlib's macros (None, Bool, Status) must come after every C++ header.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

extern char** environ;

namespace quillmoth::platform {
namespace {

using namespace std::chrono_literals;
using quillmoth::testing::pump_until;

// Polls every 10 ms and stops at the first success, so a condition that consumes something, such
// as receiving an event, does so once. The last call after the deadline gives a condition that
// came true during the final sleep its chance.
template <class F>
bool wait_until(F f, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// Another program typing: XTest events from a connection of its own.
class Typist {
 public:
  Typist() : dpy_(XOpenDisplay(nullptr)) {}
  ~Typist() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  explicit operator bool() const { return dpy_ != nullptr; }
  void key(unsigned code, bool down) {
    XTestFakeKeyEvent(dpy_, code, down ? True : False, CurrentTime);
    // Waits until the server has handled the key, so successive calls keep their order.
    XSync(dpy_, False);
  }
  Display* dpy() { return dpy_; }

 private:
  Display* dpy_;
};

constexpr unsigned kLeftCtrl = 37, kSpace = 65, kKeyA = 38;

// The keyboard may call this from its own thread while the test asks for the size, hence the
// mutex. The mutex also makes the type uncopyable, which is why the tests pass it with std::ref.
struct Recorder {
  std::mutex mutex;
  std::vector<ObservedKey> keys;
  void operator()(const ObservedKey& k) {
    std::lock_guard lock(mutex);
    keys.push_back(k);
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return keys.size();
  }
};

// A plain window with the input focus that records the key codes it receives.
class FocusedWindow {
 public:
  explicit FocusedWindow(Display* dpy) : dpy_(dpy) {
    win_ = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 10, 10, 200, 100, 0, 0, 0);
    XSelectInput(dpy, win_, KeyPressMask | KeyReleaseMask);
    XMapRaised(dpy, win_);
    XSync(dpy, False);
    // XSetInputFocus fails with BadMatch on a window that is not viewable yet, so the mapping gets
    // time to take effect.
    std::this_thread::sleep_for(100ms);
    XSetInputFocus(dpy, win_, RevertToParent, CurrentTime);
    XSync(dpy, False);
  }
  ~FocusedWindow() { XDestroyWindow(dpy_, win_); XSync(dpy_, False); }
  // Empties the event queue, releases included, so each call returns only the presses since the
  // previous one.
  std::vector<unsigned> presses() {
    std::vector<unsigned> out;
    while (XPending(dpy_)) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == KeyPress) out.push_back(ev.xkey.keycode);
    }
    return out;
  }

 private:
  Display* dpy_;
  Window win_;
};

TEST(X11GlobalKeyboard, ObservesEveryKeyWithHeldModifiersAndKnowsOurOwn) {
  Typist typist;
  QM_SKIP_UNLESS_AVAILABLE(display, typist);
  // Shared by the keyboard and the synthesizer below: keys sent through that synthesizer must come
  // back marked as injected, while the typist's must not, although both reach the same observer.
  auto own = std::make_shared<InjectedKeys>();
  auto made = make_x11_global_keyboard(own);
  ASSERT_TRUE(made) << made.error();
  Recorder rec;
  ASSERT_TRUE((*made)->start(std::ref(rec)));
  std::this_thread::sleep_for(100ms);

  typist.key(kLeftCtrl, true);
  typist.key(kKeyA, true);
  typist.key(kKeyA, false);
  typist.key(kLeftCtrl, false);
  ASSERT_TRUE(wait_until([&] { return rec.size() >= 4; }));
  auto synth = make_x11_key_synthesizer(own);
  ASSERT_TRUE(synth);
  EXPECT_EQ(synth->send({{0x4B, true}, {0x4B, false}}), 2u);
  bool all = wait_until([&] { return rec.size() >= 6; });
  (*made)->stop();
  std::string seen;
  for (const auto& k : rec.keys) seen += std::to_string(k.vk) + (k.down ? "v " : "^ ");
  ASSERT_TRUE(all) << seen;

  std::lock_guard lock(rec.mutex);
  ASSERT_EQ(rec.keys.size(), 6u);
  // `held` describes the modifiers before the event: Ctrl's own press shows 0, and the A pressed
  // after it shows Ctrl.
  EXPECT_EQ(rec.keys[0].vk, 0xA2);
  EXPECT_EQ(rec.keys[0].held, 0);
  EXPECT_EQ(rec.keys[1].vk, 'A');
  // X keycodes usually lie 8 above the evdev codes: 38 - 8 = 30.
  EXPECT_EQ(rec.keys[1].scan, 30);
  EXPECT_EQ(rec.keys[1].held, 0x01);  // LeftCtrl held
  // Passes only if the event is a press and is not marked as injected; a release would yield true
  // and fail.
  EXPECT_FALSE(rec.keys[1].down ? rec.keys[1].injected : true);
  EXPECT_FALSE(rec.keys[3].down);
  EXPECT_EQ(rec.keys[4].vk, 'K');
  EXPECT_TRUE(rec.keys[4].injected);
  EXPECT_TRUE(rec.keys[5].injected);
}

TEST(X11GlobalKeyboard, GrabbedChordsAndCaptureKeepKeysFromTheFocusedWindow) {
  Typist typist;
  QM_SKIP_UNLESS_AVAILABLE(display, typist);
  Display* app = XOpenDisplay(nullptr);
  ASSERT_NE(app, nullptr);
  auto made = make_x11_global_keyboard(nullptr);
  ASSERT_TRUE(made);
  Recorder rec;
  ASSERT_TRUE((*made)->start(std::ref(rec)));
  (*made)->set_swallowed_chords({{0x20, 0, 1}});  // Ctrl+Space, either side
  std::this_thread::sleep_for(200ms);
  {
    // The inner scope destroys the window before its connection `app` is closed at the end.
    FocusedWindow window(app);
    typist.key(kSpace, true);  // plain Space reaches the window
    typist.key(kSpace, false);
    typist.key(kLeftCtrl, true);
    typist.key(kSpace, true);  // Ctrl+Space does not
    typist.key(kSpace, false);
    typist.key(kLeftCtrl, false);
    // Two events for the plain Space and four for Ctrl+Space: the recorder also sees the keys that
    // are kept from the window.
    ASSERT_TRUE(wait_until([&] { return rec.size() >= 6; }));
    std::this_thread::sleep_for(100ms);
    // Ctrl's press arrives as usual; only the second Space is missing.
    EXPECT_EQ(window.presses(), (std::vector<unsigned>{kSpace, kLeftCtrl}));

    (*made)->set_exclusive(true);
    std::this_thread::sleep_for(200ms);
    typist.key(kKeyA, true);
    typist.key(kKeyA, false);
    // Six events before plus A's press and release make eight, so exclusive mode still reports
    // keys while the window gets none.
    ASSERT_TRUE(wait_until([&] { return rec.size() >= 8; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(window.presses(), std::vector<unsigned>{});
    (*made)->set_exclusive(false);
    (*made)->set_swallowed_chords({});
    std::this_thread::sleep_for(200ms);
    typist.key(kLeftCtrl, true);
    typist.key(kSpace, true);
    typist.key(kSpace, false);
    typist.key(kLeftCtrl, false);
    // Four more events make twelve. With the chord list empty again, Ctrl+Space must reach the
    // window in full.
    ASSERT_TRUE(wait_until([&] { return rec.size() >= 12; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(window.presses(), (std::vector<unsigned>{kLeftCtrl, kSpace}));
  }
  (*made)->stop();
  XCloseDisplay(app);
}

// The context switches of this process's thread named `name` (voluntary and not).
long thread_switches(const std::string& name) {
  long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      // Matching from the start of the line keeps the two counters apart, since one name contains
      // the other. stol skips the blank after the colon.
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// While quiet the observer thread sleeps (it polled ten times a second before), keys
// typed meanwhile are not delivered late, and keys after it arrive as before.
TEST(X11GlobalKeyboard, AQuietKeyboardSleepsAndWakesForTheNextKeys) {
  Typist typist;
  if (!typist) GTEST_SKIP() << "no display";
  auto made = make_x11_global_keyboard(nullptr);
  ASSERT_TRUE(made);
  Recorder rec;
  (*made)->set_quiet(true);
  ASSERT_TRUE((*made)->start(std::ref(rec)));
  std::this_thread::sleep_for(300ms);
  // Measured after a settling pause. A thread polling ten times a second would add around ten
  // switches in the next second, far above the two allowed.
  const long before = thread_switches("qm-voice-keys");
  std::this_thread::sleep_for(1s);
  EXPECT_LE(thread_switches("qm-voice-keys") - before, 2);
  typist.key(kKeyA, true);
  typist.key(kKeyA, false);
  std::this_thread::sleep_for(200ms);
  (*made)->set_quiet(false);
  // Leaves time for late deliveries to show up before the count is expected to be zero.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec.size(), 0u);  // what was typed while nobody listened is not news
  typist.key(kSpace, true);
  typist.key(kSpace, false);
  ASSERT_TRUE(wait_until([&] { return rec.size() >= 2; }));
  std::lock_guard lock(rec.mutex);
  EXPECT_EQ(rec.keys[0].vk, 0x20);
  (*made)->stop();
}

// Runs the listener on top of the real keyboard: first a bound chord in hold mode, which must give
// a press and a release event, then a capture that previews the keys as they are typed.
TEST(X11HotkeyListener, ABoundChordAndACaptureArriveAsHotkeyEvents) {
  Typist typist;
  QM_SKIP_UNLESS_AVAILABLE(display, typist);
  auto made = make_x11_global_keyboard(nullptr);
  ASSERT_TRUE(made);
  voice::HotkeyListener listener(made->get());
  auto channel = listener.start();
  ASSERT_TRUE(channel);
  EXPECT_EQ(listener.unavailable_reason(), std::nullopt);
  listener.set_bindings(true, {{"Space", {"Ctrl"}, 0x20, {}}}, VoiceTriggerMode::hold);
  std::this_thread::sleep_for(200ms);
  auto next = [&]() -> std::optional<voice::HotkeyEvent> {
    std::optional<voice::HotkeyEvent> e;
    // Stores the received event in `e` within the condition itself; after 3 s without one, `e`
    // stays empty and the comparison fails instead of hanging.
    wait_until([&] { return (e = (*channel)->try_receive()).has_value(); }, 3s);
    return e;
  };
  typist.key(kLeftCtrl, true);
  typist.key(kSpace, true);
  typist.key(kSpace, false);
  typist.key(kLeftCtrl, false);
  EXPECT_EQ(next(), (std::optional<voice::HotkeyEvent>{voice::hotkey_event::Pressed{false, true, false}}));
  EXPECT_EQ(next(), (std::optional<voice::HotkeyEvent>{voice::hotkey_event::Released{}}));

  listener.start_capture();
  std::this_thread::sleep_for(200ms);
  typist.key(kLeftCtrl, true);
  typist.key(kKeyA, true);
  typist.key(kKeyA, false);
  typist.key(kLeftCtrl, false);
  typist.key(9, true);  // Escape alone ends the capture
  typist.key(9, false);
  // The previews follow the typing: Ctrl alone is not yet a complete chord (false), with A it is
  // (true). The releases add no preview, so the next event is the cancellation by Escape.
  EXPECT_EQ(next(), (std::optional<voice::HotkeyEvent>{voice::hotkey_event::Preview{{{"LeftCtrl"}, std::nullopt, 0, false}}}));
  EXPECT_EQ(next(), (std::optional<voice::HotkeyEvent>{voice::hotkey_event::Preview{{{"LeftCtrl"}, "A", 0x41, true}}}));
  EXPECT_EQ(next(), (std::optional<voice::HotkeyEvent>{voice::hotkey_event::CaptureCancelled{}}));
  EXPECT_FALSE(listener.state().hotkey_capturing);
  listener.stop();
  // After stop, receive must come back empty rather than wait for another event.
  EXPECT_EQ((*channel)->receive(), std::nullopt);
}

class WindowManager {
 public:
  WindowManager() {
    const char* argv[] = {"openbox", "--sm-disable", nullptr};
    // The content of pid_ is not defined after a failed spawn, so it is set back to 0, which means
    // "no process" here.
    if (posix_spawnp(&pid_, "openbox", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    if (pid_) std::this_thread::sleep_for(500ms);
  }
  ~WindowManager() {
    // kill with pid 0 would signal the whole process group, this test program included.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // With WNOHANG, waitpid answers 0 only while the child is still alive; a manager that started
  // and quit at once therefore counts as not running.
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = 0;
};

// Pastes from a worker thread into a focused entry and checks that the text arrives, that delivery
// reports no problem, and that the earlier clipboard content returns.
TEST(VoicePaste, TextReachesAFocusedGtkEntryAndTheClipboardComesBack) {
  QM_SKIP_UNLESS_AVAILABLE(display, quillmoth::testing::init_display());
  WindowManager wm;
  QM_SKIP_UNLESS_AVAILABLE(window_manager, wm.running());
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 60);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(entry);
  auto xid = static_cast<std::uint64_t>(GDK_WINDOW_XID(gtk_widget_get_window(window)));

  auto own = std::make_shared<InjectedKeys>();
  auto probe = make_x11_foreground_probe();
  auto keys = make_x11_key_synthesizer(own);
  ASSERT_TRUE(probe && keys);
  // Both must hold before pasting: the synthesized keys go wherever the focus is, and focus comes
  // only once the manager has handled the window.
  ASSERT_TRUE(pump_until([&] { return probe->foreground_window() == xid && gtk_widget_has_focus(entry); }, 10s));

  // The target check sees this test program in front.
  auto ctx = voice::voice_classify_target(*probe);
  ASSERT_TRUE(ctx.process_name);
  EXPECT_EQ(*ctx.process_name, "quillmoth_desktop_tests");
  EXPECT_EQ(ctx.app_category, "quillmoth_desktop_tests");
  EXPECT_TRUE(ctx.work_area_valid);
  EXPECT_GT(ctx.work_area.right, ctx.work_area.left);
  EXPECT_FALSE(voice::voice_target_editable(*probe, {xid}));

  auto clipboard = gtk::make_gtk_clipboard([](std::function<void()> task) {
    // The task moves to the heap because it outlives this call. The idle source runs it once on
    // the main loop, and the destroy callback deletes it when the source is removed.
    auto* t = new std::function<void()>(std::move(task));
    g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer p) { (*static_cast<std::function<void()>*>(p))(); return G_SOURCE_REMOVE; },
                    t, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  });
  ASSERT_TRUE(clipboard->write_text("the user's own"));
  voice::ClipboardRestorer restorer(*clipboard);
  std::atomic<bool> done = false;
  Result<std::optional<std::string>> answer = std::optional<std::string>();
  // Delivery runs on a worker; the main loop serves the clipboard meanwhile.
  std::thread worker([&] {
    voice::PasteEnvironment env{*clipboard, *keys, *probe, &restorer};
    answer = voice::voice_paste_text(env, "语音 text", true, {});
    done = true;
  });
  bool pasted = pump_until([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "语音 text"; }, 10s);
  // The loop has to keep running until the worker is done; joining at once would block the thread
  // that serves the clipboard. `done` is set after `answer`, and `answer` is read only after the
  // join.
  ASSERT_TRUE(pump_until([&] { return done.load(); }, 10s));
  worker.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::nullopt);
  EXPECT_TRUE(pasted) << gtk_entry_get_text(GTK_ENTRY(entry));
  // Restoring happens some time after the paste, so the clipboard is read repeatedly while the
  // loop runs.
  ASSERT_TRUE(pump_until([&] { return clipboard->read_text() == std::optional<std::string>("the user's own"); }, 5s));
  restorer.stop();
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace quillmoth::platform
