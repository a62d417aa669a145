/*
 * Translates between X key codes and virtual keys through two lookup tables built once from a
 * single list of pairs. An X key code is first reduced by 8 to its input code, which indexes one
 * table; the way back indexes the other by virtual key and adds the 8 again. Zero means "no such
 * key" in both tables and in the results.
 */
#include "platform/x11/x11_keycodes.h"

#include <array>

namespace quillmoth::platform::x11 {

namespace {

struct Pair {
  std::uint16_t input;  // Linux input code
  std::uint16_t vk;
};

// Both numbers index 256-entry tables directly, so they must stay below 256. Order matters where a
// virtual key appears twice: 28 and 96 both give 0x0D, and the earlier one becomes its position.
constexpr Pair kPairs[] = {
    {1, 0x1B},   {2, 0x31},   {3, 0x32},   {4, 0x33},   {5, 0x34},   {6, 0x35},   {7, 0x36},   {8, 0x37},
    {9, 0x38},   {10, 0x39},  {11, 0x30},  {12, 0xBD},  {13, 0xBB},  {14, 0x08},  {15, 0x09},  {16, 'Q'},
    {17, 'W'},   {18, 'E'},   {19, 'R'},   {20, 'T'},   {21, 'Y'},   {22, 'U'},   {23, 'I'},   {24, 'O'},
    {25, 'P'},   {26, 0xDB},  {27, 0xDD},  {28, 0x0D},  {29, 0xA2},  {30, 'A'},   {31, 'S'},   {32, 'D'},
    {33, 'F'},   {34, 'G'},   {35, 'H'},   {36, 'J'},   {37, 'K'},   {38, 'L'},   {39, 0xBA},  {40, 0xDE},
    {41, 0xC0},  {42, 0xA0},  {43, 0xDC},  {44, 'Z'},   {45, 'X'},   {46, 'C'},   {47, 'V'},   {48, 'B'},
    {49, 'N'},   {50, 'M'},   {51, 0xBC},  {52, 0xBE},  {53, 0xBF},  {54, 0xA1},  {55, 0x6A},  {56, 0xA4},
    {57, 0x20},  {58, 0x14},  {59, 0x70},  {60, 0x71},  {61, 0x72},  {62, 0x73},  {63, 0x74},  {64, 0x75},
    {65, 0x76},  {66, 0x77},  {67, 0x78},  {68, 0x79},  {69, 0x90},  {70, 0x91},  {71, 0x67},  {72, 0x68},
    {73, 0x69},  {74, 0x6D},  {75, 0x64},  {76, 0x65},  {77, 0x66},  {78, 0x6B},  {79, 0x61},  {80, 0x62},
    {81, 0x63},  {82, 0x60},  {83, 0x6E},  {86, 0xE2},  {87, 0x7A},  {88, 0x7B},  {96, 0x0D},  {97, 0xA3},
    {98, 0x6F},  {99, 0x2C},  {100, 0xA5}, {102, 0x24}, {103, 0x26}, {104, 0x21}, {105, 0x25}, {106, 0x27},
    {107, 0x23}, {108, 0x28}, {109, 0x22}, {110, 0x2D}, {111, 0x2E}, {113, 0xAD}, {114, 0xAE}, {115, 0xAF},
    {119, 0x13}, {125, 0x5B}, {126, 0x5C}, {127, 0x5D}, {163, 0xB0}, {164, 0xB3}, {165, 0xB1}, {166, 0xB2},
    {183, 0x7C}, {184, 0x7D}, {185, 0x7E}, {186, 0x7F}, {187, 0x80}, {188, 0x81}, {189, 0x82}, {190, 0x83},
    {191, 0x84}, {192, 0x85}, {193, 0x86}, {194, 0x87},
};

struct Tables {
  std::array<std::uint16_t, 256> vk_by_input{};
  std::array<std::uint16_t, 256> input_by_vk{};
  Tables() {
    for (auto [input, vk] : kPairs) {
      vk_by_input[input] = vk;
      // The main Enter wins over the keypad's; the first pair of a key is kept.
      if (!input_by_vk[vk]) input_by_vk[vk] = input;
    }
    // The generic codes exist only in this direction: 0x10 leads to input 42 and key code 50, but
    // key code 50 leads back to 0xA0, the left Shift.
    input_by_vk[0x10] = 42;  // Shift: the left one
    input_by_vk[0x11] = 29;  // Control
    input_by_vk[0x12] = 56;  // Alt
  }
};

const Tables& tables() {
  // Built on first use; C++ makes this initialisation thread-safe, and the tables are only read
  // afterwards.
  static const Tables t;
  return t;
}

}  // namespace

std::uint16_t vk_of_keycode(std::uint32_t keycode) {
  // The lower bound is tested first because the subtraction is unsigned and would wrap for codes
  // below 8. Key code 38 becomes input 30, which is 'A'.
  if (keycode < 8 || keycode - 8 >= 256) return 0;
  return tables().vk_by_input[keycode - 8];
}

std::uint16_t scan_of_keycode(std::uint32_t keycode) {
  return keycode < 8 ? 0 : static_cast<std::uint16_t>(keycode - 8);
}

std::uint32_t keycode_of_vk(std::uint16_t vk) {
  if (vk >= 256) return 0;
  std::uint16_t input = tables().input_by_vk[vk];
  // 0xA5 has input 100 and so gives 108. A missing entry must stay 0 and not become 8.
  return input ? input + 8u : 0u;
}

}  // namespace quillmoth::platform::x11
