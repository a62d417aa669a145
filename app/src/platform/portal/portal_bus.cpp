/*
 * Talks to the desktop portal over a private session-bus connection served by one thread with its
 * own GLib main context. start() waits while run() connects and runs the caller's setup, then
 * run() serves tasks and signals until stop() raises the flag, cancels calls in progress and wakes
 * the loop. The mutex guards the context, connection and cancellable where other threads reach
 * them through post(), call_from_any_thread() and stop(). Other calls use the connection without
 * it and belong on the portal thread, where a waiting request keeps the loop turning.
 */
#include "platform/portal/portal_bus.h"

#include <optional>

#include "base/service_thread.h"

namespace quillmoth::platform::portal {

namespace {

// How long a plain call may take before it counts as unanswered.
constexpr int kCallTimeoutMs = 10000;
// Signals are matched by path, not by the portal's name: GIO learns who owns that name
// only after the match is set up, and may drop an answer that comes first. The paths
// carry this connection's own tokens.
constexpr const char* kAnySender = nullptr;

// Takes over the error and frees it, so the caller must not use it afterwards.
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown D-Bus error";
  if (error) g_error_free(error);
  return text;
}

// ":1.42" → "1_42", the sender part of a request object's path.
std::string sender_element(const char* unique_name) {
  std::string out = unique_name ? unique_name : "";
  if (!out.empty() && out.front() == ':') out.erase(0, 1);
  for (char& c : out)
    if (c == '.') c = '_';
  return out;
}

struct Task {
  std::function<void()> run;
};

// Runs once: the return value removes the source, and GLib then calls free_task.
gboolean run_task(gpointer data) {
  static_cast<Task*>(data)->run();
  return G_SOURCE_REMOVE;
}

// GLib also calls this for a source destroyed before it ran, so a dropped task is still freed.
void free_task(gpointer data) { delete static_cast<Task*>(data); }

// `data` points to a handler someone else owns: handlers_ for lasting subscriptions, the stack of
// request() for a single answer. It must outlive its subscription.
void dispatch_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                     gpointer data) {
  (*static_cast<SignalHandler*>(data))(parameters);
}

}  // namespace

// Looks the key up without asking for a type, so that both strings and object paths are accepted.
// A missing key, another type or a dictionary that is not a{sv} gives an empty string.
std::string string_member(const Variant& dict, const char* key) {
  if (!dict || !g_variant_is_of_type(dict.get(), G_VARIANT_TYPE_VARDICT)) return {};
  Variant value(g_variant_lookup_value(dict.get(), key, nullptr));
  if (!value) return {};
  if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH))
    return g_variant_get_string(value.get(), nullptr);
  return {};
}

// Blocks until `setup` has finished on the new thread and returns its result. After a run, stop()
// must come before another start, since the old thread stays joinable until then.
Status PortalThread::start(const char* thread_name, std::function<Status()> setup) {
  if (thread_.joinable()) return fail("the portal thread is already running");
  stopping_ = false;
  {
    std::lock_guard lock(mutex_);
    if (cancel_) g_object_unref(cancel_);
    // A cancelled cancellable stays cancelled, so reusing the one from an earlier run would make
    // each call fail at once.
    cancel_ = g_cancellable_new();
  }
  std::promise<Status> started;
  auto answer = started.get_future();
  try {
    thread_ = std::jthread([this, name = std::string(thread_name), setup = std::move(setup),
                            started = std::move(started)](std::stop_token) mutable {
      name_this_thread(name.c_str());
      run(std::move(setup), std::move(started));
    });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  Status s = answer.get();
  // Joins the thread that has ended, so that start() can be tried again.
  if (!s) stop();
  return s;
}

void PortalThread::run(std::function<Status()> setup, std::promise<Status> started) {
  GMainContext* context = g_main_context_new();
  // GIO delivers a signal to the context that was the thread's default when it was subscribed to.
  // This has to come before the connection and `setup`, or their signals would never reach this
  // loop.
  g_main_context_push_thread_default(context);
  {
    std::lock_guard lock(mutex_);
    context_ = context;
  }
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GDBusConnection* bus = nullptr;
  if (address) {
    // A connection of our own: the shared one would outlive a test's private bus, and its
    // signals would be dispatched on whichever thread asked for it first.
    bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  Status s;
  if (!bus) {
    s = fail("cannot connect to the session bus: " + take_error(error));
  } else {
    // If this were on, losing the bus would end the whole process.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    {
      std::lock_guard lock(mutex_);
      bus_ = bus;
    }
    // The connection is in place by now, so `setup` may make calls, send requests and subscribe.
    s = setup();
  }
  const bool ok = s.has_value();
  // Lets start() return, so it must come before the loop. `ok` was read first because the status
  // is moved away here.
  started.set_value(std::move(s));
  while (ok && !stopping_.load()) g_main_context_iteration(context, TRUE);

  for (unsigned id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus, id);
  subscriptions_.clear();
  {
    // From here on post() drops its tasks and call_from_any_thread() refuses, so nothing new
    // reaches the context or connection being taken down.
    std::lock_guard lock(mutex_);
    bus_ = nullptr;
    context_ = nullptr;
  }
  if (bus) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  // Tasks posted but never run and the handlers' last calls go with the context.
  while (g_main_context_pending(context)) g_main_context_iteration(context, FALSE);
  // Cleared only after the context is drained, as a callback already queued could still point to a
  // handler.
  handlers_.clear();
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

// Queues the task for the portal thread, or drops it without notice when no context exists. The
// lock is held until the source is attached, since run() needs the same lock before it can let the
// context go.
void PortalThread::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (!context_) return;
  // Always queued, never run at once: g_main_context_invoke would run it in place when
  // called on the thread itself (from a setup or a task that must not wait for it).
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, run_task, new Task{std::move(task)}, free_task);
  g_source_attach(source, context_);
  g_source_unref(source);
}

