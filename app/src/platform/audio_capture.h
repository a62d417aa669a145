// The audio capture port: the input devices by name, the default one, a device's own
// input configuration, and a stream that hands sample buffers to a callback on the
// facility's thread until it is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/util/result.h"

namespace quillmoth::platform {

enum class SampleFormat { i16, u16, f32, i8, i32, i64, u8, u32, u64, f64 };

struct AudioConfig {
  std::uint32_t channels = 1;
  std::uint32_t sample_rate = 16000;
  SampleFormat format = SampleFormat::f32;
};

// An input device as the facility lists it; `name` none when it cannot be read.
struct AudioDevice {
  std::string id;                   // the facility's own identifier
  std::optional<std::string> name;  // what the user sees and the settings store
};

// One buffer: interleaved samples in the stream's format; `bytes` long.
using AudioDataCallback = std::function<void(const void* data, std::size_t bytes)>;

// A built stream. start() begins delivery; dropping it closes the stream, and no callback
// runs once the destructor has returned.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual Status start() = 0;
};

class AudioCapture {
 public:
  virtual ~AudioCapture() = default;
  // The input devices in the facility's order; the error is the facility's text.
  virtual Result<std::vector<AudioDevice>> input_devices() = 0;
  // The default input device; none when there is none.
  virtual std::optional<AudioDevice> default_input_device() = 0;
  virtual Result<AudioConfig> default_input_config(const AudioDevice& device) = 0;
  // Builds a stream for the device in `config`; `on_error` is told of a failure of the
  // running stream (the device went away); the error is the facility's text.
  virtual Result<std::unique_ptr<AudioStream>> build_input_stream(const AudioDevice& device, const AudioConfig& config,
                                                                  AudioDataCallback on_data,
                                                                  std::function<void(std::string)> on_error) = 0;
};

}  // namespace quillmoth::platform
