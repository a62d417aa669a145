/*
 * Opens a file, checks the opened descriptor and reads it into memory under a byte bound, turning
 * each failure into a FileReadError with its reason. read_regular_file goes through
 * open_regular_file, so both refuse the same things; a caller that reads in parts takes the
 * descriptor and size instead. read_failure is the last step for callers that need the program's
 * general Error.
 */
#include "base/util/regular_file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/util/errno_text.h"

namespace quillmoth {
namespace fs = std::filesystem;

namespace {

// ENOENT alone becomes `missing`; any other number is `system` and keeps its errno, so a caller
// can tell an absent file from one that could not be read.
std::unexpected<FileReadError> system_error(int err) {
  return std::unexpected(FileReadError{err == ENOENT ? FileReadFailure::missing : FileReadFailure::system, err,
                                       errno_text(err)});
}

std::string_view file_type_name(mode_t mode) {
  if (S_ISFIFO(mode)) return "命名管道";
  if (S_ISCHR(mode)) return "字符设备";
  if (S_ISBLK(mode)) return "块设备";
  if (S_ISSOCK(mode)) return "套接字";
  return "特殊文件";
}

std::unexpected<FileReadError> too_large(std::uintmax_t bytes, std::uintmax_t max_bytes, std::string_view kind_name) {
  return std::unexpected(FileReadError{
      FileReadFailure::too_large, 0,
      fmt::format("文件大小为 {:.1f} MB，超过{}的上限 {} MB；请缩减该文件后重试。",
                  static_cast<double>(bytes) / (1 << 20), kind_name, max_bytes >> 20)});
}

std::unexpected<FileReadError> not_regular(mode_t mode) {
  return std::unexpected(FileReadError{FileReadFailure::not_regular, 0,
                                       fmt::format("不是普通文件（{}），已拒绝读取", file_type_name(mode))});
}

}  // namespace

Error read_failure(const FileReadError& error, std::string_view context, ErrnoWords words) {
  // For these two kinds `reason` is left aside and the text is built again from error_number,
  // since `reason` holds only one wording and the caller may ask for another.
  if (error.kind == FileReadFailure::missing || error.kind == FileReadFailure::system) {
    return Error::from_errno(error.error_number, context, words);
  }
  std::string text(context);
  text += error.reason;
  return Error(std::move(text), ErrorKind::refused);
}

std::expected<OpenedRegularFile, FileReadError> open_regular_file(const fs::path& path) {
  // O_NONBLOCK: the open of a named pipe would otherwise wait for a writer that never comes.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) {
    const int err = errno;
    // A socket cannot be opened (ENXIO), nor a device without its driver: it is told by
    // what stands at the path, not by the error's words.
    struct stat st {};
    // This stat only explains an open that has already failed. A folder or regular file found here
    // falls through to the open's own error.
    if ((err == ENXIO || err == ENODEV || err == EOPNOTSUPP) && ::stat(path.c_str(), &st) == 0 &&
        !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      return not_regular(st.st_mode);
    }
    return system_error(err);
  }
  struct stat st {};
  // The descriptor is examined, not the path, so the file checked is the file read even if the
  // name is replaced meanwhile.
  if (::fstat(file.get(), &st) != 0) return system_error(errno);
  // Opening a folder read-only succeeds, so it has to be caught here.
  if (S_ISDIR(st.st_mode)) return system_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return not_regular(st.st_mode);
  return OpenedRegularFile{std::move(file), static_cast<std::uintmax_t>(st.st_size)};
}

std::expected<std::string, FileReadError> read_regular_file(const fs::path& path, std::uintmax_t max_bytes,
                                                            std::string_view kind_name) {
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const UniqueFd& file = opened->fd;
  const std::uintmax_t size = opened->size;
  if (size > max_bytes) return too_large(size, max_bytes, kind_name);
  std::string data;
  data.reserve(static_cast<std::size_t>(size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    // A signal before any byte arrived is no failure; the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error(errno);
    if (n == 0) break;
    // The size from the open may be out of date, so the sum is tested before the append and `data`
    // never exceeds max_bytes.
    if (data.size() + static_cast<std::size_t>(n) > max_bytes) {
      return too_large(data.size() + static_cast<std::size_t>(n), max_bytes, kind_name);
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace quillmoth
