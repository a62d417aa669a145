// The Downloads folder from GLib's reading of the XDG user-dirs file.
#include <glib.h>

#include "platform/downloads_dir.h"

namespace quillmoth::platform {

std::optional<std::filesystem::path> downloads_dir() {
  const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!dir || !*dir) return std::nullopt;
  return std::filesystem::path(dir);
}

}  // namespace quillmoth::platform
