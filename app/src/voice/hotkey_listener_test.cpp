/*
 * Drives the listener through a fake keyboard: the tests feed it key events by hand and then look
 * at both sides, the hotkey events that came out of the channel and what the fake was told
 * (grabbed chords, bound hotkeys, exclusive and quiet flags). Events are read with try_receive
 * right after feed, so they must be in the channel by the time feed returns. The last test stands
 * apart and checks the desktop shortcut's command line against real files.
 */
#include "voice/hotkey_listener.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fake/global_keyboard_fake.h"
#include "test_env.h"

namespace quillmoth::voice {
namespace {

using namespace hotkey_event;
using platform::ObservedKey;
using platform::SwallowedChord;

TEST(HotkeyListener, GrabsFullChordsOnlyAndDeliversEvents) {
  platform::FakeGlobalKeyboard kb;
  HotkeyListener listener(&kb);
  auto channel = listener.start();
  ASSERT_TRUE(channel);
  std::vector<VoiceHotkeySpec> bindings = {
      {"RightAlt", {}, kVkRightAlt, {}}, {"Space", {"Ctrl"}, 0x20, {}}, {"F9", {"LeftAlt"}, 0x78, {}}};
  listener.set_bindings(true, bindings, VoiceTriggerMode::hold);
  // Ctrl names no side and lands in the third field as kGenericCtrl, while LeftAlt names one and
  // lands in the second. RightAlt alone is missing here but present in the bound list below.
  EXPECT_EQ(kb.chords, (std::vector<SwallowedChord>{{0x20, 0, kGenericCtrl}, {0x78, kLeftAlt, 0}}));
  // A desktop that binds hotkeys itself is given every one, the lone modifier key too.
  EXPECT_EQ(kb.bound, (std::vector<SwallowedChord>{{kVkRightAlt, 0, 0}, {0x20, 0, kGenericCtrl}, {0x78, kLeftAlt, 0}}));

  // Ctrl goes down first and must give no event by itself; the first event read below already
  // belongs to Space.
  kb.feed(ObservedKey{kVkLeftCtrl, 29, true, false, 0});
  kb.feed(ObservedKey{0x20, 57, true, false, kLeftCtrl});
  kb.feed(ObservedKey{0x20, 57, true, true, kLeftCtrl});  // our own synthesised key
  kb.feed(ObservedKey{0x20, 57, false, false, kLeftCtrl});
  EXPECT_EQ((*channel)->try_receive(), (std::optional<HotkeyEvent>{Pressed{false, true, false}}));
  EXPECT_EQ((*channel)->try_receive(), (std::optional<HotkeyEvent>{Released{}}));
  // Five fewer surprises are not enough here: the queue must be empty, which shows that neither
  // the Ctrl press nor the synthesised Space left an event behind.
  EXPECT_EQ((*channel)->try_receive(), std::nullopt);

  // The same bindings with the switch off must empty both lists, otherwise the application in
  // front would go on missing these chords.
  listener.set_bindings(false, bindings, VoiceTriggerMode::hold);
  EXPECT_TRUE(kb.chords.empty());
  EXPECT_TRUE(kb.bound.empty());
  listener.stop();
  EXPECT_FALSE(kb.running);
  // The queue was drained above, so this receive ends with none only because stop() closed the
  // channel.
  EXPECT_EQ((*channel)->receive(), std::nullopt);
}

TEST(HotkeyListener, CaptureTakesTheKeyboardUntilEscapeOrStop) {
  platform::FakeGlobalKeyboard kb;
  HotkeyListener listener(&kb);
  auto channel = *listener.start();
  listener.start_capture();
  EXPECT_TRUE(kb.exclusive);
  // A plain letter previews with an empty modifier list, and the capture goes on after it: the
  // keyboard is still exclusive two lines below.
  kb.feed(ObservedKey{0x4B, 37, true, false, 0});
  EXPECT_EQ(channel->try_receive(), (std::optional<HotkeyEvent>{Preview{{{}, "K", 0x4B, true}}}));
  EXPECT_TRUE(kb.exclusive);
  // Escape ends the capture from inside the key handling; the keyboard is given back without a
  // call to stop_capture().
  kb.feed(ObservedKey{kVkEscape, 1, true, false, 0});
  EXPECT_EQ(channel->try_receive(), (std::optional<HotkeyEvent>{CaptureCancelled{}}));
  EXPECT_FALSE(kb.exclusive);
  listener.start_capture();
  listener.stop_capture();
  EXPECT_FALSE(kb.exclusive);
  EXPECT_FALSE(listener.state().hotkey_capturing);
}

// The keyboard may sleep exactly while no key can mean anything: voice off and no capture.
TEST(HotkeyListener, TheKeyboardIsQuietWhileVoiceIsOffAndNothingIsCaptured) {
  platform::FakeGlobalKeyboard kb;
  HotkeyListener listener(&kb);
  auto channel = *listener.start();
  // A usable binding is passed with the switch off, so it is the switch and not an empty list that
  // lets the keyboard rest.
  listener.set_bindings(false, {{"Space", {"Ctrl"}, 0x20, {}}}, VoiceTriggerMode::hold);
  EXPECT_TRUE(kb.quiet);
  // Capture needs the keys even with voice off, so it has to wake the keyboard, and both ways of
  // ending it must quiet it again.
  listener.start_capture();
  EXPECT_FALSE(kb.quiet);
  kb.feed(ObservedKey{kVkEscape, 1, true, false, 0});  // Escape ends the capture
  EXPECT_TRUE(kb.quiet);
  listener.start_capture();
  listener.stop_capture();
  EXPECT_TRUE(kb.quiet);
  listener.set_bindings(true, {{"Space", {"Ctrl"}, 0x20, {}}}, VoiceTriggerMode::hold);
  EXPECT_FALSE(kb.quiet);
}

TEST(HotkeyListener, AnUnobservableDesktopIsReportedAndTheRestWorks) {
  platform::FakeGlobalKeyboard kb;
  // Makes the fake decline observation with this text, which has to come back unchanged as the
  // reason while start() still yields a channel.
  kb.refuse = "no RECORD";
  HotkeyListener listener(&kb);
  auto channel = listener.start();
  ASSERT_TRUE(channel);
  EXPECT_EQ(listener.unavailable_reason(), "no RECORD");
  listener.set_recording_active(true);
  listener.stop();

  // With a null keyboard the constructor's reason is the one reported, and the calls below must
  // get by without the pointer.
  HotkeyListener none(nullptr, "Wayland");
  ASSERT_TRUE(none.start());
  none.set_bindings(true, {{"A", {}, 0x41, {}}}, VoiceTriggerMode::hold);
  none.start_capture();
  EXPECT_EQ(none.unavailable_reason(), "Wayland");
}

// The command a desktop shortcut runs: the bare name only where the search path finds
// this very program first; else the whole path, quoted for the shell when it must be.
TEST(VoiceCommand, TheBareNameOnlyWhereTheSearchPathFindsThisProgram) {
  namespace fs = std::filesystem;
  const fs::path root = testing::test_root() / "voice-command";
  for (const char* dir : {"bin", "other", "with space", "empty"}) fs::create_directories(root / dir);
  // The streams are temporaries, so the files are closed before the cases run. They get no execute
  // permission here, yet the cases expect them to be found.
  for (const char* file : {"bin/quillmoth_ai", "other/quillmoth_ai", "with space/quillmoth_ai"}) std::ofstream(root / file) << "#!";
  const fs::path ours = root / "bin" / "quillmoth_ai";
  const std::string bin = (root / "bin").string(), other = (root / "other").string(), empty = (root / "empty").string();
  // The paths cover a directory without the program (passed over), empty entries as in "::"
  // (ignored) and another program of the same name coming first. In the last case the apostrophe
  // closes the quotes, is escaped, and reopens them.
  struct Case {
    fs::path program;
    std::optional<std::string> path;
    std::string command;
  } cases[] = {
      {ours, empty + ":" + bin, "quillmoth_ai --voice"},
      {ours, "::" + bin + ":", "quillmoth_ai --voice"},
      {ours, other + ":" + bin, ours.string() + " --voice"},  // another one comes first
      {ours, empty, ours.string() + " --voice"},
      {ours, std::nullopt, ours.string() + " --voice"},
      {root / "with space" / "quillmoth_ai", empty, "'" + (root / "with space" / "quillmoth_ai").string() + "' --voice"},
      {"/opt/it's/quillmoth_ai", std::nullopt, "'/opt/it'\\''s/quillmoth_ai' --voice"},
  };
  for (const auto& c : cases) EXPECT_EQ(voice_command_for(c.program, c.path), c.command) << c.path.value_or("no PATH");
}

}  // namespace
}  // namespace quillmoth::voice
