// Microphone capture for voice sessions and the microphone test: one thread per capture
// ("qm-voice-cap") that opens the device through the audio port, feeds every
// buffer to the meter and the retained PCM, and packs the WAV when it is stopped; and
// the device list of the settings page.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/util/result.h"
#include "platform/audio_capture.h"
#include "voice/voice_types.h"

namespace quillmoth::voice {

inline constexpr std::string_view kNoMicrophone = "未检测到可用的麦克风输入设备。";
inline constexpr std::string_view kOpenTimedOut = "打开麦克风设备超时，请检查系统麦克风权限。";
inline constexpr std::string_view kStopTimedOut = "停止录音超时。";
inline constexpr std::string_view kCaptureEnded = "录音会话已结束。";
inline constexpr std::string_view kBufferLockBroken = "音频缓冲锁异常。";

// Called from the facility's thread with (level, peak); must only post, never wait.
using LevelSink = std::function<void(float level, float peak)>;

struct CaptureTimings {
  std::chrono::milliseconds open_timeout{3000};
  std::chrono::milliseconds stop_timeout{3000};
};

class VoiceAudio;
struct CaptureShared;

// The control of one running capture. Dropping it without stop_capture sets the stop
// flag, waits for the thread and discards its result.
class CaptureHandle {
 public:
  CaptureHandle() = default;
  CaptureHandle(CaptureHandle&&) noexcept;
  CaptureHandle& operator=(CaptureHandle&&) noexcept;
  ~CaptureHandle();
  explicit operator bool() const { return shared_ != nullptr; }

 private:
  friend class VoiceAudio;
  void release();
  VoiceAudio* owner_ = nullptr;
  std::shared_ptr<CaptureShared> shared_;
  std::jthread thread_;
};

// A device entry of the settings page: {"name", "isDefault"}.
struct VoiceInputDevice {
  std::string name;
  bool is_default = false;
  bool operator==(const VoiceInputDevice&) const = default;
};
nlohmann::ordered_json write_input_devices(const std::vector<VoiceInputDevice>& devices);

// Captures through one audio port. Threads whose opening or stopping timed out are kept
// here and joined when they end (at the latest when this object goes).
class VoiceAudio {
 public:
  explicit VoiceAudio(platform::AudioCapture& port, CaptureTimings timings = {});
  ~VoiceAudio();
  VoiceAudio(const VoiceAudio&) = delete;
  VoiceAudio& operator=(const VoiceAudio&) = delete;

  // Opens the device (the trimmed name when it matches a device exactly, else the
  // default) and starts delivering; blocks until it is open or failed (at most the open
  // timeout). Errors: "未检测到可用的麦克风输入设备。", "无法读取麦克风默认配置：{}",
  // "暂不支持的麦克风采样格式：{}", "创建音频输入流失败：{}", "启动麦克风采集失败：{}",
  // "无法启动录音线程：{}", "打开麦克风设备超时，请检查系统麦克风权限。".
  Result<CaptureHandle> start_capture_thread(const std::optional<std::string>& input_device, bool keep_audio,
                                             std::uint32_t max_duration_secs, LevelSink level_sink);

  // Stops the capture and gives its recording, or "停止录音超时。", "录音会话已结束。",
  // "音频缓冲锁异常。". Blocks up to the stop timeout plus the thread's end. Consumes the handle.
  Result<VoiceRecording> stop_capture(CaptureHandle handle);

  // The devices whose names can be read, each name once, the default first, then by name.
  // Error: "无法枚举麦克风设备：{}".
  Result<std::vector<VoiceInputDevice>> list_input_devices();

 private:
  friend class CaptureHandle;
  void abandon(std::jthread thread);
  platform::AudioCapture& port_;
  CaptureTimings timings_;
  std::mutex abandoned_mutex_;
  std::list<std::jthread> abandoned_;
};

}  // namespace quillmoth::voice
