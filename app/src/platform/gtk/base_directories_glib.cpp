// The base folders from the XDG variables (read fresh on every call) and GLib's reading of
// the user-dirs file.
#include <glib.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/base_directories.h"

namespace quillmoth::platform {
namespace {

namespace fs = std::filesystem;

// A relative, empty or unset HOME is passed over for GLib's answer, so a bad value never makes the
// folders depend on the working directory.
fs::path home() {
  if (const char* h = std::getenv("HOME"); h && *h == '/') return h;
  return g_get_home_dir();
}

// Only an absolute value counts, as the XDG rules ask; anything else gives the default under
// home(). With HOME=/home/u and XDG_CACHE_HOME=cache, the cache folder is /home/u/.cache.
fs::path xdg(const char* var, const char* under_home) {
  if (const char* v = std::getenv(var); v && *v == '/') return v;
  return home() / under_home;
}

// GLib owns the returned string, so it is copied into the path and not freed here. A folder the
// user has not configured comes back null and becomes none.
std::optional<fs::path> special(GUserDirectory which) {
  const gchar* dir = g_get_user_special_dir(which);
  if (!dir || !*dir) return std::nullopt;
  return fs::path(dir);
}

}  // namespace

// `identifier` matters only to 13 through 17, which append it to an XDG folder; an unknown number
// gives none. Nothing is created or checked for existence.
std::optional<fs::path> base_directory(int which, std::string_view identifier) {
  const fs::path id(identifier);
  switch (which) {
    case 1: return special(G_USER_DIRECTORY_MUSIC);
    case 2: return xdg("XDG_CACHE_HOME", ".cache");
    case 3: return xdg("XDG_CONFIG_HOME", ".config");
    case 4:
    case 5: return xdg("XDG_DATA_HOME", ".local/share");
    case 6: return special(G_USER_DIRECTORY_DOCUMENTS);
    case 7: return special(G_USER_DIRECTORY_DOWNLOAD);
    case 8: return special(G_USER_DIRECTORY_PICTURES);
    case 9: return special(G_USER_DIRECTORY_PUBLIC_SHARE);
    case 10: return special(G_USER_DIRECTORY_VIDEOS);
    case 11: {
      std::error_code ec;
      // The error_code overload turns an unreadable link into none where the other one would
      // throw.
      fs::path exe = fs::read_symlink("/proc/self/exe", ec);
      if (ec) return std::nullopt;
      return exe.parent_path();
    }
    case 12: return fs::path(g_get_tmp_dir());
    case 13: return xdg("XDG_CONFIG_HOME", ".config") / id;
    case 14:
    case 15: return xdg("XDG_DATA_HOME", ".local/share") / id;
    case 16: return xdg("XDG_CACHE_HOME", ".cache") / id;
    case 17: return xdg("XDG_DATA_HOME", ".local/share") / id / "logs";
    case 18: return special(G_USER_DIRECTORY_DESKTOP);
    case 19: return home() / ".local/bin";
    case 20: return xdg("XDG_DATA_HOME", ".local/share") / "fonts";
    case 21: return home();
    case 22:
      // The runtime folder has no default under home, so an unset or relative value yields none.
      if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && *v == '/') return fs::path(v);
      return std::nullopt;
    case 23: return special(G_USER_DIRECTORY_TEMPLATES);
    default: return std::nullopt;
  }
}

}  // namespace quillmoth::platform
