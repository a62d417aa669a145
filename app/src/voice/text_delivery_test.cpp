/*
 * Checks text delivery against fake clipboard, key and window objects, so no real desktop is
 * touched. The fixture starts with an ordinary window in front and the user's own text on the
 * clipboard; each test changes what it needs, then looks at the recorded key batches, waits and
 * clipboard writes. The restorer is the real one with a short delay, so tests wait for it to be
 * idle before they read the final clipboard text.
 */
#include "voice/text_delivery.h"

#include <gtest/gtest.h>

#include "fake/clipboard_fake.h"
#include "fake/foreground_probe_fake.h"
#include "voice/hotkey_keys.h"

namespace quillmoth::voice {
namespace {

using namespace std::chrono_literals;
using platform::SynthKey;
using Keys = std::vector<SynthKey>;

// Ctrl down, V down, V up, Ctrl up, given as plain key codes so that a wrong constant in the code
// under test would show.
const Keys kCtrlV = {{0x11, true}, {0x56, true}, {0x56, false}, {0x11, false}};

class Delivery : public ::testing::Test {
 protected:
  Delivery() {
    probe.front = 0x500001;
    probe.pid = 77;
    probe.image = "gedit";
    clipboard.text = "user's own text";
  }
  // The environment refers to the fixture's own members, so a test can change the fakes after this
  // call. The sleeper only records, so the waits cost no time.
  PasteEnvironment env() {
    return PasteEnvironment{clipboard, keys, probe, &restorer, [this](std::chrono::milliseconds d) { sleeps.push_back(d); }};
  }

  platform::FakeClipboard clipboard;
  platform::FakeKeySynthesizer keys;
  platform::FakeForegroundProbe probe;
  // Declared after the clipboard it writes to, so it is destroyed first.
  ClipboardRestorer restorer{clipboard, 5ms};
  std::vector<std::chrono::milliseconds> sleeps;
};

TEST_F(Delivery, PastesWithCtrlVAndPutsTheUserTextBack) {
  auto e = env();
  // The ideographic space U+3000 must be trimmed like the other white space. Windows 1 and 2 are
  // our own and neither is in front, so the paste goes ahead.
  auto r = deliver_text(e, "  你好 world\u3000\n", {true, {1, 2}}, true);
  EXPECT_EQ(r, (DeliveryResult{DeliveryOutcome::injected, "已输入", "你好 world"}));
  // The first write is checked, since the restore may already have added a second one.
  EXPECT_EQ(clipboard.writes.front(), "你好 world");
  ASSERT_EQ(keys.batches.size(), 1u);
  EXPECT_EQ(keys.batches[0], kCtrlV);
  // No modifier is held, so only the fixed pause before the paste keys is recorded.
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{30ms}));
  restorer.wait_idle();
  EXPECT_EQ(clipboard.text, "user's own text");
}

TEST_F(Delivery, TerminalsGetCtrlShiftV) {
  probe.image = "gnome-terminal-server";
  auto e = env();
  ASSERT_TRUE(voice_paste_text(e, "ls", false, {}));
  ASSERT_EQ(keys.batches.size(), 1u);
  EXPECT_EQ(keys.batches[0], (Keys{{0x11, true}, {0x10, true}, {0x56, true}, {0x56, false}, {0x10, false}, {0x11, false}}));
}

TEST_F(Delivery, AHeldRightAltIsWaitedForThenReleasedBeforeThePaste) {
  // The fake keeps these keys down throughout, so the wait runs to its limit. The generic Alt code
  // is waited for but not released; only the left and right codes are.
  keys.held = {kVkRightAlt, kVkAlt, kVkLeftCtrl};
  auto e = env();
  ASSERT_TRUE(voice_paste_text(e, "x", true, {}));
  EXPECT_EQ(sleeps.size(), 11u);  // ten waits of 12 ms, then 30 ms
  EXPECT_EQ(sleeps.front(), 12ms);
  EXPECT_EQ(sleeps.back(), 30ms);
  ASSERT_EQ(keys.batches.size(), 2u);
  EXPECT_EQ(keys.batches[0], (Keys{{kVkRightAlt, false}}));  // Ctrl is not released
  EXPECT_EQ(keys.batches[1], kCtrlV);
}

TEST_F(Delivery, NoticesWhenNothingOrOurOwnWindowIsInFrontOrKeysAreRefused) {
  auto e = env();
  EXPECT_EQ(deliver_text(e, "a", {true, {0x500001}}, true),
            (DeliveryResult{DeliveryOutcome::copied_fallback, "已复制，按 Ctrl+V 粘贴", "a"}));
  probe.front = 0;
  EXPECT_EQ(deliver_text(e, "b", {true, {}}, true).message, "已复制，按 Ctrl+V 粘贴");
  EXPECT_TRUE(keys.batches.empty());
  probe.front = 0x500001;
  // The fake takes 2 of the 4 key events, which must count as a refused paste.
  keys.accept_limit = 2;
  auto r = deliver_text(e, "c", {true, {}}, true);
  EXPECT_EQ(r.outcome, DeliveryOutcome::copied_fallback);
  EXPECT_EQ(r.message, "目标窗口受保护，已复制请按 Ctrl+V");
  restorer.wait_idle();
  EXPECT_EQ(clipboard.text, "c");  // nothing is restored after a refused paste
}

