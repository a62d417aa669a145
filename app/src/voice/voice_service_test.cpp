// The voice session machine with a generated tone behind the capture port, a clock the
// test moves for the timers, and in-memory hotkeys, target, deliverer and HUD.
#include "voice/voice_service.h"

#include <gtest/gtest.h>

#include <future>

#include "ipc/event_table.h"
#include "fake/audio_capture_fake.h"
#include "platform/global_keyboard.h"
#include "recording_event_sink.h"
#include "test_env.h"
#include "fake/voice_ports_fake.h"
#include "voice/speech_request.h"
#include "settings/settings.h"
#include "voice/voice_timers.h"
#include "base/task_pool.h"

namespace quillmoth::voice {
namespace {

using namespace std::chrono_literals;

// Each test drives a started service, mostly by calling hotkey_event() directly on the test
// thread, which makes the phase change visible as soon as the call returns. Service timers move
// only through timers.advance(), whereas audio is captured in real time, hence the real sleeps.
// Pipelines run on the pool, so a test waits for it before checking outcomes.
class VoiceServiceTest : public ::testing::Test {
 protected:
  VoiceServiceTest() {
    settings.voice.enabled = true;
    transcriber = [this](std::string wav, const std::optional<std::string>& hint, std::stop_token cancel)
        -> Result<Transcription> {
      sent_wav = wav;
      sent_hint = hint;
      if (hold_speech) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        speech_started.set_value();
        // The predicate is always false, so only the cancel token ends this wait. The result
        // returned afterwards stands for an answer that arrives too late.
        cv.wait(lock, cancel, [] { return false; });
        return Transcription{"late", "m", std::nullopt};
      }
      return speech_result;
    };
    service = make_service();
  }
  ~VoiceServiceTest() override {
    // Lets a running pipeline finish before the service stops, so that it does not use up the wait
    // in stop(). A test that holds the speech request must cancel it first, or this would block.
    pool.wait_idle();
    service->stop();
  }

  // Starts the service too and checks whether that succeeds. Pass false when the fake listener has
  // been given a start error.
  std::shared_ptr<VoiceService> make_service(bool hotkeys_start = true) {
    VoiceServiceDeps deps{events, pool, timers, audio, hotkeys, target, deliverer, &hud};
    deps.settings = [this] {
      // The dispatcher thread reads the settings as well, so the copy is made under a lock.
      std::lock_guard lock(settings_mutex);
      return settings;
    };
    // Looks the transcriber up at each call, so the behaviour can change after the service has
    // been built.
    deps.transcribe = [this](std::string wav, const std::optional<std::string>& hint, std::stop_token t) {
      return transcriber(std::move(wav), hint, t);
    };
    // A fixed clock makes startedAtMs an exact value to compare with.
    deps.clock = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000)); };
    auto s = VoiceService::create(deps, VoiceHistoryStore::open(quillmoth::testing::test_root() / "cache", 7, &events));
    EXPECT_EQ(static_cast<bool>(s->start()), hotkeys_start);
    return s;
  }

  // The announced phases in order. An arming session does not appear, since the service announces
  // nothing for it; level events are filtered out.
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& e : events.events())
      if (e.name == events::kVoiceStateChanged) out.push_back(nlohmann::json::parse(e.payload)["phase"]);
    return out;
  }
  // Stays a JSON null if no state has been announced yet.
  nlohmann::json last_state() const {
    nlohmann::json last;
    for (const auto& e : events.events())
      if (e.name == events::kVoiceStateChanged) last = nlohmann::json::parse(e.payload);
    return last;
  }
  void press(bool full_chord = true, bool toggle = false, bool guard = false) {
    // The event takes toggle before full_chord, the reverse of this helper's parameters.
    service->hotkey_event(hotkey_event::Pressed{toggle, full_chord, guard});
  }
  void release() { service->hotkey_event(hotkey_event::Released{}); }
  // A spoken phrase: held long enough to pass the acceptance rule.
  void speak_and_release() {
    press();
    // A real sleep, because moving the manual timers adds no audio to the capture.
    std::this_thread::sleep_for(300ms);
    release();
    pool.wait_idle();
  }

  AppSettings settings;
  std::mutex settings_mutex;
  RecordingEventSink events;
  TaskPool pool{2, "voice-test"};
  ManualTimerQueue timers;
  platform::FakeAudioCapture port;
  VoiceAudio audio{port, CaptureTimings{500ms, 1000ms}};
  FakeHotkeyListener hotkeys;
  FakeTargetCheck target;
  FakeTextDeliverer deliverer;
  FakeHudSurface hud;
  std::function<Result<Transcription>(std::string, const std::optional<std::string>&, std::stop_token)> transcriber;
  // The blanks around the text are deliberate: tests expect the paste without them.
  Result<Transcription> speech_result = Transcription{"  你好世界 ", "asr-1", std::nullopt};
  bool hold_speech = false;
  // Can be fulfilled once, so a test may hold only one speech request.
  std::promise<void> speech_started;
  std::string sent_wav;
  std::optional<std::string> sent_hint;
  // Declared last and therefore destroyed first, while the ports it refers to still exist.
  std::shared_ptr<VoiceService> service;
};

