// What the capture does with each buffer of microphone samples: mono mix, loudness for
// the meter and the acceptance rule, resampling to 16 kHz signed 16-bit PCM under a cap,
// and the WAV file the speech service receives.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quillmoth::voice {

using SteadyInstant = std::chrono::steady_clock::time_point;

inline constexpr float kVoicedRms = 0.0035f;
inline constexpr std::uint32_t kWavRate = 16000;

// The most 16 kHz samples kept for a recording limit: min(clamp(secs, 15, 180) × 16000,
// 2,848,000) + 32,000.
std::uint64_t max_retained_samples(std::uint32_t max_duration_secs);

// The state one capture shares between its thread and the facility's callback.
struct CaptureState {
  CaptureState(std::uint32_t channels, std::uint32_t sample_rate, std::uint32_t max_duration_secs, bool keep_audio,
               SteadyInstant created = std::chrono::steady_clock::now());

  std::vector<std::int16_t> pcm;
  SteadyInstant last_level_at;
  std::uint32_t channels;
  double resample_pos = 0;
  std::uint64_t voiced_frames = 0;
  std::uint64_t max_samples;
  std::uint32_t sample_rate;
  float peak_rms = 0;
  float level = 0;
  bool keep_audio;

  // voiced_frames × 1000 / sample_rate.
  std::uint64_t voiced_ms() const { return voiced_frames * 1000 / sample_rate; }
};

// Samples of the three supported formats as floats: x / 32767, x / 65535 × 2 − 1, as is.
std::vector<float> samples_from_i16(std::span<const std::int16_t> in);
std::vector<float> samples_from_u16(std::span<const std::uint16_t> in);

// One buffer of interleaved float samples: updates the state and gives (level, peak)
// when a level is due (at most one per 33 ms, measured at `now`).
std::optional<std::pair<float, float>> voice_process_buffer(CaptureState& state, std::span<const float> samples,
                                                            SteadyInstant now = std::chrono::steady_clock::now());

// A 16 kHz mono 16-bit PCM WAV file of the samples (44-byte header, little-endian).
std::string encode_wav(std::span<const std::int16_t> pcm);

}  // namespace quillmoth::voice
