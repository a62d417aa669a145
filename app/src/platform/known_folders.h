// The user's well-known folders (roaming application data, profile, temporary folder)
// and environment lookups, behind one port so tests can point them anywhere.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quillmoth::platform {

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  // The per-user application-data folder; none when it cannot be determined.
  virtual std::optional<std::filesystem::path> roaming_app_data() const = 0;
  // The user's profile (home) folder; none when it cannot be determined.
  virtual std::optional<std::filesystem::path> profile() const = 0;
  // The temporary folder.
  virtual std::filesystem::path temp() const = 0;
  // An environment variable; none when unset.
  virtual std::optional<std::string> env(const std::string& name) const = 0;
};

// The real implementation of this platform. The run builds one and hands it to every
// subsystem; separate programs build their own at their entry.
std::shared_ptr<const KnownFolders> make_system_known_folders();

}  // namespace quillmoth::platform
