#include "base/paths.h"

#include "base/util/errno_text.h"

#include "platform/known_folders.h"
#include "settings/cache_dir_trust.h"
#include "base/util/private_folder.h"
#include "base/util/utf8.h"

namespace quillmoth {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kAppFolderName = "quillmoth-ai";

}  // namespace

fs::path default_app_data_dir(const platform::KnownFolders& folders) {
  if (auto roaming = folders.roaming_app_data()) return *roaming / kAppFolderName;
  return folders.temp() / kAppFolderName;
}

bool is_absolute_path_text(std::string_view path) { return native_path_rules().is_absolute(path); }

Result<fs::path> resolve_cache_dir_setting(const platform::KnownFolders& folders,
                                           const std::optional<std::string>& setting) {
  std::string_view trimmed = setting ? utf8::trim_white_space(*setting) : std::string_view();
  if (trimmed.empty()) return default_app_data_dir(folders);
  if (!is_absolute_path_text(trimmed)) return fail("缓存目录必须使用绝对路径。");
  return fs::path(std::string(trimmed));
}

Result<fs::path> apply_cache_dir_setting(const platform::KnownFolders& folders,
                                         const std::optional<std::string>& setting) {
  auto dir = resolve_cache_dir_setting(folders, setting);
  if (!dir) return dir;
  auto chosen = choose_trusted_cache_dir(folders, *dir);
  if (!chosen) return chosen;
  if (auto made = ensure_cache_subdirs(*chosen); !made) return fail("无法创建缓存目录：" + made.error());
  return *chosen;
}

Result<fs::path> choose_trusted_cache_dir(const platform::KnownFolders& folders, const fs::path& dir) {
  const CacheDirChoice choice =
      choose_cache_dir(dir.string(), default_app_data_dir(folders).string(), [](const std::string& path) {
        auto made = make_private_folder(path, false);
        return made ? std::nullopt : std::optional<std::string>(made.error());
      });
  if (choice.refused) return fail(*choice.refused);
  return fs::path(choice.directory);
}

// The folders hold prompt text, dictated text and logs: made 0700 whatever the umask.
// A cache directory the user chose and made keeps its own mode; the sub-folders are
// ours and are narrowed when an older version left them open.
Status ensure_cache_subdirs(const fs::path& dir) {
  if (auto made = make_private_folder(dir, false); !made) return made;
  for (const char* name : {"inbox", "inbox-failed", "logs"}) {
    // The reason goes into "无法创建缓存目录：…", a text a person reads.
    if (auto made = make_private_folder(dir / name, true); !made) return made;
  }
  return {};
}

Status ensure_bin_directory(const platform::KnownFolders& folders) {
  // The application folder is ours whatever it holds.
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

std::optional<fs::path> running_program_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::vector<fs::path> bridge_candidates(const BridgeSearch& search, const PathRules& rules) {
  const std::string name(rules.bridge_file_name);
  std::vector<fs::path> out;
  if (search.program && search.program->has_parent_path()) out.push_back(search.program->parent_path() / name);
  if (search.build_dir && !search.build_dir->empty()) out.push_back(*search.build_dir / name);
  out.push_back(search.installed);
  if (search.path_variable) {
    for (const auto& dir : split_path_list(*search.path_variable, rules)) out.push_back(fs::path(dir) / name);
  }
  return out;
}

std::optional<fs::path> first_existing_file(const std::vector<fs::path>& candidates) {
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(c, ec)) return c;
  }
  return std::nullopt;
}

#ifdef QUILLMOTH_DEV_BRIDGE_DIR
// Kept whole in the program's data (the compiler may otherwise build the path from
// immediates), so that a look at the built program tells a development build apart.
[[gnu::used]] constexpr char kDevelopmentBridgeDir[] = QUILLMOTH_DEV_BRIDGE_DIR;
#endif

std::optional<fs::path> development_bridge_dir() {
#ifdef QUILLMOTH_DEV_BRIDGE_DIR
  // A development build finds the bridge where CMake builds it.
  return fs::path(kDevelopmentBridgeDir);
#else
  return std::nullopt;
#endif
}

std::optional<fs::path> find_bridge_executable(const platform::KnownFolders& folders) {
  BridgeSearch search;
  search.program = running_program_path();
  search.build_dir = development_bridge_dir();
  search.installed = installed_bridge_path(folders);
  search.path_variable = folders.env("PATH");
  return first_existing_file(bridge_candidates(search, native_path_rules()));
}

bool same_directory(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  fs::path ca = fs::canonical(a, ea);
  fs::path cb = fs::canonical(b, eb);
  if (!ea && !eb) return ca == cb;
  const auto& rules = native_path_rules();
  return path_components(a.string(), rules) == path_components(b.string(), rules);
}

}  // namespace quillmoth
