/*
 * Measures incoming audio and turns it into 16-bit mono PCM at the WAV rate. voice_process_buffer
 * mixes a buffer to mono, updates peak and voiced time, appends resampled samples up to a cap, and
 * now and then returns a level for display. CaptureState carries what must survive between
 * buffers, such as the resampling position and the smoothed level. encode_wav packs the collected
 * samples at the end.
 */
#include "voice/audio_meter.h"

#include <algorithm>
#include <cmath>

namespace quillmoth::voice {

using namespace std::chrono_literals;

// Clamps to 15..180 seconds and adds two seconds of slack. At 16,000 samples a second, 60 gives
// 992,000 and 5 counts as 15, giving 272,000; the inner limit holds the total to 2,880,000,
// exactly 180 seconds.
std::uint64_t max_retained_samples(std::uint32_t max_duration_secs) {
  const std::uint64_t secs = std::clamp<std::uint32_t>(max_duration_secs, 15, 180);
  return std::min<std::uint64_t>(secs * kWavRate, 2'848'000) + 32'000;
}

CaptureState::CaptureState(std::uint32_t ch, std::uint32_t rate, std::uint32_t max_duration_secs, bool keep,
                           SteadyInstant created)
    : last_level_at(created - 50ms),
      channels(std::max<std::uint32_t>(ch, 1)),
      max_samples(max_retained_samples(max_duration_secs)),
      sample_rate(std::max<std::uint32_t>(rate, 8000)),
      keep_audio(keep) {
  // Eight seconds up front, so a usual recording never reallocates under the lock.
  if (keep_audio) pcm.reserve(128'000);
}

std::vector<float> samples_from_i16(std::span<const std::int16_t> in) {
  std::vector<float> out(in.size());
  // -32768 lands just below -1; the mono mix clamps it.
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = float(in[i]) / 32767.0f;
  return out;
}

std::vector<float> samples_from_u16(std::span<const std::uint16_t> in) {
  std::vector<float> out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = float(in[i]) / 65535.0f * 2.0f - 1.0f;
  return out;
}

namespace {

// 0.5 becomes 16383.5 and rounds to 16384; -1 becomes -32767.
std::int16_t to_pcm16(float v) {
  const double scaled = double(std::clamp(v, -1.0f, 1.0f)) * 32767.0;
  const double rounded = std::round(scaled);  // halves away from zero
  return std::int16_t(std::clamp(rounded, -32768.0, 32767.0));
}

}  // namespace

std::optional<std::pair<float, float>> voice_process_buffer(CaptureState& st, std::span<const float> samples,
                                                            SteadyInstant now) {
  // Samples beyond the last whole frame are ignored.
  const std::size_t frames = samples.size() / st.channels;
  if (frames == 0) return std::nullopt;

  // The mono mix is kept only while resampling needs it.
  thread_local std::vector<float> mono;
  // Reused between calls on the same thread; old values are harmless because the loop overwrites
  // all frames.
  mono.resize(frames);
  double sum_sq = 0;
  float peak = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0;
    for (std::uint32_t c = 0; c < st.channels; ++c) sum += samples[f * st.channels + c];
    float m = std::clamp(sum / float(st.channels), -1.0f, 1.0f);
    mono[f] = m;
    sum_sq += double(m) * double(m);
    peak = std::max(peak, std::fabs(m));
  }
  const float rms = float(std::sqrt(sum_sq / double(frames)));
  if (rms > st.peak_rms) st.peak_rms = rms;
  // The whole buffer counts as voiced or not, in frames at the device rate.
  if (rms >= kVoicedRms) st.voiced_frames += frames;

  if (st.keep_audio && st.pcm.size() < st.max_samples) {
    if (st.sample_rate == kWavRate) {
      for (std::size_t f = 0; f < frames && st.pcm.size() < st.max_samples; ++f) st.pcm.push_back(to_pcm16(mono[f]));
    } else {
      // Linear interpolation with a position carried across buffers. At 48,000 Hz the step is 3:
      // 100 frames give 34 samples (0 to 99), the position ends at 102, and the next buffer starts
      // at frame 2.
      const double step = double(st.sample_rate) / double(kWavRate);
      double pos = st.resample_pos;
      while (pos < double(frames) && st.pcm.size() < st.max_samples) {
        const std::size_t i = std::size_t(pos);
        const float a = mono[i];
        // The next buffer's first frame is not known yet, so the last frame is held.
        const float b = i + 1 < frames ? mono[i + 1] : a;
        st.pcm.push_back(to_pcm16(a + (b - a) * float(pos - double(i))));
        pos += step;
      }
      st.resample_pos = pos - double(frames);
    }
  }

  const float target = std::min(1.0f, std::sqrt(rms * 7.2f));
  // Rises faster than it falls. An RMS of 0.05 gives target 0.6, so the level goes from 0 to
  // 0.312, then to about 0.462.
  const float a = target > st.level ? 0.52f : 0.24f;
  st.level = target * a + st.level * (1 - a);

  if (now - st.last_level_at >= 33ms) {
    st.last_level_at = now;
    return std::pair{st.level, std::min(1.0f, peak)};
  }
  return std::nullopt;
}

namespace {
void put32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = char((v >> (8 * i)) & 0xff);
}
void append16(std::string& out, std::uint16_t v) {
  out.push_back(char(v & 0xff));
  out.push_back(char(v >> 8));
}
void append32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}
}  // namespace

// Both sizes are written as 0 and patched once the data is in place. 160 samples make 320 data
// bytes, a RIFF size of 356 and a file of 364 bytes.
std::string encode_wav(std::span<const std::int16_t> pcm) {
  std::string out;
  out.reserve(2 * pcm.size() + 64);
  out += "RIFF";
  append32(out, 0);
  out += "WAVEfmt ";
  append32(out, 16);
  append16(out, 1);
  append16(out, 1);
  append32(out, kWavRate);
  append32(out, kWavRate * 2);
  append16(out, 2);
  append16(out, 16);
  out += "data";
  append32(out, 0);
  for (std::int16_t s : pcm) append16(out, std::uint16_t(s));
  const std::uint32_t data = std::uint32_t(2 * pcm.size());
  put32(out, 4, 36 + data);
  put32(out, 40, data);
  return out;
}

}  // namespace quillmoth::voice
