// Putting a voice result where the user wanted it: pasted into the focused control of
// the window in front (clipboard, then the paste keys, then the user's previous text put
// back a moment later), or left for copying; and the plain copy to the clipboard.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/util/result.h"
#include "platform/clipboard.h"
#include "platform/foreground_probe.h"
#include "platform/key_synthesizer.h"
#include "voice/clipboard_restore.h"
#include "voice/voice_types.h"

namespace quillmoth::voice {

inline constexpr std::string_view kCopiedNotice = "已复制，按 Ctrl+V 粘贴";
inline constexpr std::string_view kProtectedNotice = "目标窗口受保护，已复制请按 Ctrl+V";
inline constexpr std::string_view kPreviewMessage = "点击右侧图标一键复制";
inline constexpr std::string_view kInjectedMessage = "已输入";

// Waits the given time; tests pass one that only records.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void sleep_for_real(std::chrono::milliseconds duration);

// The desktop facilities a paste uses. All references outlive the calls; `restorer` may
// be null (then nothing is ever restored).
struct PasteEnvironment {
  platform::Clipboard& clipboard;
  platform::KeySynthesizer& keys;
  platform::ForegroundProbe& probe;
  ClipboardRestorer* restorer = nullptr;
  Sleeper sleep = sleep_for_real;
};

// Writes `text` unchanged to the clipboard; "写入剪贴板失败：{}" with the cause on failure.
Status copy_text_to_clipboard(platform::Clipboard& clipboard, std::string_view text);

// Pastes `text` into the window in front. None: the paste keys were sent (or the text
// was blank and nothing was touched). A notice: the text is on the clipboard but was not
// pasted (no window in front, one of `own_windows` in front, keys that cannot reach the
// window in front, or the keys were refused). A window in front that the probe cannot
// see counts as another program's.
// An error: the clipboard could not be written. A terminal in front gets Ctrl+Shift+V.
// Waits up to 120 ms for held modifiers, releases a still-held Alt, Shift or Win, then
// 30 ms before the keys; with `restore` and a saved clipboard text, schedules its return.
Result<std::optional<std::string>> voice_paste_text(PasteEnvironment& env, std::string_view text, bool restore,
                                                    const std::vector<std::uint64_t>& own_windows);

enum class DeliveryOutcome { previewed, injected, copied_fallback, failed };

struct DeliveryResult {
  DeliveryOutcome outcome = DeliveryOutcome::previewed;
  std::string message;  // the line the HUD shows
  std::string text;     // the delivered text: the final text trimmed
  bool operator==(const DeliveryResult&) const = default;
};

// Steps after the session moved to delivering: trims the text; not `editable` gives
// "previewed" without touching the clipboard; otherwise pastes and maps the paste's
// answer to "injected", "copiedFallback" or "failed".
DeliveryResult deliver_text(PasteEnvironment& env, std::string_view final_text, const DeliveryOptions& options,
                            bool editable);

// The history status word: "previewed", "injected", "copiedFallback", "failed".
std::string_view delivery_status_word(DeliveryOutcome outcome);
// The session's end phase text: "resultPreview", "done", "copiedFallback", "error".
std::string_view delivery_end_phase(DeliveryOutcome outcome);
// How long the HUD holds the end state before the return to idle: 20000, 900, 2600, 3200 ms.
std::chrono::milliseconds delivery_hold_time(DeliveryOutcome outcome);

}  // namespace quillmoth::voice
