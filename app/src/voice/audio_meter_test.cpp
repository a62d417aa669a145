/*
 * Checks the audio path from raw sample formats to the finished WAV bytes, without a microphone.
 * Most tests build a CaptureState, feed it buffers through voice_process_buffer and then read the
 * state's fields, since resample position, meter level and voiced count carry over from one buffer
 * to the next. Tests that depend on level timing pass their own instants, so no test sleeps.
 */
#include "voice/audio_meter.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quillmoth::voice {
namespace {

using namespace std::chrono_literals;

// Reads four little-endian bytes, starting from the highest. The cast to uint8_t matters where
// char is signed: a byte such as 0xFE would otherwise sign-extend and overwrite the bits above it.
std::uint32_t read_u32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | std::uint8_t(s[at + i]);
  return v;
}

TEST(AudioMeter, RetainedSampleCapFollowsTheClampedLimit) {
  struct Case {
    std::uint32_t secs;
    std::uint64_t samples;
  };
  // 0 and 10 are raised to 15 s: 15 × 16000 + 32,000 = 272,000. 178 s gives exactly 2,848,000
  // before the extra, so 200, lowered to 180, meets the same ceiling and yields the same total.
  for (Case c : {Case{0, 272'000}, Case{10, 272'000}, Case{60, 992'000}, Case{178, 2'880'000}, Case{200, 2'880'000}})
    EXPECT_EQ(max_retained_samples(c.secs), c.samples) << c.secs;
}

TEST(AudioMeter, StereoAt48kTakesEveryThirdFrameAndCarriesThePosition) {
  const auto t0 = std::chrono::steady_clock::now();
  CaptureState st(2, 48000, 60, true, t0);
  // 10 frames: left = frame index / 100, right = the same, so mono = index / 100.
  std::vector<float> buf;
  for (int f = 0; f < 10; ++f) buf.insert(buf.end(), {f / 100.0f, f / 100.0f});
  voice_process_buffer(st, buf, t0);
  // Frames 0, 3, 6, 9 are taken; the next position is 12 - 10 = 2 into the next buffer.
  ASSERT_EQ(st.pcm.size(), 4u);
  EXPECT_EQ(st.pcm[1], std::int16_t(std::lround(0.03 * 32767)));
  EXPECT_DOUBLE_EQ(st.resample_pos, 2.0);
  // Starts at position 2, so the fifth sample overall is frame 2 of this buffer, with value 0.02.
  voice_process_buffer(st, buf, t0);
  ASSERT_EQ(st.pcm.size(), 7u);  // frames 2, 5, 8
  EXPECT_EQ(st.pcm[4], std::int16_t(std::lround(0.02 * 32767)));
}

TEST(AudioMeter, FractionalStepInterpolatesAndHoldsTheLastSampleAtTheEnd) {
  CaptureState st(1, 44100, 60, true);
  std::vector<float> buf = {0.0f, 0.5f, 1.0f};
  voice_process_buffer(st, buf);
  // step 2.75625: positions 0 and 2.75625 (past the last frame, the last sample is held).
  ASSERT_EQ(st.pcm.size(), 2u);
  EXPECT_EQ(st.pcm[0], 0);
  EXPECT_EQ(st.pcm[1], 32767);
  // Two steps of 44100 / 16000 reach 5.5125; less the 3 frames consumed, 2.5125 carries into the
  // next buffer.
  EXPECT_NEAR(st.resample_pos, 2.75625 * 2 - 3, 1e-12);
}

TEST(AudioMeter, SixteenKilohertzIsCopiedAndTheCapStopsRetentionOnly) {
  CaptureState st(1, 16000, 0, true);
  std::vector<float> loud(16000, 0.5f);
  // Offers 288,000 samples against a cap of 272,000, so the last 16,000 count as voiced but are
  // not stored.
  for (int i = 0; i < 18; ++i) voice_process_buffer(st, loud);
  EXPECT_EQ(st.pcm.size(), 272'000u);               // 17 s kept
  EXPECT_EQ(st.voiced_ms(), 18'000u);               // loudness went on
  EXPECT_EQ(st.pcm.front(), std::int16_t(16384));   // 0.5 × 32767 = 16383.5, away from zero
}

TEST(AudioMeter, SampleConversionsAndClampOfTheMostNegativeValue) {
  std::vector<std::int16_t> s = {-32768, 0, 32767};
  auto f = samples_from_i16(s);
  // -32768 / 32767 lies just below -1, so the conversion alone does not bound its result.
  EXPECT_LT(f[0], -1.0f);
  EXPECT_EQ(f[2], 1.0f);
  std::vector<std::uint16_t> u = {0, 65535};
  auto g = samples_from_u16(u);
  EXPECT_EQ(g[0], -1.0f);
  EXPECT_EQ(g[1], 1.0f);
  CaptureState st(1, 16000, 60, true);
  voice_process_buffer(st, f);
  EXPECT_EQ(st.pcm[0], -32767);  // clamped to -1 by the mono step
}

TEST(AudioMeter, SilenceIsNotVoicedAndTheFirstBufferEmitsALevel) {
  const auto t0 = std::chrono::steady_clock::now();
  CaptureState st(1, 16000, 60, false, t0);
  std::vector<float> quiet(160, 0.001f);
  auto first = voice_process_buffer(st, quiet, t0);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(voice_process_buffer(st, quiet, t0 + 10ms).has_value());  // within 33 ms
  // The interval runs from the last level given, at t0. Had the refused call at 10 ms reset it,
  // only 30 ms would have passed here and no level would be due.
  EXPECT_TRUE(voice_process_buffer(st, quiet, t0 + 40ms).has_value());
  EXPECT_EQ(st.voiced_frames, 0u);
  EXPECT_LT(st.peak_rms, kVoicedRms);
  EXPECT_TRUE(st.pcm.empty());  // audio not kept
}

TEST(AudioMeter, MeterRisesFastAndFallsSlowly) {
  const auto t0 = std::chrono::steady_clock::now();
  CaptureState st(1, 16000, 60, false, t0);
  std::vector<float> loud(160, 0.5f), silent(160, 0.0f);
  voice_process_buffer(st, loud, t0);
  // The square root of 3.6 is about 1.9, so the target is capped at 1 and the first level is 0.52.
  const float target = std::min(1.0f, std::sqrt(0.5f * 7.2f));
  EXPECT_NEAR(st.level, target * 0.52f, 1e-6);
  const float before = st.level;
  // Comes at the same instant as the first buffer, so no level is due, yet the stored level must
  // still fall, to about 0.395.
  voice_process_buffer(st, silent, t0);
  EXPECT_NEAR(st.level, before * 0.76f, 1e-6);
}

TEST(AudioMeter, WavHeaderDescribesSixteenKilohertzMono) {
  std::vector<std::int16_t> pcm = {1, -2, 3};
  const std::string wav = encode_wav(pcm);
  ASSERT_EQ(wav.size(), 44u + 6);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out the first 8 bytes of the file: 50 - 8 = 42.
  EXPECT_EQ(read_u32(wav, 4), 36u + 6);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(read_u32(wav, 16), 16u);
  EXPECT_EQ(read_u32(wav, 24), 16000u);
  EXPECT_EQ(read_u32(wav, 28), 32000u);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(read_u32(wav, 40), 6u);
  // The first sample fills bytes 44 and 45, so 46 is the low byte of -2, which is 0xFFFE.
  EXPECT_EQ(std::uint8_t(wav[46]), 0xFE);  // -2 little-endian
  EXPECT_EQ(encode_wav({}).size(), 44u);
}

}  // namespace
}  // namespace quillmoth::voice
