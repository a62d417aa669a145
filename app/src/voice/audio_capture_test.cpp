/*
 * Drives VoiceAudio through a fake audio port with real threads and short sleeps. The fixture's
 * device table is shared by the tests, which change the default, the format or the injected errors
 * to reach a given outcome. Time limits are loose where they depend on scheduling.
 */
#include "voice/audio_capture.h"

#include <gtest/gtest.h>

#include <atomic>

#include "fake/audio_capture_fake.h"

namespace quillmoth::voice {
namespace {

using namespace std::chrono_literals;
using platform::AudioConfig;
using platform::FakeAudioCapture;
using platform::SampleFormat;

// Reads a little-endian 32-bit number, highest byte first: bytes 10 27 00 00 (hex) give 0x2710,
// 10000. The cast to uint8_t keeps bytes above 0x7f from being sign-extended.
std::uint32_t read32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | std::uint8_t(s[at + i]);
  return v;
}

class CaptureTest : public ::testing::Test {
 protected:
  CaptureTest() {
    // Two devices share a name and one has none, which exercises first-match choice, deduplication
    // and skipping. "b" is the default and sits at index 1.
    port.devices = {{"a", "Desk Mic", {2, 48000, SampleFormat::i16}},
                    {"b", "USB Mic", {1, 44100, SampleFormat::u16}},
                    {"c", "Desk Mic", {1, 16000, SampleFormat::f32}},
                    {"d", std::nullopt, {1, 16000, SampleFormat::f32}}};
    port.default_id = "b";
  }
  FakeAudioCapture port;
  CaptureTimings timings{300ms, 1000ms};
};

TEST_F(CaptureTest, RecordsTheToneAsSixteenKilohertzWav) {
  VoiceAudio audio(port, timings);
  std::atomic<int> levels{0};
  auto handle = audio.start_capture_thread("  Desk Mic ", true, 60, [&](float level, float peak) {
    EXPECT_GE(level, 0.0f);
    EXPECT_LE(peak, 1.0f);
    ++levels;
  });
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_EQ(port.last_device, "a");  // the first of two devices with that name, trimmed
  std::this_thread::sleep_for(300ms);
  auto rec = audio.stop_capture(std::move(*handle));
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_GE(rec->duration_ms, 280u);
  EXPECT_GE(rec->voiced_ms, 200u);
  // 0.3 / sqrt(2), about 0.212, is the RMS of a sine with amplitude 0.3.
  EXPECT_NEAR(rec->peak_rms, 0.3 / std::sqrt(2.0), 0.02);
  ASSERT_GE(rec->wav.size(), 44u);
  // Offset 40 holds the size of the sample data, which is all that follows the 44-byte header.
  EXPECT_EQ(read32(rec->wav, 40), rec->wav.size() - 44);
  // About 16 samples per millisecond of streamed audio.
  const double ms = double(read32(rec->wav, 40)) / 2 / 16;
  EXPECT_NEAR(ms, double(rec->voiced_ms), 40);
  EXPECT_GT(levels.load(), 3);
  EXPECT_EQ(port.open_streams.load(), 0);
}

TEST_F(CaptureTest, DeviceChoiceFallsBackToTheDefault) {
  VoiceAudio audio(port, timings);
  // Wrong case, blanks alone and no name all lead to the default. The handle dropped at the end of
  // a round stops that capture before the next starts.
  for (std::optional<std::string> name : {std::optional<std::string>("desk mic"), std::optional<std::string>("   "),
                                          std::optional<std::string>()}) {
    auto h = audio.start_capture_thread(name, false, 60, {});
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(port.last_device, "b");
  }
  // With no default left, a matching name still opens, while an unknown one has nothing to fall
  // back on.
  port.default_id.reset();
  auto named = audio.start_capture_thread("USB Mic", false, 60, {});
  ASSERT_TRUE(named);
  EXPECT_EQ(port.last_device, "b");
  auto none = audio.start_capture_thread("nothing", false, 60, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kNoMicrophone);
}

TEST_F(CaptureTest, OpeningFailuresGiveTheirSentences) {
  VoiceAudio audio(port, timings);
  // Index 1 is the default device. Each fault is cleared before the next is set, so capture_run
  // gets one step further.
  port.devices[1].config.format = SampleFormat::i32;
  auto h = audio.start_capture_thread({}, true, 60, {});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), "暂不支持的麦克风采样格式：I32");
  port.devices[1].config.format = SampleFormat::f32;
  port.build_error = "busy";
  EXPECT_EQ(audio.start_capture_thread({}, true, 60, {}).error(), "创建音频输入流失败：busy");
  port.build_error.reset();
  port.start_error = "denied";
  EXPECT_EQ(audio.start_capture_thread({}, true, 60, {}).error(), "启动麦克风采集失败：denied");
  port.start_error.reset();
  // 600 ms exceeds the fixture's open timeout of 300 ms. The late thread is joined when `audio` is
  // destroyed, while `port` still exists.
  port.open_delay = 600ms;
  EXPECT_EQ(audio.start_capture_thread({}, true, 60, {}).error(), kOpenTimedOut);
}

TEST_F(CaptureTest, UnpluggedDeviceStillGivesWhatArrived) {
  VoiceAudio audio(port, timings);
  auto h = audio.start_capture_thread({}, true, 60, {});
  ASSERT_TRUE(h);
  std::this_thread::sleep_for(100ms);
  port.unplug = true;
  std::this_thread::sleep_for(100ms);
  auto rec = audio.stop_capture(std::move(*h));
  ASSERT_TRUE(rec);
  EXPECT_GT(rec->wav.size(), 44u);
  // About 200 ms pass before the stop, so fewer than 180 voiced ms show that buffers ended with
  // the unplugging.
  EXPECT_LT(rec->voiced_ms, 180u);
}

TEST_F(CaptureTest, DeviceListIsDedupedDefaultFirst) {
  VoiceAudio audio(port, timings);
  auto list = audio.list_input_devices();
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<VoiceInputDevice>{{"USB Mic", true}, {"Desk Mic", false}}));
  EXPECT_EQ(write_input_devices(*list).dump(), R"([{"name":"USB Mic","isDefault":true},{"name":"Desk Mic","isDefault":false}])");
  port.enumerate_error = "gone";
  EXPECT_EQ(audio.list_input_devices().error(), "无法枚举麦克风设备：gone");
}

}  // namespace
}  // namespace quillmoth::voice
