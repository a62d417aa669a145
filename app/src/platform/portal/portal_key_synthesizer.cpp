/*
 * Sends key events to the desktop through a remote-desktop portal session, or through a fallback
 * where no portal keyboard exists. A state machine under one mutex ties the calls together: the
 * portal is looked up once, a session is then requested in the background, and a condition
 * variable wakes waiting callers when either step ends. prepare() begins this early and
 * reaches_front() waits for the outcome. send() begins nothing, so it uses the portal only after
 * one of them has led to a started session.
 */
#include "platform/portal/portal_key_synthesizer.h"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "base/util/log.h"
#include "base/util/private_write.h"
#include "platform/portal/portal_bus.h"
#include "platform/portal/portal_keys.h"

namespace quillmoth::platform::portal {

namespace {

constexpr std::uint32_t kKeyboardDevice = 1;
// Keep the permission while this program runs (every version), or until the user revokes
// it (version 2 on, with a restore token).
constexpr std::uint32_t kPersistWhileRunning = 1;
constexpr std::uint32_t kPersistUntilRevoked = 2;

// Reads the first line, which drops the newline keep_grant() adds; a missing file gives an empty
// string, the same as no grant.
std::string read_grant(const std::filesystem::path& file) {
  if (file.empty()) return {};
  std::ifstream in(file);
  std::string token;
  std::getline(in, token);
  return token;
}

class PortalKeySynthesizer final : public KeySynthesizer {
 public:
  PortalKeySynthesizer(std::shared_ptr<KeySynthesizer> fallback, std::chrono::milliseconds answer_wait,
                       std::filesystem::path grant_file)
      : fallback_(std::move(fallback)), answer_wait_(answer_wait), grant_file_(std::move(grant_file)) {}
  // The opener uses thread_ and the mutex, so it is joined first. Stopping thread_ here matters
  // because mutex_, answered_ and state_ are declared after it and would be destroyed before it,
  // while a posted start_session() could still use them.
  ~PortalKeySynthesizer() override {
    if (opener_.joinable()) opener_.join();
    thread_.stop();
  }

  bool key_held(std::uint16_t vk) override { return fallback_ && fallback_->key_held(vk); }

  void prepare() override {
    std::lock_guard lock(mutex_);
    if (state_ == State::unknown) {
      // Looking for the portal waits on the bus: not on the caller's thread.
      state_ = State::opening;
      // Assigned at most once, since no path leads back to unknown. finish_open() takes the mutex
      // itself, so the lock begin_session() needs is taken only after it returns.
      opener_ = std::jthread([this] {
        finish_open();
        std::lock_guard lock(mutex_);
        begin_session();
      });
      return;
    }
    begin_session();
  }

  // Waits up to twice, each time for at most answer_wait_: with 1500 ms, 3 seconds in all, plus
  // the lookup when this call is the one to run it. A false after a timeout is not final: the work
  // goes on, and a later call can find the session started.
  bool reaches_front(bool unseen) override {
    std::unique_lock lock(mutex_);
    if (state_ == State::unknown) {
      state_ = State::opening;
      // finish_open() locks the same non-recursive mutex. The state is already opening, which
      // keeps a second caller from starting a lookup of its own.
      lock.unlock();
      finish_open();
      lock.lock();
    }
    answered_.wait_for(lock, answer_wait_, [this] { return state_ != State::opening; });
    if (state_ == State::opening) return false;
    if (state_ == State::absent) return fallback_ && fallback_->reaches_front(unseen);
    begin_session();
    answered_.wait_for(lock, answer_wait_, [this] { return state_ != State::starting; });
    return state_ == State::started;
  }

  // Returns how many leading keys were accepted; the first one that has no keysym or is refused
  // ends the loop. The handle is copied so that the mutex is free during the bus calls.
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
      // g_variant_new() consumes the builder, so each key needs a freshly initialised one.
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      auto r = thread_.call_from_any_thread(
          kRemoteDesktopInterface, "NotifyKeyboardKeysym",
          g_variant_new("(oa{sv}iu)", session.c_str(), &options, static_cast<gint32>(keysym), k.down ? 1u : 0u));
      if (!r) {
        log::write(log::Level::warn, "quillmoth_voice", "remote desktop portal refused a key", {{"err", r.error()}});
        // A session the desktop ended is asked for again next time.
        std::lock_guard lock(mutex_);
        // Another call may already have replaced the session, so the state is reset only if the
        // failing handle is still the current one. From idle, the next prepare() or
        // reaches_front() requests a new session.
        if (session_ == session) state_ = State::idle, session_.clear();
        break;
      }
      ++sent;
    }
    return sent;
  }

