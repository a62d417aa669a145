#include "base/util/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/util/result.h"

namespace quillmoth {
namespace fs = std::filesystem;

FolderTrust folder_trust(const fs::path& dir, mode_t forbidden) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errno == ENOENT ? FolderTrust::missing : FolderTrust::not_a_folder;
  if (!S_ISDIR(st.st_mode)) return FolderTrust::not_a_folder;
  if (st.st_uid != ::geteuid()) return FolderTrust::other_owner;
  if ((st.st_mode & forbidden) != 0) return FolderTrust::open_to_others;
  return FolderTrust::own;
}

int make_missing_private_folders(const fs::path& dir, bool* made_any) {
  // The missing folders from the top down, so each gets its mode as it is made.
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return errno;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return errno;
    // mkdir takes the umask off; a umask that removes owner bits must not leave a
    // folder we cannot use, so the mode is set explicitly.
    if (::chmod(it->c_str(), 0700) != 0) return errno;
  }
  if (made_any) *made_any = !missing.empty();
  return 0;
}

Status make_private_folder(const fs::path& dir, bool narrow_existing) {
  bool made_any = false;
  if (const int err = make_missing_private_folders(dir, &made_any); err != 0) return fail(Error::from_errno(err, {}, ErrnoWords::chinese));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(Error::from_errno(errno, {}, ErrnoWords::chinese));
  if (!S_ISDIR(st.st_mode)) return fail(Error::from_errno(ENOTDIR, {}, ErrnoWords::chinese));
  if (narrow_existing && !made_any && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700) {
    struct stat lst {};
    // Only the folder itself, never what a link at its name points to.
    if (::lstat(dir.c_str(), &lst) == 0 && S_ISDIR(lst.st_mode) && ::chmod(dir.c_str(), 0700) != 0) {
      return fail(Error::from_errno(errno, {}, ErrnoWords::chinese));
    }
  }
  return {};
}

Status narrow_file_to_owner(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {};  // missing, a link, or not ours to open: left as it is
  struct stat st {};
  Status result;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    if (::fchmod(fd, st.st_mode & 0700) != 0) result = fail(Error::from_errno(errno, {}, ErrnoWords::chinese));
  }
  ::close(fd);
  return result;
}

}  // namespace quillmoth
