/*
 * Turns key events into a verdict, pass or swallow, and into hotkey events for the sink, with a
 * few atomics as the only memory between events. The entry point normalises the key and the held
 * modifiers, settles the up or repeat of a key swallowed earlier, then hands over to capture mode
 * or normal mode. Normal mode follows one held binding from Pressed to its end, while capture mode
 * collects modifiers until a plain key or the first modifier release completes a preview.
 */
#include "voice/hotkey_hook.h"

#include <utility>

namespace quillmoth::voice {

namespace {

using namespace hotkey_event;

// True when the pressed key or the binding involves Alt or Win, on a given side or generically:
// RightAlt+Space gives true, Ctrl+Space false. The result travels as the last field of Pressed.
bool needs_guard(std::uint16_t vk, BindingWord w) {
  if (vk == kVkLeftWin || vk == kVkRightWin || vk == kVkLeftAlt || vk == kVkRightAlt || vk == kVkAlt) return true;
  if (binding_sides(w) & (kLeftAlt | kRightAlt | kLeftWin | kRightWin)) return true;
  return (binding_generic(w) & (kGenericAlt | kGenericWin)) != 0;
}

BindingSlots load_slots(const HotkeyListenerState& s) {
  BindingSlots slots{};
  for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = s.slots[i].load(std::memory_order_relaxed);
  return slots;
}

// The word of the held binding; 0 when none is held or its slot is no longer in use.
BindingWord active_word(const HotkeyListenerState& s, std::uint8_t active) {
  if (active >= kBindingSlots) return 0;
  BindingWord w = s.slots[active].load();
  return binding_in_use(w) ? w : 0;
}

void preview(const HotkeySink& send, ModifierMask mods, std::optional<std::string> key, std::uint16_t vk,
             bool complete) {
  send(Preview{HotkeyPreview{modifier_names(mods), std::move(key), vk, complete}});
}

HookVerdict capture_mode(HotkeyListenerState& s, std::uint16_t vk, bool down, bool modifier, ModifierMask held,
                         const HotkeySink& send) {
  if (!modifier) {
    if (!down) return HookVerdict::pass;
    // Escape cancels only with no modifier held. Shift+Escape falls through to the name lookup,
    // finds no name and passes.
    if (vk == kVkEscape && held == 0) {
      s.hotkey_capturing = false;
      s.capture_vk = 0;
      s.capture_mods = 0;
      send(CaptureCancelled{});
      return HookVerdict::swallow;
    }
    // Emptying the collection here keeps the later modifier releases from completing a second
    // preview after this key.
    s.capture_vk = 0;
    s.capture_mods = 0;
    auto name = voice_key_name(vk);
    if (!name) return HookVerdict::pass;
    s.swallowed_vk = vk;
    preview(send, held, std::move(name), vk, true);
    return HookVerdict::swallow;
  }
  ModifierMask own = own_modifier_bit(vk);
  if (down) {
    // fetch_or returns the mask before the change, so the auto-repeat of a modifier already
    // collected sends no further preview.
    ModifierMask before = s.capture_mods.fetch_or(own);
    s.capture_vk = vk;
    if (before & own) return HookVerdict::pass;
    preview(send, held, std::nullopt, 0, false);
    return HookVerdict::pass;
  }
  // The first modifier to go up completes the capture, and taking both values by exchange leaves
  // nothing for the other releases. With LeftCtrl then LeftShift collected, the mask is 0x11;
  // removing the bit of the last key pressed, LeftShift, leaves 0x01, so the preview is LeftCtrl
  // plus LeftShift as key.
  std::uint16_t taken_vk = s.capture_vk.exchange(0);
  ModifierMask taken_mods = s.capture_mods.exchange(0);
  if (taken_vk == 0) return HookVerdict::pass;
  auto name = voice_key_name(taken_vk);
  if (!name) return HookVerdict::pass;
  preview(send, taken_mods & static_cast<ModifierMask>(~own_modifier_bit(taken_vk)), std::move(name), taken_vk, true);
  return HookVerdict::pass;
}

// Normal mode from the Escape rule on (steps that a repeat which matches anew joins).
HookVerdict normal_mode(HotkeyListenerState& s, std::uint16_t vk, bool down, bool modifier, ModifierMask held,
                        const HotkeySink& send) {
  // Checked before matching, so a binding on Escape cannot fire during a recording. With the
  // active binding forgotten, its later release sends no Released after the Cancel.
  if (down && vk == kVkEscape && s.voice_recording_active) {
    s.active_binding = kNoBinding;
    send(Cancel{});
    return HookVerdict::pass;
  }
  std::uint8_t active = s.active_binding;
  if (!down) {
    if (active == kNoBinding) return HookVerdict::pass;
    BindingWord w = active_word(s, active);
    if (!w) {
      s.active_binding = kNoBinding;
      return HookVerdict::pass;
    }
    // Either the binding's own key or a modifier it needs ends the hold, whichever goes up first.
    if (vk == binding_vk(w) || !binding_still_held(w, held)) {
      s.active_binding = kNoBinding;
      send(Released{});
    }
    return HookVerdict::pass;
  }
  BindingWord held_word = active_word(s, active);
  auto m = match_hotkey_binding(load_slots(s), vk, held);
  if (!m) {
    // The lone modifier stays active after an interruption, so its release still sends Released.
    if (held_word && binding_lone(held_word)) send(Interrupted{});
    return HookVerdict::pass;
  }
  if (held_word) {
    if (m->slot == active) return (!modifier && !binding_lone(m->word)) ? HookVerdict::swallow : HookVerdict::pass;
    // Only a full chord may replace a held binding, and only a lone modifier. The chord's Pressed
    // then follows the earlier one with no Released between them.
    bool takes_over = binding_lone(held_word) && !binding_lone(m->word);
    if (!takes_over) {
      if (binding_lone(held_word)) send(Interrupted{});
      return HookVerdict::pass;
    }
  }
  s.active_binding = m->slot;
  HookVerdict verdict = HookVerdict::pass;
  // Modifier keys pass even when bound. A plain key is swallowed and remembered, so that its up is
  // kept from the application as well.
  if (!modifier && !binding_lone(m->word)) {
    s.swallowed_vk = vk;
    verdict = HookVerdict::swallow;
  }
  send(Pressed{binding_toggle(m->word), !binding_lone(m->word), needs_guard(vk, m->word)});
  return verdict;
}

}  // namespace

void set_voice_hotkey_bindings(HotkeyListenerState& state, bool enabled, const std::vector<VoiceHotkeySpec>& bindings,
                               VoiceTriggerMode trigger_mode) {
  state.hotkey_enabled = enabled;
  BindingSlots slots = compile_bindings(bindings, trigger_mode);
  for (std::size_t i = 0; i < slots.size(); ++i) state.slots[i] = slots[i];
  if (!enabled) {
    state.active_binding = kNoBinding;
    state.swallowed_vk = 0;
  }
}

void voice_start_hotkey_capture(HotkeyListenerState& state) {
  state.capture_vk = 0;
  state.capture_mods = 0;
  state.active_binding = kNoBinding;
  // Set last, so the hook enters capture mode with the collection already empty.
  state.hotkey_capturing = true;
}

void voice_stop_hotkey_capture(HotkeyListenerState& state) {
  state.capture_vk = 0;
  state.capture_mods = 0;
  state.active_binding = kNoBinding;
  state.swallowed_vk = 0;
  state.hotkey_capturing = false;
}

HookVerdict voice_hotkey_hook_proc(HotkeyListenerState& s, const KeyInput& in, const HotkeySink& send) {
  if (in.injected) return HookVerdict::pass;
  std::uint16_t vk = in.vk;
  if (vk == kVkImeProcess && in.scan_vk != 0) vk = in.scan_vk;
  const bool modifier = is_modifier_vk(vk);
  // Position wins over layout: a key reported as 0xDF with scan code 0x29 is handled as 0xC0.
  if (in.scan == 0x29 && !modifier) vk = kVkBackquote;
  // The held state is read before the event; a modifier's own change is applied here.
  ModifierMask held = in.held;
  if (modifier) {
    ModifierMask own = own_modifier_bit(vk);
    held = in.down ? (held | own) : (held & static_cast<ModifierMask>(~own));
  }

  // Settled before the choice of mode, so a key swallowed in one mode is still recognised when it
  // goes up in another.
  std::uint16_t swallowed = s.swallowed_vk;
  if (swallowed != 0 && swallowed == vk) {
    if (!in.down) {
      s.swallowed_vk = 0;
      std::uint8_t active = s.active_binding;
      BindingWord w = active_word(s, active);
      // If a modifier was released first, the binding is no longer active and Released is not sent
      // twice.
      if (w && binding_vk(w) == vk) {
        s.active_binding = kNoBinding;
        send(hotkey_event::Released{});
      }
      return HookVerdict::swallow;
    }
    if (s.active_binding != kNoBinding || s.hotkey_capturing || !s.hotkey_enabled) return HookVerdict::swallow;
    // With nothing active, a repeat can start a binding again: after Ctrl+Space loses Ctrl, a
    // Space repeat with Ctrl held once more matches and sends a new Pressed.
    if (!match_hotkey_binding(load_slots(s), vk, held)) return HookVerdict::swallow;
    s.swallowed_vk = 0;
    return normal_mode(s, vk, in.down, modifier, held, send);
  }
  if (s.hotkey_capturing) return capture_mode(s, vk, in.down, modifier, held, send);
  if (!s.hotkey_enabled) return HookVerdict::pass;
  return normal_mode(s, vk, in.down, modifier, held, send);
}

}  // namespace quillmoth::voice
