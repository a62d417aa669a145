#include "seams/app_folder.h"

#include "base/paths.h"
#include "base/util/private_folder.h"
#include "platform/known_folders.h"

namespace quillmoth {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kAppFolderName = "quillmoth-ai";

}  // namespace

fs::path default_app_data_dir(const platform::KnownFolders& folders) {
  if (auto roaming = folders.roaming_app_data()) return *roaming / kAppFolderName;
  return folders.temp() / kAppFolderName;
}

Status ensure_bin_directory(const platform::KnownFolders& folders) {
  // The start has judged the folder (settle_app_folder: the user's own, closed to others,
  // on a path no one else can change) before anything in it is used; here a folder of
  // the user's own is kept at 0700, and what is missing is made so.
  if (auto made = make_private_folder(default_app_data_dir(folders), true); !made) return made;
  return make_private_folder(default_app_data_dir(folders) / "bin", true);
}

Status ensure_app_directories(const platform::KnownFolders& folders, const fs::path& cache_dir) {
  if (auto made = ensure_bin_directory(folders); !made) return made;
  return ensure_cache_subdirs(cache_dir);
}

fs::path installed_bridge_path(const platform::KnownFolders& folders) {
  return default_app_data_dir(folders) / "bin" / std::string(native_path_rules().bridge_file_name);
}

std::optional<fs::path> find_bridge_executable(const platform::KnownFolders& folders) {
  BridgeSearch search;
  search.program = running_program_path();
  search.build_dir = development_bridge_dir();
  search.installed = installed_bridge_path(folders);
  search.path_variable = folders.env("PATH");
  return first_existing_file(bridge_candidates(search, native_path_rules()));
}

}  // namespace quillmoth
