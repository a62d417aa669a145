/*
 * Runs one voice session at a time through its phases: idle, arming, recording, processing,
 * delivering, then a final phase that a timer turns back to idle. Hotkey events and the voice
 * command come in through a dispatcher thread, while timers and pool tasks call back with the id
 * of the session they belong to. Session state changes under session_mutex_, and the callbacks
 * compare their id with the current one, so work left over from an older session falls away.
 * Snapshots are announced, and captures destroyed, after that lock is released, because the reset
 * scheduling takes the same non-recursive mutex.
 */
#include "voice/voice_service.h"

#include <algorithm>
#include <system_error>

#include "base/service_thread.h"
#include "base/util/log.h"
#include "base/util/utf8.h"
#include "ipc/event_table.h"
#include "settings/settings.h"
#include "voice/voice_timers.h"
#include "base/task_pool.h"

namespace quillmoth::voice {

using namespace std::chrono_literals;

// The one-shot cancel signal of a pipeline. Dropped, it completes the receiver as firing
// does: the pipeline of a session whose sender is gone has nothing left to report to.
struct VoiceService::CancelSender {
  std::stop_source source;
  ~CancelSender() { source.request_stop(); }
};

namespace {

// The phases that show an outcome and may be cleared by a reset timer; idle is left out because
// there is nothing to clear.
bool is_final(VoicePhase p) {
  return p == VoicePhase::done || p == VoicePhase::result_preview || p == VoicePhase::copied_fallback ||
         p == VoicePhase::error;
}

// Widens the final phases by idle: in these no microphone, speech request or delivery is under
// way, so dismiss_hud() may reset the session.
bool is_settled(VoicePhase p) { return p == VoicePhase::idle || is_final(p); }

// Keeps the recording limit within 15 to 180 seconds whatever the settings hold: 0 becomes 15, 60
// stays 60, 600 becomes 180.
std::uint32_t clamp_secs(std::uint32_t s) { return std::clamp<std::uint32_t>(s, 15, 180); }

}  // namespace

// The constructor is private, so std::make_shared cannot reach it. Shared ownership is required,
// since timers and tasks rely on weak_from_this() and shared_from_this().
std::shared_ptr<VoiceService> VoiceService::create(VoiceServiceDeps deps, VoiceHistoryStore history) {
  return std::shared_ptr<VoiceService>(new VoiceService(std::move(deps), std::move(history)));
}

VoiceService::VoiceService(VoiceServiceDeps deps, VoiceHistoryStore history)
    : deps_(std::move(deps)), history_(std::move(history)) {}

VoiceService::~VoiceService() { stop(); }

// A listener that fails to start does not end the start: its error is kept for the return value
// and the dispatcher still runs on the channel made with the object, so toggle_recording() keeps
// working without any hotkey.
Status VoiceService::start() {
  const AppSettings settings = deps_.settings();
  deps_.hotkeys.set_bindings(settings.voice.enabled, settings.voice.hotkeys, settings.voice.trigger_mode);
  if (settings.voice.enabled) {
    if (deps_.hud) deps_.hud->prewarm();
  }
  Status listener;
  if (auto channel = deps_.hotkeys.start()) {
    channel_ = std::move(*channel);
  } else {
    listener = std::unexpected(channel.error());
  }
  listener_started_ = true;
  try {
    // The thread holds only a weak pointer and locks it for one event at a time, so waiting for
    // events does not keep the service alive. It has its own reference to the channel, which it
    // can wait on without the service.
    std::weak_ptr<VoiceService> weak = weak_from_this();
    dispatcher_ = std::jthread([weak, channel = channel_](std::stop_token stop) {
      name_this_thread("qm-voice-disp");
      while (auto event = channel->receive(stop)) {
        if (auto self = weak.lock()) self->hotkey_event(*event);
      }
    });
  } catch (const std::system_error& e) {
    // When both the listener and the thread fail, the listener's error is the one reported.
    if (!listener) return listener;
    return fail(std::string("无法启动语音事件分发线程：") + e.what());
  }
  return listener;
}

// The order matters: the event source is stopped and the dispatcher joined before cancel(),
// otherwise an event still queued could start a new session after the last one was ended. A second
// call finds the listener flag cleared and no thread to join.
void VoiceService::stop() {
  if (listener_started_) {
    deps_.hotkeys.stop();
    listener_started_ = false;
  }
  channel_->close();
  if (dispatcher_.joinable() && dispatcher_.get_id() != std::this_thread::get_id()) {
    dispatcher_.request_stop();
    dispatcher_.join();
  }
  stop_mic_test();
  cancel(std::nullopt);
  std::unique_lock lock(pipelines_mutex_);
  // Each pool task holds a shared pointer to the service, so a pipeline that outlasts these 5 s
  // still has a live object to finish on.
  pipelines_done_.wait_for(lock, 5s, [&] { return pipelines_ == 0; });
}

void VoiceService::apply_voice_settings() {
  const AppSettings settings = deps_.settings();
  deps_.hotkeys.set_bindings(settings.voice.enabled, settings.voice.hotkeys, settings.voice.trigger_mode);
  if (settings.voice.enabled) {
    if (deps_.hud) deps_.hud->prewarm();
  } else {
    // Ends arming, recording or processing; a delivery already under way is left to finish, as
    // cancel() returns early for it.
    cancel(std::nullopt);
  }
}

// Turned on when recording begins and left on through processing, so Escape can still cancel a
// transcription. It goes off in set_phase(), cancel() and copy_and_dismiss().
void VoiceService::set_recording(bool on) {
  recording_active_ = on;
  deps_.hotkeys.set_recording_active(on);
  // The paste comes when the user has spoken: a desktop that asks first is asked now.
  if (on) deps_.deliverer.prepare();
}

void VoiceService::sync_hud() {
  if (deps_.hud) deps_.hud->sync();
}

void VoiceService::announce(const VoiceStateSnapshot& snapshot) {
  deps_.events.emit(events::kVoiceStateChanged, write_snapshot(snapshot));
  sync_hud();
}

// Call without session_mutex_ held: schedule_reset() locks it, and a second lock by the same
// thread would deadlock.
void VoiceService::announce_and_schedule_reset(const VoiceStateSnapshot& snapshot, std::chrono::milliseconds delay) {
  announce(snapshot);
  schedule_reset(snapshot, delay);
}

LevelSink VoiceService::level_sink() {
  // The sink captures the event port, which outlives the service, and not the service itself, so a
  // capture thread sending levels does not depend on the service's lifetime.
  EventSink* events = &deps_.events;
  return [events](float level, float peak) { events->emit(events::kVoiceLevel, write_level(level, peak)); };
}

// Meant for phases that end the work, since it drops the cancel signal and switches recording off.
// The caller fills in text and message; phase and id are overwritten here so they match the
// session. The returned copy is for announcing once the lock is released.
VoiceStateSnapshot VoiceService::set_phase(Session& s, VoicePhase phase, VoiceStateSnapshot snapshot) {
  s.cancel_sender.reset();
  s.phase = phase;
  snapshot.phase = std::string(phase_wire_text(phase));
  snapshot.session_id = s.current_id;
  s.snapshot = snapshot;
  set_recording(false);
  return snapshot;
}

VoiceStateSnapshot VoiceService::set_error_phase(Session& s, const std::string& message) {
  VoiceStateSnapshot snap;
  snap.message = message;
  return set_phase(s, VoicePhase::error, std::move(snap));
}

// The point of no return: from here cancel() leaves the session alone, so text is not withdrawn
// halfway through a paste. False means the session was cancelled or replaced meanwhile, and the
// caller must not deliver.
bool VoiceService::begin_delivery(Session& s, std::uint64_t id) {
  if (s.current_id != id || s.phase != VoicePhase::processing) return false;
  s.cancel_sender.reset();
  s.phase = VoicePhase::delivering;
  s.snapshot.phase = std::string(phase_wire_text(VoicePhase::delivering));
  s.snapshot.sub_stage.reset();
  return true;
}

// Phase, mode and id are copied under the lock and acted on after it, as the methods called lock
// it themselves. Should the session change in between, stop_recording() sees a different id or
// phase and does nothing.
void VoiceService::hotkey_event(const HotkeyEvent& event) {
  if (const auto* pressed = std::get_if<hotkey_event::Pressed>(&event)) {
    const VoiceSettings settings = deps_.settings().voice;
    if (!settings.enabled) return;
    VoicePhase phase;
    bool toggle;
    std::uint64_t id;
    {
      std::lock_guard lock(session_mutex_);
      phase = session_.phase;
      toggle = session_.toggle;
      id = session_.current_id;
    }
    switch (phase) {
      case VoicePhase::processing:
      case VoicePhase::delivering: return;
      case VoicePhase::arming:
        // The first key of a chord may already have armed a session; once the chord is complete,
        // that one is dropped and a new one records without the 220 ms wait.
        if (pressed->full_chord) {
          cancel_arming();
          start_session(settings, pressed->toggle, true, pressed->needs_guard);
        }
        return;
      case VoicePhase::recording:
        // In toggle mode the second press ends the recording. In hold mode a further press is
        // ignored, because the release ends it.
        if (toggle) {
          if (pressed->needs_guard) deps_.hotkeys.send_guard_key();
          stop_recording(id);
        }
        return;
      // Idle and the final phases land here, so a new press need not wait for an earlier result or
      // error to clear.
      default: start_session(settings, pressed->toggle, pressed->full_chord, pressed->needs_guard); return;
    }
  }
  if (std::holds_alternative<hotkey_event::Released>(event)) {
    VoicePhase phase;
    bool toggle;
    std::uint64_t id;
    {
      std::lock_guard lock(session_mutex_);
      phase = session_.phase;
      toggle = session_.toggle;
      id = session_.current_id;
    }
    // In toggle mode letting go of the key means nothing; the next press, the command or the time
    // limit ends the recording.
    if (toggle) return;
    if (phase == VoicePhase::recording) stop_recording(id);
    else if (phase == VoicePhase::arming) cancel_arming();
    return;
  }
  if (std::holds_alternative<hotkey_event::Interrupted>(event)) return cancel_arming();
  if (std::holds_alternative<hotkey_event::Cancel>(event)) return cancel(std::nullopt);
  if (std::holds_alternative<hotkey_event::Toggle>(event)) return toggle_by_command();
  if (const auto* preview = std::get_if<hotkey_event::Preview>(&event)) {
    deps_.events.emit(events::kVoiceHotkeyPreview, hotkey_preview_json(preview->preview));
    return;
  }
  if (std::holds_alternative<hotkey_event::CaptureCancelled>(event)) deps_.events.emit(events::kVoiceHotkeyCancelled, nullptr);
}

void VoiceService::toggle_by_command() {
  const VoiceSettings settings = deps_.settings().voice;
  if (!settings.enabled) {
    log::info("quillmoth_voice", "voice command ignored: voice input is off");
    return;
  }
  VoicePhase phase;
  std::uint64_t id;
  {
    std::lock_guard lock(session_mutex_);
    phase = session_.phase;
    id = session_.current_id;
  }
  switch (phase) {
    case VoicePhase::processing:
    case VoicePhase::delivering: return;
    // Whatever started it, a recording ends at the command: there is no key to let go of.
    case VoicePhase::recording: stop_recording(id); return;
    // An armed session is dropped and control goes on to the start below, so the command replaces
    // a half-pressed hotkey with a toggle recording.
    case VoicePhase::arming: cancel_arming(); break;
    default: break;
  }
  start_session(settings, true, true, false);
}

void VoiceService::toggle_recording() { (void)channel_->try_send(hotkey_event::Toggle{}); }

// Opens the microphone without the lock, then stores the session only if no higher id has taken
// over. Example: this start draws id 5 and a cancel() during the opening draws 6; the test 6 < 5
// fails, so the fresh capture is discarded instead of reviving a cancelled session.
void VoiceService::start_session(const VoiceSettings& settings, bool toggle, bool immediate, bool needs_guard) {
  stop_mic_test();
  const bool at_once = immediate || toggle;
  if (at_once && needs_guard) deps_.hotkeys.send_guard_key();
  const std::uint64_t id = next_session_id_.fetch_add(1);
  // Voids a pending reset timer of the previous result, which carries an older generation.
  reset_generation_.fetch_add(1);
  VoiceTargetContext target = deps_.target.classify();
  // The capture opens for an arming session too, so speech during the 220 ms wait is already part
  // of the recording.
  auto capture = deps_.audio.start_capture_thread(settings.input_device, true, settings.max_duration_secs, level_sink());

  if (!capture) {
    std::optional<VoiceStateSnapshot> snap;
    // Declared outside the locked block so that a replaced capture is destroyed after the mutex is
    // released.
    CaptureHandle previous;
    {
      std::lock_guard lock(session_mutex_);
      if (session_.current_id < id) {
        session_.current_id = id;
        session_.target = std::move(target);
        previous = std::move(session_.capture);
        snap = set_error_phase(session_, capture.error().text());
      }
    }
    if (snap) announce_and_schedule_reset(*snap, 3200ms);
    return;
  }

  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(deps_.clock().time_since_epoch()).count();
  CaptureHandle discard;
  bool stored = false;
  VoiceStateSnapshot snap;
  {
    std::lock_guard lock(session_mutex_);
    if (session_.current_id < id) {
      stored = true;
      session_.current_id = id;
      session_.toggle = toggle;
      session_.target = std::move(target);
      discard = std::move(session_.capture);
      session_.capture = std::move(*capture);
      session_.press_time_ms = now_ms;
      snap.session_id = id;
      snap.started_at_ms = now_ms;
      if (at_once) {
        session_.phase = VoicePhase::recording;
        set_recording(true);
        snap.phase = "recording";
        snap.sub_stage = std::string(kListening);
      } else {
        session_.phase = VoicePhase::arming;
        // An arming session reports itself as idle and is not announced, so a brief tap of a lone
        // modifier shows nothing.
        snap.phase = "idle";
      }
      session_.snapshot = snap;
    } else {
      // A newer session or a cancel won the race, so the capture just opened is the one to close.
      discard = std::move(*capture);
    }
  }
  discard = CaptureHandle();  // stops the set-aside capture outside the lock
  if (!stored) return;
  std::weak_ptr<VoiceService> weak = weak_from_this();
  if (at_once) {
    announce(snap);
    start_max_duration_timer(id, settings.max_duration_secs);
  } else {
    const std::uint32_t max = settings.max_duration_secs;
    // The timer is not withdrawn when arming ends early; recording_started() checks id and phase,
    // and returns if the key was released or another session began.
    deps_.timers.after(220ms, [weak, id, needs_guard, max] {
      if (auto self = weak.lock()) self->recording_started(id, needs_guard, max);
    });
  }
}

// This timer also stays queued after an early stop. It then finds another phase or id in
// stop_recording() and has no effect.
void VoiceService::start_max_duration_timer(std::uint64_t id, std::uint32_t max_duration_secs) {
  std::weak_ptr<VoiceService> weak = weak_from_this();
  deps_.timers.after(std::chrono::seconds(clamp_secs(max_duration_secs)), [weak, id] {
    if (auto self = weak.lock()) self->stop_recording(id);
  });
}

void VoiceService::recording_started(std::uint64_t id, bool needs_guard, std::uint32_t max_duration_secs) {
  VoiceStateSnapshot snap;
  {
    std::lock_guard lock(session_mutex_);
    if (session_.current_id != id || session_.phase != VoicePhase::arming) return;
    session_.phase = VoicePhase::recording;
    set_recording(true);
    snap.session_id = id;
    snap.phase = "recording";
    snap.sub_stage = std::string(kListening);
    // The start time is that of the key press, not of this timer: a press at 1000 ms is shown as
    // recording at about 1220 ms but still reports 1000.
    snap.started_at_ms = session_.press_time_ms;
    session_.snapshot = snap;
  }
  // Sent only now, after arming has lasted, so a short tap sends no guard key.
  if (needs_guard) deps_.hotkeys.send_guard_key();
  announce(snap);
  start_max_duration_timer(id, max_duration_secs);
}

// Nothing is announced, because arming was not announced either. The capture is declared before
// the lock and so closes after it is released.
void VoiceService::cancel_arming() {
  CaptureHandle capture;
  {
    std::lock_guard lock(session_mutex_);
    if (session_.phase != VoicePhase::arming) return;
    session_.phase = VoicePhase::idle;
    session_.snapshot = idle_snapshot(0);
    capture = std::move(session_.capture);
  }
}

// Release, second press, command and time limit can all arrive here for one session. The first
// moves the phase to processing and takes the capture; the later ones fail the check, so one
// recording yields one pipeline.
void VoiceService::stop_recording(std::uint64_t id) {
  PipelineInput input;
  VoiceStateSnapshot snap;
  {
    std::lock_guard lock(session_mutex_);
    if (session_.current_id != id || session_.phase != VoicePhase::recording || !session_.capture) return;
    input.capture = std::move(session_.capture);
    session_.phase = VoicePhase::processing;
    session_.cancel_sender = std::make_unique<CancelSender>();
    input.cancel = session_.cancel_sender->source.get_token();
    snap.session_id = id;
    snap.phase = "processing";
    snap.sub_stage = std::string(kTidying);
    snap.started_at_ms = session_.press_time_ms;
    session_.snapshot = snap;
    input.process_name = session_.target.process_name;
    input.app_category = session_.target.app_category;
  }
  input.session_id = id;
  announce(snap);
  auto self = shared_from_this();
  auto shared_input = std::make_shared<PipelineInput>(std::move(input));
  {
    std::lock_guard lock(pipelines_mutex_);
    ++pipelines_;
  }
  deps_.pool.post([self, shared_input] {
    try {
      self->run_pipeline(std::move(*shared_input));
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "voice pipeline failed", {{"error", e.what()}});
    }
    std::lock_guard lock(self->pipelines_mutex_);
    --self->pipelines_;
    self->pipelines_done_.notify_all();
  });
}

