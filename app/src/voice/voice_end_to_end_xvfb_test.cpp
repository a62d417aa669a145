// Voice input end to end on a virtual display: the hotkey typed by another program
// reaches the listener over RECORD, the session records (from the in-memory microphone),
// the recording goes to the account-service stand-in over HTTPS, and its text is pasted
// through the GTK clipboard and XTest into a GTK entry under a window manager.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "account/account_test_fixture.h"
#include "display_test_support.h"
#include "platform/fake/audio_capture_fake.h"
#include "platform/gtk/gtk_clipboard.h"
#include "platform/x11/x11_global_keyboard.h"
#include "platform/x11/x11_input_ports.h"
#include "voice/speech_request.h"
#include "voice/voice_service.h"
#include "voice/voice_timers.h"
#include "voice/voice_wiring.h"

// Xlib's macros (None, Bool, Status) must come after every C++ header.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace quillmoth::voice {
namespace {

using namespace std::chrono_literals;
using quillmoth::testing::pump_until;
using quillmoth::testing::Reply;

constexpr unsigned kLeftCtrl = 37, kSpace = 65;

// The real window-in-front check, except that the focused control counts as taking text:
// the accessibility bus that would say so does not run on the test display.
class ProbeTargetTakingText final : public TargetCheck {
 public:
  explicit ProbeTargetTakingText(std::shared_ptr<platform::ForegroundProbe> probe)
      : real_(make_probe_target(std::move(probe))) {}
  VoiceTargetContext classify() override { return real_->classify(); }
  bool editable(const std::vector<std::uint64_t>&) override { return true; }

 private:
  std::unique_ptr<TargetCheck> real_;
};

class VoiceEndToEnd : public account::testing::AccountFixture {};

TEST_F(VoiceEndToEnd, HeldHotkeyRecordsTranscribesAndPastesIntoTheEntry) {
  if (!quillmoth::testing::init_display()) GTEST_SKIP() << "no display";
  quillmoth::testing::WindowManager wm;
  if (!wm.running()) GTEST_SKIP() << "openbox is not installed";
  Display* typist = XOpenDisplay(nullptr);
  ASSERT_NE(typist, nullptr);
  auto type = [&](unsigned code, bool down) {
    XTestFakeKeyEvent(typist, code, down ? True : False, CurrentTime);
    XSync(typist, False);
  };

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 60);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(entry);
  auto xid = static_cast<std::uint64_t>(GDK_WINDOW_XID(gtk_widget_get_window(window)));

  // The parts the voice subsystem builds on a display.
  auto own_keys = std::make_shared<platform::InjectedKeys>();
  auto keyboard = platform::make_x11_global_keyboard(own_keys);
  ASSERT_TRUE(keyboard) << keyboard.error();
  auto listener = std::make_shared<HotkeyListener>(keyboard->get());
  std::shared_ptr<platform::ForegroundProbe> probe = platform::make_x11_foreground_probe();
  auto keys = platform::make_x11_key_synthesizer(own_keys);
  ASSERT_TRUE(probe && keys);
  ASSERT_TRUE(pump_until([&] { return probe->foreground_window() == xid && gtk_widget_has_focus(entry); }, 10s));
  std::shared_ptr<platform::Clipboard> clipboard = platform::gtk::make_gtk_clipboard([](std::function<void()> task) {
    auto* t = new std::function<void()>(std::move(task));
    g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer p) { (*static_cast<std::function<void()>*>(p))(); return G_SOURCE_REMOVE; },
                    t, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  });
  auto hotkeys = make_listener_hotkeys(listener);
  ProbeTargetTakingText target(probe);
  auto deliverer = make_paste_deliverer(clipboard, std::move(keys), probe);

  ASSERT_TRUE(account::sign_in_with(*state, mobile_login("13812345678")));
  service.http().script("POST", std::string(kTranscribePath), Reply{200, R"({"code":0,"data":{"text":"语音到了","model":"asr-2"}})"});

  TaskPool pool{2, "voice-e2e"};
  ThreadTimerQueue timers;
  platform::FakeAudioCapture port;
  VoiceAudio audio{port, CaptureTimings{500ms, 1000ms, 12ms}};
  AppSettings settings;
  settings.voice.enabled = true;
  settings.voice.trigger_mode = VoiceTriggerMode::hold;
  settings.voice.hotkeys = {{"Space", {"Ctrl"}, 0x20, {}}};
  settings.voice.restore_clipboard = false;
  VoiceServiceDeps deps{events, pool, timers, audio, *hotkeys, target, *deliverer, nullptr};
  deps.settings = [settings] { return settings; };
  deps.transcribe = [this](std::string wav, const std::optional<std::string>& hint, std::stop_token cancel) {
    return transcribe_recording(state.get(), std::move(wav), hint, std::move(cancel));
  };
  auto voice = VoiceService::create(std::move(deps), VoiceHistoryStore::open(quillmoth::testing::test_root() / "cache", 7, &events));
  ASSERT_TRUE(voice->start());
  pump_until([] { return false; }, 200ms);  // the chord's grab is in place

  type(kLeftCtrl, true);
  type(kSpace, true);
  ASSERT_TRUE(pump_until([&] { return voice->get_state().phase == "recording"; }, 5s));
  pump_until([] { return false; }, 400ms);  // long enough to pass as speech
  type(kSpace, false);
  type(kLeftCtrl, false);

  bool pasted = pump_until([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "语音到了"; }, 15s);
  EXPECT_TRUE(pasted) << gtk_entry_get_text(GTK_ENTRY(entry)) << " / phase " << voice->get_state().phase;
  auto sent = service.http().requests("POST", std::string(kTranscribePath));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body.substr(0, 4), "RIFF");
  EXPECT_EQ(sent[0].header("Content-Type"), "audio/wav");
  EXPECT_NE(sent[0].target.find("appHint="), std::string::npos);  // the test program was in front

  voice->stop();
  pool.wait_idle();
  timers.stop();
  gtk_widget_destroy(window);
  XCloseDisplay(typist);
}

}  // namespace
}  // namespace quillmoth::voice
