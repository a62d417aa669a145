// The global hotkey listener: runs the keyboard hook over the desktop's key events,
// keeps the bound chords and the capture keys from the application in front, and hands
// the hotkey events to the voice dispatcher through the bounded channel.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/util/result.h"
#include "platform/global_keyboard.h"
#include "settings/settings_voice.h"
#include "voice/hotkey_channel.h"
#include "voice/hotkey_hook.h"

namespace quillmoth::voice {

// The chords to grab for the bindings: every full binding in use (lone modifier keys
// are never kept from the application in front).
std::vector<platform::SwallowedChord> swallowed_chords(const BindingSlots& slots);
// Every binding in use, lone modifier keys included (as the key with no modifiers), once.
std::vector<platform::SwallowedChord> bound_hotkeys(const BindingSlots& slots);

// What the voice settings say where the desktop gives applications no global shortcuts:
// that, and how to bind `command` as a custom shortcut, which toggles (there is no
// press-and-hold through a command).
std::string no_global_shortcuts_advice(const std::string& command);
// The voice command for `program` (the running program's path): its bare name when the
// search path `path_variable` finds it there first, else its whole path, quoted for a
// shell where needed; then " --voice".
std::string voice_command_for(const std::filesystem::path& program, const std::optional<std::string>& path_variable);

class HotkeyListener {
 public:
  // `keyboard` outlives the listener; null when this desktop has no global keyboard,
  // with `unavailable` the reason shown to the user.
  HotkeyListener(platform::GlobalKeyboard* keyboard, std::optional<std::string> unavailable = std::nullopt);
  ~HotkeyListener();
  HotkeyListener(const HotkeyListener&) = delete;
  HotkeyListener& operator=(const HotkeyListener&) = delete;

  // Starts observing (once) and gives the receiving end of the event channel. When the
  // keyboard cannot be observed, that is logged once and kept as unavailable_reason();
  // hotkeys then do nothing and the start still succeeds.
  Result<std::shared_ptr<HotkeyChannel>> start();
  // Ends observation and closes the channel, so the dispatcher's receive ends.
  void stop();

  // The voice switch and bindings from the settings (at start and on every change).
  void set_bindings(bool enabled, const std::vector<VoiceHotkeySpec>& bindings, VoiceTriggerMode trigger_mode);
  // Hotkey capture for the settings page on or off.
  void start_capture();
  void stop_capture();
  // Set while a recording runs or is being processed; Escape then cancels.
  void set_recording_active(bool active);

  // Why global hotkeys do nothing on this desktop (it cannot be observed, or it refused to
  // bind them); none when they work.
  std::optional<std::string> unavailable_reason() const;
  // What the desktop answered when asked to bind the hotkeys; none where nothing was asked.
  // On a desktop that gives applications no global shortcuts, how to bind the voice
  // command in its keyboard settings instead.
  std::optional<std::string> binding_answer() const;
  // The command line a desktop shortcut runs for the voice command ("quillmoth_ai --voice").
  void set_voice_command(std::string command);
  // Whether the desktop offers its own dialog for the hotkeys' keys, and opening it.
  bool hotkeys_configurable() const;
  Status configure_hotkeys();
  HotkeyListenerState& state() { return state_; }

 private:
  void on_key(const platform::ObservedKey& key);

  platform::GlobalKeyboard* keyboard_;
  HotkeyListenerState state_;
  std::shared_ptr<HotkeyChannel> channel_ = std::make_shared<HotkeyChannel>();
  mutable std::mutex mutex_;
  std::optional<std::string> unavailable_;
  std::string voice_command_ = "quillmoth_ai --voice";
  bool started_ = false;
  bool observing_ = false;
  void update_quiet();
  std::atomic<bool> bindings_on_{false};
  std::atomic<bool> capture_on_{false};
};

}  // namespace quillmoth::voice
