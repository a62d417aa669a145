// Voice input end to end on a virtual display: the hotkey typed by another program
// reaches the listener over RECORD, the session records (from the in-memory microphone or
// a private Pulse server's source fed with a spoken sentence),
// the recording goes to the account-service stand-in over HTTPS, and its text is pasted
// through the GTK clipboard and XTest into a GTK entry under a window manager, once the
// accessibility bus (started by a session bus of the test's own) says the entry takes text.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <functional>
#include <thread>

#include "account_test_fixture.h"
#include "display_test_support.h"
#include "private_session_bus.h"
#include "pulse_test_server.h"
#include "fake/audio_capture_fake.h"
#include "platform/gtk/gtk_clipboard.h"
#include "platform/pulse/pulse_audio_capture.h"
#include "platform/x11/x11_global_keyboard.h"
#include "platform/x11/x11_input_ports.h"
#include "voice/speech_request.h"
#include "voice/voice_service.h"
#include "voice/voice_timers.h"
#include "voice/voice_wiring.h"
#include "requirements.h"
#include "settings/settings.h"
#include "base/task_pool.h"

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

class VoiceEndToEnd : public account::testing::AccountFixture {
 protected:
  // Holds the hotkey while `speak` runs (on a thread of its own, the main loop turning),
  // then checks the request the stand-in saw and the text in the entry.
  void hold_hotkey_and_check_paste(platform::AudioCapture& port, const std::function<void()>& speak);
  std::string sent_wav;  // the body the stand-in received
};

void VoiceEndToEnd::hold_hotkey_and_check_paste(platform::AudioCapture& port, const std::function<void()>& speak) {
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
  auto target = make_probe_target(probe);
  auto deliverer = make_paste_deliverer(clipboard, std::move(keys), probe);

  ASSERT_TRUE(account::sign_in_with(*state, mobile_login("13812345678")));
  service.http().script("POST", std::string(kTranscribePath), Reply{200, R"({"code":0,"data":{"text":"语音到了","model":"asr-2"}})"});

  TaskPool pool{2, "voice-e2e"};
  ThreadTimerQueue timers;
  VoiceAudio audio{port};
  AppSettings settings;
  settings.voice.enabled = true;
  settings.voice.trigger_mode = VoiceTriggerMode::hold;
  settings.voice.hotkeys = {{"Space", {"Ctrl"}, 0x20, {}}};
  settings.voice.restore_clipboard = false;
  VoiceServiceDeps deps{events, pool, timers, audio, *hotkeys, *target, *deliverer, nullptr};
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
  std::atomic<bool> spoken = false;
  std::thread speaker([&] {
    speak();
    spoken = true;
  });
  pump_until([&] { return spoken.load(); }, 20s);
  speaker.join();
  type(kSpace, false);
  type(kLeftCtrl, false);

  bool pasted = pump_until([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "语音到了"; }, 15s);
  EXPECT_TRUE(pasted) << gtk_entry_get_text(GTK_ENTRY(entry)) << " / phase " << voice->get_state().phase;
  auto sent = service.http().requests("POST", std::string(kTranscribePath));
  ASSERT_EQ(sent.size(), 1u);
  sent_wav = sent[0].body;
  EXPECT_EQ(sent[0].body.substr(0, 4), "RIFF");
  EXPECT_EQ(sent[0].header("Content-Type"), "audio/wav");
  EXPECT_NE(sent[0].target.find("appHint="), std::string::npos);  // the test program was in front

  voice->stop();
  pool.wait_idle();
  timers.stop();
  gtk_widget_destroy(window);
  XCloseDisplay(typist);
}

TEST_F(VoiceEndToEnd, HeldHotkeyRecordsTranscribesAndPastesIntoTheEntry) {
  quillmoth::testing::PrivateSessionBus bus;
  QM_SKIP_UNLESS_AVAILABLE(session_bus, bus.ready());
  QM_SKIP_UNLESS_AVAILABLE(display, quillmoth::testing::init_display());
  quillmoth::testing::WindowManager wm;
  QM_SKIP_UNLESS_AVAILABLE(window_manager, wm.running());
  platform::FakeAudioCapture port;
  hold_hotkey_and_check_paste(port, [] { std::this_thread::sleep_for(400ms); });  // long enough to pass as speech
}

TEST_F(VoiceEndToEnd, SpeechFromThePulseSourceIsSentAndPasted) {
  quillmoth::testing::PrivateSessionBus bus;
  QM_SKIP_UNLESS_AVAILABLE(session_bus, bus.ready());
  QM_SKIP_UNLESS_AVAILABLE(display, quillmoth::testing::init_display());
  for (const char* tool : {"pulseaudio", "espeak-ng", "sox"}) {
    QM_SKIP_UNLESS_AVAILABLE(pulse_tools, quillmoth::testing::on_path(tool), tool);
  }
  quillmoth::testing::WindowManager wm;
  QM_SKIP_UNLESS_AVAILABLE(window_manager, wm.running());
  namespace fs = std::filesystem;
  const fs::path dir = quillmoth::testing::test_root() / "pulse-e2e";
  fs::create_directories(dir);
  const fs::path spoken = dir / "spoken.wav", raw = dir / "spoken.raw";
  ASSERT_EQ(quillmoth::testing::run("espeak-ng -w '" + spoken.string() + "' 'hello quillmoth'"), 0);
  ASSERT_EQ(quillmoth::testing::run("sox '" + spoken.string() + "' -t raw -e signed -b 16 -r 48000 -c 2 '" +
                                    raw.string() + "'"), 0);
  const auto source = quillmoth::testing::read_samples(raw);
  quillmoth::testing::PulseServer server(dir);
  ASSERT_TRUE(server.ready()) << "the private Pulse server did not start; see " << (dir / "pa.log");
  auto port = platform::pulse::make_pulse_audio_capture(server.address());
  hold_hotkey_and_check_paste(*port, [&] {
    // Fed in real time, 10 ms at a time, as a microphone would deliver it.
    const int fd = ::open(server.fifo().c_str(), O_WRONLY);
    if (fd < 0) return;
    const std::size_t chunk = 480 * 2;
    auto next = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < source.size(); at += chunk) {
      const std::size_t n = std::min(chunk, source.size() - at);
      if (::write(fd, source.data() + at, n * 2) != ssize_t(n * 2)) break;
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(300ms);
    ::close(fd);
  });
  // The sentence itself was sent: 16 kHz mono samples, loud where it was spoken.
  ASSERT_GT(sent_wav.size(), 44u + 16000u);
  int peak = 0;
  for (std::size_t i = 44; i + 1 < sent_wav.size(); i += 2)
    peak = std::max(peak, std::abs(int(std::int16_t(std::uint8_t(sent_wav[i]) | (std::uint8_t(sent_wav[i + 1]) << 8)))));
  EXPECT_GT(peak, 3000);
}

}  // namespace
}  // namespace quillmoth::voice