TEST_F(VoiceServiceTest, HoldRecordingIsTranscribedPastedRecordedAndReset) {
  speak_and_release();
  EXPECT_EQ(states(), (std::vector<std::string>{"recording", "processing", "delivering", "done"}));
  EXPECT_EQ(last_state()["message"], "已输入");
  // Somewhat below the 300 ms slept, which leaves room for the capture starting a little late.
  EXPECT_GE(last_state()["durationMs"].get<std::uint64_t>(), 280u);
  EXPECT_EQ(deliverer.pasted, (std::vector<std::string>{"你好世界"}));
  EXPECT_EQ(deliverer.last_options.own_windows, (std::vector<std::uint64_t>{11, 12}));
  EXPECT_EQ(deliverer.prepared.load(), 1);  // the paste keys were asked for when recording began
  EXPECT_EQ(sent_hint, "code");
  EXPECT_EQ(sent_wav.substr(0, 4), "RIFF");
  EXPECT_FALSE(hotkeys.recording_active);
  auto rows = service->history().list(std::nullopt, std::nullopt);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].status, "injected");
  EXPECT_EQ((*rows)[0].final_text, "你好世界");
  EXPECT_EQ((*rows)[0].asr_model, "asr-1");
  EXPECT_EQ((*rows)[0].target_app, "code");
  // The result stays for 900 ms: at 899 it is still shown, and one more millisecond clears it.
  timers.advance(899ms);
  EXPECT_EQ(states().back(), "done");
  timers.advance(1ms);
  EXPECT_EQ(states().back(), "idle");
  EXPECT_EQ(port.open_streams.load(), 0);
}

TEST_F(VoiceServiceTest, LoneModifierTapNeverShowsAndClosesTheMicrophone) {
  press(false);
  EXPECT_EQ(port.open_streams.load(), 1);  // opened while arming
  EXPECT_EQ(service->get_state().phase, "idle");
  release();
  EXPECT_EQ(port.open_streams.load(), 0);
  // The arming timer of the released press still fires here, and must find nothing to start.
  timers.advance(220ms);
  EXPECT_TRUE(states().empty());
  EXPECT_EQ(hud.syncs.load(), 0);

  // Another key pressed during arming ends it just as a release does. Its timer stays queued and
  // fires during the next advance, where the older id keeps it from starting anything.
  press(false);
  service->hotkey_event(hotkey_event::Interrupted{});
  EXPECT_EQ(port.open_streams.load(), 0);

  press(false, false, true);
  // The guard key waits until arming has turned into recording; none is sent at the press.
  EXPECT_EQ(hotkeys.guard_keys.load(), 0);
  timers.advance(220ms);
  EXPECT_EQ(states(), (std::vector<std::string>{"recording"}));
  EXPECT_EQ(hotkeys.guard_keys.load(), 1);
  EXPECT_TRUE(hotkeys.recording_active);
  EXPECT_EQ(last_state()["subStage"], "聆听中");
  EXPECT_EQ(last_state()["startedAtMs"], 1'700'000'000'000);
}

