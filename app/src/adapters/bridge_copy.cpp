#include "adapters/bridge_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "base/cache_dir_trust.h"
#include "base/util/unique_fd.h"
#include "base/paths.h"
#include "seams/app_folder.h"
#include "base/util/private_write.h"
#include "base/util/errno_text.h"
#include "base/util/uuid.h"
#include "platform/known_folders.h"

namespace quillmoth::adapters {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTempPrefix = ".quillmoth-bridge-";

bool same_path(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

bool read_full(int fd, char* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buffer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Whether the two files hold the same bytes; false when either cannot be read.
bool same_bytes(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  UniqueFd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  if (fa.get() < 0 || fb.get() < 0) return false;
  static constexpr std::size_t kChunk = 256 * 1024;
  std::string ba(kChunk, '\0'), bb(kChunk, '\0');
  for (;;) {
    std::size_t na = 0, nb = 0;
    if (!read_full(fa.get(), ba.data(), kChunk, na) || !read_full(fb.get(), bb.data(), kChunk, nb)) return false;
    if (na != nb || std::memcmp(ba.data(), bb.data(), na) != 0) return false;
    if (na < kChunk) return true;
  }
}

// Whether `name` is one of our temporary names: ".quillmoth-bridge-<uuid>.tmp", or the
// ".swap" name that earlier versions moved the old copy to.
bool is_leftover_name(std::string_view name) {
  if (!name.starts_with(kTempPrefix)) return false;
  name.remove_prefix(kTempPrefix.size());
  if (!(name.ends_with(".tmp") || name.ends_with(".swap"))) return false;
  std::string_view id = name.substr(0, name.rfind('.'));
  return id.size() == 36 && id.find_first_not_of("0123456789abcdef-") == std::string_view::npos;
}

// Removes what killed installs left in the bin folder (3.4 MB each): our regular files,
// older than a copy in progress could be.
void remove_leftovers(const fs::path& folder) {
  const auto cutoff = std::chrono::system_clock::now() - kStaleTempAge;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_leftover_name(name)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    auto changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (changed < cutoff) ::unlink(it->path().c_str());
  }
}

// Copies `source` to a flushed temporary file in the target's folder and renames it over
// `target`: the path always names a whole program, the old one until the rename.
Status replace_with_copy(const fs::path& source, const fs::path& target) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return fail(Error::from_errno(errno));
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(Error::from_errno(errno));
  const fs::path temp = target.parent_path() / (std::string(kTempPrefix) + new_uuid_v4() + ".tmp");
  UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (out.get() < 0) return fail(Error::from_errno(errno));
  auto abandon = [&](int err) {
    ::close(out.release());
    ::unlink(temp.c_str());
    return fail(Error::from_errno(err));
  };
  std::string buffer(256 * 1024, '\0');
  for (;;) {
    std::size_t got = 0;
    if (!read_full(in.get(), buffer.data(), buffer.size(), got)) return abandon(errno);
    std::size_t put = 0;
    while (put < got) {
      ssize_t n = ::write(out.get(), buffer.data() + put, got - put);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return abandon(errno);
      put += static_cast<std::size_t>(n);
    }
    if (got < buffer.size()) break;
  }
  // The source's permission bits, so the copy stays executable.
  if (::fchmod(out.get(), (st.st_mode & 0777) | S_IRUSR | S_IXUSR) != 0) return abandon(errno);
  if (::fsync(out.get()) != 0) return abandon(errno);
  if (::close(out.release()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(Error::from_errno(err));
  }
  if (std::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(Error::from_errno(err));
  }
  UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

// One install at a time in this process: the hooks of several agents are bound in a row.
std::mutex& install_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

Result<fs::path> install_bridge_copy(const platform::KnownFolders& folders,
                                     const std::optional<fs::path>& resource_dir) {
  std::lock_guard lock(install_mutex());
  if (auto made = ensure_bin_directory(folders); !made) return fail(made.error());
  const fs::path target = installed_bridge_path(folders);
  std::error_code ec;
  // Every hook entry runs this copy as the user: never from a folder that someone else
  // can write into or swap.
  if (const CacheDirJudgement bin = judge_private_folder(target.parent_path().string());
      bin.verdict != CacheDirVerdict::trusted) {
    return fail(ErrorKind::refused, "bridge 的文件夹不安全，未安装 hooks：" + bin.at +
                                        " 属于其他用户，或其他用户可以写入或替换它。" +
                                        app_folder_refusal(bin).what_to_do);
  }

  std::optional<fs::path> source;
  if (resource_dir) {
    fs::path packaged = *resource_dir / "bin" / std::string(native_path_rules().bridge_file_name);
    if (fs::exists(packaged, ec)) source = packaged;
  }
  if (!source) {
    if (auto found = find_bridge_executable(folders); found && !same_path(*found, target)) source = *found;
  }
  fs::path folder = target.parent_path();
  if (folder.empty()) return fail("bridge 安装路径无效");
  remove_leftovers(folder);
  if (!source) {
    if (fs::exists(target, ec) && !cache_file_refusal(target.string())) return target;
    if (fs::exists(fs::symlink_status(target, ec))) {
      return fail(ErrorKind::refused, "bridge 的副本 " + target.string() + " 是一个链接、属于其他用户，或其他用户可以写入它，未安装 hooks。");
    }
    return fail("未找到 quillmoth-bridge，请先构建或重新安装 Quillmoth");
  }
  // The copy is left alone when it already holds the program: a rename under a hook that
  // is starting it gains nothing.
  // A copy that is a link, another user's or open to others' writes is replaced.
  if (!cache_file_refusal(target.string()) && same_bytes(*source, target)) return target;
  const bool existed = fs::exists(fs::symlink_status(target, ec));
  if (auto placed = replace_with_copy(*source, target); !placed) {
    return fail(placed.error().with_context((existed ? "更新 quillmoth-bridge 失败：" : "安装 quillmoth-bridge 失败：")));
  }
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