// A Wayland session: the probe sees only X clients, so no window in front may be a native
// client. Keys that reach it paste there (Ctrl+V, it cannot be told a terminal); keys that
// cannot leave the text on the clipboard and say so rather than claim a paste.
TEST_F(Delivery, AWindowTheProbeCannotSeeIsPastedIntoOnlyWhenTheKeysReachIt) {
  probe.front = 0;
  probe.sees_all = false;
  // A terminal name is set on purpose: with window 0 no process is looked up, so the chord must
  // still be plain Ctrl+V.
  probe.image = "gnome-terminal-server";
  auto e = env();
  EXPECT_EQ(deliver_text(e, "a", {true, {}}, true),
            (DeliveryResult{DeliveryOutcome::copied_fallback, "已复制，按 Ctrl+V 粘贴", "a"}));
  EXPECT_TRUE(keys.batches.empty());
  EXPECT_EQ(clipboard.writes.back(), "a");

  // The same window state as before; only the reach of the keys differs, and that alone turns the
  // notice into a paste.
  keys.reaches_unseen = true;
  EXPECT_EQ(deliver_text(e, "b", {true, {}}, true).outcome, DeliveryOutcome::injected);
  ASSERT_EQ(keys.batches.size(), 1u);
  EXPECT_EQ(keys.batches[0], kCtrlV);
  EXPECT_EQ(clipboard.writes.back(), "b");
}

TEST_F(Delivery, PreviewTouchesNothingAndAFailedWriteIsReported) {
  auto e = env();
  EXPECT_EQ(deliver_text(e, " hi ", {true, {}}, false),
            (DeliveryResult{DeliveryOutcome::previewed, "点击右侧图标一键复制", "hi"}));
  EXPECT_TRUE(clipboard.writes.empty());
  EXPECT_TRUE(keys.batches.empty());

  // The refusal text must appear after the fixed prefix, and no keys may follow a failed write,
  // since they would paste whatever was on the clipboard before.
  clipboard.refuse = "没有剪贴板";
  auto r = deliver_text(e, "hi", {true, {}}, true);
  EXPECT_EQ(r.outcome, DeliveryOutcome::failed);
  EXPECT_EQ(r.message, "写入剪贴板失败：没有剪贴板");
  EXPECT_TRUE(keys.batches.empty());
  EXPECT_EQ(copy_text_to_clipboard(clipboard, "x").error(), "写入剪贴板失败：没有剪贴板");
}

TEST_F(Delivery, BlankTextTouchesNothing) {
  auto e = env();
  auto r = voice_paste_text(e, " \n\u3000", true, {});
  ASSERT_TRUE(r);
  // A result without a notice is the same answer as a sent paste, so the untouched clipboard and
  // keys are what show that nothing happened.
  EXPECT_FALSE(*r);
  EXPECT_TRUE(clipboard.writes.empty());
  EXPECT_TRUE(keys.batches.empty());
}

TEST_F(Delivery, RestoreRules) {
  // An image (no text) before the paste: nothing saved, nothing restored.
  clipboard.text.reset();
  auto e = env();
  ASSERT_TRUE(voice_paste_text(e, "pasted", true, {}));
  restorer.wait_idle();
  EXPECT_EQ(clipboard.text, "pasted");
  // Restore switched off: the pasted text stays.
  clipboard.text = "mine";
  ASSERT_TRUE(voice_paste_text(e, "pasted", false, {}));
  restorer.wait_idle();
  EXPECT_EQ(clipboard.text, "pasted");
  // The user copied something else meanwhile: left alone.
  platform::FakeClipboard other;
  other.text = "copied later";
  // Called directly with a clipboard that no longer holds "pasted", which stands for a copy made
  // between the paste and the restore.
  restore_clipboard_later(other, "pasted", "mine");
  EXPECT_EQ(other.text, "copied later");
  // Copy for the history keeps the text as it is.
  ASSERT_TRUE(copy_text_to_clipboard(clipboard, "  spaced  "));
  EXPECT_EQ(clipboard.text, "  spaced  ");
}

TEST(ClipboardRestorer, StopEndsAWaitingRestoreWithoutRestoring) {
  platform::FakeClipboard clipboard;
  clipboard.text = "pasted";
  // The 10 s delay is far beyond the 2 s bound below, so the test passes only if stop interrupts
  // the wait.
  ClipboardRestorer restorer(clipboard, 10s);
  ASSERT_TRUE(restorer.schedule("pasted", "mine"));
  auto t0 = std::chrono::steady_clock::now();
  restorer.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(clipboard.text, "pasted");
  // Once stopped, the restorer refuses new work.
  EXPECT_FALSE(restorer.schedule("a", "b"));
}

// The pause is longest for the preview, where the user still has to click, and shortest after a
// paste that worked.
TEST(DeliveryOutcomes, WordsPhasesAndHoldTimes) {
  EXPECT_EQ(delivery_status_word(DeliveryOutcome::copied_fallback), "copiedFallback");
  EXPECT_EQ(delivery_end_phase(DeliveryOutcome::previewed), "resultPreview");
  EXPECT_EQ(delivery_end_phase(DeliveryOutcome::failed), "error");
  EXPECT_EQ(delivery_hold_time(DeliveryOutcome::previewed), 20000ms);
  EXPECT_EQ(delivery_hold_time(DeliveryOutcome::injected), 900ms);
  EXPECT_EQ(delivery_hold_time(DeliveryOutcome::copied_fallback), 2600ms);
  EXPECT_EQ(delivery_hold_time(DeliveryOutcome::failed), 3200ms);
}

}  // namespace
}  // namespace quillmoth::voice
