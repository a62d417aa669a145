#include "base/paths.h"

#include "base/util/private_folder.h"

namespace quillmoth {
namespace fs = std::filesystem;

bool is_absolute_path_text(std::string_view path) { return native_path_rules().is_absolute(path); }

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

bool same_directory(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  fs::path ca = fs::canonical(a, ea);
  fs::path cb = fs::canonical(b, eb);
  if (!ea && !eb) return ca == cb;
  const auto& rules = native_path_rules();
  return path_components(a.string(), rules) == path_components(b.string(), rules);
}

}  // namespace quillmoth
