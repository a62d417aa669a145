/*
 * Drives the hook through a simulated keyboard and checks the verdicts it returns and the events
 * it sends. Keyboard keeps the modifier mask between events, so a test reads as a sequence of
 * downs and ups, and take() empties the record, so an expectation covers only what happened since
 * the previous take. Separate tests check compiled bindings, key names and the bounded channel
 * without the hook.
 */
#include "voice/hotkey_hook.h"
#include "voice/hotkey_channel.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillmoth::voice {
namespace {

using namespace hotkey_event;
constexpr HookVerdict P = HookVerdict::pass;
constexpr HookVerdict S = HookVerdict::swallow;
constexpr std::uint16_t kSpace = 0x20, kK = 0x4B, kA = 0x41;

// Leaving the mode empty lets the trigger mode given at compile time apply; a mode set here wins
// over it.
VoiceHotkeySpec spec(std::uint16_t vk, std::vector<std::string> mods = {},
                     std::optional<VoiceTriggerMode> mode = std::nullopt) {
  return VoiceHotkeySpec{"x", std::move(mods), vk, mode};
}

// A keyboard: tracks which modifiers are physically down, as the platform reports them
// before each event, and records what the hook sends.
class Keyboard {
 public:
  explicit Keyboard(std::vector<VoiceHotkeySpec> bindings, bool enabled = true,
                    VoiceTriggerMode mode = VoiceTriggerMode::hold) {
    set_voice_hotkey_bindings(state, enabled, bindings, mode);
  }
  HookVerdict down(std::uint16_t vk) { return key(vk, true); }
  HookVerdict up(std::uint16_t vk) { return key(vk, false); }
  HookVerdict key(std::uint16_t vk, bool is_down, std::uint16_t scan = 0) {
    KeyInput in{vk, scan, 0, is_down, false, held_};
    HookVerdict v = voice_hotkey_hook_proc(state, in, [&](HotkeyEvent e) { events.push_back(std::move(e)); });
    // Updated after the call, because the hook expects the mask from before the event and applies
    // the key's own change itself.
    if (ModifierMask own = own_modifier_bit(vk)) held_ = is_down ? (held_ | own) : (held_ & ~own);
    return v;
  }
  std::vector<HotkeyEvent> take() { return std::exchange(events, {}); }

  HotkeyListenerState state;
  std::vector<HotkeyEvent> events;

