/*
 * Finds the focused control of a process by asking the accessibility bus through GDBus. focused_in
 * turns the budget into one deadline, takes the kept bus connection or opens one, lists the
 * registry's applications and keeps to those whose bus name belongs to the pid. In such an
 * application it tries the collection search first and walks the tree only when that search is not
 * served, then reads role and states of what was found. Connecting and the method calls all take
 * their timeouts from that same deadline, so a slow step leaves less for the next.
 */
#include "platform/atspi/atspi_focus.h"

#include <gio/gio.h>

#include <atspi/atspi-constants.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quillmoth::platform::atspi {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
// A walk of the tree, for toolkits without the collection search, stops after this many.
constexpr int kWalkLimit = 400;

// Where an accessible lives: the bus name of the connection serving it and its object path there.
// Owned strings, because the reply they are read from is freed.
struct Ref {
  std::string name, path;
};

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Under one whole millisecond counts as nothing left (0.6 ms gives 0). A past deadline must not
  // come out negative, since GDBus takes a timeout of -1 as its own long default.
  return left < 1 ? 0 : static_cast<int>(left);
}

// One method call with what is left of the budget; null on any failure.
GVariant* call(GDBusConnection* conn, const char* dest, const char* path, const char* iface, const char* method,
               GVariant* args, const char* reply, Clock::time_point deadline) {
  int left = remaining_ms(deadline);
  if (left == 0) {
    // The arguments arrive as a floating reference that GDBus would have consumed; sinking and
    // dropping it frees them when no call is made.
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return nullptr;
  }
  // A reply of another type than `reply` counts as a failure, so callers unpack a non-null result
  // without checking its signature.
  return g_dbus_connection_call_sync(conn, dest, path, iface, method, args, G_VARIANT_TYPE(reply),
                                     G_DBUS_CALL_FLAGS_NO_AUTO_START, left, nullptr, nullptr);
}

// Takes over the reference to `reply` and drops it, so the result of call() can be passed straight
// in; null gives an empty list.
std::vector<Ref> refs_of(GVariant* reply) {
  std::vector<Ref> out;
  if (!reply) return out;
  GVariantIter* it = nullptr;
  g_variant_get(reply, "(a(so))", &it);
  // Both point into the reply, so they are copied into `out` before it is released.
  const char* name = nullptr;
  const char* path = nullptr;
  while (g_variant_iter_next(it, "(&s&o)", &name, &path)) out.push_back({name, path});
  g_variant_iter_free(it);
  g_variant_unref(reply);
  return out;
}

// Connects to `address` as a bus client, given up at the deadline (a bus that accepts
// the socket and never answers must not hang the caller).
GDBusConnection* connect_bounded(const std::string& address, Clock::time_point deadline) {
  GMainContext* ctx = g_main_context_new();
  // The connect reports to the context that is the thread's default when it starts. With a private
  // one, the loop below runs this work alone and none of the program's own sources.
  g_main_context_push_thread_default(ctx);
  struct Out {
    GDBusConnection* conn = nullptr;
    bool done = false;
  } out;
  GCancellable* cancel = g_cancellable_new();
  g_dbus_connection_new_for_address(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel,
      [](GObject*, GAsyncResult* res, gpointer p) {
        auto* o = static_cast<Out*>(p);
        o->conn = g_dbus_connection_new_for_address_finish(res, nullptr);
        // Set after failure and cancellation too. The loop below ends on nothing else, so `out` on
        // this stack outlives the pending operation.
        o->done = true;
      },
      &out);
  // With no budget left this is a 0 ms timer: it cancels at once and the connect still ends
  // through its callback, with a null connection.
  GSource* timer = g_timeout_source_new(static_cast<guint>(remaining_ms(deadline)));
  g_source_set_callback(
      timer, [](gpointer c) { g_cancellable_cancel(static_cast<GCancellable*>(c)); return G_SOURCE_REMOVE; }, cancel,
      nullptr);
  g_source_attach(timer, ctx);
  while (!out.done) g_main_context_iteration(ctx, TRUE);
  // The timer may still be pending when the connect succeeded; it goes before `cancel`, which its
  // callback uses.
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancel);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  return out.conn;
}

