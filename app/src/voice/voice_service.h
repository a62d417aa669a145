// The voice service: the one voice session of the application, its phase machine and the
// state snapshot the front end and the HUD follow, the hotkey dispatcher, the timers of a
// session, the pipeline from the end of a recording to the delivered text, the microphone
// test and the history store.
#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/util/result.h"
#include "ipc/event_sink.h"
#include "voice/audio_capture.h"
#include "voice/transcription.h"
#include "voice/voice_history.h"
#include "voice/voice_ports.h"
#include "voice/voice_types.h"

namespace quillmoth {
struct AppSettings;
class TaskPool;
}

namespace quillmoth::voice {

class TimerQueue;

inline constexpr std::string_view kServiceNotReady = "语音服务尚未初始化。";
inline constexpr std::string_view kCopied = "已复制到剪贴板";
inline constexpr std::string_view kListening = "聆听中";
inline constexpr std::string_view kTidying = "整理中…";

// The speech request of one recording: the WAV, the app hint, the cancel signal.
using Transcriber =
    std::function<Result<Transcription>(std::string wav, const std::optional<std::string>& app_hint, std::stop_token)>;

// Every port the service works through. All of them outlive the service.
struct VoiceServiceDeps {
  EventSink& events;
  TaskPool& pool;
  TimerQueue& timers;
  VoiceAudio& audio;
  HotkeyPort& hotkeys;
  TargetCheck& target;
  TextDeliverer& deliverer;
  HudSurface* hud = nullptr;
  // get_settings: a copy of the current settings record.
  std::function<AppSettings()> settings;
  Transcriber transcribe;
  WallClock clock = [] { return std::chrono::system_clock::now(); };
};

class VoiceService : public std::enable_shared_from_this<VoiceService> {
 public:
  // Builds the service with an idle session and the history store opened from the cache
  // directory with the settings' retention.
  static std::shared_ptr<VoiceService> create(VoiceServiceDeps deps, VoiceHistoryStore history);
  ~VoiceService();

  // Hands the bindings to the listener, prewarms the HUD when voice input is on, starts
  // the listener and the dispatcher thread ("qm-voice-disp"). The listener's
  // error is returned as it is; "无法启动语音事件分发线程：{}" when the thread cannot start.
  Status start();
  // Stops the dispatcher and the listener, ends the session (a speech request in flight is
  // dropped), waits up to 5 s for a pipeline still running, and closes the microphone test.
  void stop();
  // Re-reads the voice settings: bindings; HUD prewarm when on, else the session ends.
  void apply_voice_settings();

  // One hotkey event, as the dispatcher hands it on.
  void hotkey_event(const HotkeyEvent& event);
  // The voice command: queued to the dispatcher as a Toggle event (safe from any thread
  // after start()); starts a recording in toggle mode, or ends the one running.
  void toggle_recording();

  // The commands.
  VoiceStateSnapshot get_state();
  void cancel(std::optional<std::uint64_t> session_id);
  void dismiss_hud();
  Status copy_and_dismiss(const std::optional<std::string>& text);
  Status start_mic_test(const std::optional<std::string>& device_name);
  void stop_mic_test();

  VoiceHistoryStore& history() { return history_; }
  VoiceAudio& audio() { return deps_.audio; }
  HotkeyPort& hotkeys() { return deps_.hotkeys; }
  TextDeliverer& deliverer() { return deps_.deliverer; }
  HudView hud_view();
  // Whether Escape cancels now (a recording is running or being transcribed).
  bool recording_active() const { return recording_active_.load(); }

 private:
  struct CancelSender;
  struct Session {
    std::unique_ptr<CancelSender> cancel_sender;
    std::optional<std::int64_t> press_time_ms;
    VoiceStateSnapshot snapshot;
    CaptureHandle capture;
    VoiceTargetContext target;
    std::uint64_t current_id = 0;
    bool toggle = false;
    VoicePhase phase = VoicePhase::idle;
  };
  struct PipelineInput {
    CaptureHandle capture;
    std::uint64_t session_id = 0;
    std::stop_token cancel;
    std::optional<std::string> process_name;
    std::optional<std::string> app_category;
  };
  struct Delivery {
    std::vector<std::uint64_t> own_windows;
    std::string final_text;
    std::string model;
    std::optional<std::string> target_app;
    std::uint64_t session_id = 0;
    std::uint64_t duration_ms = 0;
    std::uint64_t asr_ms = 0;
    bool restore_clipboard = true;
    bool save_history = true;
  };

  explicit VoiceService(VoiceServiceDeps deps, VoiceHistoryStore history);

  void toggle_by_command();
  void start_session(const VoiceSettings& settings, bool toggle, bool immediate, bool needs_guard);
  void recording_started(std::uint64_t id, bool needs_guard, std::uint32_t max_duration_secs);
  void stop_recording(std::uint64_t id);
  void cancel_arming();
  void start_max_duration_timer(std::uint64_t id, std::uint32_t max_duration_secs);

  // Under the session lock.
  VoiceStateSnapshot set_phase(Session& s, VoicePhase phase, VoiceStateSnapshot snapshot);
  VoiceStateSnapshot set_error_phase(Session& s, const std::string& message);
  bool begin_delivery(Session& s, std::uint64_t id);
  void set_recording(bool on);

  void finish_session(std::uint64_t id, const std::string& message, std::chrono::milliseconds delay,
                      std::optional<VoiceHistoryEntry> entry = std::nullopt);
  void announce(const VoiceStateSnapshot& snapshot);
  void announce_and_schedule_reset(const VoiceStateSnapshot& snapshot, std::chrono::milliseconds delay);
  void schedule_reset(const VoiceStateSnapshot& snapshot, std::chrono::milliseconds delay);
  void reset_timer(std::uint64_t id, std::uint64_t generation);
  void sync_hud();
  LevelSink level_sink();

  // The pipeline and the delivery (voice_pipeline.cpp).
  void run_pipeline(PipelineInput input);
  void deliver_result(Delivery delivery);

  VoiceServiceDeps deps_;
  VoiceHistoryStore history_;
  std::atomic<std::uint64_t> next_session_id_{1};
  std::atomic<std::uint64_t> reset_generation_{1};
  std::atomic<bool> recording_active_{false};
  std::mutex session_mutex_;
  Session session_;
  std::mutex mic_test_mutex_;
  CaptureHandle mic_test_;
  std::shared_ptr<HotkeyChannel> channel_ = std::make_shared<HotkeyChannel>();
  std::jthread dispatcher_;
  bool listener_started_ = false;
  std::mutex pipelines_mutex_;
  std::condition_variable pipelines_done_;
  int pipelines_ = 0;  // in flight on the pool
};

}  // namespace quillmoth::voice
