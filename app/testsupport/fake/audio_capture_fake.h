// An audio facility without hardware for tests: devices are records, and a running stream
// delivers a generated tone (or silence) in buffers from a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/service_thread.h"
#include "platform/audio_capture.h"

namespace quillmoth::platform {

// Answers device queries from a plain list that a test can edit, and opens streams that feed a
// computed sine wave to the caller's callback. A test sets the public fields first, then goes from
// a device to its config, builds a stream and starts it; a set error text makes the matching step
// fail. Each stream keeps a reference to the fake and reads its fields while running, so the fake
// must outlive its streams.
class FakeAudioCapture final : public AudioCapture {
 public:
  struct Device {
    std::string id;
    std::optional<std::string> name;
    AudioConfig config;
  };

  std::vector<Device> devices = {{"fake-mic", "Fake Microphone", {1, 16000, SampleFormat::f32}}};
  std::optional<std::string> default_id = "fake-mic";
  std::optional<std::string> enumerate_error;
  std::optional<std::string> build_error;
  std::optional<std::string> start_error;
  double amplitude = 0.3;     // of the tone, full scale 1
  double frequency = 440;
  std::chrono::milliseconds buffer{10};
  std::chrono::milliseconds open_delay{0};  // how long building the stream takes
  // While set, the thread keeps its pace but skips the callback, and no error is reported. The
  // tone's position stands still too, so clearing the flag resumes the wave where it stopped.
  std::atomic<bool> unplug{false};           // a running stream stops delivering
  // Counts built streams, whether or not they were started.
  std::atomic<int> open_streams{0};
  std::string last_device;

  Result<std::vector<AudioDevice>> input_devices() override {
    if (enumerate_error) return fail(*enumerate_error);
    std::vector<AudioDevice> out;
    for (const auto& d : devices) out.push_back({d.id, d.name});
    return out;
  }
  std::optional<AudioDevice> default_input_device() override {
    // An id that matches no listed device gives none as well, just like an unset one.
    if (!default_id) return std::nullopt;
    for (const auto& d : devices)
      if (d.id == *default_id) return AudioDevice{d.id, d.name};
    return std::nullopt;
  }
  Result<AudioConfig> default_input_config(const AudioDevice& device) override {
    for (const auto& d : devices)
      if (d.id == device.id) return d.config;
    return fail("no such device");
  }
  Result<std::unique_ptr<AudioStream>> build_input_stream(const AudioDevice& device, const AudioConfig& config,
                                                          AudioDataCallback on_data,
                                                          std::function<void(std::string)>) override {
    // The delay comes before the error check, so a refused opening takes as long as a successful
    // one.
    std::this_thread::sleep_for(open_delay);
    if (build_error) return fail(*build_error);
    last_device = device.id;
    return std::unique_ptr<AudioStream>(new Stream(*this, config, std::move(on_data)));
  }

 private:
  class Stream final : public AudioStream {
   public:
    Stream(FakeAudioCapture& owner, AudioConfig config, AudioDataCallback cb)
        : owner_(owner), config_(config), cb_(std::move(cb)) {
      ++owner_.open_streams;
    }
    ~Stream() override {
      // Assigning an empty jthread requests the stop and joins, so no callback is running once the
      // count drops.
      thread_ = {};
      --owner_.open_streams;
    }
    Status start() override {
      if (owner_.start_error) return fail(*owner_.start_error);
      thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
      return {};
    }

   private:
    void run(std::stop_token stop) {
      // Its own name: the thread that opened the stream is measured apart from the device's.
      name_this_thread("fake-audio-dev");
      // Frames per buffer: 16000 Hz and 10 ms give 16000 * 10 / 1000 = 160. A fraction of a frame
      // is dropped.
      const std::size_t frames = config_.sample_rate * owner_.buffer.count() / 1000;
      std::vector<float> f(frames * config_.channels);
      std::vector<std::int16_t> s(f.size());
      std::vector<std::uint16_t> u(f.size());
      auto next = std::chrono::steady_clock::now();
      while (!stop.stop_requested()) {
        if (!owner_.unplug) {
          for (std::size_t i = 0; i < frames; ++i, ++n_) {
            // n_ runs on across buffers to keep the wave unbroken: 160 frames at 440 Hz hold 4.4
            // cycles, so restarting at zero would jump.
            double v = owner_.amplitude * std::sin(2 * M_PI * owner_.frequency * double(n_) / config_.sample_rate);
            for (std::uint32_t c = 0; c < config_.channels; ++c) {
              std::size_t k = i * config_.channels + c;
              f[k] = float(v);
              s[k] = std::int16_t(std::lround(v * 32767));
              // Unsigned samples are centred on the middle of the range: v = 0 gives 32768, v =
              // 0.3 gives 42598.
              u[k] = std::uint16_t(std::lround((v + 1) / 2 * 65535));
            }
          }
          // The callback's second argument is a size in bytes, not a sample count.
          if (config_.format == SampleFormat::i16) cb_(s.data(), s.size() * 2);
          else if (config_.format == SampleFormat::u16) cb_(u.data(), u.size() * 2);
          else cb_(f.data(), f.size() * 4);
        }
        // Deadlines advance from the previous deadline, not from now, so time spent in the
        // callback doesn't add up as drift.
        next += owner_.buffer;
        // Woken by the stop at once, as a device stream closes: the close costs no buffer interval.
        std::unique_lock lock(pace_mutex_);
        pace_.wait_until(lock, stop, next, [] { return false; });
      }
    }
    FakeAudioCapture& owner_;
    AudioConfig config_;
    AudioDataCallback cb_;
    std::uint64_t n_ = 0;
    std::mutex pace_mutex_;
    std::condition_variable_any pace_;
    std::jthread thread_;
  };
};

}  // namespace quillmoth::platform
