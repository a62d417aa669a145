// The ports through which the voice session reaches the keyboard, the window in front,
// the clipboard and the HUD: the hotkey listener with its event channel, the target check,
// the text deliverer and the HUD surface. Their real forms live beside the session code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/util/result.h"
#include "settings/settings_voice.h"
#include "voice/hotkey_channel.h"
#include "voice/voice_types.h"

namespace quillmoth::voice {

// The global hotkeys as the session sees them.
class HotkeyPort {
 public:
  virtual ~HotkeyPort() = default;
  // Starts listening and gives the channel every hotkey event arrives on; it stays
  // readable after stop() (then closed). The error is "无法启动全局快捷键监听线程：{}"
  // with the system's reason.
  virtual Result<std::shared_ptr<HotkeyChannel>> start() = 0;
  // Stops listening and joins the thread; safe when not started.
  virtual void stop() = 0;
  // The active bindings (at most eight are used) and their default trigger mode.
  virtual void set_bindings(bool enabled, const std::vector<VoiceHotkeySpec>& bindings, VoiceTriggerMode mode) = 0;
  // Hotkey capture of the settings page: previews instead of bindings while on.
  virtual void start_capture() = 0;
  virtual void stop_capture() = 0;
  // Escape reports a Cancel only while this is set.
  virtual void set_recording_active(bool active) = 0;
  // The guard key sent around Alt and Win hotkeys (a no-op where nothing needs it).
  virtual void send_guard_key() = 0;
};

// Questions about the window in front.
class TargetCheck {
 public:
  virtual ~TargetCheck() = default;
  // The application in front now (process name, category, its monitor's work area).
  virtual VoiceTargetContext classify() = 0;
  // Whether the focused control of the window in front takes typed text; false when one
  // of `own_windows` (native window ids) is in front. Runs on a blocking worker.
  virtual bool editable(const std::vector<std::uint64_t>& own_windows) = 0;
};

// How a paste ended: the keys were sent; the text is on the clipboard with a notice
// ("已复制，按 Ctrl+V 粘贴", "目标窗口受保护，已复制请按 Ctrl+V"); or the clipboard
// could not be written ("写入剪贴板失败：{}").
struct PasteOutcome {
  enum class Kind { injected, copied_fallback, failed };
  Kind kind = Kind::injected;
  std::string message;  // the notice or the error; empty for injected
  bool operator==(const PasteOutcome&) const = default;
};

// Puts text where the user works: the clipboard and the paste keys.
class TextDeliverer {
 public:
  virtual ~TextDeliverer() = default;
  // Clipboard, then the paste key chord into the window in front (restoring the earlier
  // clipboard text later when asked). Blocking worker thread.
  virtual PasteOutcome deliver(const std::string& text, const DeliveryOptions& options) = 0;
  // The text on the clipboard, unchanged; "写入剪贴板失败：{}" on failure. Any thread.
  virtual Status copy_only(const std::string& text) = 0;
  // A recording has started and a delivery will follow: a desktop that asks the user
  // before it takes the paste keys is asked now. Returns at once; any thread.
  virtual void prepare() {}
};

// What the HUD reads of the session.
struct HudView {
  VoicePhase phase = VoicePhase::idle;
  std::optional<std::string> text;
  VoiceTargetContext target;
};

// The HUD window. Both return at once; the window work happens later on the main thread.
class HudSurface {
 public:
  virtual ~HudSurface() = default;
  virtual void sync() = 0;
  virtual void prewarm() = 0;
  // Native ids of the application's own windows "main", "panel-menu" and "voice-hud"
  // that exist, in that order.
  virtual std::vector<std::uint64_t> own_window_ids() = 0;
};

}  // namespace quillmoth::voice
