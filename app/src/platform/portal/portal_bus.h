// The XDG desktop portal on the session bus, through GIO's D-Bus: a thread of its own
// that owns a private connection and a main context (signals are dispatched there), and
// the portal's request pattern: a call names a handle token, and its answer comes later
// as the Response signal of the request object that token names.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/util/result.h"

namespace quillmoth::platform::portal {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
inline constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";

// One owned reference to a GVariant. The constructor takes over the reference it is given:
// a floating one (fresh from g_variant_new) is sunk into it, a full one (a call's reply,
// g_variant_get's "@" and "v" results, g_variant_lookup_value) is kept as it is, with no
// reference added. borrow() adds one for a value the caller does not own (a signal's
// parameters).
class Variant {
 public:
  Variant() = default;
  explicit Variant(GVariant* v) : v_(v) {
    if (v_ && g_variant_is_floating(v_)) g_variant_ref_sink(v_);
  }
  static Variant borrow(GVariant* v) { return Variant(v ? g_variant_ref_sink(v) : nullptr); }
  Variant(const Variant& o) : v_(o.v_ ? g_variant_ref(o.v_) : nullptr) {}
  Variant& operator=(Variant o) {
    std::swap(v_, o.v_);
    return *this;
  }
  ~Variant() {
    if (v_) g_variant_unref(v_);
  }
  GVariant* get() const { return v_; }
  explicit operator bool() const { return v_ != nullptr; }

 private:
  GVariant* v_ = nullptr;
};

// What the portal answered a request: 0 granted, 1 cancelled by the user, 2 ended
// otherwise; `results` is the a{sv} that came with it.
struct Response {
  std::uint32_t code = 2;
  Variant results;
};

// A string member of an a{sv} (a string or an object path); empty when absent.
std::string string_member(const Variant& dict, const char* key);

using SignalHandler = std::function<void(GVariant* parameters)>;

// Everything below runs on the thread only, except start(), post() and stop().
class PortalThread {
 public:
  PortalThread() = default;
  PortalThread(const PortalThread&) = delete;
  PortalThread& operator=(const PortalThread&) = delete;
  ~PortalThread();

  // Starts the thread, connects to the session bus (DBUS_SESSION_BUS_ADDRESS as it is
  // now), runs `setup` there and gives its answer; the thread then serves posted tasks
  // and signals until stop(). A failed setup ends the thread.
  Status start(const char* thread_name, std::function<Status()> setup);
  // Runs `task` on the thread (dropped when it has ended).
  void post(std::function<void()> task);
  // Ends the thread: a call or a request being waited for gives up at once (the calls
  // are cancelled), and none is made after; joins.
  void stop();
  bool running() const { return thread_.joinable(); }
  // Whether stop() has begun: a loop of calls ends when it has.
  bool stopping() const { return stopping_.load(); }

  // The portal interface's `version` property; an error when the portal is not on the bus
  // or lacks the interface.
  Result<std::uint32_t> version(const char* interface);
  Result<std::uint32_t> uint_property(const char* interface, const char* name);
  // Calls `method` of the portal, whose arguments `args` builds with the handle token
  // to put in its options, and waits for the request's Response (while the thread runs).
  Result<Response> request(const char* interface, const char* method,
                           const std::function<GVariant*(const char* token)>& args);
  // A plain call of the portal; gives its reply.
  Result<Variant> call(const char* interface, const char* method, GVariant* args);
  // A plain call from any thread (the connection is shared safely).
  Result<Variant> call_from_any_thread(const char* interface, const char* method, GVariant* args);
  // A plain call of another service on the same bus (a desktop's own daemon), which is
  // not started for it; gives its reply.
  Result<Variant> call_service(const char* name, const char* path, const char* interface, const char* method,
                               GVariant* args);
  // Closes a portal session; errors are ignored (it may be gone already).
  void close_session(const std::string& handle);
  // The handler runs on the thread for every `signal` of `interface` from the portal.
  void subscribe(const char* interface, const char* signal, SignalHandler handler);
  // A fresh token for a request or a session handle, unique on this connection. It holds
  // no process id: a desktop may name what it keeps for a session after its token.
  std::string token();

 private:
  void run(std::function<Status()> setup, std::promise<Status> started);
  void wait_until(const std::function<bool()>& done);

  std::jthread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // guards context_ for post() and stop()
  GMainContext* context_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  GCancellable* cancel_ = nullptr;  // cancelled by stop(); set while the thread runs
  std::vector<unsigned> subscriptions_;
  std::vector<std::unique_ptr<SignalHandler>> handlers_;
  unsigned next_token_ = 0;
};

}  // namespace quillmoth::platform::portal
