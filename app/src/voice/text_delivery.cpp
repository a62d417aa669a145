/*
 * Delivers a finished text by writing it to the clipboard and sending the paste keys to the window
 * in front. deliver_text trims the text, stops at a preview when the target is not editable, and
 * otherwise maps the answer of voice_paste_text to an outcome. The clipboard is written before the
 * window is examined, so each fallback after that leaves the text ready for a manual paste. The
 * three functions at the end translate an outcome into a status word, a phase and a display time.
 */
#include "voice/text_delivery.h"

#include <algorithm>
#include <thread>

#include "base/util/utf8.h"
#include "voice/hotkey_keys.h"
#include "voice/paste_target.h"

namespace quillmoth::voice {

namespace {

using namespace std::chrono_literals;
using platform::SynthKey;

constexpr std::uint16_t kVkV = 0x56;

// Looked at while waiting for the user to let go of the hotkey.
constexpr std::uint16_t kWaitedModifiers[] = {kVkAlt,   kVkLeftAlt,   kVkRightAlt,   kVkControl, kVkLeftCtrl, kVkRightCtrl,
                                              kVkShift, kVkLeftShift, kVkRightShift, kVkLeftWin, kVkRightWin};
// Released for the user when still down; Ctrl is part of the paste chord and stays.
constexpr std::uint16_t kReleasedModifiers[] = {kVkLeftAlt,   kVkRightAlt, kVkLeftShift,
                                                kVkRightShift, kVkLeftWin,  kVkRightWin};

bool any_modifier_down(platform::KeySynthesizer& keys) {
  return std::any_of(std::begin(kWaitedModifiers), std::end(kWaitedModifiers),
                     [&](std::uint16_t vk) { return keys.key_held(vk); });
}

// Without a process id there is no name to judge by, so the window is treated as an ordinary one
// and gets Ctrl+V.
bool front_is_terminal(platform::ForegroundProbe& probe, std::uint64_t window) {
  std::uint32_t pid = probe.window_pid(window);
  if (pid == 0) return false;
  return is_terminal_process_name(probe.process_image_name(pid));
}

}  // namespace

void sleep_for_real(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

Status copy_text_to_clipboard(platform::Clipboard& clipboard, std::string_view text) {
  if (auto s = clipboard.write_text(text); !s) return fail(s.error().with_context("写入剪贴板失败："));
  return {};
}

Result<std::optional<std::string>> voice_paste_text(PasteEnvironment& env, std::string_view text, bool restore,
                                                    const std::vector<std::uint64_t>& own_windows) {
  if (utf8::trim_white_space(text).empty()) return std::optional<std::string>();
  // Must be read before the write below replaces it. It is empty when the clipboard holds no text,
  // for example an image, and then nothing is put back.
  std::optional<std::string> saved = env.clipboard.read_text();
  if (auto s = copy_text_to_clipboard(env.clipboard, text); !s) return fail(s.error());

  std::uint64_t window = env.probe.foreground_window();
  // No window the probe can see may still be a window of another program it cannot see.
  const bool unseen = window == 0 && !env.probe.sees_every_window();
  if ((window == 0 && !unseen) || std::find(own_windows.begin(), own_windows.end(), window) != own_windows.end())
    return std::optional<std::string>(std::string(kCopiedNotice));
  if (!env.keys.reaches_front(unseen)) return std::optional<std::string>(std::string(kCopiedNotice));
  const bool terminal = window != 0 && front_is_terminal(env.probe, window);

  // The keys are checked before each wait, so nothing is lost when none is held; ten waits of 12
  // ms make the 120 ms limit.
  for (int i = 0; i < 10 && any_modifier_down(env.keys); ++i) env.sleep(12ms);
  std::vector<SynthKey> releases;
  // Read again after the wait, so only keys that are still down are released. A held Alt, Shift or
  // Win would turn the chord into a different shortcut.
  for (std::uint16_t vk : kReleasedModifiers)
    if (env.keys.key_held(vk)) releases.push_back({vk, false});
  if (!releases.empty()) env.keys.send(releases);
  env.sleep(30ms);

  // Terminals read Ctrl+V as a control character and paste with Ctrl+Shift+V.
  std::vector<SynthKey> chord;
  // Keys go up in the reverse order of going down, so the modifiers are held for the whole press
  // of V.
  if (terminal) {
    chord = {{kVkControl, true}, {kVkShift, true}, {kVkV, true}, {kVkV, false}, {kVkShift, false}, {kVkControl, false}};
  } else {
    chord = {{kVkControl, true}, {kVkV, true}, {kVkV, false}, {kVkControl, false}};
  }
  // Fewer accepted events than sent, say 2 of 4, counts as refused. Returning here also skips the
  // restore, which would take away the text the notice tells the user to paste.
  if (env.keys.send(chord) < chord.size()) return std::optional<std::string>(std::string(kProtectedNotice));

  // The pasted text goes along so that the restore can tell whether the clipboard has changed
  // since. The paste is already done, so a refused schedule does not alter the result.
  if (restore && saved && env.restorer) (void)env.restorer->schedule(std::string(text), std::move(*saved));
  return std::optional<std::string>();
}

DeliveryResult deliver_text(PasteEnvironment& env, std::string_view final_text, const DeliveryOptions& options,
                            bool editable) {
  DeliveryResult r;
  r.text = std::string(utf8::trim_white_space(final_text));
  if (!editable) {
    r.outcome = DeliveryOutcome::previewed;
    r.message = std::string(kPreviewMessage);
    return r;
  }
  auto pasted = voice_paste_text(env, r.text, options.restore_clipboard, options.own_windows);
  // Three answers are nested here: an error, a notice inside the optional, or an empty optional
  // for a paste without complaint.
  if (!pasted) {
    r.outcome = DeliveryOutcome::failed;
    r.message = pasted.error().text();
  } else if (*pasted) {
    r.outcome = DeliveryOutcome::copied_fallback;
    r.message = **pasted;
  } else {
    r.outcome = DeliveryOutcome::injected;
    r.message = std::string(kInjectedMessage);
  }
  return r;
}

std::string_view delivery_status_word(DeliveryOutcome outcome) {
  switch (outcome) {
    case DeliveryOutcome::previewed: return "previewed";
    case DeliveryOutcome::injected: return "injected";
    case DeliveryOutcome::copied_fallback: return "copiedFallback";
    case DeliveryOutcome::failed: return "failed";
  }
  // The switch has no default, which lets compilers warn about a new enumerator left out; a value
  // outside the enum reads as failed.
  return "failed";
}

std::string_view delivery_end_phase(DeliveryOutcome outcome) {
  switch (outcome) {
    case DeliveryOutcome::previewed: return "resultPreview";
    case DeliveryOutcome::injected: return "done";
    case DeliveryOutcome::copied_fallback: return "copiedFallback";
    case DeliveryOutcome::failed: return "error";
  }
  return "error";
}

std::chrono::milliseconds delivery_hold_time(DeliveryOutcome outcome) {
  switch (outcome) {
    case DeliveryOutcome::previewed: return 20000ms;
    case DeliveryOutcome::injected: return 900ms;
    case DeliveryOutcome::copied_fallback: return 2600ms;
    case DeliveryOutcome::failed: return 3200ms;
  }
  return 3200ms;
}

}  // namespace quillmoth::voice
