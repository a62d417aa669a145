/*
 * Hands a JavaScript text to KWin over the session bus and takes its messages back on an object
 * this process exports. The constructor registers that object and writes the script to a temporary
 * file; a chain of asynchronous calls then asks for KWin's bus name, loads the file and runs it.
 * The script's calls land in on_back_call, which checks sender and token before it passes a text
 * on. The steps share one State through shared_ptr, so a reply that comes after the KwinScript is
 * destroyed still finds valid memory, and the gone flag ends the chain there.
 */
#include "platform/kwin/kwin_script.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <random>

#include "base/util/log.h"

namespace quillmoth::platform::kwin {

namespace {

constexpr const char* kKwinName = "org.kde.KWin";
constexpr const char* kScriptingPath = "/Scripting";
constexpr const char* kScriptingInterface = "org.kde.kwin.Scripting";
constexpr const char* kScriptInterface = "org.kde.kwin.Script";
constexpr const char* kBackInterface = "org.quillmoth.KwinScript";
// Applies to each call by itself, not to the whole chain of name, load and run.
constexpr int kCallTimeoutMs = 5000;

// GDBus checks incoming arguments against these signatures before on_back_call runs, and the
// g_variant_get formats there rely on that: change them together.
constexpr const char* kBackXml =
    "<node><interface name='org.quillmoth.KwinScript'>"
    "<method name='Report'><arg type='s' name='token' direction='in'/><arg type='s' name='text' direction='in'/></method>"
    "<method name='Started'><arg type='s' name='token' direction='in'/></method>"
    "</interface></node>";

GDBusInterfaceInfo* back_interface() {
  // Parsed once and kept for the life of the process, since the interface handed out points into
  // this node.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kBackXml, nullptr);
  return node ? node->interfaces[0] : nullptr;
}

std::string fresh_token() {
  std::random_device random;
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    // Each draw is written as eight hex digits, lowest four bits first: 0x1a2b gives "b2a10000".
    // Four draws make a token of 32 digits.
    const unsigned v = random();
    for (int b = 0; b < 8; ++b) out += kHex[(v >> (4 * b)) & 0xf];
  }
  return out;
}

// Gives a reference to the process's shared session connection, which the caller must unref, or
// null once the reason is logged.
GDBusConnection* session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (error) {
    log::info("kwin", std::string("no session bus: ") + error->message);
    g_error_free(error);
  }
  return bus;
}

}  // namespace

bool kwin_present() {
  static std::optional<bool> present;
  if (present) return *present;
  // Stored before the bus is asked, so a missing bus or a failed call also counts as "not present"
  // for the rest of the process.
  present = false;
  GDBusConnection* bus = session_bus();
  if (!bus) return false;
  // Blocks the caller, for at most 1000 ms.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kKwinName),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  if (reply) {
    gboolean has = FALSE;
    g_variant_get(reply, "(b)", &has);
    present = has != FALSE;
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return *present;
}

// Held by the KwinScript and by the calls in flight. The exported object has only a weak
// reference, so being registered does not keep a State alive.
struct KwinScript::State {
  GDBusConnection* bus = nullptr;
  Report on_report;
  std::string token = fresh_token();
  std::string plugin;
  std::string path;       // our object, which the script calls
  std::string file;       // the script's text, until KWin has read it
  std::string kwin;       // KWin's own name on the bus: only its calls count
  std::string error;
  unsigned registration = 0;
  // Set by the destructor; replies and reports that arrive later see it and do nothing more.
  bool gone = false;
  // Set when loadScript is sent, whatever its outcome, so the destructor knows that KWin may have
  // something to unload.
  bool load_sent = false;

  ~State() {
    drop_file();
    if (bus) g_object_unref(bus);
  }
  // Clearing the name makes a second call do nothing, so the Started call, a failure and the
  // destructors can each call this.
  void drop_file() {
    if (!file.empty()) g_unlink(file.c_str());
    file.clear();
  }
  // The first reason is kept: a later failure logs that one again and does not replace it.
  void fail(std::string why) {
    if (error.empty()) error = std::move(why);
    log::info("kwin", "script " + plugin + ": " + error);
    drop_file();
  }
};

