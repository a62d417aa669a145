/*
 * Lists the PulseAudio sources, describes the default one and records from a chosen one as float
 * samples. A question to the server opens a short-lived Connection, starts an operation, sleeps
 * until a callback signals the loop, and leaves the answer in a struct on the caller's stack. A
 * recording moves its Connection into a PulseStream instead, and no audio flows until start() has
 * connected that stream. Callbacks run on the loop thread with the loop lock held, and the calling
 * thread takes the same lock, which guards the state they share.
 */
#include "platform/pulse/pulse_audio_capture.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>

namespace quillmoth::platform::pulse {

namespace {

// The reason of a PulseAudio error in the app's language: these reasons end up in texts a
// person reads ("无法枚举麦克风设备：…"). Codes not listed keep the library's text.
std::string reason(int code) {
  switch (code) {
    case PA_ERR_CONNECTIONREFUSED: return "连接被拒绝（音频服务没有运行）";
    case PA_ERR_ACCESS: return "没有访问权限";
    case PA_ERR_TIMEOUT: return "连接超时";
    case PA_ERR_NOENTITY: return "找不到该设备";
    case PA_ERR_CONNECTIONTERMINATED: return "与音频服务的连接已断开";
    case PA_ERR_INVALIDSERVER: return "音频服务地址无效";
    case PA_ERR_NOTSUPPORTED: return "音频服务不支持该操作";
    case PA_ERR_BUSY: return "设备正被占用";
    default: return pa_strerror(code);
  }
}

// One client connection with its own main-loop thread. Every call into libpulse happens
// with the loop locked.
class Connection {
 public:
  // Blocks until the context is ready or has failed. Each early return lets the destructor release
  // whatever was made so far, which is why the fields start out null.
  static Result<std::unique_ptr<Connection>> open(const std::optional<std::string>& server) {
    auto c = std::unique_ptr<Connection>(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return fail("cannot create the PulseAudio main loop");
    c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "Quillmoth voice input");
    if (!c->context_) return fail("cannot create a PulseAudio context");
    // Wakes the wait below at each change of state; without the signal it would sleep on after the
    // context is ready.
    pa_context_set_state_callback(
        c->context_, [](pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        c->loop_);
    // With PA_CONTEXT_NOAUTOSPAWN a missing server is an error rather than a reason to start one.
    // The loop thread does not run yet, so no lock is needed up to here.
    if (pa_context_connect(c->context_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return fail(reason(pa_context_errno(c->context_)));
    if (pa_threaded_mainloop_start(c->loop_) < 0) return fail("cannot start the PulseAudio main loop");
    c->started_ = true;
    // Declared after c, so on a failure it unlocks before ~Connection stops the loop, which must
    // not happen with the lock held.
    Lock lock(*c);
    while (true) {
      const auto state = pa_context_get_state(c->context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return fail(reason(pa_context_errno(c->context_)));
      // Waiting gives up the lock while asleep and takes it back on waking. A wake-up says only
      // that something changed, so the state is read again each time.
      pa_threaded_mainloop_wait(c->loop_);
    }
    return c;
  }

  ~Connection() {
    // The thread is stopped first, without the lock; after that nothing else touches the context,
    // and it can be released before the loop it was built on.
    if (started_) pa_threaded_mainloop_stop(loop_);
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  struct Lock {
    explicit Lock(Connection& c) : loop(c.loop_) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    // The loop pointer is kept rather than the Connection, so unlocking still works after open()
    // has moved its unique_ptr into the result.
    pa_threaded_mainloop* loop;
  };

  // Waits (loop locked) until the operation is done; false when it failed to start.
  bool wait(pa_operation* op) {
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
    // True means the operation is over, not that it found something: callers look at what the
    // callback stored.
    return true;
  }
  std::string error() const { return reason(pa_context_errno(context_)); }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

 private:
  Connection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
};

// What on_source gathers. devices and specs grow together, so the same index in both means the
// same source.
struct SourceQuery {
  pa_threaded_mainloop* loop;
  std::vector<AudioDevice> devices;
  std::vector<pa_sample_spec> specs;
  bool monitors_too = false;
};

// Called once for each source and once more with eol set, which ends the wait. The info belongs to
// the library and lasts only for the call, so its texts are copied.
void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* q = static_cast<SourceQuery*>(data);
  if (eol || !info) {
    pa_threaded_mainloop_signal(q->loop, 0);
    return;
  }
  // A source that monitors no sink has PA_INVALID_INDEX here; any other value marks the monitor of
  // an output.
  if (!q->monitors_too && info->monitor_of_sink != PA_INVALID_INDEX) return;
  AudioDevice d;
  d.id = info->name ? info->name : "";
  if (info->description) d.name = std::string(info->description);
  q->devices.push_back(std::move(d));
  q->specs.push_back(info->sample_spec);
}

// One recording. It owns its connection, and the library holds a raw pointer to it as callback
// data, so the object must stay at one address until its destructor has cleared the callbacks.
class PulseStream final : public AudioStream {
 public:
  PulseStream(std::unique_ptr<Connection> c, pa_stream* s, std::string device, AudioDataCallback on_data,
              std::function<void(std::string)> on_error, pa_buffer_attr attr)
      : conn_(std::move(c)), stream_(s), device_(std::move(device)), on_data_(std::move(on_data)),
        on_error_(std::move(on_error)), attr_(attr) {
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
  }
  ~PulseStream() override {
    {
      Connection::Lock lock(*conn_);
      // The callbacks go first, so that disconnecting cannot call into an object being destroyed.
      // The inner block ends before the connection is closed, because the loop cannot be stopped
      // while this thread holds its lock.
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      if (connected_) pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    conn_.reset();  // stops the loop thread: no callback runs after this
  }

  // Returns once the server has accepted the stream. A failure up to then is the return value; a
  // later one goes to on_error_.
  Status start() override {
    Connection::Lock lock(*conn_);
    // With PA_STREAM_ADJUST_LATENCY the server tunes the source's own latency towards the fragment
    // size asked for.
    if (pa_stream_connect_record(stream_, device_.c_str(), &attr_, PA_STREAM_ADJUST_LATENCY) < 0)
      return fail(conn_->error());
    connected_ = true;
    while (true) {
      const auto state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) return {};
      if (!PA_STREAM_IS_GOOD(state)) return fail(conn_->error());
      pa_threaded_mainloop_wait(conn_->loop());
    }
  }

 private:
  static void on_state(pa_stream* s, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    // Before the first READY, start() is still waiting and reports the failure itself, so
    // on_error_ would report it twice. The handler runs on the loop thread and must not destroy
    // the stream from there, as that would stop the loop from inside itself.
    if (pa_stream_get_state(s) == PA_STREAM_FAILED && self->ready_once_ && self->on_error_)
      self->on_error_(self->conn_->error());
    if (pa_stream_get_state(s) == PA_STREAM_READY) self->ready_once_ = true;
    pa_threaded_mainloop_signal(self->conn_->loop(), 0);
  }
  static void on_read(pa_stream* s, std::size_t, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    const void* bytes = nullptr;
    std::size_t n = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &bytes, &n) < 0) return;
      // Zero bytes means the buffer is empty, and then there is nothing to drop. A hole has a null
      // pointer but a length, and must be dropped or the loop would meet it again.
      if (n == 0) return;
      if (bytes) self->on_data_(bytes, n);  // a hole (no data) is skipped
      pa_stream_drop(s);
    }
  }

  std::unique_ptr<Connection> conn_;
  pa_stream* stream_;
  std::string device_;
  AudioDataCallback on_data_;
  std::function<void(std::string)> on_error_;
  pa_buffer_attr attr_;
  bool connected_ = false;
  bool ready_once_ = false;
};

class PulseAudioCapture final : public AudioCapture {
 public:
  explicit PulseAudioCapture(std::optional<std::string> server) : server_(std::move(server)) {}

