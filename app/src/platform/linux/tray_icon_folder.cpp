/*
 * Finds tray icon folders left by ended processes, removes them, then makes a fresh one and locks
 * a file inside it. The lock shows that a folder is in use, not the presence of the file: the
 * kernel drops it when the holder's descriptor closes, even after a kill. The returned descriptor
 * must therefore stay open as long as the folder is needed.
 */
#include "platform/linux/tray_icon_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace quillmoth::platform {
namespace fs = std::filesystem;
namespace {

constexpr const char* kLockName = "in-use.lock";

// Whether the folder `dir` (this user's) is left over: its lock file is held by no one,
// or it has none and has not changed for a while.
bool left_over(const fs::path& dir, const struct stat& st) {
  // O_NONBLOCK keeps the open from hanging if the name is a FIFO.
  const int fd = ::open((dir / kLockName).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
    return errno == ENOENT && age > kUnlockedTrayFolderAge;
  }
  // flock belongs to the open file, not the process, so this attempt fails even against a folder
  // held by this same process.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

}  // namespace

int clear_stale_tray_icon_folders(const fs::path& temp) {
  std::error_code ec;
  // Collected first and removed afterwards, so the directory is not changed while it is being
  // walked.
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (!p.filename().string().starts_with(kTrayIconFolderPrefix)) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (left_over(p, st)) stale.push_back(p);
  }
  int removed = 0;
  for (const fs::path& p : stale) {
    std::error_code rec;
    // On failure remove_all returns the largest possible count, which is also above zero, so the
    // error has to be checked too.
    if (fs::remove_all(p, rec) > 0 && !rec) ++removed;
  }
  return removed;
}

Result<TrayIconFolder> make_tray_icon_folder(const fs::path& temp) {
  (void)clear_stale_tray_icon_folders(temp);
  // mkdtemp writes the final name over the six X in place, so the string must be writable and
  // holds the real path afterwards.
  std::string name = (temp / (std::string(kTrayIconFolderPrefix) + "XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) {  // 0700, created exclusively
    return fail(Error::from_errno(errno, fmt::format("cannot create a private folder in {}: ", temp.string())));
  }
  TrayIconFolder folder{fs::path(name), UniqueFd()};
  folder.lock.reset(::open((folder.path / kLockName).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!folder.lock.valid() || ::flock(folder.lock.get(), LOCK_EX | LOCK_NB) != 0) {
    // Saved first, as removing the folder may overwrite errno.
    const int err = errno;
    std::error_code ec;
    fs::remove_all(folder.path, ec);
    return fail(Error::from_errno(err, fmt::format("cannot mark the folder {} in use: ", folder.path.string())));
  }
  return folder;
}

}  // namespace quillmoth::platform
