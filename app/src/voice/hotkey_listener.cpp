/*
 * Connects the platform's keyboard to the hotkey hook: observed keys run through the hook on the
 * shared state, and the resulting events are queued in the channel that start() hands out. Changes
 * of bindings or capture mode go to the hook state first and then to the keyboard, which learns
 * its chords and whether it may be quiet or must be exclusive. The mutex covers the start and stop
 * flags, the failure reason and the voice command, while the hook state relies on its atomics.
 */
#include "voice/hotkey_listener.h"

#include "base/util/log.h"

#include <string_view>

namespace quillmoth::voice {

namespace {

// Lists the bindings in use in slot order. Without lone_too, bindings whose key is a modifier are
// left out, in line with the hook, which lets modifiers pass.
std::vector<platform::SwallowedChord> chords_of(const BindingSlots& slots, bool lone_too) {
  std::vector<platform::SwallowedChord> out;
  for (BindingWord w : slots) {
    if (!binding_in_use(w)) continue;
    if (!lone_too && (binding_lone(w) || is_modifier_vk(binding_vk(w)))) continue;
    platform::SwallowedChord c{binding_vk(w), binding_sides(w), binding_generic(w)};
    // Two bindings that differ only in hold or toggle give equal chords, because the mode is not
    // part of a chord.
    bool seen = false;
    for (const auto& o : out) seen = seen || o == c;
    if (!seen) out.push_back(c);
  }
  return out;
}

}  // namespace

std::vector<platform::SwallowedChord> swallowed_chords(const BindingSlots& slots) { return chords_of(slots, false); }

std::vector<platform::SwallowedChord> bound_hotkeys(const BindingSlots& slots) { return chords_of(slots, true); }

// Advice shown to the user, with the command to bind inserted. A custom desktop shortcut reports
// no release, so the text offers switching on and off but not holding to talk.
std::string no_global_shortcuts_advice(const std::string& command) {
  return "这个桌面不为应用提供全局快捷键（没有 GlobalShortcuts 门户服务，例如 GNOME 48 之前的版本），"
         "这里的语音快捷键不会生效。请在桌面的键盘设置里把命令“" +
         command +
         "”添加为自定义快捷键：GNOME 设置 → 键盘 → 自定义快捷键（“查看及自定义快捷键”的最下面）。"
         "按一次开始录音，再按一次结束并输入；这样只能切换，不能按住说话。";
}

// Gives the bare program name when a search of PATH would find this very file first, otherwise its
// full path, quoted for a shell if needed. Empty PATH entries are skipped.
std::string voice_command_for(const std::filesystem::path& program, const std::optional<std::string>& path_variable) {
  namespace fs = std::filesystem;
  const std::string name = program.filename().string();
  if (path_variable && !name.empty()) {
    std::string_view rest = *path_variable;
    while (true) {
      const auto colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      std::error_code ec;
      if (!dir.empty() && fs::exists(fs::path(dir) / name, ec)) {
        // Compares the files and not the path texts, so a link in a PATH directory that leads to
        // this program counts as the same.
        if (fs::equivalent(fs::path(dir) / name, program, ec)) return name + " --voice";
        break;  // another program of that name comes first
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  std::string path = program.string();
  if (path.find_first_of(" \t'\"\\$`!*?[]();&|<>~#") != std::string::npos) {
    std::string quoted = "'";
    // Inside single quotes only the quote itself needs care: it's becomes 'it'\''s'.
    for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    path = quoted + "'";
  }
  return path + " --voice";
}

HotkeyListener::HotkeyListener(platform::GlobalKeyboard* keyboard, std::optional<std::string> unavailable)
    : keyboard_(keyboard), unavailable_(std::move(unavailable)) {}

HotkeyListener::~HotkeyListener() { stop(); }

Result<std::shared_ptr<HotkeyChannel>> HotkeyListener::start() {
  std::lock_guard lock(mutex_);
  // started_ is not reset by a failure or by stop(), so a further call returns the same channel
  // without a new attempt.
  if (started_) return channel_;
  started_ = true;
  if (!keyboard_) {
    log::write(log::Level::error, "quillmoth_voice", "failed to start the global keyboard listener",
               {{"err", unavailable_.value_or("no global keyboard")}});
    return channel_;
  }
  if (auto s = keyboard_->start([this](const platform::ObservedKey& k) { on_key(k); }); !s) {
    // A failed start still returns the channel; callers learn of the failure through
    // unavailable_reason().
    unavailable_ = s.error().text();
    log::write(log::Level::error, "quillmoth_voice", "failed to start the global keyboard listener",
               {{"err", s.error()}, {"via", std::string(keyboard_->kind())}});
    return channel_;
  }
  observing_ = true;
  log::info("quillmoth_voice", "global keyboard listener started", {{"via", std::string(keyboard_->kind())}});
  return channel_;
}

void HotkeyListener::stop() {
  bool observing;
  {
    std::lock_guard lock(mutex_);
    // Taking the flag by exchange lets only one caller stop the keyboard, and that call runs
    // without the mutex. The channel is closed afterwards in every case, which ends a reader once
    // the queue is drained.
    observing = std::exchange(observing_, false);
  }
  if (observing) keyboard_->stop();
  channel_->close();
}

void HotkeyListener::set_bindings(bool enabled, const std::vector<VoiceHotkeySpec>& bindings,
                                  VoiceTriggerMode trigger_mode) {
  set_voice_hotkey_bindings(state_, enabled, bindings, trigger_mode);
  if (!keyboard_) return;
  const BindingSlots slots = compile_bindings(bindings, trigger_mode);
  // With voice off the keyboard gets empty lists, so chords from an earlier call do not stay
  // registered.
  keyboard_->set_swallowed_chords(enabled ? swallowed_chords(slots) : std::vector<platform::SwallowedChord>{});
  keyboard_->bind_hotkeys(enabled ? bound_hotkeys(slots) : std::vector<platform::SwallowedChord>{});
  bindings_on_ = enabled;
  update_quiet();
}

void HotkeyListener::start_capture() {
  // The hook is in capture mode before the keyboard becomes exclusive, so the first key that
  // arrives exclusively is already captured.
  voice_start_hotkey_capture(state_);
  capture_on_ = true;
  update_quiet();
  if (keyboard_) keyboard_->set_exclusive(true);
}

void HotkeyListener::stop_capture() {
  voice_stop_hotkey_capture(state_);
  capture_on_ = false;
  update_quiet();
  if (keyboard_) keyboard_->set_exclusive(false);
}

void HotkeyListener::update_quiet() {
  // With voice off and no capture no key means anything: the keyboard may sleep.
  if (keyboard_) keyboard_->set_quiet(!bindings_on_ && !capture_on_);
}

void HotkeyListener::set_recording_active(bool active) { state_.voice_recording_active = active; }

std::optional<std::string> HotkeyListener::unavailable_reason() const {
  std::lock_guard lock(mutex_);
  // Before start() this gives only a reason passed to the constructor. Once observing, a refused
  // binding request counts as a reason too.
  if (unavailable_ || !keyboard_ || !observing_) return unavailable_;
  if (auto answer = keyboard_->binding_answer(); answer && answer->state == platform::HotkeyBindingAnswer::State::refused)
    return answer->reason;
  return std::nullopt;
}

std::optional<std::string> HotkeyListener::binding_answer() const {
  std::lock_guard lock(mutex_);
  if (!keyboard_ || !observing_) {
    // A Wayland session with no shortcuts portal at all.
    if (unavailable_ == platform::kWaylandHotkeysUnavailable) return no_global_shortcuts_advice(voice_command_);
    return std::nullopt;
  }
  auto answer = keyboard_->binding_answer();
  if (!answer) return std::nullopt;
  // The missing service is checked first, so the advice takes precedence over the answer's own
  // text.
  if (answer->no_shortcut_service) return no_global_shortcuts_advice(voice_command_);
  return answer->text;
}

void HotkeyListener::set_voice_command(std::string command) {
  std::lock_guard lock(mutex_);
  voice_command_ = std::move(command);
}

bool HotkeyListener::hotkeys_configurable() const {
  std::lock_guard lock(mutex_);
  if (!keyboard_ || !observing_) return false;
  auto answer = keyboard_->binding_answer();
  return answer && answer->configurable;
}

Status HotkeyListener::configure_hotkeys() {
  {
    std::lock_guard lock(mutex_);
    // The lock ends with this block, so the mutex is not held during the keyboard's configuration
    // call.
    if (!keyboard_ || !observing_) return fail(unavailable_.value_or("全局快捷键监听没有运行"));
  }
  return keyboard_->configure_hotkeys();
}

void HotkeyListener::on_key(const platform::ObservedKey& key) {
  // Read before the hook runs, because the hook itself may clear the flag; the comparison
  // afterwards detects exactly that change.
  const bool capturing = state_.hotkey_capturing;
  // No scan_vk is supplied here. The verdict is discarded below, as the keyboard has its own chord
  // list from set_bindings, and try_send drops an event when the channel is full.
  KeyInput in{key.vk, key.scan, 0, key.down, key.injected, key.held};
  (void)voice_hotkey_hook_proc(state_, in, [this](HotkeyEvent e) { channel_->try_send(std::move(e)); });
  // Escape alone ends capture inside the hook: give the keyboard back at once.
  if (capturing && !state_.hotkey_capturing && keyboard_) {
    keyboard_->set_exclusive(false);
    capture_on_ = false;
    update_quiet();
  }
}

}  // namespace quillmoth::voice
