#include "platform/x11/x11_keycodes.h"

#include <gtest/gtest.h>

#include "platform/injected_keys.h"

namespace quillmoth::platform {
namespace {

TEST(X11Keycodes, PositionsMapToUsLayoutVirtualKeysAndBack) {
  struct Case {
    unsigned keycode;
    std::uint16_t vk;
  };
  const Case cases[] = {{9, 0x1B},   {37, 0xA2},  {105, 0xA3}, {64, 0xA4}, {108, 0xA5}, {50, 0xA0},
                        {62, 0xA1},  {133, 0x5B}, {134, 0x5C}, {65, 0x20}, {38, 'A'},   {55, 'V'},
                        {49, 0xC0},  {67, 0x70},  {96, 0x7B},  {110, 0x24}, {119, 0x2E}};
  for (auto c : cases) {
    EXPECT_EQ(x11::vk_of_keycode(c.keycode), c.vk) << c.keycode;
    EXPECT_EQ(x11::keycode_of_vk(c.vk), c.keycode) << c.vk;
  }
  EXPECT_EQ(x11::scan_of_keycode(49), 0x29);  // the key left of 1
  EXPECT_EQ(x11::keycode_of_vk(0x11), 37u);    // generic Ctrl: the left key
  EXPECT_EQ(x11::keycode_of_vk(0x0D), 36u);    // the main Enter, not the keypad's
  EXPECT_EQ(x11::vk_of_keycode(3), 0);
  EXPECT_EQ(x11::keycode_of_vk(0xE8), 0u);     // the guard key has no position
}

TEST(InjectedKeys, ForgetsWhatArrivedAndWhatNeverDid) {
  InjectedKeys own;
  auto t0 = InjectedKeys::Clock::now();
  own.expect(55, true, t0);
  own.expect(55, false, t0);
  EXPECT_FALSE(own.consume(55, false, t0) && own.consume(55, false, t0));
  EXPECT_TRUE(own.consume(55, true, t0));
  EXPECT_FALSE(own.consume(55, true, t0));  // the user's own press of the same key
  own.expect(37, true, t0);
  EXPECT_FALSE(own.consume(37, true, t0 + std::chrono::seconds(3)));
}

}  // namespace
}  // namespace quillmoth::platform