namespace {

using StatePtr = std::shared_ptr<KwinScript::State>;

// One asynchronous call to KWin; `then` gets its reply (none on an error, whose text it is
// given) while the script is still wanted.
void call_kwin(const StatePtr& s, const std::string& path, const char* interface, const char* method, GVariant* args,
               std::function<void(const StatePtr&, GVariant*, GError*)> then) {
  struct Pending {
    StatePtr s;
    std::function<void(const StatePtr&, GVariant*, GError*)> then;
  };
  // Belongs to the call until its callback, which GIO also runs on a timeout; the unique_ptr there
  // takes it over and frees it.
  auto* pending = new Pending{s, std::move(then)};
  g_dbus_connection_call(s->bus, kKwinName, path.c_str(), interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                         kCallTimeoutMs, nullptr,
                         +[](GObject* source, GAsyncResult* result, gpointer data) {
                           std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                           GError* error = nullptr;
                           GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                           // Once the script is gone only the continuation is skipped; the reply
                           // or error is still freed below.
                           if (!p->s->gone) p->then(p->s, reply, error);
                           if (reply) g_variant_unref(reply);
                           if (error) g_error_free(error);
                         },
                         pending);
}

// Tries the later object path first and the older one on any error: id 3 goes to
// "/Scripting/Script3", then to "/3". Only a failure of the second try is recorded, with that
// try's message.
void run_script(const StatePtr& s, int id, bool older_path) {
  // KWin 5 names a loaded script "/<id>"; later ones "/Scripting/Script<id>".
  const std::string path = older_path ? "/" + std::to_string(id) : "/Scripting/Script" + std::to_string(id);
  call_kwin(s, path, kScriptInterface, "run", nullptr, [id, older_path](const StatePtr& s, GVariant*, GError* error) {
    if (!error) return;
    if (!older_path) return run_script(s, id, true);
    s->fail(std::string("KWin did not start it: ") + error->message);
  });
}

void load_script(const StatePtr& s) {
  s->load_sent = true;
  // KWin gets the file's path and not its text, so the file has to stay on disk beyond this call,
  // until the script itself reports that it has started.
  call_kwin(s, kScriptingPath, kScriptingInterface, "loadScript",
            g_variant_new("(ss)", s->file.c_str(), s->plugin.c_str()),
            [](const StatePtr& s, GVariant* reply, GError* error) {
              if (error) return s->fail(std::string("KWin did not load it: ") + error->message);
              // Stays at -1 when the reply has another type, and a negative id from KWin ends the
              // same way. Id 0 is accepted.
              gint32 id = -1;
              if (reply && g_variant_is_of_type(reply, G_VARIANT_TYPE("(i)"))) g_variant_get(reply, "(i)", &id);
              if (id < 0) return s->fail("KWin did not load it");
              run_script(s, id, false);
            });
}

void on_back_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  StatePtr s = static_cast<std::weak_ptr<KwinScript::State>*>(data)->lock();
  // Answered before the checks, so a caller gets the same empty reply whether or not its call
  // counts.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // An empty kwin means that the owner of the name is not known yet, so nothing can match. The
  // sender is filled in by the bus, not by the caller.
  if (!s || s->gone || s->kwin.empty() || !sender || s->kwin != sender) return;
  const gchar* token = nullptr;
  const gchar* text = nullptr;
  if (g_strcmp0(method, "Started") == 0) {
    g_variant_get(parameters, "(&s)", &token);
    if (token && s->token == token) s->drop_file();
    return;
  }
  // "&s" borrows the strings from the parameters, so neither is freed here.
  g_variant_get(parameters, "(&s&s)", &token, &text);
  if (!token || s->token != token || !text) return;
  if (s->on_report) s->on_report(text);
}

const GDBusInterfaceVTable kBackVtable = {on_back_call, nullptr, nullptr, {}};

// The script as KWin gets it: the way back first, then the body.
std::string script_text(const KwinScript::State& s, const std::string& unique_name, const std::string& body) {
  // The values go between single quotes unescaped, which works because the bus name, the object
  // path and the hex token contain no quote.
  std::string head = "var qm_back = ['" + unique_name + "', '" + s.path + "', '" + kBackInterface + "'];\n";
  head += "function report(text) { callDBus(qm_back[0], qm_back[1], qm_back[2], 'Report', '" + s.token +
          "', String(text)); }\n";
  // Started comes last, so it is sent only when the body has run to its end; if the body throws,
  // the file stays until the State drops it.
  return head + body + "\ncallDBus(qm_back[0], qm_back[1], qm_back[2], 'Started', '" + s.token + "');\n";
}

