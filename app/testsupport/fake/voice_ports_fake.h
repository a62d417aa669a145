// In-memory stand-ins of the voice ports for tests: a hotkey listener the test drives, a
// scripted target, a recording deliverer and a counting HUD.
#pragma once

#include <atomic>
#include <mutex>

#include "voice/voice_ports.h"

namespace quillmoth::voice {

// Replaces the voice ports with plain state: a test sets public fields to choose what a call
// returns and reads others to see what was asked. Calls that touch the channel, the target or the
// recorded texts take a mutex, and the simple flags and counters beside them are atomics. The
// listener hands its channel out from start(), so send() can reach a receiver only between start()
// and stop().
class FakeHotkeyListener final : public HotkeyPort {
 public:
  Result<std::shared_ptr<HotkeyChannel>> start() override {
    std::lock_guard lock(mutex_);
    if (start_error) return fail(*start_error);
    // Each successful start makes a new channel; a scripted error returns earlier and leaves
    // channel_ as it was.
    channel_ = std::make_shared<HotkeyChannel>();
    return channel_;
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    // Closed before our reference goes, because the receiver shares ownership and would not notice
    // the reset alone.
    if (channel_) channel_->close();
    channel_ = nullptr;
  }
  void set_bindings(bool on, const std::vector<VoiceHotkeySpec>& b, VoiceTriggerMode m) override {
    std::lock_guard lock(mutex_);
    enabled = on, bindings = b, mode = m;
    ++binding_updates;
  }
  void start_capture() override { capturing = true; }
  void stop_capture() override { capturing = false; }
  void set_recording_active(bool a) override { recording_active = a; }
  void send_guard_key() override { ++guard_keys; }

  // Sends an event as the keyboard hook would; false without a started channel.
  bool send(HotkeyEvent e) {
    std::lock_guard lock(mutex_);
    // Also false when the channel itself refuses the event.
    return channel_ && channel_->try_send(std::move(e));
  }

  std::optional<std::string> start_error;
  bool enabled = false;
  std::vector<VoiceHotkeySpec> bindings;
  VoiceTriggerMode mode = VoiceTriggerMode::hold;
  int binding_updates = 0;
  std::atomic<bool> capturing{false};
  std::atomic<bool> recording_active{false};
  std::atomic<int> guard_keys{0};

 private:
  std::mutex mutex_;
  std::shared_ptr<HotkeyChannel> channel_;
};

class FakeTargetCheck final : public TargetCheck {
 public:
  VoiceTargetContext classify() override {
    std::lock_guard lock(mutex_);
    return target;
  }
  bool editable(const std::vector<std::uint64_t>&) override { return is_editable.load(); }

  std::mutex mutex_;
  VoiceTargetContext target{"code", "code", true, {0, 0, 1920, 1040}};
  std::atomic<bool> is_editable{true};
};

class FakeTextDeliverer final : public TextDeliverer {
 public:
  PasteOutcome deliver(const std::string& text, const DeliveryOptions& o) override {
    std::lock_guard lock(mutex_);
    pasted.push_back(text);
    // Texts pile up, but just the latest options are kept; both are recorded whatever `outcome`
    // says.
    last_options = o;
    return outcome;
  }
  Status copy_only(const std::string& text) override {
    std::lock_guard lock(mutex_);
    // A scripted error returns before recording, so `copied` lists successful copies alone.
    if (copy_error) return fail(*copy_error);
    copied.push_back(text);
    return {};
  }
  void prepare() override { ++prepared; }

  std::mutex mutex_;
  std::atomic<int> prepared{0};
  PasteOutcome outcome;
  std::optional<std::string> copy_error;
  std::vector<std::string> pasted, copied;
  DeliveryOptions last_options;
};

class FakeHudSurface final : public HudSurface {
 public:
  void sync() override { ++syncs; }
  void prewarm() override { ++prewarms; }
  std::vector<std::uint64_t> own_window_ids() override { return {11, 12}; }
  std::atomic<int> syncs{0}, prewarms{0};
};

}  // namespace quillmoth::voice