// Must not be called on the portal thread, which cannot join itself. Calling it again, or without
// a start, does no harm.
void PortalThread::stop() {
  // Set before the wake-up, so that the loop sees it when it looks again.
  stopping_ = true;
  {
    std::lock_guard lock(mutex_);
    // Ends a blocking call in progress, which could otherwise hold up the join for as long as
    // kCallTimeoutMs.
    if (cancel_) g_cancellable_cancel(cancel_);
    if (context_) g_main_context_wakeup(context_);
  }
  // Joined without the mutex, because run() takes it on its way out and would wait for ever.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  if (cancel_) g_object_unref(std::exchange(cancel_, nullptr));
}

PortalThread::~PortalThread() { stop(); }

// Turns the thread's own loop until `done` holds, so other tasks and signals may run inside this
// wait. It also returns when the thread is stopping, so callers must check their condition again.
void PortalThread::wait_until(const std::function<bool()>& done) {
  GMainContext* context = g_main_context_get_thread_default();
  while (!done() && !stopping_.load()) g_main_context_iteration(context, TRUE);
}

// For the portal thread only: bus_ is read without the mutex, which is sound just there because
// run() writes it on that same thread.
Result<Variant> PortalThread::call(const char* interface, const char* method, GVariant* args) {
  if (stopping_.load()) {
    // A call would have consumed floating arguments. Sinking and releasing them does the same
    // here, so callers can pass a fresh g_variant_new() result either way.
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return fail("the portal thread is stopping");
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus_, kPortalName, kPortalPath, interface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancel_, &error);
  if (!reply) return fail(take_error(error));
  return Variant(reply);
}

// Like call(), but for any service on the bus. NO_AUTO_START makes a service that is not running
// an error instead of starting it.
Result<Variant> PortalThread::call_service(const char* name, const char* path, const char* interface,
                                           const char* method, GVariant* args) {
  if (stopping_.load()) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return fail("the portal thread is stopping");
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus_, name, path, interface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, cancel_, &error);
  if (!reply) return fail(take_error(error));
  return Variant(reply);
}

// Takes its own references under the mutex and calls without it. The objects thus stay valid if
// run() closes the connection meanwhile, and stop() and post() need not wait out a slow call.
Result<Variant> PortalThread::call_from_any_thread(const char* interface, const char* method, GVariant* args) {
  GDBusConnection* bus = nullptr;
  GCancellable* cancel = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (bus_ && !stopping_.load()) {
      bus = G_DBUS_CONNECTION(g_object_ref(bus_));
      cancel = G_CANCELLABLE(g_object_ref(cancel_));
    }
  }
  if (!bus) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return fail("the portal connection is closed");
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, interface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancel, &error);
  g_object_unref(cancel);
  g_object_unref(bus);
  if (!reply) return fail(take_error(error));
  return Variant(reply);
}

