/*
 * Decides whether text boxes should use GTK's simple input method in place of XIM. On an X11
 * display it asks GTK which module it would pick, weighs that against two environment variables
 * and, when no XIM server is announced, overrides the GTK setting. The display must be open by
 * then; without one, or on another kind of display, nothing changes.
 */
#include "platform/gtk/gtk_input_method.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

#include "base/util/log.h"

#include <gdk/gdkx.h>

namespace quillmoth::platform::gtk {

namespace {

std::optional<std::string_view> environment_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view(v);
}

// The server named by the first "@im=<name>"; empty when none.
std::string_view announced_server(std::string_view xmodifiers) {
  constexpr std::string_view kKey = "@im=";
  const auto at = xmodifiers.find(kKey);
  if (at == std::string_view::npos) return {};
  std::string_view name = xmodifiers.substr(at + kKey.size());
  // Stops at the next modifier: "@im=fcitx@x=1" gives "fcitx". With no further '@' the rest of the
  // string is kept.
  name = name.substr(0, name.find('@'));
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  return name;
}

// An empty name counts as none, and so does the word in any letter case, such as "None".
bool names_none(std::string_view name) {
  if (name.size() != 4) return name.empty();
  std::string lower;
  for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "none";
}

}  // namespace

bool simple_input_method_wanted(std::optional<std::string_view> gtk_im_module, std::optional<std::string_view> xmodifiers,
                                std::string_view would_pick) {
  // A module named in the environment is left to stand, even "xim"; an empty variable counts as
  // unset.
  if (gtk_im_module && !gtk_im_module->empty()) return false;
  if (would_pick != "xim") return false;
  // A missing variable and one without "@im=" both mean no server, whereas "@im=ibus" keeps XIM.
  return !xmodifiers || names_none(announced_server(*xmodifiers));
}

void choose_input_method() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  // GTK's own choice: the module named by the environment or the desktop's settings, else
  // the best match for the locale. A context picks its module once it has a window.
  GtkIMContext* probe = gtk_im_multicontext_new();
  gtk_im_context_set_client_window(probe, gdk_get_default_root_window());
  std::string picked;
  if (const char* id = gtk_im_multicontext_get_context_id(GTK_IM_MULTICONTEXT(probe))) picked = id;
  gtk_im_context_set_client_window(probe, nullptr);
  g_object_unref(probe);
  if (!simple_input_method_wanted(environment_value("GTK_IM_MODULE"), environment_value("XMODIFIERS"), picked)) return;
  g_object_set(settings, "gtk-im-module", "gtk-im-context-simple", nullptr);
  log::info("platform::gtk", "no XIM server is announced: text boxes use the simple input method");
}

}  // namespace quillmoth::platform::gtk
