// Linux: application data is $XDG_CONFIG_HOME when absolute, else $HOME/.config; the
// profile is $HOME, else the password database entry. Read on every call, so a change
// of environment (tests, sandboxes) takes effect at once.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/known_folders.h"

namespace quillmoth::platform {
namespace {

class LinuxKnownFolders final : public KnownFolders {
 public:
  std::optional<std::filesystem::path> roaming_app_data() const override {
    if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
      return std::filesystem::path(*xdg);
    }
    if (auto home = profile()) return *home / ".config";
    return std::nullopt;
  }

  std::optional<std::filesystem::path> profile() const override {
    if (auto home = env("HOME"); home && !home->empty() && (*home)[0] == '/') {
      return std::filesystem::path(*home);
    }
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
      return std::filesystem::path(pw->pw_dir);
    }
    return std::nullopt;
  }

  std::filesystem::path temp() const override {
    std::error_code ec;
    auto p = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : p;
  }

  std::optional<std::string> env(const std::string& name) const override {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }
};

}  // namespace

std::shared_ptr<const KnownFolders> make_system_known_folders() {
  return std::make_shared<LinuxKnownFolders>();
}

}  // namespace quillmoth::platform
