#include "tasks/inbox_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/util/unique_fd.h"
#include "base/util/errno_text.h"

namespace quillmoth {

Result<InboxFileBytes> read_inbox_file(const std::filesystem::path& path, std::size_t limit) {
  // Not blocking: a FIFO's open would wait for a writer, its read for data.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ELOOP) return InboxFileBytes{{}, false, true};  // a link
    return fail(Error::from_errno(errno));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(Error::from_errno(errno));
  if (S_ISDIR(st.st_mode)) return fail(Error::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return InboxFileBytes{{}, false, true};
  if (st.st_uid != ::geteuid()) return InboxFileBytes{{}, false, false, true};
  return read_inbox_fd(file.get(), limit);
}

Result<InboxFileBytes> read_inbox_fd(int fd, std::size_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::from_errno(errno));
  if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > limit) return InboxFileBytes{{}, true};
  InboxFileBytes out;
  if (S_ISREG(st.st_mode)) out.text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same bound.
    if (out.text.size() + static_cast<std::size_t>(n) > limit) return InboxFileBytes{{}, true};
    out.text.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

Result<TempFileClaim> claim_left_temp_file(const std::filesystem::path& path) {
  // Never through a link, and a FIFO planted at the name cannot hold the open.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT) return TempFileClaim{};
    return fail(Error::from_errno(errno == ELOOP ? EINVAL : errno));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(Error::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return fail(Error::from_errno(EINVAL));
  if (st.st_uid != ::geteuid()) return fail(Error::from_errno(EPERM));
  struct flock lock {};
  lock.l_type = F_RDLCK;  // a read lock meets the writer's write lock
  lock.l_whence = SEEK_SET;
  if (::fcntl(file.get(), F_OFD_SETLK, &lock) != 0) {
    if (errno == EAGAIN || errno == EACCES) return TempFileClaim{{}, true};
    // A file system without these locks: the age rule alone decides, as for older writers.
  }
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  return TempFileClaim{std::move(file), false};
}

std::string inbox_file_too_large_reason(std::size_t limit) {
  return "event file larger than " + std::to_string(limit) + " bytes";
}

}  // namespace quillmoth
