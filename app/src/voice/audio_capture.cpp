/*
 * Runs each microphone capture on its own thread and hands the recording back to the caller.
 * start_capture_thread launches capture_run and waits for the open answer; the audio port's
 * callback then converts buffers to float and feeds the meter while the capture thread sleeps.
 * stop_capture, or dropping the handle, sets the stop flag, and the thread closes the stream
 * before it packs the result. CaptureShared carries this handshake, LockedState the audio shared
 * with the callback. A thread that misses a timeout moves to abandoned_, so the caller need not
 * wait for it.
 */
#include "voice/audio_capture.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <system_error>

#include "base/service_thread.h"
#include "base/util/utf8.h"
#include "voice/audio_meter.h"

namespace quillmoth::voice {

using platform::SampleFormat;

// What the capture thread and its handle share: the stop flag and the two one-slot
// channels ("open" and the result). A send after the receiver is gone goes nowhere.
struct CaptureShared {
  std::atomic<bool> stop{false};
  std::mutex mutex;
  // Serves three waits (stop, open, result), so senders use notify_all and a waiter rechecks its
  // own condition.
  std::condition_variable changed;
  std::optional<Status> open;
  std::optional<Result<VoiceRecording>> result;
  // Set by the stop_capture that claims the result, since the recording is moved out and can be
  // given once.
  bool result_taken = false;
  bool thread_ended = false;

  // Set under the lock, so the capture thread cannot miss the wake-up between its check
  // and its wait.
  void request_stop() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    changed.notify_all();
  }
  void send_open(Status s) {
    {
      std::lock_guard lock(mutex);
      // The first answer stands; a later one is ignored.
      if (!open) open = std::move(s);
    }
    changed.notify_all();
  }
  void send_result(Result<VoiceRecording> r) {
    {
      std::lock_guard lock(mutex);
      result = std::move(r);
      thread_ended = true;
    }
    changed.notify_all();
  }
};

namespace {

std::string_view format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::i8: return "I8";
    case SampleFormat::i16: return "I16";
    case SampleFormat::i32: return "I32";
    case SampleFormat::i64: return "I64";
    case SampleFormat::u8: return "U8";
    case SampleFormat::u16: return "U16";
    case SampleFormat::u32: return "U32";
    case SampleFormat::u64: return "U64";
    case SampleFormat::f32: return "F32";
    case SampleFormat::f64: return "F64";
  }
  return "?";
}

// The state behind its lock, and whether a buffer failed while the lock was held.
struct LockedState {
  std::mutex mutex;
  std::optional<CaptureState> state;
  // Set when processing or the level sink throws. Later buffers are then dropped, and stopping
  // gives kBufferLockBroken instead of a recording with a gap.
  bool broken = false;
};

// A failed enumeration or an unmatched name is no error here: the default device is used. The
// comparison is exact after trimming, so " Desk Mic " finds "Desk Mic" but "desk mic" does not;
// among equal names the first listed wins.
Result<platform::AudioDevice> choose_device(platform::AudioCapture& port, const std::optional<std::string>& wanted) {
  if (wanted) {
    const std::string_view name = utf8::trim_white_space(*wanted);
    if (!name.empty()) {
      if (auto devices = port.input_devices()) {
        for (const auto& d : *devices)
          if (d.name && *d.name == name) return d;
      }
    }
  }
  if (auto d = port.default_input_device()) return *d;
  return fail(std::string(kNoMicrophone));
}

