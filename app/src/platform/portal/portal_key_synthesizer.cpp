#include "platform/portal/portal_key_synthesizer.h"

#include <condition_variable>
#include <mutex>
#include <string>

#include "base/util/log.h"
#include "platform/portal/portal_bus.h"
#include "platform/portal/portal_keys.h"

namespace quillmoth::platform::portal {

namespace {

constexpr std::uint32_t kKeyboardDevice = 1;
// Keep the permission while this program runs: one question per run at most.
constexpr std::uint32_t kPersistWhileRunning = 1;

class PortalKeySynthesizer final : public KeySynthesizer {
 public:
  PortalKeySynthesizer(std::shared_ptr<KeySynthesizer> fallback, std::chrono::milliseconds answer_wait)
      : fallback_(std::move(fallback)), answer_wait_(answer_wait) {}
  ~PortalKeySynthesizer() override { thread_.stop(); }

  bool key_held(std::uint16_t vk) override { return fallback_ && fallback_->key_held(vk); }

  bool reaches_front(bool unseen) override {
    std::unique_lock lock(mutex_);
    if (state_ == State::unknown) {
      lock.unlock();
      const bool offered = open();
      lock.lock();
      state_ = offered ? State::idle : State::absent;
    }
    if (state_ == State::absent) return fallback_ && fallback_->reaches_front(unseen);
    if (state_ == State::idle) {
      state_ = State::starting;
      thread_.post([this] { start_session(); });
    }
    answered_.wait_for(lock, answer_wait_, [this] { return state_ != State::starting; });
    return state_ == State::started;
  }

  std::size_t send(const std::vector<SynthKey>& keys) override {
    std::string session;
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::absent) return fallback_ ? fallback_->send(keys) : 0;
      if (state_ != State::started) return 0;
      session = session_;
    }
    std::size_t sent = 0;
    for (const auto& k : keys) {
      std::uint32_t keysym = keysym_of_vk(k.vk);
      if (!keysym) break;
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      auto r = thread_.call_from_any_thread(
          kRemoteDesktopInterface, "NotifyKeyboardKeysym",
          g_variant_new("(oa{sv}iu)", session.c_str(), &options, static_cast<gint32>(keysym), k.down ? 1u : 0u));
      if (!r) {
        log::write(log::Level::warn, "quillmoth_voice", "remote desktop portal refused a key", {{"err", r.error()}});
        // A session the desktop ended is asked for again next time.
        std::lock_guard lock(mutex_);
        if (session_ == session) state_ = State::idle, session_.clear();
        break;
      }
      ++sent;
    }
    return sent;
  }

 private:
  enum class State { unknown, absent, idle, starting, started, refused };

  // Whether a portal on the session bus offers a remote keyboard; its thread runs if so.
  bool open() {
    auto s = thread_.start("qm-voice-paste", [this]() -> Status {
      auto version = thread_.version(kRemoteDesktopInterface);
      if (!version) return fail(version.error());
      auto devices = thread_.uint_property(kRemoteDesktopInterface, "AvailableDeviceTypes");
      if (!devices) return fail(devices.error());
      if (!(*devices & kKeyboardDevice)) return fail("the remote desktop portal offers no keyboard");
      return {};
    });
    if (!s) log::write(log::Level::info, "quillmoth_voice", "no remote desktop portal keyboard", {{"err", s.error()}});
    return s.has_value();
  }

  // On the thread: create the session, ask for a keyboard, start it.
  void start_session() {
    std::string cause;
    std::string session = create_and_start(cause);
    std::lock_guard lock(mutex_);
    if (!session.empty()) {
      state_ = State::started;
      session_ = session;
      log::info("quillmoth_voice", "remote desktop portal keyboard started");
    } else {
      // A refusal is final for this run: asking again at every paste would nag.
      state_ = State::refused;
      log::write(log::Level::warn, "quillmoth_voice", "remote desktop portal keyboard unavailable", {{"err", cause}});
    }
    answered_.notify_all();
  }

  std::string create_and_start(std::string& cause) {
    const std::string session_token = thread_.token();
    auto with_token = [](GVariantBuilder& options, const char* token) {
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token));
    };
    auto created = thread_.request(kRemoteDesktopInterface, "CreateSession", [&](const char* token) {
      GVariantBuilder options;
      with_token(options, token);
      g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
      return g_variant_new("(a{sv})", &options);
    });
    if (!answered(created, "CreateSession", cause)) return {};
    const std::string session = string_member(created->results, "session_handle");
    auto selected = thread_.request(kRemoteDesktopInterface, "SelectDevices", [&](const char* token) {
      GVariantBuilder options;
      with_token(options, token);
      g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kKeyboardDevice));
      g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(kPersistWhileRunning));
      return g_variant_new("(oa{sv})", session.c_str(), &options);
    });
    if (!answered(selected, "SelectDevices", cause)) {
      thread_.close_session(session);
      return {};
    }
    auto started = thread_.request(kRemoteDesktopInterface, "Start", [&](const char* token) {
      GVariantBuilder options;
      with_token(options, token);
      return g_variant_new("(osa{sv})", session.c_str(), "", &options);
    });
    if (!answered(started, "Start", cause)) {
      thread_.close_session(session);
      return {};
    }
    if (Variant devices(g_variant_lookup_value(started->results.get(), "devices", G_VARIANT_TYPE_UINT32));
        devices && !(g_variant_get_uint32(devices.get()) & kKeyboardDevice)) {
      cause = "the keyboard was not granted";
      thread_.close_session(session);
      return {};
    }
    return session;
  }

  static bool answered(const Result<Response>& r, const char* step, std::string& cause) {
    if (!r) cause = std::string(step) + ": " + r.error().text();
    else if (r->code != 0) cause = std::string(step) + " answered " + std::to_string(r->code);
    return r && r->code == 0;
  }

  std::shared_ptr<KeySynthesizer> fallback_;
  std::chrono::milliseconds answer_wait_;
  PortalThread thread_;
  std::mutex mutex_;
  std::condition_variable answered_;
  State state_ = State::unknown;
  std::string session_;
};

}  // namespace

std::unique_ptr<KeySynthesizer> make_portal_key_synthesizer(std::shared_ptr<KeySynthesizer> fallback,
                                                            std::chrono::milliseconds answer_wait) {
  return std::make_unique<PortalKeySynthesizer>(std::move(fallback), answer_wait);
}

}  // namespace quillmoth::platform::portal