TEST_F(VoiceServiceTest, ShortOrSilentRecordingsAreRefusedWithoutARequest) {
  // Released at once, so the recording is too short and must be refused before any speech request
  // is made.
  press();
  release();
  pool.wait_idle();
  EXPECT_EQ(last_state()["message"], "按住时间太短，请说完整句话再松开");
  EXPECT_TRUE(sent_wav.empty());
  timers.advance(1500ms);
  EXPECT_EQ(states().back(), "idle");

  // Long enough this time but silent, which exercises the other refusal.
  port.amplitude = 0;
  speak_and_release();
  EXPECT_EQ(last_state()["message"], "未检测到清晰声音，请检查麦克风");
  EXPECT_TRUE(sent_wav.empty());
  // This message stays longer than the one for a short press: 2399 ms leaves it up and 2400 ms
  // clears it.
  timers.advance(2399ms);
  EXPECT_EQ(states().back(), "error");
  timers.advance(1ms);
  EXPECT_EQ(states().back(), "idle");
}

TEST_F(VoiceServiceTest, SpeechFailureEndsInErrorWithAFailedHistoryRow) {
  speech_result = fail(std::string("语音识别失败（HTTP 500）"));
  speak_and_release();
  EXPECT_EQ(states().back(), "error");
  EXPECT_EQ(last_state()["message"], "语音识别失败（HTTP 500）");
  auto rows = service->history().list(std::nullopt, std::nullopt);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].status, "failed");
  EXPECT_EQ((*rows)[0].final_text, "");
  EXPECT_EQ((*rows)[0].error_message, "语音识别失败（HTTP 500）");
  // A failed request leaves the transcription time unset.
  EXPECT_FALSE((*rows)[0].asr_ms.has_value());
  // A new session starts after the error.
  speech_result = Transcription{"again", "m", std::nullopt};
  // Pressed while the error is still shown: a final phase must not block the next session.
  speak_and_release();
  EXPECT_EQ(last_state()["message"], "已输入");

  // U+3000 is the ideographic space. It has to count as white space, so that this result is
  // treated as empty and not pasted.
  speech_result = Transcription{" \u3000 ", "m", std::nullopt};
  speak_and_release();
  EXPECT_EQ(last_state()["message"], "未识别到有效内容");
}

TEST_F(VoiceServiceTest, EscapeDuringTranscriptionDropsTheLateResult) {
  hold_speech = true;
  press();
  std::this_thread::sleep_for(300ms);
  const std::uint64_t id = service->get_state().session_id;
  release();
  // Waits until the pipeline is inside the speech request, so the cancel below hits a request in
  // flight and not one yet to start.
  speech_started.get_future().wait();
  EXPECT_TRUE(hotkeys.recording_active);  // Escape still cancels while transcribing
  service->cancel(id - 1);                // another id: nothing
  EXPECT_EQ(service->get_state().phase, "processing");
  service->hotkey_event(hotkey_event::Cancel{});
  pool.wait_idle();
  EXPECT_EQ(service->get_state().phase, "idle");
  // Cancelling draws a new id, which is what makes the late result of the old session fall away.
  EXPECT_GT(service->get_state().session_id, id);
  EXPECT_TRUE(deliverer.pasted.empty());
  EXPECT_TRUE(service->history().list(std::nullopt, std::nullopt)->empty());
  EXPECT_EQ(states().back(), "idle");
}