// Without an id this ends whatever is going on except a delivery. With an id it acts only while
// that very session is processing, so a late request cannot end a newer session or a running
// recording.
void VoiceService::cancel(std::optional<std::uint64_t> session_id) {
  CaptureHandle capture;
  VoiceStateSnapshot snap;
  {
    std::lock_guard lock(session_mutex_);
    if (session_.phase == VoicePhase::delivering) return;
    if (session_id && (session_.phase != VoicePhase::processing || *session_id != session_.current_id)) return;
    session_.cancel_sender.reset();  // fires it: the pipeline drops its speech request
    // A fresh id disowns everything started under the old one: if session 4 becomes 5, the
    // pipeline of 4 fails its id check and neither shows nor stores its outcome.
    const std::uint64_t fresh = next_session_id_.fetch_add(1);
    session_.current_id = fresh;
    session_.phase = VoicePhase::idle;
    session_.snapshot = idle_snapshot(fresh);
    reset_generation_.fetch_add(1);
    set_recording(false);
    capture = std::move(session_.capture);
    snap = session_.snapshot;
  }
  announce(snap);
}

void VoiceService::dismiss_hud() {
  // A reset timer still pending for the dismissed result now carries an old generation and will do
  // nothing.
  reset_generation_.fetch_add(1);
  VoiceStateSnapshot snap;
  {
    std::lock_guard lock(session_mutex_);
    if (!is_settled(session_.phase)) return;
    session_.phase = VoicePhase::idle;
    session_.snapshot = idle_snapshot(session_.current_id);
    snap = session_.snapshot;
  }
  announce(snap);
}