  Result<std::vector<AudioDevice>> input_devices() override {
    auto q = query();
    if (!q) return fail(q.error());
    return std::move(q->devices);
  }

  // Asks twice on one connection: the server for the name of its default source, then for that
  // source. Any failure on the way gives none.
  std::optional<AudioDevice> default_input_device() override {
    auto c = Connection::open(server_);
    if (!c) return std::nullopt;
    Connection::Lock lock(**c);
    struct Server {
      pa_threaded_mainloop* loop;
      std::optional<std::string> source;
    } server{(*c)->loop(), std::nullopt};
    auto on_server = [](pa_context*, const pa_server_info* info, void* data) {
      auto* s = static_cast<Server*>(data);
      if (info && info->default_source_name) s->source = info->default_source_name;
      pa_threaded_mainloop_signal(s->loop, 0);
    };
    if (!(*c)->wait(pa_context_get_server_info((*c)->context(), on_server, &server)) || !server.source) return std::nullopt;
    // Monitors are let through, since the server's default source may be one.
    SourceQuery q{(*c)->loop(), {}, {}, true};
    if (!(*c)->wait(pa_context_get_source_info_by_name((*c)->context(), server.source->c_str(), on_source, &q)) ||
        q.devices.empty())
      return std::nullopt;
    return q.devices.front();
  }