// Body of the capture thread. The open answer goes out before the result on success and failure
// alike, because start_capture_thread waits for it first; failed() fills both channels.
void capture_run(platform::AudioCapture& port, std::optional<std::string> input_device, bool keep_audio,
                 std::uint32_t max_duration_secs, LevelSink level_sink, std::shared_ptr<CaptureShared> shared) {
  name_this_thread("qm-voice-cap");
  auto failed = [&](Error error) {
    shared->send_open(fail(error));
    shared->send_result(fail(std::move(error)));
  };
  auto device = choose_device(port, input_device);
  if (!device) return failed(device.error());
  auto config = port.default_input_config(*device);
  if (!config) return failed(config.error().with_context("无法读取麦克风默认配置："));
  const SampleFormat format = config->format;
  // Must come before the stream is built: on_data treats whatever is neither i16 nor u16 as f32.
  if (format != SampleFormat::i16 && format != SampleFormat::u16 && format != SampleFormat::f32)
    return failed(Error("暂不支持的麦克风采样格式：" + std::string(format_name(format))));

  auto locked = std::make_shared<LockedState>();
  locked->state.emplace(config->channels, config->sample_rate, max_duration_secs, keep_audio);

  // Called by the audio port. The shared pointer keeps the state alive as long as the callback
  // exists. Bytes are copied into typed vectors because the pointer carries no type or alignment;
  // a trailing partial sample is dropped, so 7 bytes of i16 give 3 samples.
  auto on_data = [locked, format, level_sink](const void* data, std::size_t bytes) {
    std::vector<float> converted;
    std::span<const float> samples;
    if (format == SampleFormat::i16) {
      std::vector<std::int16_t> raw(bytes / 2);
      std::memcpy(raw.data(), data, raw.size() * 2);
      converted = samples_from_i16(raw);
      samples = converted;
    } else if (format == SampleFormat::u16) {
      std::vector<std::uint16_t> raw(bytes / 2);
      std::memcpy(raw.data(), data, raw.size() * 2);
      converted = samples_from_u16(raw);
      samples = converted;
    } else {
      converted.resize(bytes / 4);
      std::memcpy(converted.data(), data, converted.size() * 4);
      samples = converted;
    }
    // Conversion is finished by now, so the lock covers just the state update and the sink call.
    std::lock_guard lock(locked->mutex);
    if (locked->broken) return;
    try {
      if (auto level = voice_process_buffer(*locked->state, samples); level && level_sink)
        level_sink(level->first, level->second);
    } catch (...) {
      locked->broken = true;
    }
  };

  // Stream errors are ignored: the capture waits for its stop as usual and gives what arrived
  // until then.
  auto stream = port.build_input_stream(*device, *config, on_data, [](std::string) {});
  if (!stream) return failed(stream.error().with_context("创建音频输入流失败："));
  if (auto st = (*stream)->start(); !st) return failed(st.error().with_context("启动麦克风采集失败："));

  // Taken once the device runs, so the time spent opening it does not count in duration_ms.
  const auto started = std::chrono::steady_clock::now();
  shared->send_open({});
  {
    // Asleep until the stop request wakes it: a release reaches the speech request at once,
    // and a long recording costs this thread no wake-ups.
    std::unique_lock lock(shared->mutex);
    shared->changed.wait(lock, [&] { return shared->stop.load(); });
  }

  stream->reset();  // no buffer arrives after this
  const auto duration_ms =
      std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  std::lock_guard lock(locked->mutex);
  if (locked->broken) return shared->send_result(fail(std::string(kBufferLockBroken)));
  VoiceRecording rec;
  rec.duration_ms = duration_ms;
  rec.voiced_ms = locked->state->voiced_ms();
  rec.peak_rms = locked->state->peak_rms;
  // Without keep_audio the WAV stays empty, while duration, voiced time and peak are still filled
  // in.
  if (keep_audio) rec.wav = encode_wav(locked->state->pcm);
  shared->send_result(std::move(rec));
}

}  // namespace

// Leaves the source with a null shared_ and no joinable thread, so its destructor has nothing to
// stop.
CaptureHandle::CaptureHandle(CaptureHandle&& o) noexcept
    : owner_(o.owner_), shared_(std::move(o.shared_)), thread_(std::move(o.thread_)) {}

CaptureHandle& CaptureHandle::operator=(CaptureHandle&& o) noexcept {
  if (this != &o) {
    // A capture already held is stopped and joined first, so this assignment can block.
    release();
    owner_ = o.owner_;
    shared_ = std::move(o.shared_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

CaptureHandle::~CaptureHandle() { release(); }

// The stop request must precede the join, because the thread sleeps until the flag is set. The
// join has no timeout; an empty handle passes through untouched.
void CaptureHandle::release() {
  if (shared_) shared_->request_stop();
  if (thread_.joinable()) thread_.join();
  shared_.reset();
}

nlohmann::ordered_json write_input_devices(const std::vector<VoiceInputDevice>& devices) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& d : devices) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["name"] = d.name;
    j["isDefault"] = d.is_default;
    out.push_back(std::move(j));
  }
  return out;
}