Status VoiceService::copy_and_dismiss(const std::optional<std::string>& text) {
  std::string chosen;
  std::uint64_t id;
  {
    std::lock_guard lock(session_mutex_);
    // Blank text counts as none given, and the text of the current snapshot, such as a preview, is
    // used instead. If that is blank as well, the call only dismisses.
    if (text && !utf8::trim_white_space(*text).empty()) chosen = *text;
    else if (session_.snapshot.text) chosen = *session_.snapshot.text;
    id = session_.current_id;
  }
  if (utf8::trim_white_space(chosen).empty()) {
    dismiss_hud();
    return {};
  }
  // The clipboard is written before any state changes, so on failure the error is returned and a
  // preview stays up for another try.
  if (auto st = deps_.deliverer.copy_only(chosen); !st) return st;
  reset_generation_.fetch_add(1);
  VoiceStateSnapshot snap;
  snap.session_id = id;
  snap.phase = "done";
  snap.message = std::string(kCopied);
  CaptureHandle capture;
  {
    std::lock_guard lock(session_mutex_);
    // The copy ran without the lock; a session that took over in the meantime keeps its phase and
    // its microphone.
    if (session_.current_id == id) {
      // A session still arming or recording gives up its microphone here: nothing else
      // would stop it once the phase is done.
      capture = std::move(session_.capture);
      session_.cancel_sender.reset();
      set_recording(false);
      session_.phase = VoicePhase::done;
      session_.snapshot = snap;
    }
  }
  capture = CaptureHandle();
  announce_and_schedule_reset(snap, 900ms);
  return {};
}

