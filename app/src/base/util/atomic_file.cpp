#include "base/util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/util/errno_text.h"
#include "base/util/uuid.h"

namespace quillmoth {
namespace fs = std::filesystem;

namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void sync_directory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

Result<fs::path> resolve_write_target(const fs::path& path) {
  fs::path current = path;
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::error_code ec;
    fs::path next = fs::read_symlink(current, ec);
    if (ec) return fail(ec.message());
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return fail(errno_text(ELOOP));
}

std::expected<void, AtomicWriteError> write_file_atomically_staged(const fs::path& link_or_target,
                                                                   std::string_view bytes,
                                                                   const AtomicWriteOptions& options) {
  auto failure = [](AtomicWriteStage stage, int err, std::string message, bool existed) {
    return std::unexpected(AtomicWriteError{stage, err, std::move(message), existed});
  };
  // Renaming over a link would replace the link itself with a plain file.
  auto resolved = resolve_write_target(link_or_target);
  if (!resolved) return failure(AtomicWriteStage::prepare, 0, resolved.error(), false);
  const fs::path& target = *resolved;
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  if (options.create_parents) {
    fs::create_directories(dir, ec);
    if (ec) return failure(AtomicWriteStage::prepare, ec.value(), ec.message(), false);
  }
  std::string temp_name = options.temp_name.empty()
                              ? "." + target.filename().string() + ".quillmoth-" + new_uuid_v4() + ".tmp"
                              : options.temp_name;
  fs::path temp = dir / temp_name;

  mode_t mode = 0644;
  struct stat st {};
  bool existed = false;
  if (::stat(target.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    existed = true;
  } else if (errno != ENOENT) {
    return failure(AtomicWriteStage::prepare, errno, errno_text(errno), false);
  } else if (options.new_file_mode) {
    mode = static_cast<mode_t>(*options.new_file_mode);
  }

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failure(AtomicWriteStage::temp_file, errno, errno_text(errno), existed);
  bool ok = write_all(fd, bytes);
  int err = ok ? 0 : errno;
  if (ok && ::fchmod(fd, mode) != 0) {
    ok = false;
    err = errno;
  }
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    err = errno;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return failure(AtomicWriteStage::temp_file, err, errno_text(err), existed);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    err = errno;
    ::unlink(temp.c_str());
    return failure(AtomicWriteStage::replace, err, errno_text(err), existed);
  }
  sync_directory(dir);
  return {};
}

Status write_file_atomically(const fs::path& link_or_target, std::string_view bytes,
                             const AtomicWriteOptions& options) {
  auto written = write_file_atomically_staged(link_or_target, bytes, options);
  if (!written) return fail(written.error().message);
  return {};
}

std::expected<std::string, int> read_file_or_errno(const fs::path& path) {
  // Plain read(2): a stream iterator throws on a folder (EISDIR) instead of failing.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string data;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<std::string> read_whole_file(const fs::path& path) {
  auto data = read_file_or_errno(path);
  if (!data) return fail(errno_text(data.error()));
  return std::move(*data);
}

}  // namespace quillmoth
