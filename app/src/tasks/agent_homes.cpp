/*
 * Builds the paths of three agents' data from an environment variable or, when it is unset, from a
 * default folder. A variable that is set replaces the whole default base, so no profile or
 * app-data folder is needed then. Nothing here checks that the path exists.
 */
#include "tasks/agent_homes.h"

#include "platform/known_folders.h"

namespace quillmoth {
namespace fs = std::filesystem;
namespace {

// `folder` is joined to the profile only; the variable's value is already the agent's own folder.
std::optional<fs::path> home_or_profile(const platform::KnownFolders& folders, const char* variable,
                                        const char* folder) {
  if (auto v = folders.env(variable)) return fs::path(*v);
  if (auto home = folders.profile()) return *home / folder;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> workbuddy_projects_dir(const platform::KnownFolders& folders) {
  if (auto v = folders.env("WORKBUDDY_HOME")) return fs::path(*v) / "projects";
  if (auto home = folders.profile()) return *home / ".workbuddy" / "projects";
  return std::nullopt;
}

std::optional<fs::path> marvis_database_path(const platform::KnownFolders& folders) {
  auto home = home_or_profile(folders, "MARVIS_HOME", ".marvis");
  if (!home) return std::nullopt;
  return *home / "database" / "data.db";
}

std::optional<fs::path> dsh_session_cache_path(const platform::KnownFolders& folders) {
  std::optional<fs::path> home;
  if (auto v = folders.env("DSH_HOME")) {
    // Replaces the "harness" folder itself: "/d" gives "/d/storages/session_projcache.json".
    home = fs::path(*v);
  } else if (auto roaming = folders.roaming_app_data()) {
    home = *roaming / "dsh-desktop" / "harness";
  }
  if (!home) return std::nullopt;
  return *home / "storages" / "session_projcache.json";
}

}  // namespace quillmoth
