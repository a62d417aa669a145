#include "adapters/bridge_copy.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/paths.h"
#include "base/util/errno_text.h"
#include "base/util/uuid.h"

namespace quillmoth::adapters {
namespace fs = std::filesystem;
namespace {

bool same_path(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

Status rename_file(const fs::path& from, const fs::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return fail(errno_text(errno));
  return {};
}

}  // namespace

Result<fs::path> install_bridge_copy(const platform::KnownFolders& folders,
                                     const std::optional<fs::path>& resource_dir) {
  if (auto made = ensure_bin_directory(folders); !made) return fail(made.error());
  const fs::path target = installed_bridge_path(folders);
  std::error_code ec;

  std::optional<fs::path> source;
  if (resource_dir) {
    fs::path packaged = *resource_dir / "bin" / std::string(native_path_rules().bridge_file_name);
    if (fs::exists(packaged, ec)) source = packaged;
  }
  if (!source) {
    if (auto found = find_bridge_executable(folders); found && !same_path(*found, target)) source = *found;
  }
  if (!source) {
    if (fs::exists(target, ec)) return target;
    return fail("未找到 quillmoth-bridge，请先构建或重新安装 Quillmoth");
  }

  fs::path folder = target.parent_path();
  if (folder.empty()) return fail("bridge 安装路径无效");
  std::string id = new_uuid_v4();
  fs::path temp = folder / (".quillmoth-bridge-" + id + ".tmp");
  fs::path swap = folder / (".quillmoth-bridge-" + id + ".swap");

  // copy_file keeps the permission bits, so the copy stays executable.
  fs::copy_file(*source, temp, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail("复制 quillmoth-bridge 失败：" + ec.message());

  if (!fs::exists(fs::symlink_status(target, ec))) {
    if (auto placed = rename_file(temp, target); !placed) return fail("安装 quillmoth-bridge 失败：" + placed.error());
    return target;
  }
  if (auto moved = rename_file(target, swap); !moved) return fail("准备更新 quillmoth-bridge 失败：" + moved.error());
  if (auto placed = rename_file(temp, target); !placed) {
    (void)rename_file(swap, target);
    fs::remove(temp, ec);
    return fail("更新 quillmoth-bridge 失败：" + placed.error());
  }
  fs::remove(swap, ec);
  return target;
}

Status refresh_installed_bridge(const platform::KnownFolders& folders,
                                const std::optional<fs::path>& resource_dir) {
  std::error_code ec;
  if (!fs::exists(installed_bridge_path(folders), ec)) return {};
  auto copied = install_bridge_copy(folders, resource_dir);
  if (!copied) return fail(copied.error());
  return {};
}

}  // namespace quillmoth::adapters