void VoiceService::schedule_reset(const VoiceStateSnapshot& snapshot, std::chrono::milliseconds delay) {
  std::uint64_t generation;
  {
    std::lock_guard lock(session_mutex_);
    if (snapshot.session_id != session_.current_id || snapshot.phase != session_.snapshot.phase) return;
    // The timer gets the value after the increment: a counter at 7 moves to 8 and the timer
    // carries 8. Any later bump makes it stale, so of several scheduled resets only the newest can
    // act.
    generation = reset_generation_.fetch_add(1) + 1;
  }
  std::weak_ptr<VoiceService> weak = weak_from_this();
  const std::uint64_t id = snapshot.session_id;
  deps_.timers.after(delay, [weak, id, generation] {
    if (auto self = weak.lock()) self->reset_timer(id, generation);
  });
}

void VoiceService::reset_timer(std::uint64_t id, std::uint64_t generation) {
  VoiceStateSnapshot snap;
  {
    std::lock_guard lock(session_mutex_);
    // All three checks are needed: the id rejects another session, the generation a reset that was
    // replaced or dismissed, and the phase a session that is no longer showing an outcome.
    if (session_.current_id != id || reset_generation_.load() != generation || !is_final(session_.phase)) return;
    session_.phase = VoicePhase::idle;
    session_.snapshot = idle_snapshot(id);
    snap = session_.snapshot;
  }
  announce(snap);
}