bool write_private_file(const std::string& text, std::string& path) {
  GError* error = nullptr;
  gchar* name = nullptr;
  // Made with mode 0600: the token in it is the script's only credential.
  const int fd = g_file_open_tmp("quillmoth-kwin-XXXXXX.js", &name, &error);
  if (fd < 0) {
    if (error) g_error_free(error);
    return false;
  }
  // Set before the writing starts, so that after a failed write the caller's fail() can still
  // delete the file.
  path = name;
  g_free(name);
  std::size_t done = 0;
  // One write may take only part of the text. When one fails, the count stays short and the result
  // is false, so half a script is not loaded.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == text.size();
}

}  // namespace

KwinScript::KwinScript(const std::string& body, Report on_report) : s_(std::make_shared<State>()) {
  static std::atomic<unsigned> serial{0};
  const unsigned n = ++serial;
  s_->on_report = std::move(on_report);
  // The process id keeps names apart between processes and the serial within one: the second
  // script of process 1234 is "quillmoth-1234-2". The destructor unloads by this name.
  s_->plugin = "quillmoth-" + std::to_string(::getpid()) + "-" + std::to_string(n);
  s_->path = "/org/quillmoth/KwinScript/s" + std::to_string(n);
  s_->bus = session_bus();
  if (!s_->bus) {
    s_->fail("no session bus");
    return;
  }
  const char* unique = g_dbus_connection_get_unique_name(s_->bus);
  GError* error = nullptr;
  // The weak_ptr on the heap belongs to the registration and is deleted through the function given
  // here when the object is unregistered.
  s_->registration = g_dbus_connection_register_object(
      s_->bus, s_->path.c_str(), back_interface(), &kBackVtable, new std::weak_ptr<State>(s_),
      +[](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); }, &error);
  if (!s_->registration) {
    s_->fail(std::string("cannot take its reports: ") + (error ? error->message : "?"));
    if (error) g_error_free(error);
    return;
  }
  if (!unique || !write_private_file(script_text(*s_, unique, body), s_->file)) {
    s_->fail("cannot write it");
    return;
  }
  // KWin's own name first: the reports are taken from it alone.
  auto* keep = new StatePtr(s_);
  // The copy in keep holds the State until this reply, even if the KwinScript is destroyed
  // meanwhile; then gone is set and nothing is loaded.
  g_dbus_connection_call(s_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetNameOwner", g_variant_new("(s)", kKwinName), G_VARIANT_TYPE("(s)"),
                         G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                         +[](GObject* source, GAsyncResult* result, gpointer data) {
                           std::unique_ptr<StatePtr> s(static_cast<StatePtr*>(data));
                           GError* error = nullptr;
                           GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                           if (reply) {
                             const gchar* owner = nullptr;
                             g_variant_get(reply, "(&s)", &owner);
                             (*s)->kwin = owner ? owner : "";
                             g_variant_unref(reply);
                           }
                           if (error) {
                             if (!(*s)->gone) (*s)->fail(std::string("KWin is not on the bus: ") + error->message);
                             g_error_free(error);
                             return;
                           }
                           if (!(*s)->gone) load_script(*s);
                         },
                         keep);
}

KwinScript::~KwinScript() {
  // Comes first, so that callbacks still on their way neither continue the chain nor report.
  s_->gone = true;
  if (s_->registration) g_dbus_connection_unregister_object(s_->bus, s_->registration);
  s_->registration = 0;
  // Sent after the load on the same connection, so KWin takes it after the load.
  if (s_->load_sent)
    g_dbus_connection_call(s_->bus, kKwinName, kScriptingPath, kScriptingInterface, "unloadScript",
                           g_variant_new("(s)", s_->plugin.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                           nullptr, nullptr, nullptr);
  // Needed when the script goes before its Started call: calls in flight may hold the State, and
  // with it the file, for some time yet.
  s_->drop_file();
}

std::string KwinScript::error() const { return s_->error; }

}  // namespace quillmoth::platform::kwin
