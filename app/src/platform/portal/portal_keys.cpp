#include "platform/portal/portal_keys.h"

#include <strings.h>

#include "platform/x11/x11_keycodes.h"

namespace quillmoth::platform::portal {

namespace {

struct NamedKey {
  std::uint16_t vk;
  const char* name;
  std::uint32_t keysym;
};

constexpr NamedKey kNamedKeys[] = {
    {0x08, "BackSpace", 0xff08},  {0x09, "Tab", 0xff09},          {0x0D, "Return", 0xff0d},
    {0x10, "Shift_L", 0xffe1},    {0x11, "Control_L", 0xffe3},    {0x12, "Alt_L", 0xffe9},
    {0x13, "Pause", 0xff13},      {0x14, "Caps_Lock", 0xffe5},    {0x1B, "Escape", 0xff1b},
    {0x20, "space", 0x0020},      {0x21, "Prior", 0xff55},        {0x22, "Next", 0xff56},
    {0x23, "End", 0xff57},        {0x24, "Home", 0xff50},         {0x25, "Left", 0xff51},
    {0x26, "Up", 0xff52},         {0x27, "Right", 0xff53},        {0x28, "Down", 0xff54},
    {0x2C, "Print", 0xff61},      {0x2D, "Insert", 0xff63},       {0x2E, "Delete", 0xffff},
    {0x5B, "Super_L", 0xffeb},    {0x5C, "Super_R", 0xffec},      {0x5D, "Menu", 0xff67},
    {0x6A, "KP_Multiply", 0xffaa}, {0x6B, "KP_Add", 0xffab},      {0x6D, "KP_Subtract", 0xffad},
    {0x6E, "KP_Decimal", 0xffae}, {0x6F, "KP_Divide", 0xffaf},    {0x90, "Num_Lock", 0xff7f},
    {0x91, "Scroll_Lock", 0xff14}, {0xA0, "Shift_L", 0xffe1},     {0xA1, "Shift_R", 0xffe2},
    {0xA2, "Control_L", 0xffe3},  {0xA3, "Control_R", 0xffe4},    {0xA4, "Alt_L", 0xffe9},
    {0xA5, "Alt_R", 0xffea},      {0xBA, "semicolon", 0x003b},    {0xBB, "equal", 0x003d},
    {0xBC, "comma", 0x002c},      {0xBD, "minus", 0x002d},        {0xBE, "period", 0x002e},
    {0xBF, "slash", 0x002f},      {0xC0, "grave", 0x0060},        {0xDB, "bracketleft", 0x005b},
    {0xDC, "backslash", 0x005c},  {0xDD, "bracketright", 0x005d}, {0xDE, "apostrophe", 0x0027},
};

const NamedKey* named(std::uint16_t vk) {
  for (const auto& k : kNamedKeys)
    if (k.vk == vk) return &k;
  return nullptr;
}

// The modifier keys in the bit order of ObservedKey::held, and the generic groups'
// trigger names (Ctrl, Alt, Shift, Win).
constexpr std::uint16_t kModifierVk[8] = {0xA2, 0xA3, 0xA4, 0xA5, 0xA0, 0xA1, 0x5B, 0x5C};
constexpr const char* kGroupNames[4] = {"CTRL", "ALT", "SHIFT", "LOGO"};

// The modifier bits a chord holds: its sides, and the left key of a generic group it
// names without a side.
std::uint8_t held_bits(const SwallowedChord& c) {
  std::uint8_t bits = c.sides;
  for (int group = 0; group < 4; ++group) {
    const std::uint8_t both = static_cast<std::uint8_t>(3u << (group * 2));
    if ((c.generic & (1u << group)) && !(bits & both)) bits |= static_cast<std::uint8_t>(1u << (group * 2));
  }
  return bits;
}

// The held bit of a modifier key (generic ones: the left key); 0 for other keys.
std::uint8_t own_bit(std::uint16_t vk) {
  if (vk == 0x10) vk = 0xA0;
  if (vk == 0x11) vk = 0xA2;
  if (vk == 0x12) vk = 0xA4;
  for (int bit = 0; bit < 8; ++bit)
    if (kModifierVk[bit] == vk) return static_cast<std::uint8_t>(1u << bit);
  return 0;
}

// The modifier groups a chord holds, bit n for kGroupNames[n].
std::uint8_t held_groups(const SwallowedChord& c) {
  const std::uint8_t bits = held_bits(c);
  std::uint8_t groups = 0;
  for (int group = 0; group < 4; ++group)
    if (bits & (3u << (group * 2))) groups |= static_cast<std::uint8_t>(1u << group);
  return groups;
}

constexpr std::uint8_t kShiftGroup = 1u << 2;
constexpr int kWinGroupIndex = 3;

// The group of a modifier key (Ctrl 0, Alt 1, Shift 2, Win 3); -1 for other keys.
int group_of(std::uint16_t vk) {
  switch (vk) {
    case 0x11: case 0xA2: case 0xA3: return 0;
    case 0x12: case 0xA4: case 0xA5: return 1;
    case 0x10: case 0xA0: case 0xA1: return 2;
    case 0x5B: case 0x5C: return kWinGroupIndex;
    default: return -1;
  }
}

// "CTRL+ALT+" and so on, then the key.
std::string joined(std::uint8_t groups, const std::string& key) {
  std::string out;
  for (int group = 0; group < 4; ++group)
    if (groups & (1u << group)) out += std::string(kGroupNames[group]) + "+";
  return out + key;
}

// The symbol a digit or punctuation key types with Shift, at the same US positions as the
// names above. KWin takes Shift with such a key as that symbol, the Shift used up in it: a
// trigger of SHIFT and the key's own symbol is stored but never fires.
const char* shifted_name(std::uint16_t vk) {
  static constexpr const char* kDigits[10] = {"parenright", "exclam",    "at",       "numbersign", "dollar",
                                              "percent",    "asciicircum", "ampersand", "asterisk", "parenleft"};
  if (vk >= '0' && vk <= '9') return kDigits[vk - '0'];
  switch (vk) {
    case 0xBA: return "colon";
    case 0xBB: return "plus";
    case 0xBC: return "less";
    case 0xBD: return "underscore";
    case 0xBE: return "greater";
    case 0xBF: return "question";
    case 0xC0: return "asciitilde";
    case 0xDB: return "braceleft";
    case 0xDC: return "bar";
    case 0xDD: return "braceright";
    case 0xDE: return "quotedbl";
    default: return nullptr;
  }
}

ObservedKey key_event(std::uint16_t vk, bool down, std::uint8_t held) {
  ObservedKey k;
  k.vk = vk;
  k.scan = x11::scan_of_keycode(x11::keycode_of_vk(vk));
  k.down = down;
  k.held = held;
  return k;
}

}  // namespace

std::string keysym_name(std::uint16_t vk) {
  if ((vk >= 'A' && vk <= 'Z')) return std::string(1, static_cast<char>(vk - 'A' + 'a'));
  if (vk >= '0' && vk <= '9') return std::string(1, static_cast<char>(vk));
  if (vk >= 0x70 && vk <= 0x87) return "F" + std::to_string(vk - 0x70 + 1);
  if (vk >= 0x60 && vk <= 0x69) return "KP_" + std::to_string(vk - 0x60);
  const NamedKey* k = named(vk);
  return k ? k->name : "";
}

std::uint32_t keysym_of_vk(std::uint16_t vk) {
  if (vk >= 'A' && vk <= 'Z') return vk - 'A' + 'a';
  if (vk >= '0' && vk <= '9') return vk;
  if (vk >= 0x70 && vk <= 0x87) return 0xffbe + (vk - 0x70);
  if (vk >= 0x60 && vk <= 0x69) return 0xffb0 + (vk - 0x60);
  const NamedKey* k = named(vk);
  return k ? k->keysym : 0;
}

std::string shortcut_trigger(const SwallowedChord& chord, const LayoutLookup& layout) {
  const std::string us = keysym_name(chord.vk);
  // The keypad's first level follows Num Lock (KP_Begin for 5 with it off): its keys keep
  // their digit and operator names, which KWin matches with Num Lock on.
  const bool keypad = chord.vk >= 0x60 && chord.vk <= 0x6F;
  const LayoutKeysyms typed = layout && !keypad ? layout(chord.vk) : LayoutKeysyms{};
  std::string key = typed.plain.empty() ? us : typed.plain;
  if (key.empty()) return {};
  std::uint8_t groups = held_groups(chord);
  if (groups & kShiftGroup) {
    const char* us_shifted = shifted_name(chord.vk);
    std::string shifted = typed.plain.empty() ? (us_shifted ? us_shifted : "") : typed.shifted;
    // A letter keeps its Shift (its capital is the same key to KWin); a position without
    // a US symbol under Shift (Tab, the keypad) too.
    const bool letter = strcasecmp(shifted.c_str(), key.c_str()) == 0;
    if (!shifted.empty() && !letter && (us_shifted || (chord.vk >= 'A' && chord.vk <= 'Z'))) {
      key = shifted;
      groups &= static_cast<std::uint8_t>(~kShiftGroup);
    }
  }
  // A modifier key goes down with its own modifier already counted where another one is
  // held, and a Win key always: KWin matches the key so, and never without it. A layout's
  // other key there (AltGr) sets another modifier.
  if (const int own = group_of(chord.vk); own >= 0 && key == us && (groups != 0 || own == kWinGroupIndex))
    groups |= static_cast<std::uint8_t>(1u << own);
  return joined(groups, key);
}

std::string shortcut_id(const SwallowedChord& chord) {
  // The plain names of the chord's keys, not its trigger: a trigger's form may change
  // between versions, an id must not.
  const std::string key = keysym_name(chord.vk);
  std::string name = key.empty() ? "vk" + std::to_string(chord.vk) : joined(held_groups(chord), key);
  for (char& c : name)
    if (c == '+') c = '-';
  std::string id = "voice-" + name;
  if (chord.sides) id += "-sides" + std::to_string(chord.sides);
  return id;
}

std::string unnamed_key_label(const SwallowedChord& chord, const std::string& trigger, bool sides_told_apart) {
  static constexpr const char* kGroupLabels[4] = {"Ctrl", "Alt", "Shift", "Super"};
  const int own = group_of(chord.vk);
  if (own < 0) return trigger;
  std::string out;
  const std::uint8_t groups = held_groups(chord);
  for (int group = 0; group < 4; ++group)
    if (groups & (1u << group)) out += std::string(kGroupLabels[group]) + " + ";
  // A Win key, or a key the layout gives another keysym than the modifier's (AltGr), is
  // bound as itself; a Ctrl, Alt or Shift key as the modifier, which either side fires
  // (0xA0 to 0xA5 name a side, 0x10 to 0x12 none).
  const std::string key = trigger.substr(trigger.rfind('+') + 1);
  const bool itself = own == kWinGroupIndex || key != keysym_name(chord.vk) || (sides_told_apart && chord.vk >= 0xA0);
  if (itself) {
    const bool right = chord.vk == 0x5C || chord.vk == 0xA1 || chord.vk == 0xA3 || chord.vk == 0xA5;
    return out + (right ? "右 " : "左 ") + kGroupLabels[own];
  }
  out += kGroupLabels[own];
  if (chord.vk >= 0xA0) out += "（左右两侧的键都会触发）";
  return out;
}

std::vector<ObservedKey> hotkey_press(const SwallowedChord& chord) {
  std::vector<ObservedKey> out;
  const std::uint8_t bits = held_bits(chord);
  std::uint8_t held = 0;
  for (int bit = 0; bit < 8; ++bit) {
    if (!(bits & (1u << bit))) continue;
    out.push_back(key_event(kModifierVk[bit], true, held));
    held |= static_cast<std::uint8_t>(1u << bit);
  }
  out.push_back(key_event(chord.vk, true, held));
  return out;
}

std::vector<ObservedKey> hotkey_release(const SwallowedChord& chord) {
  std::uint8_t held = held_bits(chord);
  // A modifier key released was itself down before its release.
  std::vector<ObservedKey> out = {key_event(chord.vk, false, held | own_bit(chord.vk))};
  for (int bit = 7; bit >= 0; --bit) {
    if (!(held & (1u << bit))) continue;
    out.push_back(key_event(kModifierVk[bit], false, held));
    held &= static_cast<std::uint8_t>(~(1u << bit));
  }
  return out;
}

std::vector<ObservedKey> hotkey_cancel(const SwallowedChord& chord) {
  const std::uint8_t held = static_cast<std::uint8_t>(held_bits(chord) | own_bit(chord.vk));
  std::vector<ObservedKey> out = {key_event(0x1B, true, held), key_event(0x1B, false, held)};
  for (const auto& k : hotkey_release(chord)) out.push_back(k);
  return out;
}

}  // namespace quillmoth::platform::portal