// The accessibility bus's address: the variable set for it, else the one the session
// bus's launcher hands out. Never starts a session bus of its own.
std::string a11y_address(Clock::time_point deadline) {
  if (const char* set = std::getenv("AT_SPI_BUS_ADDRESS"); set && *set) return set;
  const char* session_address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!session_address || !*session_address) return {};
  GDBusConnection* session = connect_bounded(session_address, deadline);
  if (!session) return {};
  std::string address;
  // The launcher may be started by this call (it is a D-Bus activated service).
  int left = remaining_ms(deadline);
  GVariant* reply = left == 0 ? nullptr
                              : g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                            "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                            G_DBUS_CALL_FLAGS_NONE, left, nullptr, nullptr);
  if (reply) {
    const char* a = nullptr;
    // Borrowed from the reply, hence the copy into `address` before the unref.
    g_variant_get(reply, "(&s)", &a);
    address = a ? a : "";
    g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(session, nullptr, nullptr);
  g_object_unref(session);
  return address;
}

// None means the accessible did not answer, which callers keep apart from an answer with no state
// set.
std::optional<std::uint64_t> states_of(GDBusConnection* conn, const Ref& r, Clock::time_point deadline) {
  GVariant* reply = call(conn, r.name.c_str(), r.path.c_str(), kAccessible, "GetState", nullptr, "(au)", deadline);
  if (!reply) return std::nullopt;
  GVariantIter* it = nullptr;
  g_variant_get(reply, "(au)", &it);
  std::uint64_t bits = 0;
  guint32 word = 0;
  // The low word comes first: bit 3 of the second word becomes state 35. Stopping at two words
  // keeps the shift below 64, and a missing second word leaves the upper half zero.
  for (unsigned i = 0; i < 2 && g_variant_iter_next(it, "u", &word); ++i) bits |= std::uint64_t(word) << (32 * i);
  g_variant_iter_free(it);
  g_variant_unref(reply);
  return bits;
}

bool has(std::uint64_t states, AtspiStateType s) { return (states >> static_cast<unsigned>(s)) & 1u; }

// One search for the focused descendant (the collection interface most toolkits serve).
std::optional<Ref> search_focused(GDBusConnection* conn, const Ref& app, bool& unsupported,
                                  Clock::time_point deadline) {
  GVariantBuilder states, attributes, roles, interfaces;
  g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
  // The rule takes its states as two 32-bit words as well. FOCUSED is state 12, so the first word
  // is 4096 and the second stays 0.
  g_variant_builder_add(&states, "i", gint32(1u << ATSPI_STATE_FOCUSED));
  g_variant_builder_add(&states, "i", gint32(0));
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_init(&roles, G_VARIANT_TYPE("ai"));
  // Roles, attributes and interfaces stay empty, leaving the state as the only condition the rule
  // names.
  for (int i = 0; i < 4; ++i) g_variant_builder_add(&roles, "i", gint32(0));
  g_variant_builder_init(&interfaces, G_VARIANT_TYPE("as"));
  GVariant* rule = g_variant_new("(aiia{ss}iaiiasib)", &states, ATSPI_Collection_MATCH_ALL, &attributes,
                                 ATSPI_Collection_MATCH_ALL, &roles, ATSPI_Collection_MATCH_ALL, &interfaces,
                                 ATSPI_Collection_MATCH_ALL, FALSE);
  // One match is enough, as the caller uses only the first.
  GVariant* args = g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, guint32(ATSPI_Collection_SORT_ORDER_CANONICAL),
                                 gint32(1), TRUE);
  int left = remaining_ms(deadline);
  if (left == 0) {
    g_variant_unref(g_variant_ref_sink(args));
    return std::nullopt;
  }
  GError* error = nullptr;
  // Made directly instead of through call(), because the kind of error decides whether a walk is
  // worth trying.
  GVariant* reply = g_dbus_connection_call_sync(conn, app.name.c_str(), app.path.c_str(), "org.a11y.atspi.Collection",
                                                "GetMatches", args, G_VARIANT_TYPE("(a(so))"),
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, left, nullptr, &error);
  if (!reply) {
    // Only errors saying that the search is not there count. A timeout leaves this false, so no
    // walk is started on a spent budget.
    unsupported = error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
                            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT));
    if (error) g_error_free(error);
    return std::nullopt;
  }
  auto found = refs_of(reply);
  // An empty list is a real answer, nothing focused here, and `unsupported` stays false.
  if (found.empty()) return std::nullopt;
  return found.front();
}

