#include "platform/portal/portal_keys.h"

#include <gtest/gtest.h>

namespace quillmoth::platform::portal {
namespace {

// Each trigger as KWin fires it; each was pressed there through its fake input.
TEST(PortalKeys, TriggersNameModifiersThenTheKeysymAsTheKeysAreTyped) {
  struct Case {
    SwallowedChord chord;
    const char* trigger;
  };
  const Case cases[] = {
      {{0xA5, 0, 0}, "Alt_R"},                   // the default lone Right Alt
      {{0xA3, 0, 0}, "Control_R"},
      {{0x20, 0, 1}, "CTRL+space"},              // Ctrl (either side) + Space
      {{0x78, 0x04, 0}, "ALT+F9"},               // Left Alt + F9
      {{'K', 0x02, 4 | 8}, "CTRL+SHIFT+LOGO+k"},  // Right Ctrl, any Shift, any Win
      {{0xC0, 0, 2}, "ALT+grave"},
      {{0x65, 0, 0}, "KP_5"},
      {{'1', 0, 4}, "exclam"},                   // Shift + a digit: the symbol it types
      {{0xBA, 0x01, 4}, "CTRL+colon"},           // Left Ctrl + Shift + ;
      {{'K', 0, 4}, "SHIFT+k"},                  // a letter keeps its Shift
      {{0x5C, 0, 0}, "LOGO+Super_R"},            // a lone Win key counts its own modifier
      {{0x5B, 0, 2}, "ALT+LOGO+Super_L"},
      {{0xA5, 0x01, 0}, "CTRL+ALT+Alt_R"},       // a modifier key after another modifier
      {{0xE8, 0, 1}, ""},  // a key without a name cannot be a trigger
  };
  for (const auto& c : cases) EXPECT_EQ(shortcut_trigger(c.chord), c.trigger) << c.trigger;
}

// The keysyms of a German layout: Right Alt is AltGr, Y and Z swap places, Shift+7 is "/".
LayoutKeysyms german(std::uint16_t vk) {
  switch (vk) {
    case 0xA5: return {"ISO_Level3_Shift", "Multi_key"};
    case 'Z': return {"y", "Y"};
    case '7': return {"7", "slash"};
    case 0x09: return {"Tab", "ISO_Left_Tab"};
    case 0x65: return {"KP_Begin", "KP_5"};  // Num Lock off
    case 0xE8: return {};
    default: return {keysym_name(vk), ""};
  }
}

// With the layout known, a trigger names what the key types there.
TEST(PortalKeys, TriggersFollowTheLayoutsKeysyms) {
  struct Case {
    SwallowedChord chord;
    const char* trigger;
  };
  const Case cases[] = {
      {{0xA5, 0, 0}, "ISO_Level3_Shift"},
      {{0xA5, 0x01, 0}, "CTRL+ISO_Level3_Shift"},  // AltGr sets no Alt
      {{'Z', 0, 1}, "CTRL+y"},
      {{'Z', 0, 4}, "SHIFT+y"},
      {{'7', 0, 4}, "slash"},
      {{0x09, 0, 4}, "SHIFT+Tab"},  // not a symbol under Shift: Shift stays
      {{0xA4, 0, 0}, "Alt_L"},
      {{0x65, 0, 1}, "CTRL+KP_5"},  // the keypad keeps its names whatever Num Lock says
      {{0xE8, 0, 1}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shortcut_trigger(c.chord, german), c.trigger) << c.trigger;
}

// What the app says a desktop bound where the desktop cannot name the key: the modifier,
// on either side, for a Ctrl, Alt or Shift key; the key itself for a Win key or where the
// layout gives it another keysym.
TEST(PortalKeys, KeysTheDesktopCannotNameAreLabelledAsBound) {
  EXPECT_EQ(unnamed_key_label({0xA5, 0, 0}, "Alt_R"), "Alt（左右两侧的键都会触发）");
  EXPECT_EQ(unnamed_key_label({0x12, 0, 0}, "Alt_L"), "Alt");
  EXPECT_EQ(unnamed_key_label({0xA5, 0x01, 0}, "CTRL+ALT+Alt_R"), "Ctrl + Alt（左右两侧的键都会触发）");
  EXPECT_EQ(unnamed_key_label({0xA5, 0, 0}, "ISO_Level3_Shift"), "右 Alt");
  EXPECT_EQ(unnamed_key_label({0x5C, 0, 1}, "CTRL+LOGO+Super_R"), "Ctrl + 右 Super");
  EXPECT_EQ(unnamed_key_label({0x20, 0, 1}, "CTRL+space"), "CTRL+space");
  // Where the app tells the sides apart itself, the key is named as chosen.
  EXPECT_EQ(unnamed_key_label({0xA5, 0, 0}, "Alt_R", true), "右 Alt");
  EXPECT_EQ(unnamed_key_label({0xA5, 0x01, 0}, "CTRL+ALT+Alt_R", true), "Ctrl + 右 Alt");
  EXPECT_EQ(unnamed_key_label({0xA2, 0, 0}, "Control_L", true), "左 Ctrl");
  EXPECT_EQ(unnamed_key_label({0x12, 0, 0}, "Alt_L", true), "Alt");
}

// The ids stay the same from run to run and tell apart chords that share a trigger.
TEST(PortalKeys, ShortcutIdsComeFromTheChordAlone) {
  EXPECT_EQ(shortcut_id({0xA5, 0, 0}), "voice-Alt_R");
  EXPECT_EQ(shortcut_id({0x20, 0, 1}), "voice-CTRL-space");
  EXPECT_EQ(shortcut_id({0x20, 0x01, 0}), "voice-CTRL-space-sides1");
  EXPECT_EQ(shortcut_id({0xE8, 0, 1}), "voice-vk232");
  // Not from the trigger, whose form follows the desktops.
  EXPECT_EQ(shortcut_id({'1', 0, 4}), "voice-SHIFT-1");
  EXPECT_EQ(shortcut_id({0x5C, 0, 0}), "voice-Super_R");
}

TEST(PortalKeys, KeysymsOfThePasteKeys) {
  EXPECT_EQ(keysym_of_vk(0x11), 0xffe3u);  // Ctrl: the left one
  EXPECT_EQ(keysym_of_vk(0x10), 0xffe1u);
  EXPECT_EQ(keysym_of_vk('V'), 0x76u);      // lower-case v
  EXPECT_EQ(keysym_of_vk(0xA5), 0xffeau);
  EXPECT_EQ(keysym_of_vk(0x71), 0xffbfu);   // F2
  EXPECT_EQ(keysym_of_vk(0xE8), 0u);
}

// A press is reported as its modifiers going down, left side where either will do, then
// its key, each with what was held before it; a release undoes it in reverse order.
TEST(PortalKeys, APressAndReleaseAreTheChordsKeysInOrder) {
  auto press = hotkey_press({'K', 0x02, 4});
  ASSERT_EQ(press.size(), 3u);
  EXPECT_EQ(press[0].vk, 0xA3);  // Right Ctrl
  EXPECT_EQ(press[0].held, 0);
  EXPECT_EQ(press[1].vk, 0xA0);  // Left Shift
  EXPECT_EQ(press[1].held, 0x02);
  EXPECT_EQ(press[2].vk, 'K');
  EXPECT_EQ(press[2].held, 0x12);
  EXPECT_EQ(press[2].scan, 37);
  for (const auto& k : press) EXPECT_TRUE(k.down && !k.injected);

  auto release = hotkey_release({'K', 0x02, 4});
  ASSERT_EQ(release.size(), 3u);
  EXPECT_EQ(release[0].vk, 'K');
  EXPECT_EQ(release[0].held, 0x12);
  EXPECT_EQ(release[1].vk, 0xA0);
  EXPECT_EQ(release[1].held, 0x12);
  EXPECT_EQ(release[2].vk, 0xA3);
  EXPECT_EQ(release[2].held, 0x02);
  for (const auto& k : release) EXPECT_FALSE(k.down);

  // A lone modifier key: down with nothing held, up with itself held.
  auto alone = hotkey_press({0xA5, 0, 0});
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].held, 0);
  auto up = hotkey_release({0xA5, 0, 0});
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].held, 0x08);

  // Ended by a chord while held: Escape with the key held, then the key's release.
  auto cancelled = hotkey_cancel({0xA5, 0, 0});
  ASSERT_EQ(cancelled.size(), 3u);
  EXPECT_EQ(cancelled[0].vk, 0x1B);
  EXPECT_TRUE(cancelled[0].down);
  EXPECT_EQ(cancelled[0].held, 0x08);
  EXPECT_EQ(cancelled[1].vk, 0x1B);
  EXPECT_FALSE(cancelled[1].down);
  EXPECT_EQ(cancelled[2].vk, 0xA5);
  EXPECT_FALSE(cancelled[2].down);
}

}  // namespace
}  // namespace quillmoth::platform::portal
