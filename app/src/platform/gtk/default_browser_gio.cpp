// The "https" handler through GIO's application associations (the desktop files and
// mimeapps lists), its executable looked up on PATH.
#include <gio/gio.h>

#include "platform/default_browser.h"

namespace quillmoth::platform {

std::optional<std::string> default_https_browser() {
  GAppInfo* app = g_app_info_get_default_for_uri_scheme("https");
  if (!app) return std::nullopt;
  std::optional<std::string> out;
  if (const char* exe = g_app_info_get_executable(app); exe && *exe) {
    gchar* full = g_find_program_in_path(exe);
    if (full) {
      out = full;
      g_free(full);
    }
  }
  g_object_unref(app);
  return out;
}

}  // namespace quillmoth::platform