// An id limits cancel() to a session being processed, so naming a recording session has no effect;
// without an id the recording ends and the microphone closes.
TEST_F(VoiceServiceTest, CancelWithTheIdOfARecordingSessionDoesNothing) {
  press();
  const auto id = service->get_state().session_id;
  service->cancel(id);
  EXPECT_EQ(service->get_state().phase, "recording");
  service->cancel(std::nullopt);
  EXPECT_EQ(service->get_state().phase, "idle");
  EXPECT_EQ(port.open_streams.load(), 0);
}

TEST_F(VoiceServiceTest, PreviewWhenTheTargetTakesNoTextAndCopyFromIt) {
  // With a target that takes no text the result goes to a preview instead of a paste, and the
  // history records it as previewed.
  target.is_editable = false;
  speak_and_release();
  auto s = last_state();
  EXPECT_EQ(s["phase"], "resultPreview");
  EXPECT_EQ(s["text"], "你好世界");
  EXPECT_EQ(s["message"], "点击右侧图标一键复制");
  EXPECT_TRUE(deliverer.pasted.empty());
  EXPECT_EQ((*service->history().list(std::nullopt, std::nullopt))[0].status, "previewed");
  // Blank text makes the service copy what the preview shows.
  EXPECT_TRUE(service->copy_and_dismiss("  "));
  EXPECT_EQ(deliverer.copied, (std::vector<std::string>{"你好世界"}));
  EXPECT_EQ(last_state()["message"], "已复制到剪贴板");
  timers.advance(900ms);
  EXPECT_EQ(states().back(), "idle");

  // The session is idle again here, so the text comes from the argument. The clipboard error must
  // come back unchanged.
  deliverer.copy_error = "写入剪贴板失败：no owner";
  EXPECT_EQ(service->copy_and_dismiss("text").error(), "写入剪贴板失败：no owner");
}

TEST_F(VoiceServiceTest, DismissedPreviewsResetNeverTouchesANewerSession) {
  target.is_editable = false;
  speak_and_release();
  service->dismiss_hud();
  EXPECT_EQ(states().back(), "idle");
  press();
  EXPECT_EQ(service->get_state().phase, "recording");
  // Both sessions have timers queued: 20 s is beyond the reset of the old preview but short of the
  // 60 s limit of the new recording, so any change of phase would come from the stale reset.
  timers.advance(20000ms);  // the old preview's reset and this session's limit (60 s) not reached
  EXPECT_EQ(service->get_state().phase, "recording");
}

TEST_F(VoiceServiceTest, CopyAndDismissWhileRecordingAlsoClosesTheMicrophone) {
  press();
  ASSERT_EQ(port.open_streams.load(), 1);
  EXPECT_TRUE(service->copy_and_dismiss("从剪贴板"));
  // The microphone must be closed when the call returns, as no pipeline will take over this
  // capture.
  EXPECT_EQ(port.open_streams.load(), 0);
  EXPECT_FALSE(hotkeys.recording_active);
  EXPECT_EQ(service->get_state().phase, "done");
  timers.advance(900ms);
  EXPECT_EQ(service->get_state().phase, "idle");
  press();  // and a new session can start
  EXPECT_EQ(service->get_state().phase, "recording");
}

TEST_F(VoiceServiceTest, MaximumDurationStopsTheRecording) {
  // Zero is raised to the lower bound, so the limit falls at 15000 ms: 14999 leaves the recording
  // running and one more millisecond ends it.
  settings.voice.max_duration_secs = 0;  // 15 s
  press();
  const auto id = service->get_state().session_id;
  timers.advance(14999ms);
  EXPECT_EQ(service->get_state().phase, "recording");
  timers.advance(1ms);
  pool.wait_idle();
  // Only little real audio was captured however far the timers moved, so the test does not insist
  // on a particular outcome.
  EXPECT_NE(service->get_state().phase, "recording");
  // The same id shows that the recording was stopped and handed to the pipeline; a cancel would
  // have changed it.
  EXPECT_EQ(service->get_state().session_id, id);
}

