#include "platform/x11/x11_key_presses.h"

#include <gtest/gtest.h>

#include <thread>

// Xlib's macros (None, Bool, Status) must come after every C++ header.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace quillmoth::platform::x11 {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kLeftAltCode = 64, kRightAltCode = 108;
constexpr std::uint16_t kLeftAlt = 0xA4, kRightAlt = 0xA5;

// Keys typed by another client, into no window of this program: each side's key is told
// apart, a press counts while fresh and held, and one held too long does not.
TEST(X11KeyPresses, TellsWhichKeyWentDownJustNow) {
  auto presses = X11KeyPresses::open();
  ASSERT_TRUE(presses) << presses.error().text();
  Display* typist = XOpenDisplay(nullptr);
  ASSERT_TRUE(typist);
  auto key = [&](unsigned code, bool down) {
    XTestFakeKeyEvent(typist, code, down ? True : False, CurrentTime);
    XSync(typist, False);
  };
  EXPECT_FALSE((*presses)->pressed_within(kRightAlt, 500ms, 50ms));

  key(kRightAltCode, true);
  EXPECT_TRUE((*presses)->pressed_within(kRightAlt, 500ms, 1s));
  EXPECT_FALSE((*presses)->pressed_within(kLeftAlt, 500ms, 50ms));
  key(kRightAltCode, false);
  EXPECT_TRUE(
      [&] {
        for (int i = 0; i < 100; ++i) {
          if (!(*presses)->pressed_within(kRightAlt, 500ms, 0ms)) return true;
          std::this_thread::sleep_for(10ms);
        }
        return false;
      }())
      << "the release was not seen";

  // Waited for: the press may come after the question.
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    key(kLeftAltCode, true);
  });
  EXPECT_TRUE((*presses)->pressed_within(kLeftAlt, 500ms, 2s));
  later.join();
  EXPECT_FALSE((*presses)->pressed_within(kRightAlt, 500ms, 0ms));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE((*presses)->pressed_within(kLeftAlt, 200ms, 0ms)) << "a key held past its freshness still counted";
  key(kLeftAltCode, false);
  XCloseDisplay(typist);
}

}  // namespace
}  // namespace quillmoth::platform::x11
