/*
 * Resolves the bridge's folders from environment variables, then the password database, then
 * "/tmp". Nothing is created here.
 */
#include "folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace quillmoth::bridge {
namespace {

// Relative and empty values count as unset, so a result never depends on the working directory.
std::optional<std::string> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v && v[0] == '/') return std::string(v);
  return std::nullopt;
}

}  // namespace

std::string join_path(std::string base, std::string_view name) {
  if (!base.ends_with('/')) base += '/';
  base += name;
  return base;
}

std::optional<std::string> roaming_app_data_dir() {
  if (auto xdg = absolute_env("XDG_CONFIG_HOME")) return xdg;
  if (auto home = absolute_env("HOME")) return join_path(*home, ".config");
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
    return join_path(pw->pw_dir, ".config");
  }
  return std::nullopt;
}

std::string temp_dir() {
  // The same variables, in the same order, as std::filesystem::temp_directory_path,
  // which the application uses.
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    // The first variable that is set decides: TMPDIR=/missing gives "/tmp" even when TMP names a
    // folder.
    if (const char* v = std::getenv(name)) {
      struct stat st{};
      if (::stat(v, &st) == 0 && S_ISDIR(st.st_mode)) return v;
      return "/tmp";
    }
  }
  return "/tmp";
}

std::string app_folder() {
  // The argument of value_or is evaluated first, so temp_dir() runs even when its result is not
  // needed.
  return join_path(roaming_app_data_dir().value_or(temp_dir()), "quillmoth-ai");
}

}  // namespace quillmoth::bridge