 private:
  // unknown leads to opening, then to absent or idle; idle to starting, then to started or
  // refused. started falls back to idle when a key fails; absent and refused are never left.
  enum class State { unknown, opening, absent, idle, starting, started, refused };

  // Under the lock: asks the desktop for a session unless one is there or being asked for.
  void begin_session() {
    if (state_ != State::idle) return;
    state_ = State::starting;
    thread_.post([this] { start_session(); });
  }

  void finish_open() {
    // The lookup waits on the bus, so it runs before the mutex is taken. The caller must have set
    // opening and must not hold the lock.
    const bool offered = open();
    std::lock_guard lock(mutex_);
    state_ = offered ? State::idle : State::absent;
    answered_.notify_all();
  }

  // Whether a portal on the session bus offers a remote keyboard; its thread runs if so.
  bool open() {
    auto s = thread_.start("qm-voice-paste", [this]() -> Status {
      auto version = thread_.version(kRemoteDesktopInterface);
      if (!version) return fail(version.error());
      version_ = *version;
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
    // Runs unlocked, because the user may take long to answer and a waiting caller needs the mutex
    // back even to time out.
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

  // Returns the session handle, or an empty string with the failing step in cause. Once the
  // session exists, each failure path closes it before returning.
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
      // The portal of version 1 knows neither option.
      if (version_ >= 2) {
        const bool kept = !grant_file_.empty();
        g_variant_builder_add(&options, "{sv}", "persist_mode",
                              g_variant_new_uint32(kept ? kPersistUntilRevoked : kPersistWhileRunning));
        if (std::string grant = read_grant(grant_file_); kept && !grant.empty())
          g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(grant.c_str()));
      }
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
    // A result without a devices entry passes; only a reported mask lacking the keyboard bit
    // fails, so 2 is turned down and 3 accepted.
    if (Variant devices(g_variant_lookup_value(started->results.get(), "devices", G_VARIANT_TYPE_UINT32));
        devices && !(g_variant_get_uint32(devices.get()) & kKeyboardDevice)) {
      cause = "the keyboard was not granted";
      thread_.close_session(session);
      return {};
    }
    // Comes after the device check, so a grant reported without the keyboard never replaces the
    // stored token.
    keep_grant(started->results);
    return session;
  }

  // A restore token is good for one session: the next run hands back the newest.
  void keep_grant(const Variant& results) {
    if (grant_file_.empty() || version_ < 2) return;
    const std::string grant = string_member(results, "restore_token");
    if (grant.empty()) return;
    if (auto s = write_private_file_atomically(grant_file_, grant + "\n"); !s)
      log::write(log::Level::warn, "quillmoth_voice", "cannot keep the remote desktop grant", {{"err", s.error()}});
  }

  static bool answered(const Result<Response>& r, const char* step, std::string& cause) {
    if (!r) cause = std::string(step) + ": " + r.error().text();
    else if (r->code != 0) cause = std::string(step) + " answered " + std::to_string(r->code);
    return r && r->code == 0;
  }

  std::shared_ptr<KeySynthesizer> fallback_;
  std::chrono::milliseconds answer_wait_;
  std::filesystem::path grant_file_;
  std::uint32_t version_ = 0;  // set by the thread's setup, read on the thread
  PortalThread thread_;
  std::jthread opener_;
  // Guards state_ and session_, and is released before any wait on the bus.
  std::mutex mutex_;
  std::condition_variable answered_;
  State state_ = State::unknown;
  std::string session_;
};

}  // namespace

std::unique_ptr<KeySynthesizer> make_portal_key_synthesizer(std::shared_ptr<KeySynthesizer> fallback,
                                                            std::chrono::milliseconds answer_wait,
                                                            std::filesystem::path grant_file) {
  return std::make_unique<PortalKeySynthesizer>(std::move(fallback), answer_wait, std::move(grant_file));
}

}  // namespace quillmoth::platform::portal
