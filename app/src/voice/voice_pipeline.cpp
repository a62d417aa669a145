// The road of a stopped recording: the capture stopped, the recording judged, the speech
// request raced against the cancel signal, and the text delivered into the session's end.
#include <cmath>
#include <thread>

#include "base/util/log.h"
#include "base/util/utf8.h"
#include "voice/voice_service.h"
#include "settings/settings.h"

namespace quillmoth::voice {

using namespace std::chrono_literals;

namespace {

// How long the focus is given to settle before a second look at the paste target.
constexpr std::chrono::milliseconds kFocusSettleTime = 250ms;

std::string failure_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

void VoiceService::run_pipeline(PipelineInput input) {
  const std::uint64_t id = input.session_id;
  Result<VoiceRecording> recording = fail(std::string());
  try {
    recording = deps_.audio.stop_capture(std::move(input.capture));
  } catch (...) {
    return finish_session(id, "录音处理异常：" + failure_text(std::current_exception()), 3200ms);
  }
  if (!recording) return finish_session(id, recording.error().text(), 3200ms);

  const VoiceRecording& rec = *recording;
  // A NaN peak compares false and so is refused too.
  if (!(rec.duration_ms >= 240 && rec.voiced_ms >= 60 && rec.peak_rms >= 0.0035f)) {
    if (rec.duration_ms < 240) return finish_session(id, "按住时间太短，请说完整句话再松开", 1500ms);
    return finish_session(id, "未检测到清晰声音，请检查麦克风", 2400ms);
  }

  const VoiceSettings settings = deps_.settings().voice;
  const auto began = std::chrono::steady_clock::now();
  Result<Transcription> result = deps_.transcribe(std::move(recording->wav), input.app_category, input.cancel);
  // The cancel wins over a result that arrived in the same moment.
  if (input.cancel.stop_requested()) return;
  const auto elapsed = std::chrono::steady_clock::now() - began;
  const std::uint64_t asr_ms = std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

  if (!result) {
    log::warn(kLogTarget, "voice pipeline failed",
              {{"error", result.error()}, {"duration_ms", std::to_string(rec.duration_ms)}});
    std::optional<VoiceHistoryEntry> entry;
    if (settings.save_history) {
      VoiceHistoryEntry e;
      e.duration_ms = rec.duration_ms;
      e.final_text = "";
      e.target_app = input.process_name;
      e.status = "failed";
      e.error_message = result.error().text();
      entry = std::move(e);
    }
    return finish_session(id, result.error().text(), 3200ms, std::move(entry));
  }
  if (utf8::trim_white_space(result->text).empty()) return finish_session(id, "未识别到有效内容", 1500ms);

  Delivery d;
  d.own_windows = deps_.hud ? deps_.hud->own_window_ids() : std::vector<std::uint64_t>{};
  d.final_text = std::move(result->text);
  d.model = std::move(result->model);
  d.target_app = input.process_name;
  d.session_id = id;
  d.duration_ms = rec.duration_ms;
  d.asr_ms = asr_ms;
  d.restore_clipboard = settings.restore_clipboard;
  d.save_history = settings.save_history;
  try {
    deliver_result(std::move(d));
  } catch (...) {
    std::optional<VoiceStateSnapshot> snap;
    {
      std::lock_guard lock(session_mutex_);
      if (session_.current_id == id &&
          (session_.phase == VoicePhase::processing || session_.phase == VoicePhase::delivering))
        snap = set_error_phase(session_, "文本注入异常：" + failure_text(std::current_exception()));
    }
    if (snap) announce_and_schedule_reset(*snap, 3200ms);
  }
}

void VoiceService::deliver_result(Delivery d) {
  bool editable = deps_.target.editable(d.own_windows);
  if (!editable) {
    // Right after the hotkey's release the focus may still be coming back from the key
    // grab, and the accessibility bus then tells no focused control: a second look a
    // moment later sees where it settled, before the text is only previewed.
    std::this_thread::sleep_for(kFocusSettleTime);
    editable = deps_.target.editable(d.own_windows);
  }
  VoiceStateSnapshot delivering;
  {
    std::lock_guard lock(session_mutex_);
    if (!begin_delivery(session_, d.session_id)) return;
    set_recording(false);
    delivering = session_.snapshot;
  }
  announce(delivering);

  const std::string text(utf8::trim_white_space(d.final_text));
  VoicePhase end;
  std::string status, message;
  std::chrono::milliseconds hold;
  if (!editable) {
    end = VoicePhase::result_preview, status = "previewed", message = "点击右侧图标一键复制", hold = 20000ms;
  } else {
    const PasteOutcome paste = deps_.deliverer.deliver(text, {d.restore_clipboard, d.own_windows});
    switch (paste.kind) {
      case PasteOutcome::Kind::injected:
        end = VoicePhase::done, status = "injected", message = "已输入", hold = 900ms;
        break;
      case PasteOutcome::Kind::copied_fallback:
        end = VoicePhase::copied_fallback, status = "copiedFallback", message = paste.message, hold = 2600ms;
        break;
      default: end = VoicePhase::error, status = "failed", message = paste.message, hold = 3200ms;
    }
  }

  if (d.save_history) {
    VoiceHistoryEntry e;
    e.duration_ms = d.duration_ms;
    e.asr_model = d.model;
    e.final_text = text;
    e.target_app = d.target_app;
    e.status = status;
    if (status == "failed") e.error_message = message;
    e.asr_ms = d.asr_ms;
    history_.insert(std::move(e));
  }

  std::optional<VoiceStateSnapshot> snap;
  {
    std::lock_guard lock(session_mutex_);
    if (session_.current_id == d.session_id && session_.phase == VoicePhase::delivering) {
      VoiceStateSnapshot s;
      s.duration_ms = d.duration_ms;
      s.message = message;
      if (end == VoicePhase::result_preview) s.text = text;
      snap = set_phase(session_, end, std::move(s));
    }
  }
  if (snap) announce_and_schedule_reset(*snap, hold);
}

}  // namespace quillmoth::voice