VoiceAudio::VoiceAudio(platform::AudioCapture& port, CaptureTimings timings) : port_(port), timings_(timings) {}

VoiceAudio::~VoiceAudio() {
  // Destroying a jthread joins it, so this blocks until the last late thread has ended. Those
  // threads use port_, which must still exist here.
  std::lock_guard lock(abandoned_mutex_);
  abandoned_.clear();  // each thread has its stop flag set and ends on its own
}

void VoiceAudio::abandon(std::jthread thread) {
  std::lock_guard lock(abandoned_mutex_);
  abandoned_.push_back(std::move(thread));
}

Result<CaptureHandle> VoiceAudio::start_capture_thread(const std::optional<std::string>& input_device, bool keep_audio,
                                                       std::uint32_t max_duration_secs, LevelSink level_sink) {
  auto shared = std::make_shared<CaptureShared>();
  CaptureHandle handle;
  handle.owner_ = this;
  handle.shared_ = shared;
  try {
    // The thread gets its own copies of the arguments except the port, which is passed by
    // reference and must outlive it.
    handle.thread_ = std::jthread(capture_run, std::ref(port_), input_device, keep_audio, max_duration_secs,
                                  std::move(level_sink), shared);
  } catch (const std::system_error& e) {
    handle.shared_.reset();
    return fail(std::string("无法启动录音线程：") + e.what());
  }
  std::unique_lock lock(shared->mutex);
  const bool answered =
      shared->changed.wait_for(lock, timings_.open_timeout, [&] { return shared->open || shared->thread_ended; });
  if (!answered || !shared->open) {
    // request_stop takes the same mutex, so holding it here would deadlock.
    lock.unlock();
    shared->request_stop();
    // The thread stops on its own once the device opens (it finds the flag set).
    abandon(std::move(handle.thread_));
    handle.shared_.reset();
    return fail(std::string(kOpenTimedOut));
  }
  Status opened = *shared->open;
  // Released before the join: a failing thread may still need the mutex for send_result.
  lock.unlock();
  if (!opened) {
    handle.thread_.join();
    handle.shared_.reset();
    return fail(opened.error());
  }
  return handle;
}

Result<VoiceRecording> VoiceAudio::stop_capture(CaptureHandle handle) {
  if (!handle.shared_) return fail(std::string(kCaptureEnded));
  auto shared = handle.shared_;
  shared->request_stop();
  std::unique_lock lock(shared->mutex);
  if (shared->result_taken) return fail(std::string(kCaptureEnded));
  shared->result_taken = true;
  if (!shared->changed.wait_for(lock, timings_.stop_timeout, [&] { return shared->result.has_value(); })) {
    // The thread holds its own reference to the shared state, so a late send_result still has a
    // place to write; that recording is discarded.
    lock.unlock();
    abandon(std::move(handle.thread_));
    handle.shared_.reset();
    return fail(std::string(kStopTimedOut));
  }
  Result<VoiceRecording> result = std::move(*shared->result);
  lock.unlock();
  handle.thread_.join();
  handle.shared_.reset();
  return result;
}

Result<std::vector<VoiceInputDevice>> VoiceAudio::list_input_devices() {
  std::optional<std::string> default_name;
  if (auto d = port_.default_input_device()) default_name = d->name;
  auto devices = port_.input_devices();
  if (!devices) return fail(devices.error().with_context("无法枚举麦克风设备："));
  std::vector<VoiceInputDevice> out;
  for (const auto& d : *devices) {
    if (!d.name) continue;
    if (std::any_of(out.begin(), out.end(), [&](const VoiceInputDevice& e) { return e.name == *d.name; })) continue;
    // The default is matched by name, not by id, so devices merged under one name share the flag.
    out.push_back({*d.name, default_name && *d.name == *default_name});
  }
  // Names are unique by now, so at most one entry is the default. With "USB Mic" as default, "Desk
  // Mic" comes second although its name sorts first.
  std::stable_sort(out.begin(), out.end(), [](const VoiceInputDevice& a, const VoiceInputDevice& b) {
    if (a.is_default != b.is_default) return a.is_default;
    return a.name < b.name;
  });
  return out;
}

}  // namespace quillmoth::voice