void VoiceService::finish_session(std::uint64_t id, const std::string& message, std::chrono::milliseconds delay,
                                  std::optional<VoiceHistoryEntry> entry) {
  VoiceStateSnapshot snap;
  {
    std::lock_guard lock(session_mutex_);
    // A session cancelled or replaced during processing gets neither an error message nor a
    // history row.
    if (session_.current_id != id || session_.phase != VoicePhase::processing) return;
    snap = set_error_phase(session_, message);
  }
  if (entry) history_.insert(std::move(*entry));
  announce_and_schedule_reset(snap, delay);
}

VoiceStateSnapshot VoiceService::get_state() {
  std::lock_guard lock(session_mutex_);
  return session_.snapshot;
}

HudView VoiceService::hud_view() {
  std::lock_guard lock(session_mutex_);
  // Gives the real phase, so arming is visible here although the snapshot calls it idle.
  return {session_.phase, session_.snapshot.text, session_.target};
}

Status VoiceService::start_mic_test(const std::optional<std::string>& device_name) {
  // The old test ends first, so if the new capture fails, the error is returned and no test is
  // running.
  stop_mic_test();
  auto capture = deps_.audio.start_capture_thread(device_name, false, 0, level_sink());
  if (!capture) return fail(capture.error());
  CaptureHandle previous;
  {
    std::lock_guard lock(mic_test_mutex_);
    previous = std::move(mic_test_);
    mic_test_ = std::move(*capture);
  }
  return {};
}

// Also called by start_session(), so a test does not keep the microphone open beside a recording.
// The handle is destroyed after the lock is released; with no test running, an empty one is moved
// and nothing happens.
void VoiceService::stop_mic_test() {
  CaptureHandle handle;
  {
    std::lock_guard lock(mic_test_mutex_);
    handle = std::move(mic_test_);
  }
}

}  // namespace quillmoth::voice
