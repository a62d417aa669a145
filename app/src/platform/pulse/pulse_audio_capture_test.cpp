// The PulseAudio capture on real audio: a private Pulse server whose source is a pipe fed
// in real time with a sentence spoken by espeak-ng (48 kHz stereo through sox), captured
// through the voice capture, with its meter, mono mix, resampling and WAV checked.
#include "platform/pulse/pulse_audio_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <thread>

#include "pulse_test_server.h"
#include "test_env.h"
#include "voice/audio_capture.h"
#include "requirements.h"

extern char** environ;

namespace quillmoth::platform::pulse {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using quillmoth::testing::on_path;
using quillmoth::testing::PulseServer;
using quillmoth::testing::read_samples;
using quillmoth::testing::run;

double rms(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x * x;
  return v.empty() ? 0 : std::sqrt(sum / double(v.size()));
}

TEST(PulseCapture, SpokenSentenceIsCapturedMeteredAndResampled) {
  for (const char* tool : {"pulseaudio", "espeak-ng", "sox"}) {
    QM_SKIP_UNLESS_AVAILABLE(pulse_tools, on_path(tool), tool);
  }
  const fs::path dir = quillmoth::testing::test_root() / "pulse";
  fs::create_directories(dir);
  const fs::path spoken = dir / "spoken.wav", raw = dir / "spoken.raw";
  ASSERT_EQ(run("espeak-ng -w '" + spoken.string() + "' 'hello quillmoth, this is a voice input test'"), 0);
  ASSERT_EQ(run("sox '" + spoken.string() + "' -t raw -e signed -b 16 -r 48000 -c 2 '" + raw.string() + "'"), 0);
  const auto source = read_samples(raw);  // interleaved stereo, both channels equal
  ASSERT_GT(source.size(), 48000u);

  PulseServer server(dir);
  ASSERT_TRUE(server.ready()) << "the private Pulse server did not start; see " << (dir / "pa.log");
  auto port = make_pulse_audio_capture(server.address());
  voice::VoiceAudio audio(*port);

  auto devices = audio.list_input_devices();
  ASSERT_TRUE(devices) << devices.error();
  ASSERT_EQ(devices->size(), 1u);  // the monitor of the null output is left out
  EXPECT_EQ((*devices)[0], (voice::VoiceInputDevice{"SpeechPipe", true}));

  std::atomic<int> levels{0};
  std::atomic<float> top_level{0};
  auto handle = audio.start_capture_thread("SpeechPipe", true, 60, [&](float level, float) {
    ++levels;
    if (level > top_level) top_level = level;
  });
  ASSERT_TRUE(handle) << handle.error();

  // Fed in real time, 10 ms at a time, as a microphone would deliver it.
  const int fd = ::open(server.fifo().c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::size_t chunk = 480 * 2;
  auto next = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < source.size(); at += chunk) {
    const std::size_t n = std::min(chunk, source.size() - at);
    ASSERT_EQ(::write(fd, source.data() + at, n * 2), ssize_t(n * 2));
    next += 10ms;
    std::this_thread::sleep_until(next);
  }
  std::this_thread::sleep_for(300ms);
  auto rec = audio.stop_capture(std::move(*handle));
  ::close(fd);
  ASSERT_TRUE(rec) << rec.error();

  const double spoken_ms = double(source.size() / 2) / 48.0;
  EXPECT_GT(double(rec->duration_ms), spoken_ms);
  EXPECT_GT(rec->voiced_ms, 500u);
  EXPECT_GT(rec->peak_rms, 0.02f);
  EXPECT_GT(levels.load(), 20);
  EXPECT_GT(top_level.load(), 0.3f);

  // The WAV sent: 16 kHz mono whose loudness matches the spoken source.
  ASSERT_GT(rec->wav.size(), 44u);
  EXPECT_EQ(rec->wav.substr(0, 4), "RIFF");
  std::vector<double> captured, original;
  for (std::size_t i = 44; i + 1 < rec->wav.size(); i += 2)
    captured.push_back(double(std::int16_t(std::uint8_t(rec->wav[i]) | (std::uint8_t(rec->wav[i + 1]) << 8))) / 32767);
  for (std::size_t i = 0; i + 1 < source.size(); i += 2) original.push_back(double(source[i]) / 32767);
  const double captured_ms = double(captured.size()) / 16.0;
  EXPECT_GT(captured_ms, spoken_ms * 0.95);
  EXPECT_LT(captured_ms, double(rec->duration_ms) + 50);
  // Silence pads the capture, so compare the energy (sum of squares per second of speech).
  const double e_captured = rms(captured) * rms(captured) * captured.size() / 16000.0;
  const double e_original = rms(original) * rms(original) * original.size() / 48000.0;
  EXPECT_NEAR(e_captured / e_original, 1.0, 0.1);
}

}  // namespace
}  // namespace quillmoth::platform::pulse