  Result<AudioConfig> default_input_config(const AudioDevice& device) override {
    auto c = Connection::open(server_);
    if (!c) return fail(c.error());
    Connection::Lock lock(**c);
    SourceQuery q{(*c)->loop(), {}, {}, true};
    if (!(*c)->wait(pa_context_get_source_info_by_name((*c)->context(), device.id.c_str(), on_source, &q)))
      return fail((*c)->error());
    // An unknown name still ends the operation, so the empty result is what tells that the source
    // does not exist.
    if (q.specs.empty()) return fail("no such source: " + device.id);
    // Pulse converts to float for us, so every source format the server knows is usable.
    return AudioConfig{q.specs.front().channels, q.specs.front().rate, SampleFormat::f32};
  }

  Result<std::unique_ptr<AudioStream>> build_input_stream(const AudioDevice& device, const AudioConfig& config,
                                                          AudioDataCallback on_data,
                                                          std::function<void(std::string)> on_error) override {
    // Refused before connecting, since the specification below is fixed to 32-bit floats.
    if (config.format != SampleFormat::f32) return fail("only float samples are requested from PulseAudio");
    auto c = Connection::open(server_);
    if (!c) return fail(c.error());
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, config.sample_rate, std::uint8_t(config.channels)};
    if (!pa_sample_spec_valid(&spec)) return fail("invalid sample specification");
    pa_stream* s = nullptr;
    {
      // The lock covers only the making of the stream and is released before the connection moves
      // into PulseStream.
      Connection::Lock lock(**c);
      s = pa_stream_new((*c)->context(), "Voice input", &spec, nullptr);
      if (!s) return fail((*c)->error());
    }
    // Buffers of about 20 ms: the meter moves smoothly and a stop loses no audio (the
    // server's own default fragment is far longer).
    pa_buffer_attr attr;
    // The value -1 leaves a field to the server. tlength, prebuf and minreq matter for playback
    // only.
    attr.maxlength = std::uint32_t(-1);
    attr.tlength = attr.prebuf = attr.minreq = std::uint32_t(-1);
    // At 48000 Hz stereo, 20 ms is 960 frames of 8 bytes, so 7680 bytes.
    attr.fragsize = std::uint32_t(pa_usec_to_bytes(20'000, &spec));
    return std::unique_ptr<AudioStream>(
        new PulseStream(std::move(*c), s, device.id, std::move(on_data), std::move(on_error), attr));
  }

 private:
  Result<SourceQuery> query() {
    auto c = Connection::open(server_);
    if (!c) return fail(c.error());
    Connection::Lock lock(**c);
    SourceQuery q{(*c)->loop(), {}, {}, false};
    if (!(*c)->wait(pa_context_get_source_info_list((*c)->context(), on_source, &q))) return fail((*c)->error());
    // The loop is freed when c goes out of scope, so the returned query must not keep pointing at
    // it.
    q.loop = nullptr;
    return q;
  }
  std::optional<std::string> server_;
};

}  // namespace

std::unique_ptr<AudioCapture> make_pulse_audio_capture(std::optional<std::string> server) {
  return std::make_unique<PulseAudioCapture>(std::move(server));
}

}  // namespace quillmoth::platform::pulse