// Get answers with the value boxed in a variant, "(v)", so it is unpacked first and its type
// checked before reading; a property of another type is an error, not zero.
Result<std::uint32_t> PortalThread::uint_property(const char* interface, const char* name) {
  auto reply = call("org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name));
  if (!reply) return fail(reply.error());
  GVariant* boxed = nullptr;
  g_variant_get(reply->get(), "(v)", &boxed);
  Variant value(boxed);
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32))
    return fail(std::string("the portal's ") + name + " is not a number");
  return g_variant_get_uint32(value.get());
}

Result<std::uint32_t> PortalThread::version(const char* interface) { return uint_property(interface, "version"); }

// The counter keeps the tokens of one connection apart, and with them the request paths that
// request() listens on.
std::string PortalThread::token() { return "quillmoth_" + std::to_string(++next_token_); }

// The method's own reply only names a request object; the real answer follows as that object's
// Response signal. Success here means that an answer came: a refusal by the user arrives as a
// Response too, so callers must look at its code.
Result<Response> PortalThread::request(const char* interface, const char* method,
                                       const std::function<GVariant*(const char* token)>& args) {
  const std::string token = this->token();
  // Listen before calling: the answer may come before the call's reply.
  std::string path = kPortalPath;
  // For the connection ":1.42" and the token "quillmoth_7" the path ends in
  // "/request/1_42/quillmoth_7".
  path.append("/request/").append(sender_element(g_dbus_connection_get_unique_name(bus_))).append("/").append(token);
  std::optional<Response> answer;
  // Handler and answer live on this stack, so each way out after listening must unsubscribe first.
  // A signal that comes during the blocking call waits in the context and is handled in
  // wait_until().
  SignalHandler on_response = [&answer](GVariant* parameters) {
    Response r;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &r.code, &results);
    r.results = Variant(results);
    answer = std::move(r);
  };
  auto listen = [&](const std::string& on) {
    return g_dbus_connection_signal_subscribe(bus_, kAnySender, kRequestInterface, "Response", on.c_str(), nullptr,
                                              G_DBUS_SIGNAL_FLAGS_NONE, dispatch_signal, &on_response, nullptr);
  };
  unsigned id = listen(path);
  auto reply = call(interface, method, args(token.c_str()));
  if (!reply) {
    g_dbus_connection_signal_unsubscribe(bus_, id);
    return fail(reply.error());
  }
  // A portal older than the token scheme names the request object itself.
  const gchar* handle = nullptr;
  g_variant_get(reply->get(), "(&o)", &handle);
  if (handle && path != handle && !answer) {
    g_dbus_connection_signal_unsubscribe(bus_, id);
    id = listen(handle);
  }
  wait_until([&] { return answer.has_value(); });
  g_dbus_connection_signal_unsubscribe(bus_, id);
  // Empty only when the wait ended because the thread is stopping.
  if (!answer) return fail("stopped while waiting for the portal");
  return std::move(*answer);
}

void PortalThread::close_session(const std::string& handle) {
  // While stopping, the bus closes the sessions when the connection goes.
  if (handle.empty() || !bus_ || stopping_.load()) return;
  // Done as far as possible: no error is asked for, and a failed close goes unreported.
  GVariant* reply = g_dbus_connection_call_sync(bus_, kPortalName, handle.c_str(), kSessionInterface, "Close", nullptr,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancel_, nullptr);
  if (reply) g_variant_unref(reply);
}

// Call it on the portal thread, so that the signals go to its context. The subscription lasts
// until run() ends.
void PortalThread::subscribe(const char* interface, const char* signal, SignalHandler handler) {
  // Held by pointer, because GIO keeps the handler's address and the vector may move its elements
  // when it grows.
  handlers_.push_back(std::make_unique<SignalHandler>(std::move(handler)));
  subscriptions_.push_back(g_dbus_connection_signal_subscribe(bus_, kAnySender, interface, signal, kPortalPath,
                                                              nullptr, G_DBUS_SIGNAL_FLAGS_NONE, dispatch_signal,
                                                              handlers_.back().get(), nullptr));
}

}  // namespace quillmoth::platform::portal
