// The app's web-process extension: takes a large reply body the app sends to a page in a
// sealed memfd (see body_message.h), makes one script string of it in the page's main
// frame and hands that to the page's receiver, window.__QUILLMOTH_BODY__(id, body, true).
// The script way would copy and parse the body as script text several times over.
//
// Loaded by the web process from the folder the app names; the app passes our pages'
// origin as the initialization data, and only pages of that origin get a body.
#include <fcntl.h>
#include <glib-unix.h>
#include <gio/gunixfdlist.h>
#include <jsc/jsc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/gtk/web_extension/body_message.h"
#include "platform/gtk/web_extension/body_times.h"

namespace {

using namespace quillmoth::platform::gtk;

// Whether the page shows an address of our pages' origin.
bool own_page(WebKitWebPage* page, const std::string& origin) {
  const char* uri = webkit_web_page_get_uri(page);
  if (!uri || origin.empty()) return false;
  std::string_view u(uri);
  if (!u.starts_with(origin)) return false;
  std::string_view rest = u.substr(origin.size());
  return rest.empty() || rest.front() == '/';
}

// The fd of a well-formed body message (owned by the caller), or -1.
int take_body_fd(WebKitUserMessage* message, std::uint64_t& size) {
  GVariant* params = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(kBodyMessageType))) return -1;
  if (!fds || g_unix_fd_list_get_length(fds) != 1) return -1;
  const gchar* id = nullptr;
  g_variant_get(params, "(&st)", &id, &size);
  return g_unix_fd_list_get(fds, 0, nullptr);  // a duplicate: the list keeps its own
}

// Whether `fd` is a memfd of exactly `size` bytes that can no longer change: a mapping of
// it stays readable, and what the page gets is what the app wrote.
bool sealed_of_size(int fd, std::uint64_t size) {
  if (size > kBodyMessageMaxSize) return false;
  const int seals = ::fcntl(fd, F_GET_SEALS);
  constexpr int kNeeded = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  if (seals < 0 || (seals & kNeeded) != kNeeded) return false;
  struct stat st{};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size;
}

struct Mapping {
  void* at;
  std::size_t size;
};

// The body as bytes the engine reads in place (the mapping goes with the last reference).
GBytes* map_body(int fd, std::size_t size) {
  if (size == 0) return g_bytes_new_static("", 0);
  void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (at == MAP_FAILED) return nullptr;
  return g_bytes_new_with_free_func(at, size, [](gpointer p) {
    auto* m = static_cast<Mapping*>(p);
    ::munmap(m->at, m->size);
    delete m;
  }, new Mapping{at, size});
}

// Hands the body to the page's receiver; false when the page has none or refused it.
bool deliver(WebKitWebPage* page, const char* id, GBytes* body) {
  // The main frame is always in this process for our pages (no frames of other sites); the
  // call is marked deprecated only for engines that put frames in processes of their own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
#pragma GCC diagnostic pop
  if (!frame) return false;
  JSCContext* context = webkit_frame_get_js_context(frame);  // the default script world
  if (!context) return false;
  bool ok = false;
  JSCValue* receiver = jsc_context_get_value(context, "__QUILLMOTH_BODY__");
  if (receiver && jsc_value_is_function(receiver)) {
    JSCValue* text = jsc_value_new_string_from_bytes(context, body);
    body_time_mark("web", id, "string");
    // Invalid UTF-8 makes no string; the app sends only valid text.
    if (text && jsc_value_is_string(text)) {
      JSCValue* result = jsc_value_function_call(receiver, G_TYPE_STRING, id, JSC_TYPE_VALUE, text, G_TYPE_BOOLEAN,
                                                 TRUE, G_TYPE_NONE);
      ok = jsc_context_get_exception(context) == nullptr;
      body_time_mark("web", id, "called");
      if (result) g_object_unref(result);
    }
    if (text) g_object_unref(text);
  }
  jsc_context_clear_exception(context);
  if (receiver) g_object_unref(receiver);
  g_object_unref(context);
  return ok;
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer origin) {
  if (g_strcmp0(webkit_user_message_get_name(message), kBodyMessageName) != 0) return FALSE;
  bool delivered = false;
  std::uint64_t size = 0;
  const int fd = take_body_fd(message, size);
  if (fd >= 0) {
    if (sealed_of_size(fd, size) && own_page(page, *static_cast<const std::string*>(origin))) {
      const gchar* id = nullptr;
      std::uint64_t ignored = 0;
      g_variant_get(webkit_user_message_get_parameters(message), "(&st)", &id, &ignored);
      body_time_mark("web", id, "received");
      GBytes* body = map_body(fd, static_cast<std::size_t>(size));
      ::close(fd);
      body_time_mark("web", id, "mapped");
      if (body) {
        delivered = deliver(page, id, body);
        g_bytes_unref(body);
      }
    } else {
      ::close(fd);
    }
  }
  webkit_user_message_send_reply(message, webkit_user_message_new(kBodyMessageName, g_variant_new_boolean(delivered)));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer origin) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), origin);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
  auto* d = const_cast<GVariant*>(data);
  // Our pages' origin, kept by the extension object (the web process's one, which lives
  // as long as the process and its pages).
  const bool given = d && g_variant_is_of_type(d, G_VARIANT_TYPE_STRING);
  auto* origin = new std::string(given ? g_variant_get_string(d, nullptr) : "");
  g_object_set_data_full(G_OBJECT(extension), "quillmoth-origin", origin,
                         [](gpointer p) { delete static_cast<std::string*>(p); });
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), origin);
}