// The same search by walking the shown part of the tree, for toolkits without it.
std::optional<Ref> walk_focused(GDBusConnection* conn, const Ref& app, Clock::time_point deadline) {
  // Breadth first: the queue starts with the application's children, so the application object
  // itself is not tested.
  std::vector<Ref> queue = refs_of(call(conn, app.name.c_str(), app.path.c_str(), kAccessible, "GetChildren", nullptr,
                                        "(a(so))", deadline));
  // The limit counts accessibles visited, not queued; each visit can cost two calls on the bus.
  for (std::size_t i = 0; i < queue.size() && i < std::size_t(kWalkLimit); ++i) {
    const Ref r = queue[i];
    auto states = states_of(conn, r, deadline);
    if (!states) {
      // With time left, only this accessible failed and the walk goes on; with none left, every
      // further call would fail too.
      if (remaining_ms(deadline) == 0) return std::nullopt;
      continue;
    }
    if (has(*states, ATSPI_STATE_FOCUSED)) return r;
    // Tested after FOCUSED, so a focused accessible is found even without SHOWING; only the
    // subtree below a hidden one is skipped.
    if (!has(*states, ATSPI_STATE_SHOWING)) continue;
    for (auto& child : refs_of(call(conn, r.name.c_str(), r.path.c_str(), kAccessible, "GetChildren", nullptr,
                                    "(a(so))", deadline)))
      queue.push_back(std::move(child));
  }
  return std::nullopt;
}

}  // namespace

struct FocusReader::Impl {
  std::chrono::milliseconds budget;
  std::mutex mutex;
  GDBusConnection* conn = nullptr;

  ~Impl() {
    if (conn) g_object_unref(conn);
  }

  GDBusConnection* connection(Clock::time_point deadline) {
    // The connection is kept between questions, so later ones skip the set-up. Once closed it is
    // dropped and the address is looked up afresh, since a restarted bus may have another.
    if (conn && !g_dbus_connection_is_closed(conn)) return conn;
    if (conn) {
      g_object_unref(conn);
      conn = nullptr;
    }
    std::string address = a11y_address(deadline);
    if (address.empty()) return nullptr;
    conn = connect_bounded(address, deadline);
    return conn;
  }
};

FocusReader::FocusReader(std::chrono::milliseconds budget) : impl_(std::make_unique<Impl>()) {
  impl_->budget = budget;
}
FocusReader::~FocusReader() = default;

std::optional<AccessibleFocus> FocusReader::focused_in(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::lock_guard lock(impl_->mutex);
  // Started once the lock is held, so waiting for another thread's question does not use up this
  // one's budget.
  const auto deadline = Clock::now() + impl_->budget;
  GDBusConnection* conn = impl_->connection(deadline);
  if (!conn) return std::nullopt;
  auto apps = refs_of(call(conn, kRegistry, kRootPath, kAccessible, "GetChildren", nullptr, "(a(so))", deadline));
  for (const auto& app : apps) {
    // The bus daemon knows which process is behind a bus name, so the application itself need not
    // answer for this.
    GVariant* owner = call(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", app.name.c_str()), "(u)", deadline);
    if (!owner) continue;
    guint32 app_pid = 0;
    g_variant_get(owner, "(u)", &app_pid);
    g_variant_unref(owner);
    if (app_pid != pid) continue;
    bool unsupported = false;
    auto focused = search_focused(conn, app, unsupported, deadline);
    if (!focused && unsupported) focused = walk_focused(conn, app, deadline);
    // Moves on instead of giving up, as the same process may appear under a further entry.
    if (!focused) continue;
    GVariant* role_reply =
        call(conn, focused->name.c_str(), focused->path.c_str(), kAccessible, "GetRole", nullptr, "(u)", deadline);
    // Asked here even after a walk that has just read them, because both searches hand back only
    // the reference.
    auto states = states_of(conn, *focused, deadline);
    if (!role_reply || !states) {
      if (role_reply) g_variant_unref(role_reply);
      continue;
    }
    AccessibleFocus out;
    g_variant_get(role_reply, "(u)", &out.role);
    g_variant_unref(role_reply);
    out.states = *states;
    return out;
  }
  return std::nullopt;
}

}  // namespace quillmoth::platform::atspi