 private:
  ModifierMask held_ = 0;
};

using Events = std::vector<HotkeyEvent>;

TEST(HotkeyHook, LoneRightAltPassesAndReportsPressReleaseAndInterruption) {
  Keyboard kb({spec(kVkRightAlt)});
  EXPECT_EQ(kb.down(kVkRightAlt), P);
  // The fields of Pressed are toggle, full chord and guard: this is hold mode, a lone modifier,
  // and a key that is Alt.
  EXPECT_EQ(kb.take(), (Events{Pressed{false, false, true}}));
  EXPECT_EQ(kb.down(kVkRightAlt), P);  // auto-repeat of the held lone modifier
  EXPECT_EQ(kb.take(), Events{});
  EXPECT_EQ(kb.down(kA), P);
  EXPECT_EQ(kb.take(), (Events{Interrupted{}}));
  // RightAlt is still down and A is not the bound key, so this up ends nothing; the Released below
  // comes from RightAlt alone.
  EXPECT_EQ(kb.up(kA), P);
  EXPECT_EQ(kb.up(kVkRightAlt), P);
  EXPECT_EQ(kb.take(), (Events{Released{}}));
}

TEST(HotkeyHook, GenericCtrlSpaceMatchesEitherSideExactlyAndSwallowsSpace) {
  // The left key gives the mask 0x01 and the right one 0x02; a generic Ctrl has to accept both.
  for (std::uint16_t ctrl : {kVkLeftCtrl, kVkRightCtrl}) {
    Keyboard kb({spec(kSpace, {"Ctrl"})});
    EXPECT_EQ(kb.down(ctrl), P);
    EXPECT_EQ(kb.down(kSpace), S);
    EXPECT_EQ(kb.take(), (Events{Pressed{false, true, false}}));
    EXPECT_EQ(kb.down(kSpace), S);  // repeats are swallowed silently
    EXPECT_EQ(kb.down(kSpace), S);
    EXPECT_EQ(kb.take(), Events{});
    // The up of the swallowed key ends the binding, which leaves nothing for the Ctrl release to
    // report.
    EXPECT_EQ(kb.up(kSpace), S);
    EXPECT_EQ(kb.take(), (Events{Released{}}));
    EXPECT_EQ(kb.up(ctrl), P);
    EXPECT_EQ(kb.take(), Events{});
  }
  Keyboard extra({spec(kSpace, {"Ctrl"})});
  extra.down(kVkLeftCtrl);
  extra.down(kVkLeftShift);
  EXPECT_EQ(extra.down(kSpace), P);  // the held set must be exact
  EXPECT_EQ(extra.take(), Events{});
}

TEST(HotkeyHook, ReleasingCtrlFirstEndsTheChordAndSpaceUpIsStillSwallowed) {
  Keyboard kb({spec(kSpace, {"Ctrl"})});
  kb.down(kVkLeftCtrl);
  kb.down(kSpace);
  kb.take();
  // Ctrl's own bit is removed from the mask before the check, so the chord no longer holds
  // although Space is still down.
  EXPECT_EQ(kb.up(kVkLeftCtrl), P);
  EXPECT_EQ(kb.take(), (Events{Released{}}));
  // swallowed_vk outlives the binding: the up is still withheld, but no second Released follows.
  EXPECT_EQ(kb.up(kSpace), S);
  EXPECT_EQ(kb.take(), Events{});
}

TEST(HotkeyHook, SideSpecificBindingRefusesTheOtherSide) {
  Keyboard kb({spec(kSpace, {"LeftCtrl"})});
  kb.down(kVkRightCtrl);
  // The mask is 0x02 while the binding asks for 0x01, so Space reaches the application.
  EXPECT_EQ(kb.down(kSpace), P);
  EXPECT_EQ(kb.take(), Events{});
}

TEST(HotkeyHook, FullChordTakesOverFromALoneModifier) {
  Keyboard kb({spec(kVkRightAlt), spec(kSpace, {"RightAlt"})});
  kb.down(kVkRightAlt);
  EXPECT_EQ(kb.take(), (Events{Pressed{false, false, true}}));
  EXPECT_EQ(kb.down(kSpace), S);
  // The chord's Pressed comes directly after the lone one, without a Released for RightAlt. A
  // consumer has to treat it as a replacement.
  EXPECT_EQ(kb.take(), (Events{Pressed{false, true, true}}));
  EXPECT_EQ(kb.up(kSpace), S);
  EXPECT_EQ(kb.take(), (Events{Released{}}));
}

TEST(HotkeyHook, EscapeCancelsOnlyWhileRecordingAndMayOtherwiseBeBound) {
  Keyboard kb({spec(kVkEscape, {}, VoiceTriggerMode::toggle)});
  kb.state.voice_recording_active = true;
  // While recording, the Escape rule runs before matching, so the toggle binding on the same key
  // stays silent and the key passes.
  EXPECT_EQ(kb.down(kVkEscape), P);
  EXPECT_EQ(kb.take(), (Events{Cancel{}}));
  kb.up(kVkEscape);
  kb.state.voice_recording_active = false;
  EXPECT_EQ(kb.down(kVkEscape), S);
  // A plain key without modifiers still counts as a full chord, hence the second true and the
  // swallow.
  EXPECT_EQ(kb.take(), (Events{Pressed{true, true, false}}));
}

TEST(HotkeyHook, CaptureModeCollectsChordsAndModifierOnlyBindings) {
  Keyboard kb({spec(kVkRightAlt)});
  voice_start_hotkey_capture(kb.state);
  EXPECT_EQ(kb.down(kVkLeftCtrl), P);
  EXPECT_EQ(kb.down(kVkLeftShift), P);
  EXPECT_EQ(kb.down(kK), S);
  // Each new modifier sends an incomplete preview with all modifiers held so far; K, 0x4B or 75,
  // completes it.
  EXPECT_EQ(kb.take(), (Events{Preview{{{"LeftCtrl"}, std::nullopt, 0, false}},
                               Preview{{{"LeftCtrl", "LeftShift"}, std::nullopt, 0, false}},
                               Preview{{{"LeftCtrl", "LeftShift"}, "K", 75, true}}}));
  EXPECT_EQ(kb.up(kK), S);  // the captured key's up stays with us too
  kb.up(kVkLeftShift);
  kb.up(kVkLeftCtrl);
  kb.take();

  kb.down(kVkRightAlt);
  kb.up(kVkRightAlt);
  // On release the collected mask 0x08 loses RightAlt's own bit and becomes 0, so the key stands
  // alone with an empty modifier list. 165 is 0xA5.
  EXPECT_EQ(kb.take(), (Events{Preview{{{"RightAlt"}, std::nullopt, 0, false}},
                               Preview{{{}, "RightAlt", 165, true}}}));
  kb.down(kVkLeftCtrl);
  kb.up(kVkLeftCtrl);
  auto events = kb.take();
  ASSERT_EQ(events.size(), 2u);
  // The same physical key is "LeftCtrl" in the modifier list but "LeftControl" as a key name,
  // because the two come from separate tables.
  EXPECT_EQ(events[1], (HotkeyEvent{Preview{{{}, "LeftControl", 162, true}}}));
  // A completed preview does not end capture, so several attempts can follow one another until
  // Escape alone or an explicit stop.
  EXPECT_TRUE(kb.state.hotkey_capturing);
}

TEST(HotkeyHook, CaptureModeEscapeAndUnnamedKeys) {
  Keyboard kb({});
  voice_start_hotkey_capture(kb.state);
  kb.down(kVkLeftShift);
  kb.take();
  EXPECT_EQ(kb.down(kVkEscape), P);  // Shift+Escape: no name, passes, clears what was collected
  EXPECT_EQ(kb.take(), Events{});
  EXPECT_EQ(kb.state.capture_mods.load(), 0);
  kb.up(kVkEscape);
  EXPECT_EQ(kb.up(kVkLeftShift), P);  // nothing collected: no preview
  EXPECT_EQ(kb.take(), Events{});
  EXPECT_EQ(kb.down(0x5D), P);  // Applications key: no name
  EXPECT_EQ(kb.take(), Events{});
  // Shift is up again and the mask is 0, so this time Escape cancels and is swallowed.
  EXPECT_EQ(kb.down(kVkEscape), S);
  EXPECT_EQ(kb.take(), (Events{CaptureCancelled{}}));
  EXPECT_FALSE(kb.state.hotkey_capturing);
}

TEST(HotkeyHook, ScanCodeOfBackquoteAndInjectedInputAndDisabledVoice) {
  Keyboard kb({spec(kVkBackquote, {"Ctrl"})});
  kb.down(kVkLeftCtrl);
  EXPECT_EQ(kb.key(0xDF, true, 0x29), S);  // a layout's own key at the backquote position
  EXPECT_EQ(kb.take(), (Events{Pressed{false, true, false}}));

  Keyboard own({spec(kSpace)});
  // Built by hand because Keyboard::key always passes false for injected, the fifth field.
  KeyInput injected{kSpace, 0, 0, true, true, 0};
  EXPECT_EQ(voice_hotkey_hook_proc(own.state, injected, [&](HotkeyEvent e) { own.events.push_back(e); }), P);
  EXPECT_EQ(own.take(), Events{});

  // The binding is compiled into its slot here too; only the switch keeps it from matching.
  Keyboard off({spec(kSpace)}, false);
  EXPECT_EQ(off.down(kSpace), P);
  EXPECT_EQ(off.take(), Events{});
}

TEST(HotkeyHook, SwitchingOffWhileHeldForgetsTheBindingButARepeatStaysSwallowed) {
  Keyboard kb({spec(kSpace, {"Ctrl"})});
  kb.down(kVkLeftCtrl);
  kb.down(kSpace);
  kb.take();
  // Switching off clears the active binding and the swallowed key together, so the coming up of
  // Space passes and sends nothing.
  set_voice_hotkey_bindings(kb.state, false, {spec(kSpace, {"Ctrl"})}, VoiceTriggerMode::hold);
  EXPECT_EQ(kb.state.active_binding.load(), kNoBinding);
  EXPECT_EQ(kb.up(kSpace), P);  // nothing swallowed any more
  EXPECT_EQ(kb.take(), Events{});
}

TEST(HotkeyBindings, CompilesTheFirstEightAndIgnoresUnknownNames) {
  std::vector<VoiceHotkeySpec> nine;
  // The keys run from 0x70 to 0x78, so 0x78 is the ninth and has no slot.
  for (int i = 0; i < 9; ++i) nine.push_back(spec(static_cast<std::uint16_t>(0x70 + i)));
  BindingSlots slots = compile_bindings(nine, VoiceTriggerMode::toggle);
  for (auto w : slots) EXPECT_TRUE(binding_in_use(w) && binding_toggle(w));
  EXPECT_FALSE(match_hotkey_binding(slots, 0x78, 0));  // the ninth is ignored

  // Names are compared with case, so "ctrl" is ignored just like "Hyper". "LeftShift" becomes a
  // side bit and "Win" a generic one.
  BindingWord w = compile_binding(spec(kK, {"ctrl", "Hyper", "LeftShift", "Win"}), VoiceTriggerMode::hold);
  EXPECT_EQ(binding_sides(w), kLeftShift);
  EXPECT_EQ(binding_generic(w), kGenericWin);
  // Only unknown names: the key is still a plain-key binding, not a lone modifier.
  EXPECT_FALSE(binding_lone(compile_binding(spec(kK, {"Meta"}), VoiceTriggerMode::hold)));
  // Here the key is itself a modifier, so without any known modifier name the binding is a lone
  // one.
  EXPECT_TRUE(binding_lone(compile_binding(spec(kVkControl, {"Meta"}), VoiceTriggerMode::hold)));
  // Key code 0 compiles to the word 0 even with a valid modifier.
  EXPECT_EQ(compile_binding(spec(0, {"Ctrl"}), VoiceTriggerMode::hold), 0u);
  EXPECT_EQ(compile_binding(spec(kK, {}, VoiceTriggerMode::hold), VoiceTriggerMode::toggle) & kToggleBit, 0u);
}

TEST(HotkeyBindings, StillHeldIgnoresExtraModifiers) {
  // Starting a chord needs the exact modifier set, but keeping it needs only the required ones.
  // RightCtrl satisfies the generic Ctrl and the extra LeftAlt does no harm; without LeftShift, or
  // without any Ctrl, the hold ends.
  BindingWord w = compile_binding(spec(kSpace, {"Ctrl", "LeftShift"}), VoiceTriggerMode::hold);
  EXPECT_TRUE(binding_still_held(w, kRightCtrl | kLeftShift | kLeftAlt));
  EXPECT_FALSE(binding_still_held(w, kRightCtrl));
  EXPECT_FALSE(binding_still_held(w, kLeftShift | kRightShift));
}

TEST(HotkeyKeys, NamesFollowTheCaptureTable) {
  EXPECT_EQ(voice_key_name(0x41), "A");
  EXPECT_EQ(voice_key_name(0x37), "7");
  EXPECT_EQ(voice_key_name(0x63), "Numpad3");
  EXPECT_EQ(voice_key_name(0x7B), "F12");
  EXPECT_EQ(voice_key_name(0xA2), "LeftControl");
  EXPECT_EQ(voice_key_name(0xC0), "Backquote");
  EXPECT_EQ(voice_key_name(0x7C), std::nullopt);  // F13
  EXPECT_EQ(voice_key_name(0x10), std::nullopt);  // the generic Shift
  EXPECT_EQ(hotkey_preview_json({{"LeftCtrl"}, std::nullopt, 0, false}).dump(),
            R"({"modifiers":["LeftCtrl"],"key":null,"vkCode":0,"complete":false})");
}

TEST(HotkeyChannel, DropsPastCapacityAndEndsWhenClosed) {
  HotkeyChannel ch;
  for (std::size_t i = 0; i < HotkeyChannel::kCapacity; ++i) EXPECT_TRUE(ch.try_send(Released{}));
  EXPECT_FALSE(ch.try_send(Cancel{}));
  EXPECT_TRUE(ch.receive().has_value());
  EXPECT_TRUE(ch.try_send(Cancel{}));
  ch.close();
  EXPECT_FALSE(ch.try_send(Cancel{}));
  // Closing refuses new events but still delivers the queued ones: one was received and one added
  // after filling, so exactly kCapacity remain before receive() returns nothing.
  std::size_t drained = 0;
  while (ch.receive()) ++drained;
  EXPECT_EQ(drained, HotkeyChannel::kCapacity);
}

}  // namespace
}  // namespace quillmoth::voice