TEST_F(VoiceServiceTest, ToggleStartsAtOnceAndTheSecondPressStops) {
  // Toggle mode records at once even without the full chord, so the guard key goes out with the
  // press and not after 220 ms.
  press(false, true, true);
  EXPECT_EQ(hotkeys.guard_keys.load(), 1);
  std::this_thread::sleep_for(300ms);
  release();  // ignored in toggle mode
  EXPECT_EQ(service->get_state().phase, "recording");
  press(false, true, true);
  EXPECT_EQ(hotkeys.guard_keys.load(), 2);
  pool.wait_idle();
  EXPECT_EQ(last_state()["message"], "已输入");
}

// A desktop that binds no hotkey for applications (GNOME before 48): the voice command
// of a later launch starts a recording and the next one ends it, through the dispatcher;
// a recording a held hotkey started ends at the command too; with voice off it does nothing.
TEST_F(VoiceServiceTest, TheVoiceCommandTogglesARecordingWhereNoHotkeyCanBeBound) {
  // The fixture's service is stopped before its replacement starts, since both use the same fake
  // listener.
  service->stop();
  hotkeys.start_error = platform::kWaylandHotkeysUnavailable;
  service = make_service(false);
  auto phase_becomes = [&](std::string_view want) {
    // The command is handled on the dispatcher thread, so the phase is polled, for up to 1000
    // times 5 ms, or about 5 s.
    for (int i = 0; i < 1000 && service->get_state().phase != want; ++i) std::this_thread::sleep_for(5ms);
    return service->get_state().phase == want;
  };
  service->toggle_recording();
  ASSERT_TRUE(phase_becomes("recording"));
  EXPECT_EQ(hotkeys.guard_keys.load(), 0);
  std::this_thread::sleep_for(300ms);  // a phrase long enough to be sent
  service->toggle_recording();
  ASSERT_TRUE(phase_becomes("done")) << last_state().dump();
  pool.wait_idle();
  EXPECT_EQ(last_state()["message"], "已输入");
  EXPECT_EQ(deliverer.pasted, (std::vector<std::string>{"你好世界"}));
  // Well past the 900 ms reset but short of the 60 s limit timer.
  timers.advance(5s);
  ASSERT_TRUE(phase_becomes("idle"));

  // Starts in hold mode and is never released, which shows that the command ends a recording
  // whatever its mode.
  press();  // a held hotkey elsewhere, then the command
  ASSERT_EQ(service->get_state().phase, "recording");
  std::this_thread::sleep_for(300ms);
  service->toggle_recording();
  ASSERT_TRUE(phase_becomes("done")) << last_state().dump();
  pool.wait_idle();
  timers.advance(5s);
  ASSERT_TRUE(phase_becomes("idle"));

  {
    std::lock_guard lock(settings_mutex);
    settings.voice.enabled = false;
  }
  service->toggle_recording();
  // Nothing is expected to happen, so there is no phase to poll for; the dispatcher is just given
  // time to take the command and ignore it.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(service->get_state().phase, "idle");
  EXPECT_EQ(port.open_streams.load(), 0);
}

TEST_F(VoiceServiceTest, MicrophoneFailureShowsTheErrorAndResets) {
  // Without a default device the capture cannot open, so the press leads straight to the error and
  // no recording phase is announced.
  port.default_id.reset();
  press();
  EXPECT_EQ(last_state()["phase"], "error");
  EXPECT_EQ(last_state()["message"], "未检测到可用的麦克风输入设备。");
  // The error clears after 3200 ms, and the next press must then work as usual once a device is
  // back.
  timers.advance(3200ms);
  EXPECT_EQ(states().back(), "idle");
  port.default_id = "fake-mic";
  press();
  EXPECT_EQ(service->get_state().phase, "recording");
}

