// A stand-in of the XDG desktop portal for tests, on the session bus of the moment (a
// PrivateSessionBus): it owns org.freedesktop.portal.Desktop and serves the
// GlobalShortcuts and RemoteDesktop interfaces on a thread of its own. What it answers
// is set by the test (grant, the user cancelled, failed); what it was asked is recorded,
// and the test makes it emit Activated and Deactivated.
#pragma once

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quillmoth::testing {

class PortalStandIn {
 public:
  struct Options {
    bool global_shortcuts = true;
    bool remote_desktop = true;
    std::uint32_t device_types = 1 | 2;  // keyboard and pointer
    // GlobalShortcuts' version: ConfigureShortcuts is served from 2 on.
    std::uint32_t shortcuts_version = 1;
    // BindShortcuts lists the shortcuts with their triggers; off, it answers with none
    // (as xdg-desktop-portal-kde 5.27 does).
    bool list_bound = true;
    // What BindShortcuts' answer calls every trigger; empty: "Press " and the trigger.
    std::string described_as;
    // RemoteDesktop's version: from 2 on a persist_mode of 2 gets a restore token.
    std::uint32_t remote_version = 2;
    // GlobalShortcuts is offered with no desktop backend behind it (GNOME 43 beside
    // another desktop's portal): its CreateSession fails as xdg-desktop-portal's does.
    bool shortcuts_backend = true;
  };
  struct Shortcut {
    std::string id, description, preferred_trigger;
  };
  // Kept as the caller sent them; the comparison lets a test check a whole sequence against an
  // expected list.
  struct Keysym {
    std::int32_t keysym;
    std::uint32_t state;
    bool operator==(const Keysym&) const = default;
  };


  PortalStandIn() : PortalStandIn(Options()) {}
  explicit PortalStandIn(Options options) : options_(options) {
    std::promise<bool> owned;
    auto ready = owned.get_future();
    // A promise can only be moved, so the lambda takes it over and is mutable in order to hand it
    // on to run().
    thread_ = std::thread([this, owned = std::move(owned)]() mutable { run(std::move(owned)); });
    // Blocks until run() has won the name or failed to. bus_ is set before that, so the test's
    // thread may use it once the constructor is done.
    ready_ = ready.get();
  }
  ~PortalStandIn() {
    {
      std::lock_guard lock(mutex_);
      // Set before the wakeup, so that the woken loop in run() finds it true. context_ is null
      // when run() has already ended, as it does when the name was not won.
      stopping_ = true;
      if (context_) g_main_context_wakeup(context_);
    }
    // run() uses the members up to its end, so they must not go before it has finished.
    thread_.join();
  }
  PortalStandIn(const PortalStandIn&) = delete;
  PortalStandIn& operator=(const PortalStandIn&) = delete;

  // Owns the portal's name on the bus.
  bool ready() const { return ready_; }

  // How the user answers the next requests: 0 granted, 1 cancelled, 2 failed otherwise.
  void answer_binds_with(std::uint32_t code) {
    std::lock_guard lock(mutex_);
    bind_response_ = code;
  }
  // CreateSession calls get no reply until the stand-in ends (a desktop that hangs).
  void stall_creates() {
    std::lock_guard lock(mutex_);
    stall_creates_ = true;
  }
  void answer_starts_with(std::uint32_t code) {
    std::lock_guard lock(mutex_);
    start_response_ = code;
  }
  // The user has not answered yet: the next BindShortcuts is answered at answer_held_bind().
  void hold_binds() {
    std::lock_guard lock(mutex_);
    hold_binds_ = true;
  }
  void answer_held_bind() {
    std::function<void()> answer;
    {
      std::lock_guard lock(mutex_);
      hold_binds_ = false;
      // The answer is taken out under the lock and sent after it. The exchange leaves nothing
      // behind, so one answer cannot be sent twice; with no bind held, the call just ends the
      // holding.
      answer = std::exchange(held_answer_, nullptr);
    }
    if (answer) answer();
  }

  // Waits up to `limit` for `done` (checked under the stand-in's lock) to hold.
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // `done` is checked before the first sleep, so a change that came earlier is not missed; false
    // means the limit passed. The mutex is not recursive: a predicate that calls shortcuts(),
    // calls() or another locking reader would deadlock, which is why some readers below take no
    // lock.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, done);
  }
  // Waits until the shortcuts were bound `n` times in all.
  bool bound_times(int n) { return wait_for([this, n] { return binds_ >= n; }); }
  // True once the call has arrived and its answer is stored, the moment from which
  // answer_held_bind() has something to send.
  bool bind_held() { return wait_for([this] { return held_answer_ != nullptr; }); }

  // Everything below is read under the lock by wait_for's predicates or after a wait.
  std::vector<Shortcut> shortcuts() {
    std::lock_guard lock(mutex_);
    return shortcuts_;
  }
  std::vector<Keysym> keysyms() {
    std::lock_guard lock(mutex_);
    return keysyms_;
  }
  std::size_t keysym_count() const { return keysyms_.size(); }  // in wait_for's predicates only
  std::size_t create_calls() const { return session_tokens_.size(); }  // in wait_for's predicates only
  // Counts the calls as they arrive, whatever their answer, since handle() records a call before
  // it serves it.
  std::size_t start_calls() const {  // in wait_for's predicates only
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), "RemoteDesktop.Start"));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::uint32_t selected_types() {
    std::lock_guard lock(mutex_);
    return selected_types_;
  }
  // The session handle tokens GlobalShortcuts' CreateSession was given, in order.
  std::vector<std::string> session_tokens() {
    std::lock_guard lock(mutex_);
    return session_tokens_;
  }
  // The sessions ConfigureShortcuts was called for.
  std::vector<std::string> configured() {
    std::lock_guard lock(mutex_);
    return configured_;
  }
  // SelectDevices' persist_mode and restore_token, as last asked.
  std::pair<std::uint32_t, std::string> persistence() {
    std::lock_guard lock(mutex_);
    return {persist_mode_, restore_token_};
  }

  // Emits Activated or Deactivated for the last session that bound shortcuts.
  void activate(const std::string& id) { emit_shortcut("Activated", id); }
  void deactivate(const std::string& id) { emit_shortcut("Deactivated", id); }

 private:
  static constexpr const char* kPath = "/org/freedesktop/portal/desktop";

  // Describes the interfaces to GDBus, which itself refuses calls to methods not listed here and
  // calls whose arguments have other types. handle() can therefore unpack parameters without
  // checking them, and leaving a method or an interface out is enough to make it absent for
  // clients.
  static std::string xml(const Options& o) {
    std::string x = "<node>";
    if (o.global_shortcuts)
      x +=
          "<interface name='org.freedesktop.portal.GlobalShortcuts'>"
          "<method name='CreateSession'><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
          "<method name='BindShortcuts'><arg type='o' direction='in'/><arg type='a(sa{sv})' direction='in'/>"
          "<arg type='s' direction='in'/><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
          + std::string(o.shortcuts_version >= 2
                            ? "<method name='ConfigureShortcuts'><arg type='o' direction='in'/>"
                              "<arg type='s' direction='in'/><arg type='a{sv}' direction='in'/></method>"
                            : "") +
          "<signal name='Activated'><arg type='o'/><arg type='s'/><arg type='t'/><arg type='a{sv}'/></signal>"
          "<signal name='Deactivated'><arg type='o'/><arg type='s'/><arg type='t'/><arg type='a{sv}'/></signal>"
          "<property name='version' type='u' access='read'/>"
          "</interface>";
    if (o.remote_desktop)
      x +=
          "<interface name='org.freedesktop.portal.RemoteDesktop'>"
          "<method name='CreateSession'><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
          "<method name='SelectDevices'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>"
          "<arg type='o' direction='out'/></method>"
          "<method name='Start'><arg type='o' direction='in'/><arg type='s' direction='in'/>"
          "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
          "<method name='NotifyKeyboardKeysym'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>"
          "<arg type='i' direction='in'/><arg type='u' direction='in'/></method>"
          "<property name='version' type='u' access='read'/>"
          "<property name='AvailableDeviceTypes' type='u' access='read'/>"
          "</interface>";
    return x + "</node>";
  }

  // Turns a unique bus name into the element the portal puts in its object paths, where colons and
  // dots are not allowed: ":1.42" becomes "1_42".
  static std::string sender_element(const char* sender) {
    std::string s = sender ? sender : "";
    if (!s.empty() && s[0] == ':') s.erase(0, 1);
    for (char& c : s)
      if (c == '.') c = '_';
    return s;
  }

  // Empty when the key is absent or its value is not a string. The borrowed text is copied into
  // the returned string, so it may outlive `options`.
  static std::string option(GVariant* options, const char* key) {
    const gchar* value = nullptr;
    if (options && g_variant_lookup(options, key, "&s", &value)) return value;
    return {};
  }

  void run(std::promise<bool> owned) {
    GMainContext* context = g_main_context_new();
    // GDBus calls the handlers of an object in the context that was the thread's default when it
    // was registered. This must come before the registrations below for on_call and on_get to run
    // on this thread.
    g_main_context_push_thread_default(context);
    {
      std::lock_guard lock(mutex_);
      context_ = context;
    }
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bus_ = address ? g_dbus_connection_new_for_address_sync(
                         address,
                         static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                         nullptr, nullptr, nullptr)
                   : nullptr;
    g_free(address);
    bool ok = false;
    GDBusNodeInfo* node = nullptr;
    std::vector<unsigned> objects;
    if (bus_) {
      // The end of the test's bus must not end the test program with it.
      g_dbus_connection_set_exit_on_close(bus_, FALSE);
      node = g_dbus_node_info_new_for_xml(xml(options_).c_str(), nullptr);
      static const GDBusInterfaceVTable vtable = {&PortalStandIn::on_call, &PortalStandIn::on_get, nullptr, {}};
      // The objects are registered before the name is requested, so that a client that sees the
      // name appear finds the interfaces already served. With both interfaces switched off,
      // nothing is registered.
      for (int i = 0; node && node->interfaces && node->interfaces[i]; ++i)
        objects.push_back(
            g_dbus_connection_register_object(bus_, kPath, node->interfaces[i], &vtable, this, nullptr, nullptr));
      GVariant* reply = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply) {
        std::uint32_t answer = 0;
        g_variant_get(reply, "(u)", &answer);
        // When another portal has the name, the answer is a different one: ready() is then false,
        // the loop is skipped and the cleanup below follows at once.
        ok = answer == 1;  // the primary owner
        g_variant_unref(reply);
      }
    }
    // Releases the constructor; the calls are served from the loop that follows.
    owned.set_value(ok);
    while (ok) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
      }
      // Sleeps until there is something to do. A wakeup that comes between the check above and
      // this call is kept by GLib and ends the sleep at once, so a stop is not missed.
      g_main_context_iteration(context, TRUE);
    }
    // The stalled calls get their reply here, while the connection is still open, and that also
    // releases the invocations.
    for (GDBusMethodInvocation* call : stalled_)
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed", "the portal ended");
    stalled_.clear();
    for (unsigned id : objects) g_dbus_connection_unregister_object(bus_, id);
    if (node) g_dbus_node_info_unref(node);
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    while (g_main_context_pending(context)) g_main_context_iteration(context, FALSE);
    {
      // The destructor reads context_ under the same lock; cleared before the unref below, it can
      // no longer be used for a wakeup once freed.
      std::lock_guard lock(mutex_);
      context_ = nullptr;
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Both interfaces have a version property, so the interface's name decides which one is meant;
  // AvailableDeviceTypes exists on RemoteDesktop alone.
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                          const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<PortalStandIn*>(data);
    if (std::string(property) == "AvailableDeviceTypes") return g_variant_new_uint32(self->options_.device_types);
    return g_variant_new_uint32(std::string(interface).ends_with("GlobalShortcuts") ? self->options_.shortcuts_version
                                                                                   : self->options_.remote_version);
  }

  // Replies with the request's handle; gives what answers on it as the portal does (any
  // thread may call that, now or later).
  std::function<void()> reply_handle(GDBusMethodInvocation* call, const std::string& token, std::uint32_t code,
                                     GVariant* results) {
    // Copied first, because returning the value below gives the invocation away; it must not be
    // touched after that.
    const std::string sender = g_dbus_method_invocation_get_sender(call);
    // The path a client can work out before it calls: sender ":1.42" and token "t1" give
    // "/org/freedesktop/portal/desktop/request/1_42/t1". A client can so listen for the Response
    // before the request exists.
    const std::string handle = std::string(kPath) + "/request/" + sender_element(sender.c_str()) + "/" + token;
    g_dbus_method_invocation_return_value(call, g_variant_new("(o)", handle.c_str()));
    // Takes a firm reference, since the results may have to wait for the user's answer. The
    // function returned below drops it, so it must be called once and not again.
    results = g_variant_ref_sink(results);
    return [this, sender, handle, code, results] {
      // Sent to the caller alone, on the path of its request.
      g_dbus_connection_emit_signal(bus_, sender.c_str(), handle.c_str(), "org.freedesktop.portal.Request",
                                    "Response", g_variant_new("(u@a{sv})", code, results), nullptr);
      g_variant_unref(results);
    };
  }
  // For requests that are answered at once: the handle, then the Response right after it.
  void answer(GDBusMethodInvocation* call, const std::string& token, std::uint32_t code, GVariant* results) {
    reply_handle(call, token, code, results)();
  }

  // Builds the a{sv} dictionary of a Response. The builder takes over the floating values, and the
  // result is floating too, so whoever gets it must sink it, as reply_handle() does.
  static GVariant* results_of(std::initializer_list<std::pair<const char*, GVariant*>> items) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    for (auto [k, v] : items) g_variant_builder_add(&b, "{sv}", k, v);
    return g_variant_builder_end(&b);
  }

  // GDBus wants a plain function; `data` is the `this` given at registration.
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar* interface,
                      const gchar* method_name, GVariant* parameters, GDBusMethodInvocation* call, gpointer data) {
    static_cast<PortalStandIn*>(data)->handle(sender, interface, method_name, parameters, call);
  }

  void handle(const gchar* sender, const std::string& interface, const std::string& method, GVariant* p,
              GDBusMethodInvocation* call) {
    {
      std::lock_guard lock(mutex_);
      // Recorded without the common prefix, as "GlobalShortcuts.BindShortcuts" for example.
      calls_.push_back(interface.substr(interface.rfind('.') + 1) + "." + method);
    }
    GVariant* options = nullptr;
    if (method == "CreateSession") {
      g_variant_get(p, "(@a{sv})", &options);
      {
        std::lock_guard lock(mutex_);
        // Recorded before the stall is looked at, so create_calls() counts calls that get no reply
        // as well. RemoteDesktop's sessions are not counted.
        if (interface.ends_with("GlobalShortcuts")) session_tokens_.push_back(option(options, "session_handle_token"));
        if (stall_creates_) {
          stalled_.push_back(call);
          // The early returns of this branch skip the unref at the end, so they release the
          // options themselves.
          g_variant_unref(options);
          changed_.notify_all();
          return;
        }
      }
      if (interface.ends_with("GlobalShortcuts") && !options_.shortcuts_backend) {
        g_variant_unref(options);
        g_dbus_method_invocation_return_dbus_error(
            call, "org.freedesktop.DBus.Error.UnknownMethod",
            "No such interface 'org.freedesktop.impl.portal.GlobalShortcuts' on object at path "
            "/org/freedesktop/portal/desktop");
        return;
      }
      // Built like the request's path, with "/session/" and the session's own token, so each
      // client and token has its own handle.
      std::string session = std::string(kPath) + "/session/" + sender_element(sender) + "/" +
                            option(options, "session_handle_token");
      answer(call, option(options, "handle_token"), 0,
             results_of({{"session_handle", g_variant_new_string(session.c_str())}}));
    } else if (method == "BindShortcuts") {
      const gchar* session = nullptr;
      GVariant* list = nullptr;
      const gchar* parent = nullptr;
      // The & parts point into the parameters and are not freed; the @ parts are references of our
      // own, to be released.
      g_variant_get(p, "(&o@a(sa{sv})&s@a{sv})", &session, &list, &parent, &options);
      std::vector<Shortcut> got;
      GVariantBuilder echoed;
      g_variant_builder_init(&echoed, G_VARIANT_TYPE("a(sa{sv})"));
      GVariantIter iter;
      g_variant_iter_init(&iter, list);
      const gchar* id = nullptr;
      GVariant* info = nullptr;
      // This call gives a new reference to `info` on each pass, released at the end of the loop
      // body; `id` is only borrowed and is copied into `got`.
      while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &info)) {
        got.push_back({id, option(info, "description"), option(info, "preferred_trigger")});
        // The client gets its shortcuts back with the trigger in words: "CTRL+a" is answered as
        // "Press CTRL+a", unless described_as is set.
        g_variant_builder_add(&echoed, "(s@a{sv})", id,
                              results_of({{"description", g_variant_new_string(got.back().description.c_str())},
                                          {"trigger_description",
                                           g_variant_new_string(options_.described_as.empty()
                                                                    ? ("Press " + got.back().preferred_trigger).c_str()
                                                                    : options_.described_as.c_str())}}));
        g_variant_unref(info);
      }
      g_variant_unref(list);
      std::uint32_t code;
      {
        std::lock_guard lock(mutex_);
        // The code is settled when the call arrives: answer_binds_with() during a hold acts on the
        // next bind, not on the one being held.
        code = bind_response_;
        // A refused bind leaves the earlier session in place, so activate() goes on speaking for
        // the last one that was granted.
        if (code == 0) shortcut_session_ = session;
        shortcuts_ = std::move(got);
        // Counts refused and held binds too, so bound_times() says that the call came, not that it
        // succeeded.
        ++binds_;
      }
      GVariant* listed = g_variant_builder_end(&echoed);
      if (!options_.list_bound) {
        // The list that is not sent is still floating; sinking it and dropping that reference
        // frees it.
        g_variant_unref(g_variant_ref_sink(listed));
        listed = g_variant_new_array(G_VARIANT_TYPE("(sa{sv})"), nullptr, 0);
      }
      auto reply = reply_handle(call, option(options, "handle_token"), code, results_of({{"shortcuts", listed}}));
      // The flag is read and the answer stored under one lock. answer_held_bind() therefore either
      // finds the answer or has ended the holding before, and no answer is left lying between the
      // two.
      std::unique_lock lock(mutex_);
      if (hold_binds_) {
        held_answer_ = std::move(reply);
        changed_.notify_all();
      } else {
        // Sending needs no state of ours, so the lock is not kept over it.
        lock.unlock();
        reply();
      }
    } else if (method == "SelectDevices") {
      const gchar* session = nullptr;
      g_variant_get(p, "(&o@a{sv})", &session, &options);
      // The zeros stay when the caller leaves an option out, and replace what an earlier call
      // selected.
      std::uint32_t types = 0, persist = 0;
      g_variant_lookup(options, "types", "u", &types);
      g_variant_lookup(options, "persist_mode", "u", &persist);
      {
        std::lock_guard lock(mutex_);
        selected_types_ = types;
        persist_mode_ = persist;
        restore_token_ = option(options, "restore_token");
      }
      answer(call, option(options, "handle_token"), 0, results_of({}));
    } else if (method == "Start") {
      const gchar* session = nullptr;
      const gchar* parent = nullptr;
      g_variant_get(p, "(&o&s@a{sv})", &session, &parent, &options);
      std::uint32_t code, types;
      std::string grant;
      {
        std::lock_guard lock(mutex_);
        code = start_response_;
        // Start reports the types of the last SelectDevices as granted, and does not compare them
        // with device_types.
        types = selected_types_;
        // Each grant gets a new token, so a test can see whether the latest was kept. With
        // persist_mode 2 and remote_version 2 the first Start gives "grant-1" and the second
        // "grant-2"; with remote_version 1 there is no token.
        if (persist_mode_ == 2 && options_.remote_version >= 2) grant = "grant-" + std::to_string(++grants_);
      }
      answer(call, option(options, "handle_token"), code,
             grant.empty() ? results_of({{"devices", g_variant_new_uint32(types)}})
                           : results_of({{"devices", g_variant_new_uint32(types)},
                                         {"restore_token", g_variant_new_string(grant.c_str())}}));
    } else if (method == "ConfigureShortcuts") {
      const gchar* session = nullptr;
      const gchar* parent = nullptr;
      g_variant_get(p, "(&o&s@a{sv})", &session, &parent, &options);
      {
        std::lock_guard lock(mutex_);
        configured_.push_back(session);
      }
      // The method has no out arguments, and null stands for the empty reply.
      g_dbus_method_invocation_return_value(call, nullptr);
    } else if (method == "NotifyKeyboardKeysym") {
      const gchar* session = nullptr;
      std::int32_t keysym = 0;
      std::uint32_t state = 0;
      g_variant_get(p, "(&o@a{sv}iu)", &session, &options, &keysym, &state);
      // The reply goes out before the key is recorded, so the caller may be back before the list
      // has grown. A test should wait on keysym_count() before it reads keysyms().
      g_dbus_method_invocation_return_value(call, nullptr);
      std::lock_guard lock(mutex_);
      keysyms_.push_back({keysym, state});
      changed_.notify_all();
    } else {
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", method.c_str());
    }
    // Null where no branch has unpacked any options.
    if (options) g_variant_unref(options);
    // Wakes wait_for() for what the branches above changed; most of them do not notify by
    // themselves.
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }

  void emit_shortcut(const char* signal, const std::string& id) {
    std::string session;
    {
      std::lock_guard lock(mutex_);
      // Copied, so that the signal is sent without the lock. With no bind granted yet there is no
      // session to name, and nothing is emitted.
      session = shortcut_session_;
    }
    if (session.empty()) return;
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
    // Broadcast, with no receiver named; clients tell by the session handle whether it concerns
    // them. The timestamp is 0.
    g_dbus_connection_emit_signal(bus_, nullptr, kPath, "org.freedesktop.portal.GlobalShortcuts", signal,
                                  g_variant_new("(osta{sv})", session.c_str(), id.c_str(), guint64(0), &none),
                                  nullptr);
    // Returns when the signal has been written to the bus, not when a client has handled it; the
    // test still has to wait for the effect.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

  Options options_;
  // Started in the constructor's body, when all the members below exist already, although they are
  // declared after it.
  std::thread thread_;
  bool ready_ = false;
  // Set by run() before the promise is fulfilled, and used by both threads from then on.
  GDBusConnection* bus_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  GMainContext* context_ = nullptr;
  bool stopping_ = false;
  std::vector<std::string> calls_;
  std::vector<Shortcut> shortcuts_;
  std::vector<Keysym> keysyms_;
  // The session of the last granted bind; empty until there is one.
  std::string shortcut_session_;
  std::uint32_t selected_types_ = 0;
  int binds_ = 0;
  std::uint32_t bind_response_ = 0;
  bool hold_binds_ = false;
  // The Response of a held bind, not yet sent; bind_held() looks for it.
  std::function<void()> held_answer_;
  std::uint32_t start_response_ = 0;
  bool stall_creates_ = false;
  std::vector<GDBusMethodInvocation*> stalled_;
  std::vector<std::string> session_tokens_;
  std::vector<std::string> configured_;
  std::uint32_t persist_mode_ = 0;
  std::string restore_token_;
  int grants_ = 0;
};

}  // namespace quillmoth::testing