TEST_F(VoiceServiceTest, DisabledVoiceIgnoresPressesAndSwitchingOffEndsTheSession) {
  press();
  EXPECT_EQ(service->get_state().phase, "recording");
  settings.voice.enabled = false;
  // Applying the changed setting is what ends the running session; changing the value alone would
  // only affect later presses.
  service->apply_voice_settings();
  EXPECT_EQ(service->get_state().phase, "idle");
  EXPECT_EQ(port.open_streams.load(), 0);
  EXPECT_FALSE(hotkeys.enabled);
  press();
  EXPECT_EQ(service->get_state().phase, "idle");
}

TEST_F(VoiceServiceTest, HotkeysArriveThroughTheDispatcherAndCaptureEventsAreForwarded) {
  // These events take the real route through the channel. One thread handles them in order, so the
  // two capture events are emitted before the recording begins, and indexes 0 and 1 are fixed.
  ASSERT_TRUE(hotkeys.send(hotkey_event::Preview{{{"LeftCtrl"}, "K", 0x4B, true}}));
  ASSERT_TRUE(hotkeys.send(hotkey_event::CaptureCancelled{}));
  ASSERT_TRUE(hotkeys.send(hotkey_event::Pressed{false, true, false}));
  for (int i = 0; i < 200 && service->get_state().phase != "recording"; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(service->get_state().phase, "recording");
  auto all = events.events();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0].name, events::kVoiceHotkeyPreview);
  // The key code is written in decimal: 0x4B is 75.
  EXPECT_EQ(all[0].payload, R"({"modifiers":["LeftCtrl"],"key":"K","vkCode":75,"complete":true})");
  EXPECT_EQ(all[1].name, events::kVoiceHotkeyCancelled);
  EXPECT_EQ(all[1].payload, "null");
}

TEST_F(VoiceServiceTest, MicTestSendsLevelsAndStartingASessionStopsIt) {
  ASSERT_TRUE(service->start_mic_test(std::nullopt));
  // The second start must replace the first test; two open streams would mean that the old capture
  // was leaked.
  ASSERT_TRUE(service->start_mic_test(std::nullopt));
  EXPECT_EQ(port.open_streams.load(), 1);
  std::this_thread::sleep_for(100ms);
  bool level = false;
  for (const auto& e : events.events()) level |= e.name == events::kVoiceLevel;
  EXPECT_TRUE(level);
  press();
  EXPECT_EQ(port.open_streams.load(), 1);  // the session's only
  // With the test already ended by the press, this must be harmless and leave the session's own
  // stream open until the cancel.
  service->stop_mic_test();
  service->cancel(std::nullopt);
  EXPECT_EQ(port.open_streams.load(), 0);
}

// Builds the service by hand, without a HUD, to cover the paths that skip it. The transcriber is
// never reached, because no recording is made.
TEST(VoiceServiceStart, ListenerFailureIsReturnedAndTheServiceStillWorks) {
  RecordingEventSink events;
  TaskPool pool{1, "voice-test"};
  ManualTimerQueue timers;
  platform::FakeAudioCapture port;
  VoiceAudio audio{port};
  FakeHotkeyListener hotkeys;
  hotkeys.start_error = "无法启动全局快捷键监听线程：no display";
  FakeTargetCheck target;
  FakeTextDeliverer deliverer;
  VoiceServiceDeps deps{events, pool, timers, audio, hotkeys, target, deliverer, nullptr};
  deps.settings = [] { return AppSettings{}; };
  deps.transcribe = [](std::string, const std::optional<std::string>&, std::stop_token) -> Result<Transcription> {
    return fail(std::string("x"));
  };
  auto s = VoiceService::create(deps, VoiceHistoryStore());
  auto st = s->start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "无法启动全局快捷键监听线程：no display");
  // No session has existed yet, so the snapshot still carries id 0.
  EXPECT_EQ(s->get_state(), idle_snapshot(0));
  // Stopping must also work after a failed listener start, when the dispatcher waits on the
  // service's own channel.
  s->stop();
}

}  // namespace
}  // namespace quillmoth::voice
